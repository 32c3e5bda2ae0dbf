#pragma once

// Writes a movie file while a recording runs. The file begins with a 4096-byte header; the media data of every track
// follows in padded chunks; only when the file is finished is the movie built from the records of each sample and
// appended after the data.
//
//     QTFileWriterB writer(path, graphIsRunning, fileManager, legacyTimeScale);
//     writer.AddTrack(kVideoMediaType) ...                      video tracks first, then sound, then timecode
//     writer.WriteMovieData(buffer, track); writer.WriteTimeCodeData(...)      for each buffer, on one thread
//     writer.FlushBuffersToFile();                              when writing pauses or the file is finished
//     writer.PostProcessMovie(cancel);                          later, on another thread: the movie, then the name
//
// Writers can be chained over one file: a pause and resume clones the current writer, and the clone continues the file
// at the same offset with tracks of its own. The head of the chain writes one movie with the tracks of every writer,
// joined into single tracks where it can.
//
// Each track assembles its chunk in a ChunkBuffer, one MediaTimeScale turns the times of samples into media times, and
// a VideoTrackEnd says where the video ends; the writer keeps the totals and first times of each kind of track, the in
// and out points and the trims.

#include <memory>

#include "Bundle/Units/Helpers/FileWriters/ChunkBuffer.h"
#include "Bundle/Units/Helpers/FileWriters/KEL_Unit_Helpers_FileWriterBase.h"
#include "Bundle/Units/Helpers/FileWriters/MediaTimeScale.h"
#include "Bundle/Units/Helpers/FileWriters/VideoTrackEnd.h"
#include "Platform/Movie/Movie.h"
#include "Platform/Video/ImageDescription.h"

namespace KEL::Unit::Helpers {

// A sound track, or a video track without reordering, whose format changes: the samples before the change are kept.
inline constexpr Status kMovieErr_FormatChanged = -206;

// Where one sample's bytes went, and when it plays.
struct QTTrackSampleData {
    SInt64 decodeDuration = 0;  // video: media units; 0 for sound and timecode
    SInt64 dataOffset = 0;      // in the file, once the chunk is written
    // The offset is inside the chunk being assembled until the chunk is written, then in the file.
    SampleReference64Record sampleReference;
    Ref<OrbFormatDescription> formatDescription;
    UInt32 mediaSampleFlags = 0;
    bool lastInChunk = false;
    OrbSampleTimingInfo timingInfo;
    SMPTETime smpteTime;
};

// Whether a video track holds frames that depend on others.
enum class VideoSampleDependency { SyncOnly, HasNonSyncSamples };

// The state of one track while its file is written.
struct QTTrackData {
    QTTrackData(FourCC mediaType, UInt32 blockSize, UInt32 maximumChunkSize);

    UInt64 mLastSequenceNumber = kNoSequenceNumber;
    SInt32 mSampleDuration = 0;  // video and timecode: the nominal one, media units
    SInt32 mTimeScale = 0;       // sound: the sample rate
    const FourCC mMediaType;
    ChunkBuffer mChunk;  // sound, and video without a set size: no buffer until the first frame decides its size
    VideoSampleDependency mDependency = VideoSampleDependency::SyncOnly;
    std::vector<QTTrackSampleData> mSamples;
};

class QTFileWriterBase : public FileWriterBase {
public:
    QTFileWriterBase(const Path& path, bool graphIsRunning, KELFileManager& fileManager, bool legacyVideoTimeScaleMode);
    // Continues the file of `previous` with tracks of its own. It writes nothing.
    explicit QTFileWriterBase(QTFileWriterBase* previous);
    ~QTFileWriterBase() override;

    FileWriterBase* GetNextFileWriter() const override { return mNextQTFileWriter; }
    // Writes the movie of the whole chain unless `cancel`, then closes, names or deletes the file. A movie that could
    // not be written leaves the file under its temporary name, with the failure as its status.
    void PostProcessMovie(bool cancel) override;

