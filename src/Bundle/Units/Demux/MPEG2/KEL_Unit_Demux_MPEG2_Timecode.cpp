#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2.h"

#include <cmath>

#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2_Log.h"
#include "Bundle/Utility/SMPTETimeBase.h"

namespace KEL::Unit {
namespace {

constexpr SInt32 kLargestCorrection = 11;  // pictures between a reference and a picture that counts from it

struct TimecodeRate {
    UInt32 type;
    double rate;
};

TimecodeRate TimecodeRateOfCode(SInt32 code, bool dropFrame) {
    switch (code) {
    case 1: return {kSMPTETimeType24, 23.976};
    case 2: return {kSMPTETimeType24, 24.0};
    case 3: return {kSMPTETimeType25, 25.0};
    case 4: return {dropFrame ? kSMPTETimeType2997Drop : kSMPTETimeType2997, 29.97};
    case 5: return {dropFrame ? kSMPTETimeType30Drop : kSMPTETimeType30, 30.0};
    case 6: return {kSMPTETimeType50, 50.0};
    case 7: return {dropFrame ? kSMPTETimeType5994Drop : kSMPTETimeType5994, 59.94};
    default: return {dropFrame ? kSMPTETimeType60Drop : kSMPTETimeType60, 60.0};
    }
}

bool IsAtMost30(SInt32 type) {
    return type >= 0 && type <= static_cast<SInt32>(kSMPTETimeType2997Drop);
}

SInt32 Round(double value) {
    return static_cast<SInt32>(std::lround(value));
}

void CountFrom(SMPTETime& time) {
    time.mCounter = SMPTETimeBase::CalculateSMPTECounterFromHMSFs(time);
}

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
                CountFrom(time);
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
    const UInt32 dropFrame = record.dropFrame ? 1 : 0;
    if (!record.frameRateValid || (record.frameRate == mStream.timingFrameRate &&
                                   static_cast<SInt32>(record.parsedFrameRateCode) == mStream.timecodeFrameRateCode &&
                                   dropFrame == mStream.dropFrameInUse)) {
        return;
    }
    mStream.timingFrameRate = record.frameRate;
    mStream.videoDuration = static_cast<SInt64>(std::llround(180000 / record.frameRate));
    mStream.timecodeFrameRateCode = static_cast<SInt32>(record.parsedFrameRateCode);
    mStream.dropFrameInUse = dropFrame;
    const TimecodeRate timecode = TimecodeRateOfCode(mStream.timecodeFrameRateCode, dropFrame != 0);
    mStream.smpteType = static_cast<SInt32>(timecode.type);
    mStream.framesSinceReference = 0;
    mStream.SMPTEHourOffset = 24;
    mStream.frameToTimecodeRatio = record.frameRate / timecode.rate;
    mStream.timecodeToFrameRatio = timecode.rate / record.frameRate;
    KEL_LOG(sMPEG2DemuxLog, 1,
            "video frame rate = %lf, timecode rate = %lf, ratio = %lf, use drop frame TC = %ld, SMPTE type = %ld",
            record.frameRate, timecode.rate, mStream.frameToTimecodeRatio, static_cast<long>(dropFrame),
            static_cast<long>(mStream.smpteType));
}

// Gives the picture its timecode: from its own source, or counted from the last picture that had one.
void KELUMPEG2Demux::StampTimecode(PESPacketInfo& record) {
    StreamState& s = mStream;
    if (record.discontinuityFlags != 0) s.expectedChunkFrameIndex = ~UInt32{0};

    const SInt32 type = s.smpteType;
    const bool fromVAUX = record.hasVAUX && record.vaux.timecodeValid && IsAtMost30(type);
    const bool fromHDV1 = !fromVAUX && record.hasHDV1PackData && record.hdv1Pack.timecodeValid &&
                          (IsAtMost30(type) || type == SInt32{kSMPTETimeType5994} ||
                           type == SInt32{kSMPTETimeType5994Drop} || type == SInt32{kSMPTETimeType50});
    const bool fromChunk = !fromVAUX && !fromHDV1 && record.chunkTimecodeValid && IsAtMost30(type);
    if (fromVAUX || fromHDV1 || fromChunk) {
        s.referenceTiming = s.videoTiming;
        s.referenceFrameRate = s.timingFrameRate;
        s.referenceSMPTETime.mType = static_cast<UInt32>(type);
        s.referenceSMPTETime.mFlags = kSMPTETimeValid;
        bool indexChanged = fromChunk ? TakeChunkReference(record)
                                      : TakePackReference(fromVAUX ? record.vaux.timecode : record.hdv1Pack.timecode);
        // The pack names the group's first picture in display order; the reference picture is shown last.
        if (record.framesInGroup > 1) {
            s.referenceFrameIndex += static_cast<SInt32>(record.framesInGroup - 1);
            indexChanged = true;
        }
        if (indexChanged) {
            s.referenceSMPTETime.mCounter = static_cast<UInt32>(Round(s.referenceFrameIndex * s.timecodeToFrameRatio));
            SMPTETimeBase::CalculateSMPTE_HMSFsFromCounter(s.referenceSMPTETime, true);
        }
        if (s.frameToTimecodeRatio != s.timecodeToFrameRatio) {
            record.nativeFrameIndex = s.referenceFrameIndex;
            record.nativeFrameIndexValid = true;
        }
    }
    StampFromReference(record);
}

// Answers whether the index was changed from the pack's: a count that runs on from the last reference within a
// picture is kept.
bool KELUMPEG2Demux::TakePackReference(const HDVTime& source) {
    StreamState& s = mStream;
    if (s.referenceSMPTETime.mHours % 24 == 23 && source.hours == 0) {
        KEL_LOG(sMPEG2DemuxLog, 1,
                "SMPTE hours rolled from %ld to %ld, so incrementing SMPTEHourOffset from %ld to %ld",
                static_cast<long>(s.referenceSMPTETime.mHours), 0L, static_cast<long>(s.SMPTEHourOffset),
                static_cast<long>(s.SMPTEHourOffset + 24));
        s.SMPTEHourOffset += 24;
    }
    s.referenceSMPTETime.mHours = static_cast<SInt16>(source.hours + s.SMPTEHourOffset);
    s.referenceSMPTETime.mMinutes = source.minutes;
    s.referenceSMPTETime.mSeconds = source.seconds;
    s.referenceSMPTETime.mFrames = source.frames;
    CountFrom(s.referenceSMPTETime);
    s.referenceFrameIndex = Round(s.referenceSMPTETime.mCounter * s.frameToTimecodeRatio);

    const SInt32 counted = s.previousReferenceFrameIndex + s.framesSinceReference;
    const bool runsOn =
        s.framesSinceReference != 0 && counted - s.referenceFrameIndex >= -1 && counted - s.referenceFrameIndex <= 1;
    if (runsOn) s.referenceFrameIndex = counted;
    s.framesSinceReference = 0;
    s.previousReferenceFrameIndex = s.referenceFrameIndex;
    return runsOn;
}

// The device's count stands only where it strays from the count of the groups by more than its tolerance.
bool KELUMPEG2Demux::TakeChunkReference(const PESPacketInfo& record) {
    StreamState& s = mStream;
    auto index = static_cast<UInt32>(Round(record.chunkFrameCount * s.frameToTimecodeRatio));
    if (index == s.expectedChunkFrameIndex) {
        KEL_LOG(sMPEG2DemuxLog, 1, "Delta is 0, expected value %ld is actual value",
                static_cast<long>(s.expectedChunkFrameIndex));
    } else {
        const UInt32 delta =
            index > s.expectedChunkFrameIndex ? index - s.expectedChunkFrameIndex : s.expectedChunkFrameIndex - index;
        if (delta > record.chunkTolerance) {
            KEL_LOG(sMPEG2DemuxLog, 1, "Delta %ld > Tolerance %ld, resetting expected value %ld to %ld",
                    static_cast<long>(delta), static_cast<long>(record.chunkTolerance),
                    static_cast<long>(s.expectedChunkFrameIndex), static_cast<long>(index));
            s.expectedChunkFrameIndex = index;
        } else {
            KEL_LOG(sMPEG2DemuxLog, 1, "Delta %ld <= Tolerance %ld, using expected value %ld in place of %ld",
                    static_cast<long>(delta), static_cast<long>(record.chunkTolerance),
                    static_cast<long>(s.expectedChunkFrameIndex), static_cast<long>(index));
            index = s.expectedChunkFrameIndex;
            if (static_cast<SInt32>(delta) > sMPEG2DemuxCounters.largestValidCounterDelta) {
                KEL_LOG(sMPEG2DemuxLog, 1, "new largest valid counter delta %ld", static_cast<long>(delta));
                MPEG2DemuxCounters::Raise(sMPEG2DemuxCounters.largestValidCounterDelta, static_cast<SInt32>(delta));
            }
        }
    }
    s.expectedChunkFrameIndex += record.framesInGroup;
    s.referenceFrameIndex = static_cast<SInt32>(index);
    return true;
}

// A picture shown up to 11 pictures from the reference counts from it.
void KELUMPEG2Demux::StampFromReference(PESPacketInfo& record) {
    StreamState& s = mStream;
    s.outputSMPTETime.mFlags = 0;
    const OrbTime& referenceTime = s.referenceTiming.presentationTimeStamp;
    if (!referenceTime.IsNumeric()) {
        KEL_LOG(sMPEG2DemuxLog, 1, "no timecode available for DTS %lld", static_cast<long long>(record.dts));
        return;
    }
    const OrbTime& time = s.videoTiming.presentationTimeStamp;
    if (time == referenceTime) {
        s.outputSMPTETime = s.referenceSMPTETime;
        s.outputSMPTETime.mHours %= 24;
        CountFrom(s.outputSMPTETime);
        KEL_LOG(sMPEG2DemuxLog, 1,
                "using VAUX time code for      DTS %lld,                 %2ld : %2ld : %2ld . %2ld (%ld)",
                static_cast<long long>(record.dts), static_cast<long>(s.outputSMPTETime.mHours),
                static_cast<long>(s.outputSMPTETime.mMinutes), static_cast<long>(s.outputSMPTETime.mSeconds),
                static_cast<long>(s.outputSMPTETime.mFrames), static_cast<long>(s.outputSMPTETime.mCounter));
        ++s.framesSinceReference;
        return;
    }

    const double distance = static_cast<double>(time.value - referenceTime.value) * s.referenceFrameRate /
                            static_cast<double>(referenceTime.timescale);
    const SInt32 correction = distance < 0 ? -Round(-distance) : Round(distance);
    if (correction < -kLargestCorrection || correction > kLargestCorrection ||
        (correction <= 0 && static_cast<UInt32>(-correction) > s.referenceSMPTETime.mCounter)) {
        KEL_LOG(sMPEG2DemuxLog, 1, "cannot use calculated time code at DTS %lld (correction %ld)",
                static_cast<long long>(record.dts), static_cast<long>(correction));
        s.framesSinceReference = 0;
        return;
    }
    SMPTETime output{
        .mCounter = static_cast<UInt32>(Round((correction + s.referenceFrameIndex) * s.timecodeToFrameRatio)),
        .mType = s.referenceSMPTETime.mType,
        .mFlags = kSMPTETimeValid};
    SMPTETimeBase::CalculateSMPTE_HMSFsFromCounter(output, true);
    output.mHours %= 24;
    CountFrom(output);
    s.outputSMPTETime = output;
    KEL_LOG(sMPEG2DemuxLog, 1,
            "using calculated time code at DTS %lld (correction %ld), %2ld : %2ld : %2ld . %2ld (%ld)",
            static_cast<long long>(record.dts), static_cast<long>(correction), static_cast<long>(output.mHours),
            static_cast<long>(output.mMinutes), static_cast<long>(output.mSeconds), static_cast<long>(output.mFrames),
            static_cast<long>(output.mCounter));
    ++s.framesSinceReference;
    if (s.frameToTimecodeRatio != s.timecodeToFrameRatio) {
        record.nativeFrameIndex = correction + s.referenceFrameIndex;
        record.nativeFrameIndexValid = true;
    }
}

}  // namespace KEL::Unit
