// The movie writer's media times: time scales, sample durations, and the range of each track's media that plays.

#include "Bundle/Units/Helpers/FileWriters/KEL_Unit_Helpers_QTFileWriterBase.h"

#include <algorithm>
#include <cmath>

#include "Bundle/Utility/Logging.h"

namespace KEL::Unit::Helpers {
namespace {

constinit LogModule sLog{"FileWriter.Debug"};

}  // namespace

// Timing
// ---------------------------------------------------------------------------------------------------------------

void QTFileWriterBase::SetFirstTimingInfo(const OrbSampleTimingInfo& timing, QTTrackData& track, DecodeRun& run) const {
    const MediaTimeScale::Choice choice = mMediaTimes.ChooseFromFirstSample(timing);
    track.mTimeScale = choice.timeScale;
    track.mSampleDuration = choice.sampleDuration;
    run = mMediaTimes.StartRun(timing.decodeTimeStamp, 0, choice.timeScale);
}

SInt32 QTFileWriterBase::AdjustVideoSampleDuration(const OrbSampleTimingInfo& timing, SInt64 index) {
    const SInt64 dts = timing.decodeTimeStamp.value;
    if (mVideoRun.lastDecodeTime > dts) {
        mVideoRun = mMediaTimes.StartRun(timing.decodeTimeStamp, index, mVideoTimeScale);
        return mVideoSampleDuration;
    }
    const auto difference = static_cast<SInt32>(dts - mVideoRun.lastDecodeTime);
    mVideoRun.lastDecodeTime = dts;
    return difference;
}

void QTFileWriterBase::CalculateDurationTrimTime() {
    if (mInOutTimeScale <= 0) return;
    const double audio = mAudioTimeScale > 0 ? static_cast<double>(mNumberOfAudioFramesToTrim) / mAudioTimeScale : 0;
    const double video = mVideoTimeScale > 0
                             ? static_cast<double>(mNumberOfVideoFramesToTrim) * mVideoSampleDuration / mVideoTimeScale
                             : 0;
    KEL_LOG(sLog, 1, "conditional audio trim amount = %u, time scale %d, trim time %lf", mNumberOfAudioFramesToTrim,
            mAudioTimeScale, audio);
    KEL_LOG(sLog, 1, "conditional video trim amount = %u, sample duration %d, time scale %d, trim time %lf",
            mNumberOfVideoFramesToTrim, mVideoSampleDuration, mVideoTimeScale, video);
    double trim = audio > video ? audio : video;
    if (mVideoTimeScale > 0) {
        mVideoDurationTrimTime = static_cast<SInt32>(std::lround(trim * mVideoTimeScale));
        KEL_LOG(sLog, 1, "video duration trim time = %d (unconformed)", mVideoDurationTrimTime);
        if (mVideoSampleDuration > 0) {
            mVideoDurationTrimTime = touchupVideoMediaTimeValue(mVideoDurationTrimTime);
            trim = static_cast<double>(mVideoDurationTrimTime) / mVideoTimeScale;
        }
    }
    mAudioDurationTrimTime = static_cast<SInt32>(std::lround(trim * mAudioTimeScale));
    KEL_LOG(sLog, 1, "audio duration trim time = %d (unconformed)", mAudioDurationTrimTime);
}

SInt32 QTFileWriterBase::trimMediaDuration(SInt32 duration, SInt32 trim) {
    const SInt32 trimmed = duration - trim;
    if (trimmed > 0) return trimmed;
    KEL_LOG(sLog, 1, "duration trim amount >= duration");
    KeepFirstError(kMovieErr_InvalidDuration);
    return 0;
}

OrbTime QTFileWriterBase::GetQTFileDuration() const {
    if (mVideoMediaDuration && mVideoTimeScale && mNumVideoTracks) {
        return GetUntrimmedQTFileDurationForMediaType(kVideoMediaType);
    }
    return GetUntrimmedQTFileDurationForMediaType(kSoundMediaType);
}

OrbTime QTFileWriterBase::GetUntrimmedQTFileDurationForMediaType(FourCC mediaType) const {
    const bool video = mediaType == kVideoMediaType;
    const SInt64 duration = video ? mVideoMediaDuration : mAudioMediaDuration;
    const SInt32 timeScale = video ? mVideoTimeScale : mAudioTimeScale;
    const UInt32 tracks = video ? mNumVideoTracks : mNumAudioTracks;
    if (!duration || !timeScale || !tracks || (!video && mediaType != kSoundMediaType)) return kOrbTimeZero;
    OrbTime d = OrbTime::Make(duration / tracks, timeScale);
    const OrbTime& earliest = video ? mEarliestVideoPTS : mEarliestAudioPTS;
    if (earliest.IsNumeric() && mMovieInPointPTS.IsValid()) {
        d = d + (earliest - mMovieInPointPTS);
        d = d.ConvertScale(timeScale);
    }
    return d;
}

void QTFileWriterBase::InsertMediaRange(Track& track, TimeValue insertTime, Media& media, RangeKind kind) {
    const bool video = kind == RangeKind::Video;
    const bool sound = kind == RangeKind::Sound;
    const char* const name = video ? "video" : sound ? "audio" : "timecode";
    TimeValue64 shown = video ? media.GetMediaDisplayDuration() : media.GetMediaDuration();
    // A frame decoded last but shown before others lasts long enough for the media to hold them all: the track still
    // ends with the latest shown frame.
    if (video && mVideoRun.firstSampleIndex == 0 && mLatestVideoEnd > mEarliestVideoStart)
        shown = std::min<TimeValue64>(shown, mLatestVideoEnd - mEarliestVideoStart);
    const auto mediaDuration = static_cast<SInt32>(shown);
    OrbTime earliest = video ? mEarliestVideoPTS : sound ? mEarliestAudioPTS : mEarliestTimeCodePTS;
    const SInt32 scale = video ? mVideoTimeScale : sound ? mAudioTimeScale : mTimeCodeTimeScale;
    const SInt32 trim = sound ? mAudioDurationTrimTime : mVideoDurationTrimTime;
    KEL_LOG(sLog, 1, "initial media start time = 0, end time (also duration) = %d", mediaDuration);
    KEL_LOG(sLog, 1,
            "movie in point PTS = %" PRId64 " : %d, movie out point PTS = %" PRId64 " : %d, In/Out time scale = %d",
            mMovieInPointPTS.value, mMovieInPointPTS.timescale, mMovieOutPointPTS.value, mMovieOutPointPTS.timescale,
            mInOutTimeScale);
    KEL_LOG(sLog, 1, "earliest %s PTS = %" PRId64 " : %d, %s time scale = %d", name, earliest.value, earliest.timescale,
            name, scale);
    if (earliest.IsNumeric() && mInOutTimeScale != 0 && earliest.timescale != mInOutTimeScale) {
        earliest = earliest.ConvertScale(mInOutTimeScale);
    }
    KEL_LOG(sLog, 1, "conformed earliest %s PTS = %" PRId64 " : %d", name, earliest.value, earliest.timescale);

    const auto toMedia = [&](const OrbTime& point) {
        const double seconds = static_cast<double>(point.value - earliest.value) / earliest.timescale;
        return static_cast<SInt32>(std::lround(seconds * scale));
    };
    // A track that begins after the in point starts at media time 0; the insert time places it (below).
    SInt32 start = 0;
    if (mMovieInPointPTS.IsValid() && earliest.IsNumeric() && scale != 0) {
        start = std::max<SInt32>(toMedia(mMovieInPointPTS), 0);
        KEL_LOG(sLog, 1, "media start time adjusted for %s to %d", name, start);
        if (!sound) {
            start = touchupVideoMediaTimeValue(start);
            if (start > mediaDuration) {
                KEL_LOG(sLog, 1, "media start time clipped to duration %d", mediaDuration);
                start = mediaDuration;
            }
        }
    }
    SInt32 end = mediaDuration;
    if (mMovieOutPointPTS.IsValid() && earliest.IsNumeric() && scale != 0) {
        end = toMedia(mMovieOutPointPTS);
        KEL_LOG(sLog, 1, "media end time adjusted for %s to %d", name, end);
        if (!sound) end = touchupVideoMediaTimeValue(end);
        if (end > mediaDuration) {
            KEL_LOG(sLog, 1, "media end time clipped to duration %d", mediaDuration);
            end = mediaDuration;
        }
    }
    KEL_LOG(sLog, 1, "media duration is %d before duration trim of %d", end - start, trim);
    const SInt32 duration = trimMediaDuration(end - start, trim);
    KEL_LOG(sLog, 1, "final media duration %d", duration);

    // A track that begins after the in point is placed later by the difference.
    TimeValue at = insertTime;
    if (mMovieInPointPTS.IsValid() && earliest.IsNumeric() && earliest > mMovieInPointPTS) {
        const OrbTime late = (earliest - mMovieInPointPTS).ConvertScale(track.GetTrackMovie().GetMovieTimeScale());
        at += static_cast<TimeValue>(late.value);
    }
    track.InsertMediaIntoTrack(at, start, duration, kFixed1);
}

void QTFileWriterBase::InsertVideoMediaIntoTrack(Track& track, TimeValue insertTime, Media& media) {
    KEL_LOG(sLog, 1, "GetMediaDuration() =        %" PRId64, media.GetMediaDuration());
    KEL_LOG(sLog, 1, "GetMediaDecodeDuration() =  %" PRId64, media.GetMediaDecodeDuration());
    KEL_LOG(sLog, 1, "GetMediaDisplayDuration() = %" PRId64, media.GetMediaDisplayDuration());
    InsertMediaRange(track, insertTime, media, RangeKind::Video);
}

}  // namespace KEL::Unit::Helpers
