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
    // The choice is made before the run starts, because StartRun needs the chosen time scale to
    // convert the decode time. The run goes back to the caller through the reference, starting at
    // index 0.
    const MediaTimeScale::Choice choice = mMediaTimes.ChooseFromFirstSample(timing);
    track.mTimeScale = choice.timeScale;
    track.mSampleDuration = choice.sampleDuration;
    run = mMediaTimes.StartRun(timing.decodeTimeStamp, 0, choice.timeScale);
}

// Returns the decode step since the previous sample and records the new decode time, so each
// sample should pass through once and in order. When time goes back, a new run starts at `index`
// and the nominal duration is returned. An equal decode time gives 0.
SInt32 QTFileWriterBase::AdjustVideoSampleDuration(const OrbSampleTimingInfo& timing, SInt64 index) {
    const SInt64 dts = timing.decodeTimeStamp.value;
    if (mVideo.run.lastDecodeTime > dts) {
        mVideo.run = mMediaTimes.StartRun(timing.decodeTimeStamp, index, mVideo.timeScale);
        return mVideo.sampleDuration;
    }
    const auto difference = static_cast<SInt32>(dts - mVideo.run.lastDecodeTime);
    mVideo.run.lastDecodeTime = dts;
    return difference;
}

// Sound and picture are trimmed by the same span, the longer of the two requests. With 1024 audio
// frames at 48000 (0.0213 s) and one video frame of 100/2997 (0.0334 s), the video span wins:
// video loses 100 units and audio 1602. Without an in/out time scale the trims are left as they
// were.
void QTFileWriterBase::CalculateDurationTrimTime() {
    if (mInOut.timeScale <= 0) return;
    const double audio = mSound.timeScale > 0 ? static_cast<double>(mNumberOfAudioFramesToTrim) / mSound.timeScale : 0;
    const double video = mVideo.timeScale > 0 ? static_cast<double>(mNumberOfVideoFramesToTrim) *
                                                    mVideo.sampleDuration / mVideo.timeScale
                                              : 0;
    KEL_LOG(sLog, 1, "conditional audio trim amount = %u, time scale %d, trim time %lf", mNumberOfAudioFramesToTrim,
            mSound.timeScale, audio);
    KEL_LOG(sLog, 1, "conditional video trim amount = %u, sample duration %d, time scale %d, trim time %lf",
            mNumberOfVideoFramesToTrim, mVideo.sampleDuration, mVideo.timeScale, video);
    double trim = audio > video ? audio : video;
    if (mVideo.timeScale > 0) {
        mTrimTime.video = static_cast<SInt32>(std::lround(trim * mVideo.timeScale));
        KEL_LOG(sLog, 1, "video duration trim time = %d (unconformed)", mTrimTime.video);
        if (mVideo.sampleDuration > 0) {
            // The video trim is settled first and the span is read back from it, so the audio trim
            // below follows the touched-up value instead of the raw request.
            mTrimTime.video = touchupVideoMediaTimeValue(mTrimTime.video);
            trim = static_cast<double>(mTrimTime.video) / mVideo.timeScale;
        }
    }
    mTrimTime.audio = static_cast<SInt32>(std::lround(trim * mSound.timeScale));
    KEL_LOG(sLog, 1, "audio duration trim time = %d (unconformed)", mTrimTime.audio);
}

// A trim that uses up the whole duration does not throw: it records the error as the file's status
// and returns 0. For example, 1000 less 100 gives 900, while 100 less 100 gives 0 and the error.
SInt32 QTFileWriterBase::trimMediaDuration(SInt32 duration, SInt32 trim) {
    const SInt32 trimmed = duration - trim;
    if (trimmed > 0) return trimmed;
    KEL_LOG(sLog, 1, "duration trim amount >= duration");
    KeepFirstError(kMovieErr_InvalidDuration);
    return 0;
}

// Video decides the length when it has media, a time scale and tracks; otherwise sound does, which
// may itself yield zero.
OrbTime QTFileWriterBase::GetQTFileDuration() const {
    if (mVideo.mediaDuration && mVideo.timeScale && mVideo.tracks) {
        return GetUntrimmedQTFileDurationForMediaType(kVideoMediaType);
    }
    return GetUntrimmedQTFileDurationForMediaType(kSoundMediaType);
}

OrbTime QTFileWriterBase::GetUntrimmedQTFileDurationForMediaType(FourCC mediaType) const {
    const bool video = mediaType == kVideoMediaType;
    if (!video && mediaType != kSoundMediaType) return kOrbTimeZero;
    const MediaTotals& kind = video ? mVideo : mSound;
    if (!kind.mediaDuration || !kind.timeScale || !kind.tracks) return kOrbTimeZero;
    // The total is divided by the track count, giving the average length of a track. The check
    // above keeps both the count and the time scale from being zero here.
    OrbTime d = OrbTime::Make(kind.mediaDuration / kind.tracks, kind.timeScale);
    if (kind.earliestPTS.IsNumeric() && mInOut.inPoint.IsValid()) {
        // Media that starts half a second after the in point adds that half second; media that
        // starts before it loses the lead.
        d = d + (kind.earliestPTS - mInOut.inPoint);
        d = d.ConvertScale(kind.timeScale);
    }
    return d;
}

