#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2.h"

#include <cmath>

#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2_Log.h"
#include "Bundle/Utility/SMPTETimeBase.h"

namespace KEL::Unit {
namespace {

// The timecode of one picture of a pair, as the pack's count of pairs was turned into.
void LogPairTimecode(const char* format, const VantaTSDemuxerHDV1PackDataStruct& pack) {
    KEL_LOG(sMPEG2DemuxLog, 1, format, static_cast<long>(pack.timecode.hours), static_cast<long>(pack.timecode.minutes),
            static_cast<long>(pack.timecode.seconds), static_cast<long>(pack.timecode.frames), TF(pack.dropFrame));
}

}  // namespace

void KELUMPEG2Demux::hdv1_PackDataReceiveHandler(const VantaTSDemuxerHDV1PackDataStruct& pack) {
    if (pack.timecodeValid) {
        KEL_LOG(sMPEG2DemuxLog, 1, "HDV-1 pack: TTC %02d:%02d:%02d.%02d", pack.timecode.hours, pack.timecode.minutes,
                pack.timecode.seconds, pack.timecode.frames);
    } else if (pack.recordingTimeValid) {
        KEL_LOG(sMPEG2DemuxLog, 1, "HDV-1 pack: recorded at %02d:%02d:%02d", pack.recordingTime.hours,
                pack.recordingTime.minutes, pack.recordingTime.seconds);
    } else if (pack.recordingDateValid) {
        KEL_LOG(sMPEG2DemuxLog, 1, "HDV-1 pack: recorded on %02d-%02d-%02d", pack.year, pack.month, pack.day);
    }
    mStream.hdv1Pack = pack;
    mStream.hdv1PackPending = true;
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
    if (mStream.referenceFramesOnList > 0) {
        matchVAUXDTSToVideoDTS();
        processLists();
    }
}

// Consumes at most one pack: the first that is not newer than the first reference picture still without one.
void KELUMPEG2Demux::matchVAUXDTSToVideoDTS() {
    bool consumed = false;
    for (PESPacketInfo* entry : mVideoList) {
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
            ++mStream.videoEntriesWithVAUX;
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
    for (std::size_t i = 0; i + 1 < record.framesInGroup && i < mVideoList.size(); ++i) {
        mVideoList[i]->hasVAUX = true;
        mVideoList[i]->vaux = record.vaux;
        mVideoList[i]->vaux.timecodeValid = 0;
        ++mStream.videoEntriesWithVAUX;
    }
}

void KELUMPEG2Demux::addHDV1PackDataToBFrames(const PESPacketInfo& record) {
    if (!record.hasHDV1PackData || record.framesInGroup <= 1) return;
    for (std::size_t i = 0; i + 1 < record.framesInGroup && i < mVideoList.size(); ++i) {
        mVideoList[i]->hasHDV1PackData = true;
        mVideoList[i]->hdv1Pack = record.hdv1Pack;
        mVideoList[i]->hdv1Pack.timecodeValid = 0;
    }
}

// Where a reference picture's timecode comes from: the pack of its I picture, or the device's time stamp.
void KELUMPEG2Demux::TakeTimecodeSource(PESPacketInfo& record) {
    if (mStream.hdv1PackPending && record.isIPicture) {
        record.hasHDV1PackData = true;
        record.hdv1Pack = mStream.hdv1Pack;
        mStream.hdv1PackPending = false;
        VantaTSDemuxerHDV1PackDataStruct& pack = record.hdv1Pack;
        if (!pack.timecodeValid) {
            KEL_LOG(sMPEG2DemuxLog, 1, "HDV-1 Pack Data TTC not valid");
        } else {
            record.dropFrame = pack.dropFrame;
            KEL_LOG(sMPEG2DemuxLog, 1, "HDV-1 Pack Data TTC: %2ld : %2ld : %2ld . %2ld, use drop = %c",
                    static_cast<long>(pack.timecode.hours), static_cast<long>(pack.timecode.minutes),
                    static_cast<long>(pack.timecode.seconds), static_cast<long>(pack.timecode.frames),
                    TF(pack.dropFrame));
            mStream.hdv1TimecodeInUse = true;
            // At 50 and 59.94 the pack counts pairs of pictures.
            const SInt32 code = mStream.frameRateCode;
            if (code == 6 || (code == 7 && !pack.dropFrame)) {
                const bool second = code == 6 ? pack.isSecondOfPairAt50 : pack.isSecondOfPairAt60;
                pack.timecode.frames = static_cast<UInt8>(pack.timecode.frames * 2 + (second ? 1 : 0));
                LogPairTimecode("50p and non-drop 60p HDV-1 Pack Data TTC: %2ld : %2ld : %2ld . %2ld, use drop = %c",
                                pack);
            } else if (code == 7) {
                SMPTETime time{.mType = kSMPTETimeType2997Drop,
                               .mHours = pack.timecode.hours,
                               .mMinutes = pack.timecode.minutes,
                               .mSeconds = pack.timecode.seconds,
                               .mFrames = pack.timecode.frames};
                time.mCounter = SMPTETimeBase::CalculateSMPTECounterFromHMSFs(time);
                time.mCounter = time.mCounter * 2 + (pack.isSecondOfPairAt60 ? 1 : 0);
                time.mType = mUseDropFrameTimecode ? kSMPTETimeType5994Drop : kSMPTETimeType5994;
                SMPTETimeBase::CalculateSMPTE_HMSFsFromCounter(time, true);
                pack.timecode = {static_cast<UInt8>(time.mFrames), static_cast<UInt8>(time.mSeconds),
                                 static_cast<UInt8>(time.mMinutes), static_cast<UInt8>(time.mHours)};
                if (!mUseDropFrameTimecode) mStream.hdv1Pack.dropFrame = pack.dropFrame = record.dropFrame = 0;
                LogPairTimecode("drop 60p HDV-1 Pack Data TTC: %2ld : %2ld : %2ld . %2ld, use drop = %c", pack);
            }
            return;
        }
    }

    if (!mStream.hdv1TimecodeInUse || record.isIPicture) {
        mStream.hdv1TimecodeInUse = false;
        record.chunkTimecodeValid = mStream.chunkTimecodePresent;
        if (record.chunkTimecodeValid) {
            record.chunkFrameCount = mStream.chunkTimeStamp.frameCount;
            record.chunkTolerance = mStream.chunkTimeStamp.tolerance;
            record.dropFrame = mStream.chunkTimeStamp.dropFrame;
            KEL_LOG(sMPEG2DemuxLog, 1,
                    "Chunk buffer had   valid  SMPTE time: framecount %ld, tolerance %ld, use drop frame = %c",
                    static_cast<long>(record.chunkFrameCount), static_cast<long>(record.chunkTolerance),
                    TF(record.dropFrame));
        } else {
            KEL_LOG(sMPEG2DemuxLog, 1, "Chunk buffer had no valid SMPTE time");
        }
    }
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
