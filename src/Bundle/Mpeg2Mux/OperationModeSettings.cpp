/*
 * Turns a mode number into one of six constant rows, which live as long as the program, so a
 * returned reference stays valid. A row names only what differs from the member defaults of
 * OperationModeSettings, so a changed default there reaches each row that is silent about that
 * field.
 */
#include "Bundle/Mpeg2Mux/OperationModeSettings.h"

namespace KEL {
namespace {

// Ticks of 27 MHz, 27,000 to the millisecond: 675,000 / 27,000 = 25 ms and 1,350,000 / 27,000 = 50
// ms.
constexpr OperationModeSettings::Intervals k25And50ms{.pcr = 675'000, .psi = 1'350'000};
constexpr OperationModeSettings::Intervals k33And100ms{.pcr = 900'000, .psi = 2'700'000};

const OperationModeSettings kMode3{.sideData = HdvSideData::PackData, .intervals = k25And50ms, .rateControlMode = 0};
const OperationModeSettings kMode7{.intervals = k25And50ms, .rateControlMode = 0};
const OperationModeSettings kMode4{.programNumber = 100,
                                   .pmtPID = 0x81,
                                   .pcrPID = 0x134,
                                   .videoPID = 0x810,
                                   .audioPID = 0x814,
                                   .sideData = HdvSideData::AuxiliaryStreams,
                                   .pictureStart = PictureStart::NotBeforeItsVbvDelay,
                                   .intervals = k33And100ms,
                                   .rateControlMode = 0};
const OperationModeSettings kMode2{};
const OperationModeSettings kMode1{.networkPID = 0, .hasSIT = false};
const OperationModeSettings kOtherMode{.hasSIT = false};

}  // namespace

const OperationModeSettings& SettingsOfOperationMode(MuxerOperationMode mode) {
    switch (mode) {
    case 1: return kMode1;
    case 2: return kMode2;
    case 3: return kMode3;
    case 4: return kMode4;
    case 7: return kMode7;
    default: return kOtherMode;
    }
}

}  // namespace KEL
