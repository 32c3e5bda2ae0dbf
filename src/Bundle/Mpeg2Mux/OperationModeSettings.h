#pragma once

// What an operation mode fixes in the transport-stream multiplexer: program, PIDs, tables, intervals, side data and
// how pictures start. One row for each mode; the multiplexer asks the row, never the mode's number.
//
//   | mode              | 3          | 7          | 4                  | 2          | 1          |
//   | program_number    | 1          | 1          | 100                | 1          | 1          |
//   | PMT, network PID  | 0x6E, 0x1F | 0x6E, 0x1F | 0x81, 0x1F         | 0x6E, 0x1F | 0x6E, none |
//   | PCR PID           | 0xFFF      | 0xFFF      | 0x134              | 0xFFF      | 0xFFF      |
//   | video, audio PID  | 0x1000, 0x1002 (mode 4: 0x810, 0x814)                                 |
//   | SIT               | yes        | yes        | yes                | yes        | no         |
//   | side data         | pack data  | -          | auxiliary streams  | -          | -          |
//   | PCR, PSI interval | 25, 50 ms  | 25, 50 ms  | 33, 100 ms         | kept       | kept       |
//   | rate control      | 0          | 0          | 0                  | 1          | 1          |
//
// Any other mode is mode 2 without a SIT.

#include <optional>

#include "Bundle/Mpeg2Mux/Multiplexer.h"

namespace KEL {

enum class HdvSideData {
    None,
    PackData,          // a "DVPK" block behind each I picture, in a packet of its own on kPackDataPID
    AuxiliaryStreams,  // audio and video auxiliary packs on kAudioAuxiliaryPID and kVideoAuxiliaryPID
};

enum class PictureStart {
    WhenTheBufferHasRoom,
    NotBeforeItsVbvDelay,  // no earlier than its vbv_delay before its DTS
};

inline constexpr UInt16 kPackDataPID = 0xF02;
inline constexpr UInt16 kAudioAuxiliaryPID = 0x815;
inline constexpr UInt16 kVideoAuxiliaryPID = 0x811;

struct OperationModeSettings {
    struct Intervals {
        Ticks27MHz pcr = 0;
        Ticks27MHz psi = 0;
    };

    UInt16 programNumber = 1;
    UInt16 pmtPID = 0x6E;
    UInt16 networkPID = 0x1F;  // 0: the program association table names no network
    UInt16 pcrPID = 0xFFF;
    UInt16 videoPID = 0x1000;
    UInt16 audioPID = 0x1002;
    bool hasSIT = true;
    HdvSideData sideData = HdvSideData::None;
    PictureStart pictureStart = PictureStart::WhenTheBufferHasRoom;
    std::optional<Intervals> intervals;  // none: those in force stay
    int rateControlMode = 1;

    // The elementary streams of the program map: audio, video and the side data's own.
    int ProgramMapStreams() const {
        return sideData == HdvSideData::AuxiliaryStreams ? 4 : sideData == HdvSideData::PackData ? 3 : 2;
    }
};

const OperationModeSettings& SettingsOfOperationMode(MuxerOperationMode mode);

}  // namespace KEL
