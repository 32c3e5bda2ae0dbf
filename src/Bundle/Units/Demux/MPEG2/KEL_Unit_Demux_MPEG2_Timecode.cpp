#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2.h"

#include <cmath>

#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2_Log.h"

namespace KEL::Unit {

void KELUMPEG2Demux::hdv1_PackDataReceiveHandler(const VantaTSDemuxerHDV1PackDataStruct& pack) {
    mStream.timecodeSource.TakeHDV1Pack(pack);
}

void KELUMPEG2Demux::hdv2_VAUXReceiveHandler(const VantaTSDemuxerHDV2VideoFramePackStruct& vaux) {
    if (vaux.keyword != VantaTSDemuxerHDV2VideoFramePackStruct::kVideoFrameKeyword) {
        KEL_LOG(sMPEG2DemuxLog, 1, "ignoring;  keyword (0x%lx) != 0x44", static_cast<unsigned long>(vaux.keyword));
        return;
    }
    mStream.mCheckForVAUX = true;
    mStream.mIOrPToVAUXCounter = 0;
    if (mStream.WaitingForIPicture()) {
        KEL_LOG(sMPEG2DemuxLog, 1, "ignoring;  searching for I-Frame");
        return;
    }
    if (static_cast<SInt64>(vaux.dts) < mStream.mFirstVideoDTS) {
        KEL_LOG(sMPEG2DemuxLog, 1, "ignoring;  DTS %ld < %ld (mFirstVideoDTS)", static_cast<long>(vaux.dts),
                static_cast<long>(mStream.mFirstVideoDTS));
        return;
    }
    if (vaux.timecodeValid) {
        KEL_LOG(sMPEG2DemuxLog, 1, "got VAUX at DTS %ld, %2ld : %2ld : %2ld . %2ld, df = %ld",
                static_cast<long>(vaux.dts), static_cast<long>(vaux.timecode.hours),
                static_cast<long>(vaux.timecode.minutes), static_cast<long>(vaux.timecode.seconds),
                static_cast<long>(vaux.timecode.frames), static_cast<long>(vaux.dropFrame));
    } else {
        KEL_LOG(sMPEG2DemuxLog, 1, "got VAUX at DTS %lld, but timecode is not valid", static_cast<long long>(vaux.dts));
    }

    constexpr std::size_t kSlots = 4;
    if (mPendingVAUX.size() == kSlots) mPendingVAUX.pop_front();
    mPendingVAUX.push_back(vaux);
    if (mLists.ReferencesOnList() > 0) {
        matchVAUXDTSToVideoDTS();
        processLists();
    }
}

// Consumes at most one pack: the first that is not newer than the first reference picture still without one.
void KELUMPEG2Demux::matchVAUXDTSToVideoDTS() {
    bool consumed = false;
    for (PESPacketInfo* entry : mLists.Pictures()) {
        if (consumed || mPendingVAUX.empty()) break;
        if (!entry->isReference || entry->hasVAUX) continue;
        const auto pack = std::ranges::find_if(
            mPendingVAUX, [&](const auto& vaux) { return static_cast<SInt64>(vaux.dts) <= entry->parsedDTS; });
        if (pack == mPendingVAUX.end()) continue;

        if (static_cast<SInt64>(pack->dts) == entry->parsedDTS) {
            KEL_LOG(sMPEG2DemuxLog, 1, "found VAUX match for DTS %ld", static_cast<long>(entry->parsedDTS));
            entry->hasVAUX = true;
            entry->vaux = *pack;
            if (pack->timecodeValid) {
                entry->dropFrame = pack->dropFrame;
            } else {
                KEL_LOG(sMPEG2DemuxLog, 1, "Pac Data Enable 0 is FALSE");
            }
            mLists.PackGiven();
        }
        mPendingVAUX.erase(pack);
        consumed = true;
    }

    constexpr UInt32 kReferencesWithoutVAUX = 2;
    if (!consumed && mStream.mCheckForVAUX && mStream.mIOrPToVAUXCounter > kReferencesWithoutVAUX) {
        KEL_LOG(sMPEG2DemuxLog, 1, "clearing mCheckForVAUX because mIOrPToVAUXCounter = %ld",
                static_cast<long>(mStream.mIOrPToVAUXCounter));
        mStream.mCheckForVAUX = false;
    }
}

// The pack of a group's reference picture speaks for the B pictures shown before it, but names only the first.
void KELUMPEG2Demux::addVAUXDataToBFrames(const PESPacketInfo& record) {
    if (!record.hasVAUX || record.framesInGroup <= 1) return;
    const auto pictures = mLists.Pictures();
    for (std::size_t i = 0; i + 1 < record.framesInGroup && i < pictures.size(); ++i) {
        pictures[i]->hasVAUX = true;
        pictures[i]->vaux = record.vaux;
        pictures[i]->vaux.timecodeValid = 0;
        mLists.PackGiven();
    }
}

void KELUMPEG2Demux::addHDV1PackDataToBFrames(const PESPacketInfo& record) {
    if (!record.hasHDV1PackData || record.framesInGroup <= 1) return;
    const auto pictures = mLists.Pictures();
    for (std::size_t i = 0; i + 1 < record.framesInGroup && i < pictures.size(); ++i) {
        pictures[i]->hasHDV1PackData = true;
        pictures[i]->hdv1Pack = record.hdv1Pack;
        pictures[i]->hdv1Pack.timecodeValid = 0;
    }
}

// Where a reference picture's timecode comes from: the pack of its I picture, or the device's time stamp.
void KELUMPEG2Demux::TakeTimecodeSource(PESPacketInfo& record) {
    const TimecodeSource::Taken taken =
        mStream.timecodeSource.TakeFor({.isIPicture = record.isIPicture,
                                        .frameRateCode = mStream.frameRateCode,
                                        .useDropFrameTimecode = mUseDropFrameTimecode != 0});
    if (taken.hdv1Pack) {
        record.hasHDV1PackData = true;
        record.hdv1Pack = *taken.hdv1Pack;
    }
    if (taken.chunk) {
        record.chunkTimecodeValid = true;
        record.chunkFrameCount = taken.chunk->frameCount;
        record.chunkTolerance = taken.chunk->tolerance;
    }
    if (taken.dropFrame) record.dropFrame = *taken.dropFrame;
}

void KELUMPEG2Demux::SetUpTimecode(const PESPacketInfo& record) {
    if (!record.frameRateValid ||
        !mStream.timecode.SetUp(record.frameRate, record.parsedFrameRateCode, record.dropFrame)) {
        return;
    }
    mStream.videoDuration = static_cast<SInt64>(std::llround(180000 / record.frameRate));
}

// Gives the picture its timecode: from its own source, or counted from the last picture that had one.
void KELUMPEG2Demux::StampTimecode(PESPacketInfo& record) {
    TimecodeTracker::Sources sources{
        .framesInGroup = record.framesInGroup, .discontinuity = record.discontinuityFlags != 0, .dts = record.dts};
    if (record.hasVAUX && record.vaux.timecodeValid) sources.vaux = record.vaux.timecode;
    if (record.hasHDV1PackData && record.hdv1Pack.timecodeValid) sources.hdv1 = record.hdv1Pack.timecode;
    if (record.chunkTimecodeValid)
        sources.chunk = {.frameCount = record.chunkFrameCount, .tolerance = record.chunkTolerance};
    if (const std::optional<SInt32> index = mStream.timecode.Stamp(sources, mStream.videoTiming)) {
        record.nativeFrameIndex = *index;
        record.nativeFrameIndexValid = true;
    }
}

}  // namespace KEL::Unit