    using FileWriterBase::WriteMovieData;
    // kCairnErr_BadInputData for a buffer that cannot be recorded; a write failure as it is.
    void WriteMovieData(const OrbSampleBuffer& buffer, QTTrackData& track);
    // One video frame's timecode; `timing` is adjusted in place.
    void WriteTimeCodeData(OrbSampleTimingInfo& timing, const SMPTETime& smpteTime, bool validateTimeCode,
                           QTTrackData& track);
    // kErr_Param for a type other than video, sound and timecode. The writer keeps the track.
    QTTrackData& AddTrack(FourCC mediaType);
    // Writes every track's pending chunk. A failure stays with the file as its status.
    void FlushBuffersToFile();
    // What finishing the file still adds to it, bytes: the chunks in hand, padded to whole blocks, and at most the
    // movie that indexes every sample so far.
    SInt64 GetUnwrittenBytesEstimate() const;

    void SetMovieInPointPTS(OrbTime inPoint);
    void SetMovieOutPointPTS(OrbTime outPoint);

    // Of the average track of the kind, from the in point on; trims are not counted.
    OrbTime GetQTFileDuration() const;
    OrbTime GetUntrimmedQTFileDurationForMediaType(FourCC mediaType) const;
    // A video writer and the writer of its separate sound movie learn each other's clocks, for trimming.
    static void SyncFileWriters(QTFileWriterBase& video, QTFileWriterBase& audio);

    // Set by the owning unit right after construction.
    double mAudioChunkDuration = 0.5;  // seconds
    double mVideoChunkDuration = 0.5;
    UInt32 mAudioChunkBlockSize = kPageSize;
    UInt32 mVideoChunkBlockSize = kPageSize;
    UInt32 mMaximumAudioChunkSize = 1 << 20;  // bytes a sound chunk holds at most, unless one packet is more
    UInt32 mMaximumVideoChunkSize = 0;        // 0: from the frame size and rate
    UInt32 mNumberOfAudioFramesToTrim = 0;
    UInt32 mNumberOfVideoFramesToTrim = 0;
    bool mTimecodeTrackEnabled = false;
    bool mVideoTrackDimensionsAdjustmentUsingPASPEnabled = false;
    // Set before the file is finished: every track loses the trim time from its end.
    bool mTrimDurations = false;

    static constexpr UInt32 kPageSize = 4096;

protected:
    // The media range of a track: what lies before the in point and after the out point stays hidden.
    enum class RangeKind { Video, Sound, TimeCode };

    void WriteMovie();
    void WriteMovieTracks(Movie& movie, const Ref<DataReference>& dataRef);
    virtual Track* WriteVideoTrack(Movie& movie, TimeValue insertTime, QTTrackData& track,
                                   const Ref<DataReference>& dataRef) = 0;
    Track* WriteAudioTrack(Movie& movie, TimeValue insertTime, QTTrackData& track, const Ref<DataReference>& dataRef);
    Track* WriteTimeCodeTrack(Movie& movie, TimeValue insertTime, QTTrackData& track, const Ref<DataReference>& dataRef,
                              Track& referencingTrack);
    void InsertVideoMediaIntoTrack(Track& track, TimeValue insertTime, Media& media);
    void InsertMediaRange(Track& track, TimeValue insertTime, Media& media, RangeKind kind);
    void CondenseVideoTracks(Movie& movie, const Ref<DataReference>& dataRef);
    void CondenseAudioTracks(Movie& movie, const Ref<DataReference>& dataRef);
    static void SetupTimecodeTrackDisplay(Media& media, bool showTimeCode, Fixed& height);
    static bool HavePaspOrClapImageDescriptionExtension(const Track& track);
    UInt32 GetAdjustedWidthForImageDescription(const ImageDescription& description) const;