// Turns the movie's in and out points into a range of this media, counted from its earliest
// display time. With the earliest at 10 s, in at 12 s, out at 20 s and a scale of 30000, start is
// 60000, end is 300000 and 240000 units are inserted, less any trim.
void QTFileWriterBase::InsertMediaRange(Track& track, TimeValue insertTime, Media& media, RangeKind kind) {
    const bool video = kind == RangeKind::Video;
    const bool sound = kind == RangeKind::Sound;
    const char* const name = video ? "video" : sound ? "audio" : "timecode";
    TimeValue64 shown = video ? media.GetMediaDisplayDuration() : media.GetMediaDuration();
    // A frame decoded last but shown before others lasts long enough for the media to hold them all: the track still
    // ends with the latest shown frame.
    if (video && mVideo.run.firstSampleIndex == 0 && mVideo.end.ShownSpan() > 0)
        shown = std::min<TimeValue64>(shown, mVideo.end.ShownSpan());
    const auto mediaDuration = static_cast<SInt32>(shown);
    OrbTime earliest = video ? mVideo.earliestPTS : sound ? mSound.earliestPTS : mTimeCode.earliestPTS;
    const SInt32 scale = video ? mVideo.timeScale : sound ? mSound.timeScale : mTimeCode.timeScale;
    // Timecode shares the video trim, so the labels are shortened along with the pictures.
    const SInt32 trim = sound ? mTrimTime.audio : mTrimTime.video;
    KEL_LOG(sLog, 1, "initial media start time = 0, end time (also duration) = %d", mediaDuration);
    KEL_LOG(sLog, 1,
            "movie in point PTS = %" PRId64 " : %d, movie out point PTS = %" PRId64 " : %d, In/Out time scale = %d",
            mInOut.inPoint.value, mInOut.inPoint.timescale, mInOut.outPoint.value, mInOut.outPoint.timescale,
            mInOut.timeScale);
    KEL_LOG(sLog, 1, "earliest %s PTS = %" PRId64 " : %d, %s time scale = %d", name, earliest.value, earliest.timescale,
            name, scale);
    // The subtraction in toMedia works on raw values, so the earliest time must first be in the
    // same time scale as the in and out points.
    if (earliest.IsNumeric() && mInOut.timeScale != 0 && earliest.timescale != mInOut.timeScale) {
        earliest = earliest.ConvertScale(mInOut.timeScale);
    }
    KEL_LOG(sLog, 1, "conformed earliest %s PTS = %" PRId64 " : %d", name, earliest.value, earliest.timescale);

    const auto toMedia = [&](const OrbTime& point) {
        const double seconds = static_cast<double>(point.value - earliest.value) / earliest.timescale;
        return static_cast<SInt32>(std::lround(seconds * scale));
    };
    // A track that begins after the in point starts at media time 0; the insert time places it (below).
    SInt32 start = 0;
    if (mInOut.inPoint.IsValid() && earliest.IsNumeric() && scale != 0) {
        start = std::max<SInt32>(toMedia(mInOut.inPoint), 0);
        KEL_LOG(sLog, 1, "media start time adjusted for %s to %d", name, start);
        // Video and timecode starts are touched up to suit frame boundaries, and rounding can
        // carry them past the end, hence the clip. Sound keeps its unrounded start.
        if (!sound) {
            start = touchupVideoMediaTimeValue(start);
            if (start > mediaDuration) {
                KEL_LOG(sLog, 1, "media start time clipped to duration %d", mediaDuration);
                start = mediaDuration;
            }
        }
    }
    SInt32 end = mediaDuration;
    if (mInOut.outPoint.IsValid() && earliest.IsNumeric() && scale != 0) {
        end = toMedia(mInOut.outPoint);
        KEL_LOG(sLog, 1, "media end time adjusted for %s to %d", name, end);
        if (!sound) end = touchupVideoMediaTimeValue(end);
        if (end > mediaDuration) {
            KEL_LOG(sLog, 1, "media end time clipped to duration %d", mediaDuration);
            end = mediaDuration;
        }
    }
    KEL_LOG(sLog, 1, "media duration is %d before duration trim of %d", end - start, trim);
    // If the range is empty or reversed, end - start is not positive, and trimMediaDuration turns
    // it into 0 with an error kept.
    const SInt32 duration = trimMediaDuration(end - start, trim);
    KEL_LOG(sLog, 1, "final media duration %d", duration);

    // A track that begins after the in point is placed later by the difference.
    TimeValue at = insertTime;
    if (mInOut.inPoint.IsValid() && earliest.IsNumeric() && earliest > mInOut.inPoint) {
        // The delay is converted to the movie's time scale, which insert times use. Starting 0.5 s
        // late in a movie of 600 units a second adds 300.
        const OrbTime late = (earliest - mInOut.inPoint).ConvertScale(track.GetTrackMovie().GetMovieTimeScale());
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
