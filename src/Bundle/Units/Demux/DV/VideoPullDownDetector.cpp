/*
 * Reads from a frame's packs the rate it was shot at and whether a picture is a repeat, and works
 * out the pull-down cadence from the first pictures told. GetShootingRate and IsFrameActive keep
 * no state; their answers are passed to TellFrameActive, which gathers them until one cadence fits
 * and then holds its pattern and phase. Pictures must be told in tape order from the first one on,
 * dropped ones included.
 */
#include "Bundle/Units/Demux/DV/VideoPullDownDetector.h"

#include "Bundle/Units/Helpers/FormatDescriptions/DVPackUtil.h"
#include "Bundle/Utility/Logging.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Demux_DV.Debug"};

using Helpers::DVEBinaryGroupDVCProHD;
using Helpers::DVElementEntry;
using Helpers::DVElementID;
using Helpers::DVEShootingRate;

bool Is720p(FourCC codec) {
    return codec == "dvhp"_4cc || codec == "dvhq"_4cc;
}

Status Extract(ByteSpan frame, FourCC codec, DVElementID id, DVElementEntry& entry) {
    entry = {};
    return Helpers::DVPackUtilExtractDataElementFromFrame(Helpers::DVFrameTypeOfCodec(codec),
                                                          Helpers::kDVHeaderTypeOfFrame, frame, id, entry);
}

// The cycles of 24 in 60 that the first pictures tell apart, by how many have been told.
struct Cadence {
    UInt32 told;
    // Leading drops are zeros, so bits mean something only together with told: 0b100 after three
    // pictures and 0b0100 after four are the same number but different cadences.
    UInt32 bits;  // so far, the first highest
    const char* log;
    UInt32 pattern;
    // Time of the first kept picture, in tape pictures from the first one told. 24 in 60 puts
    // pictures 2.5 apart: keep-drop-drop-keep keeps positions 0 and 3, so the first is placed at
    // 0.5 and the second at 3.0.
    double phase;
};

constexpr Cadence kCadences[] = {
    {2, 0b00, "read drop-drop... must be drop-drop-keep-drop-keep", 0b00101, 2.0},
    {3, 0b100, "read keep-drop-drop... must be keep-drop-drop-keep-drop", 0b10010, 0.5},
    {3, 0b101, "read keep-drop-keep... must be keep-drop-keep-drop-drop", 0b10100, 0.0},
    {4, 0b0100, "read drop-keep-drop-drop... must be drop-keep-drop-drop-keep", 0b01001, 1.5},
    {4, 0b0101, "read drop-keep-drop-keep... must be drop-keep-drop-keep-drop", 0b01010, 1.0},
};

}  // namespace

UInt32 VideoPullDownDetector::GetShootingRate(ByteSpan frame, FourCC codec) {
    DVElementEntry entry;
    if (Is720p(codec)) {
        if (Extract(frame, codec, DVElementID::DVCProHDBinaryGroup, entry) != kNoErr) return 0;
        return entry.Get<DVEBinaryGroupDVCProHD>().rate;
    }
    // Extraction can succeed and still give another element, so the id is checked too. Zero tells
    // the caller that no rate is known.
    if (Extract(frame, codec, DVElementID::ShootingRate, entry) != kNoErr || entry.id != DVElementID::ShootingRate) {
        return 0;
    }
    const DVEShootingRate rate = entry.Get<DVEShootingRate>();
    constexpr UInt32 k24 = DVEShootingRate::kPC1Bit7Set | DVEShootingRate::k24Advanced;
    // Both bits must be set for the rate to count; with only one of them the frame is treated as
    // having no pull-down.
    return (rate.flags & k24) == k24 ? rate.rate : 0;
}

bool VideoPullDownDetector::IsFrameActive(ByteSpan picture, FourCC codec) {
    DVElementEntry entry;
    if (Is720p(codec)) {
        const Status status = Extract(picture, codec, DVElementID::DVCProHDBinaryGroup, entry);
        if (status != kNoErr) {
            KEL_LOG(sLog, 1,
                    "kPulldownCheckType_DVCPRO_HD_720p DVPackUtilExtractDataElementFromFrame() returned error %d, we "
                    "will keep the frame",
                    status);
            return true;
        }
        return entry.Get<DVEBinaryGroupDVCProHD>().flags & DVEBinaryGroupDVCProHD::kActiveFrame;
    }
    const Status status = Extract(picture, codec, DVElementID::ShootingRate, entry);
    if (status != kNoErr) {
        KEL_LOG(sLog, 1,
                "kPulldownCheckType_DVCPRO_HD_Other DVPackUtilExtractDataElementFromFrame() returned error %d, we will "
                "keep the frame",
                status);
        return true;
    }
    constexpr UInt32 kRepeatedPosition = 2;
    return entry.Get<DVEShootingRate>().cadencePosition != kRepeatedPosition;
}

void VideoPullDownDetector::TellFrameActive(UInt32 shootingRate, UInt32 frameRate, bool active) {
    // Counted before the table is searched, so told includes the current picture.
    ++mPicturesTold;
    if (mLocked) return;

    // With every second picture a repeat, as for 30 in 60 or 25 in 50, one picture settles the
    // cadence. If it was dropped, the first kept one lies one tape picture later.
    if (frameRate == 2 * shootingRate) {
        KEL_LOG(sLog, 1, active ? "got a video frame, must be keep-drop" : "dropped a video frame, must be drop-keep");
        mPattern = active ? 0b10 : 0b01;
        mPhase = active ? 0.0 : 1.0;
        mLocked = true;
        return;
    }
    if (shootingRate != 24 || frameRate != 60) return;

    KEL_LOG(sLog, 1, active ? "got a video frame" : "dropped a video frame");
    // The newest picture enters as the lowest bit. Drop, keep, drop, drop gives 0b0100 with four
    // told, which locks at phase 1.5. A run that fits no row, such as keep-keep, stays unlocked.
    mPattern = mPattern << 1 | (active ? 1 : 0);
    for (const Cadence& cadence : kCadences) {
        if (cadence.told != mPicturesTold || cadence.bits != mPattern) continue;
        KEL_LOG(sLog, 1, "%s", cadence.log);
        mPattern = cadence.pattern;
        mPhase = cadence.phase;
        mLocked = true;
        return;
    }
}

}  // namespace KEL::Unit