    // Timing (media units).
    SInt32 AdjustVideoSampleDuration(const OrbSampleTimingInfo& timing, SInt64 index);
    SInt32 touchupVideoMediaTimeValue(SInt32 time) const {
        return mMediaTimes.touchupVideoMediaTimeValue(time, mVideo.sampleDuration);
    }
    void CalculateDurationTrimTime();
    SInt32 trimMediaDuration(SInt32 duration, SInt32 trim);

    std::vector<std::unique_ptr<QTTrackData>> mTrackData;

private:
    // What every track of a kind adds up to, and when its earliest sample is shown.
    struct MediaTotals {
        UInt32 tracks = 0;
        SInt32 timeScale = 0;
        SInt64 sampleCount = 0;
        SInt64 mediaDuration = 0;  // summed sample durations, media units
        OrbTime earliestPTS = kOrbTimePositiveInfinity;
    };
    // The video tracks' timing, media units.
    struct VideoTiming : MediaTotals {
        DecodeRun run;
        SInt32 sampleDuration = 0;  // the nominal one
        VideoTrackEnd end;
    };
    // The timecode track's timing, and the run of numbers that its last record stands for.
    struct TimeCodeTiming {
        DecodeRun run;
        SInt32 timeScale = 0;
        SInt32 sampleDuration = 0;
        SInt64 sampleCount = 0;  // records made
        double rateRatio = 1.0;  // the stream's frame rate / the nominal timecode rate
        bool rateMatches = false;
        bool haveValid = false;  // some frame had a valid timecode, so the track is written
        UInt32 lastCounter = 0;
        SInt32 openFrameDuration = 0;  // what the last frame added to the open run, media units
        OrbTime earliestPTS = kOrbTimePositiveInfinity;
    };
    struct InOutPoints {
        OrbTime inPoint = kOrbTimeInvalid;
        OrbTime outPoint = kOrbTimeInvalid;
        SInt32 timeScale = 0;  // the in point's; 0: no in point
    };
    // What the frames to trim take from the end of the tracks, media units.
    struct DurationTrimTime {
        SInt32 audio = 0;
        SInt32 video = 0;
    };
    // Writing the movie is not reentered.
    enum class MovieWriting { Idle, Busy };

    void _InitializeCommon();
    void WriteHeader();
    void WriteVideoMovieData(const OrbSampleBuffer& buffer, QTTrackData& track);
    void WriteAudioMovieData(const OrbSampleBuffer& buffer, QTTrackData& track);
    std::vector<OrbSampleTimingInfo> CompletedAudioTiming(const OrbSampleBuffer& buffer, bool onePerBuffer) const;
    void DecideAudioChunkSize(QTTrackData& track, OrbFormatDescription& format);
    void DecideVideoChunkSize(QTTrackData& track, UInt32 frameSize);
    // Writes the assembled chunk. When it cannot be written, its records are left out of the movie.
    void flushBufferToFile(QTTrackData& track);
    // Sets the time scale, the nominal duration and the start of the decode run from a track's first frame.
    void SetFirstTimingInfo(const OrbSampleTimingInfo& timing, QTTrackData& track, DecodeRun& run) const;
    SInt32 GetTimeCodeSampleDurationAdjustment(const OrbSampleTimingInfo& timing, SInt64 index, SInt32 defaultDuration);
    SInt32 TimeCodeFrameDuration(const OrbSampleTimingInfo& timing, SInt32 nominal) const;
    std::vector<Track*> TracksFrom(const Movie& movie, SInt64 firstIndex) const;

    QTFileWriterBase* mNextQTFileWriter = nullptr;
    const MediaTimeScale mMediaTimes;

    // Reset by _InitializeCommon, in a clone too.
    MediaTotals mSound;
    VideoTiming mVideo;
    TimeCodeTiming mTimeCode;
    InOutPoints mInOut;
    DurationTrimTime mTrimTime;
    UInt32 mVideoFramesPerChunk = 0;  // a video chunk may end at a sync frame after this many
    MovieWriting mMovieWriting = MovieWriting::Idle;
};

}  // namespace KEL::Unit::Helpers
