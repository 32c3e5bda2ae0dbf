#include "Bundle/Units/Demux/MPEG2/TimecodeSource.h"

#include <utility>

#include "Bundle/KELUPublic/KELUBase.h"
#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2_Log.h"
#include "Bundle/Utility/SMPTETimeBase.h"

namespace KEL::Unit {
namespace {

constexpr SInt32 k50FrameRateCode = 6;
constexpr SInt32 k5994FrameRateCode = 7;

// The timecode of one picture of a pair, as the pack's count of pairs was turned into.
void LogPairTimecode(const char* format, const VantaTSDemuxerHDV1PackDataStruct& pack) {
    // The casts make the arguments fit the %ld of the formats, which variadic arguments are not
    // converted to.
    KEL_LOG(sMPEG2DemuxLog, 1, format, static_cast<long>(pack.timecode.hours), static_cast<long>(pack.timecode.minutes),
            static_cast<long>(pack.timecode.seconds), static_cast<long>(pack.timecode.frames), TF(pack.dropFrame));
}

// At 50 and 59.94 pictures a second the pack counts pairs of pictures: its timecode becomes that of the picture.
void CountPictures(VantaTSDemuxerHDV1PackDataStruct& pack, SInt32 frameRateCode, bool useDropFrameTimecode) {
    // Doubling the frames is enough without drop frame, where no label is skipped: frame 12
    // becomes 24 for the first picture of the pair and 25 for the second. At other rates neither
    // branch runs and the pack stays as it is.
    if (frameRateCode == k50FrameRateCode || (frameRateCode == k5994FrameRateCode && !pack.dropFrame)) {
        const bool second = frameRateCode == k50FrameRateCode ? pack.isSecondOfPairAt50 : pack.isSecondOfPairAt60;
        pack.timecode.frames = static_cast<UInt8>(pack.timecode.frames * 2 + (second ? 1 : 0));
        LogPairTimecode("50p and non-drop 60p HDV-1 Pack Data TTC: %2ld : %2ld : %2ld . %2ld, use drop = %c", pack);
    } else if (frameRateCode == k5994FrameRateCode) {
        // Drop-frame labels skip numbers, so the pair goes through a plain count. 00:01:00.02 is
        // pair 1800, and its second picture is 3601. Read as 59.94 drop frame that is 00:01:00.05,
        // without drop frame 00:01:00.01.
        SMPTETime time{.mType = kSMPTETimeType2997Drop,
                       .mHours = pack.timecode.hours,
                       .mMinutes = pack.timecode.minutes,
                       .mSeconds = pack.timecode.seconds,
                       .mFrames = pack.timecode.frames};
        time.mCounter = SMPTETimeBase::CalculateSMPTECounterFromHMSFs(time);
        time.mCounter = time.mCounter * 2 + (pack.isSecondOfPairAt60 ? 1 : 0);
        // The type changes only after the pair has been counted at 29.97; the same counter is now
        // read at 59.94.
        time.mType = useDropFrameTimecode ? kSMPTETimeType5994Drop : kSMPTETimeType5994;
        SMPTETimeBase::CalculateSMPTE_HMSFsFromCounter(time, true);
        pack.timecode = {static_cast<UInt8>(time.mFrames), static_cast<UInt8>(time.mSeconds),
                         static_cast<UInt8>(time.mMinutes), static_cast<UInt8>(time.mHours)};
        // The flag must match the new labels, since TakeFor hands it out as the picture's.
        if (!useDropFrameTimecode) pack.dropFrame = 0;
        LogPairTimecode("drop 60p HDV-1 Pack Data TTC: %2ld : %2ld : %2ld . %2ld, use drop = %c", pack);
    }
}

}  // namespace

void TimecodeSource::TakeHDV1Pack(const VantaTSDemuxerHDV1PackDataStruct& pack) {
    if (pack.timecodeValid) {
        KEL_LOG(sMPEG2DemuxLog, 1, "HDV-1 pack: TTC %02d:%02d:%02d.%02d", pack.timecode.hours, pack.timecode.minutes,
                pack.timecode.seconds, pack.timecode.frames);
    } else if (pack.recordingTimeValid) {
        KEL_LOG(sMPEG2DemuxLog, 1, "HDV-1 pack: recorded at %02d:%02d:%02d", pack.recordingTime.hours,
                pack.recordingTime.minutes, pack.recordingTime.seconds);
    } else if (pack.recordingDateValid) {
        KEL_LOG(sMPEG2DemuxLog, 1, "HDV-1 pack: recorded on %02d-%02d-%02d", pack.year, pack.month, pack.day);
    }
    mPendingHDV1Pack = pack;
}

// B pictures take no source of their own, and while an HDV-1 timecode is in use P pictures take none either.
TimecodeSource::Taken TimecodeSource::TakeFor(const Picture& picture) {
    Taken taken;
    if (mPendingHDV1Pack && picture.isIPicture) {
        VantaTSDemuxerHDV1PackDataStruct& pack = taken.hdv1Pack.emplace(*std::exchange(mPendingHDV1Pack, std::nullopt));
        if (!pack.timecodeValid) {
            KEL_LOG(sMPEG2DemuxLog, 1, "HDV-1 Pack Data TTC not valid");
        } else {
            KEL_LOG(sMPEG2DemuxLog, 1, "HDV-1 Pack Data TTC: %2ld : %2ld : %2ld . %2ld, use drop = %c",
                    static_cast<long>(pack.timecode.hours), static_cast<long>(pack.timecode.minutes),
                    static_cast<long>(pack.timecode.seconds), static_cast<long>(pack.timecode.frames),
                    TF(pack.dropFrame));
            mHDV1TimecodeInUse = true;
            CountPictures(pack, picture.frameRateCode, picture.useDropFrameTimecode);
            // Read after CountPictures, which may have cleared the flag.
            taken.dropFrame = pack.dropFrame;
            return taken;
        }
    }

    if (!mHDV1TimecodeInUse || picture.isIPicture) {
        mHDV1TimecodeInUse = false;
        taken.chunk = mChunk;
        if (mChunk) {
            taken.dropFrame = mChunk->dropFrame;
            KEL_LOG(sMPEG2DemuxLog, 1,
                    "Chunk buffer had   valid  SMPTE time: framecount %ld, tolerance %ld, use drop frame = %c",
                    static_cast<long>(mChunk->frameCount), static_cast<long>(mChunk->tolerance), TF(mChunk->dropFrame));
        } else {
            KEL_LOG(sMPEG2DemuxLog, 1, "Chunk buffer had no valid SMPTE time");
        }
    }
    return taken;
}

}  // namespace KEL::Unit
