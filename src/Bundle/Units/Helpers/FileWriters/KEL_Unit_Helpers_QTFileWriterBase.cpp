/*
 * Builds one movie for a chain of writers that share a file and appends it after the media data. A
 * writer made from a path writes the file header at once, while one made from another writer takes
 * over its settings and is linked behind it. When PostProcessMovie is called on the head,
 * WriteMovie walks the chain, WriteMovieTracks adds the tracks of each writer at the movie's
 * current end, and the shared file is then closed through _Cleanup. Failures on this path end up
 * in the file's status, which _Cleanup depends on.
 */
#include "Bundle/Units/Helpers/FileWriters/KEL_Unit_Helpers_QTFileWriterBase.h"

#include <algorithm>

#include "Bundle/Utility/Logging.h"
#include "Platform/Movie/MovieFile.h"

namespace KEL::Unit::Helpers {
namespace {

constinit LogModule sLog{"FileWriter.Debug"};

}  // namespace

// Construction
// ---------------------------------------------------------------------------------------------------------

QTFileWriterBase::QTFileWriterBase(const Path& path, bool graphIsRunning, KELFileManager& fileManager,
                                   bool legacyVideoTimeScaleMode)
    : FileWriterBase(path, graphIsRunning, fileManager),
      mMediaTimes(legacyVideoTimeScaleMode ? VideoTimeScaleMode::NLELegacy : VideoTimeScaleMode::Stream) {
    _InitializeCommon();
    WriteHeader();
}

QTFileWriterBase::QTFileWriterBase(QTFileWriterBase* previous)
    : FileWriterBase(previous), mMediaTimes(previous->mMediaTimes) {
    // Totals, in and out points and the trim flag start afresh, so a clone counts its own samples
    // alone. Only the settings copied below carry over.
    _InitializeCommon();
    mTimecodeTrackEnabled = previous->mTimecodeTrackEnabled;
    mVideoTrackDimensionsAdjustmentUsingPASPEnabled = previous->mVideoTrackDimensionsAdjustmentUsingPASPEnabled;
    mAudioChunkDuration = previous->mAudioChunkDuration;
    mVideoChunkDuration = previous->mVideoChunkDuration;
    mAudioChunkBlockSize = previous->mAudioChunkBlockSize;
    mVideoChunkBlockSize = previous->mVideoChunkBlockSize;
    mMaximumAudioChunkSize = previous->mMaximumAudioChunkSize;
    mMaximumVideoChunkSize = previous->mMaximumVideoChunkSize;
    mNumberOfAudioFramesToTrim = previous->mNumberOfAudioFramesToTrim;
    mNumberOfVideoFramesToTrim = previous->mNumberOfVideoFramesToTrim;
    mVideoFramesPerChunk = previous->mVideoFramesPerChunk;
    // `previous` must be the last of its chain: a second clone of the same writer would replace
    // this link and drop the first clone's tracks from the movie.
    previous->mNextQTFileWriter = this;
}

QTFileWriterBase::~QTFileWriterBase() {
    for (const auto& track : mTrackData) {
        KEL_LOG(sLog, 1, "%s : deleting track data = %p", FourCCString(track->mMediaType).c_str(),
                static_cast<void*>(track.get()));
    }
}

void QTFileWriterBase::_InitializeCommon() {
    // Assigning {} brings back the member defaults, not plain zeros: earliestPTS, for one, returns
    // to positive infinity.
    mSound = {};
    mVideo = {};
    mTimeCode = {};
    mInOut = {};
    mTrimTime = {};
    mTrimDurations = false;
    mMovieWriting = MovieWriting::Idle;
}

// A writer whose header cannot be written has no file.
void QTFileWriterBase::WriteHeader() {
    if (!HasFile()) return;
    // The returned status can be dropped because a failed write is already kept as the file's
    // status, and construction goes on.
    CatchStatus([&] { Append(MakeMovieFileHeader()); });
}

// Chunk settings are read here once, so they must be set before the track is added. A timecode
// track gets 0 for both sizes and is not counted.
QTTrackData& QTFileWriterBase::AddTrack(FourCC mediaType) {
    UInt32 blockSize = 0;
    UInt32 maximumChunkSize = 0;
    if (mediaType == kSoundMediaType) {
        blockSize = mAudioChunkBlockSize;
        maximumChunkSize = mMaximumAudioChunkSize;
        ++mSound.tracks;
    } else if (mediaType == kVideoMediaType) {
        blockSize = mVideoChunkBlockSize;
        maximumChunkSize = mMaximumVideoChunkSize;
        ++mVideo.tracks;
    } else {
        Require(mediaType == kTimeCodeMediaType, kErr_Param);
    }
    // The vector holds pointers, so the returned reference stays valid when more tracks are added.
    QTTrackData& track =
        *mTrackData.emplace_back(std::make_unique<QTTrackData>(mediaType, blockSize, maximumChunkSize));
    KEL_LOG(sLog, 1, "%s : created track data = %p, maximum chunk size of %u", FourCCString(mediaType).c_str(),
            static_cast<void*>(&track), track.mChunk.MaximumChunkSize());
    return track;
}

void QTFileWriterBase::SetMovieInPointPTS(OrbTime inPoint) {
    mInOut.inPoint = inPoint;
    mInOut.timeScale = inPoint.timescale;
}

void QTFileWriterBase::SetMovieOutPointPTS(OrbTime outPoint) {
    mInOut.outPoint = outPoint;
    // Whichever point is set first, the in point's time scale wins. With an out point alone it
    // stays 0, and WriteMovie converts nothing.
    mInOut.timeScale = mInOut.inPoint.IsValid() ? mInOut.inPoint.timescale : 0;
}

// Copies the values as they are now, so both writers must already know their clocks when this is
// called.
void QTFileWriterBase::SyncFileWriters(QTFileWriterBase& video, QTFileWriterBase& audio) {
    audio.mVideo.sampleDuration = video.mVideo.sampleDuration;
    video.mSound.timeScale = audio.mSound.timeScale;
    audio.mVideo.timeScale = video.mVideo.timeScale;
}

// The movie
// ------------------------------------------------------------------------------------------------------------

void QTFileWriterBase::PostProcessMovie(bool cancel) {
    if (!cancel) {
        if (const Status status = CatchStatus([&] { WriteMovie(); })) {
            KEL_LOG_ERROR("QTFileWriterBase::PostProcessMovie: WriteMovie() errored!!! %d", status);
            // Has to come before _Cleanup, which gives the final name only to a file whose status
            // is 0.
            KeepFirstError(status);
        }
    }
    for (QTFileWriterBase* writer = this; writer; writer = writer->mNextQTFileWriter) writer->_Cleanup(cancel);
}

void QTFileWriterBase::WriteMovie() {
    if (mMovieWriting == MovieWriting::Busy) return;
    mMovieWriting = MovieWriting::Busy;
    const Status status = CatchStatus([&] {
        // The data handler is dereferenced below, and it is null when no file could be made.
        Require(HasFile(), kFileErr_NoSuchVolume);
        const Ref<Movie> movie = NewMovie();
        if (mInOut.timeScale != 0) {
            // Brings both points to one scale: with an in point in 600ths, an out point of
            // 48000/24000 becomes 1200/600.
            for (OrbTime* point : {&mInOut.inPoint, &mInOut.outPoint}) {
                if (point->IsNumeric() && point->timescale != mInOut.timeScale) {
                    *point = point->ConvertScale(mInOut.timeScale);
                }
            }
        }
        for (const auto& track : mTrackData) {
            if (track->mMediaType == kVideoMediaType && !track->mSamples.empty() && track->mTimeScale > 0) {
                movie->SetMovieTimeScale(track->mTimeScale);
            }
        }
        // The data's extent is known only now, so its header goes in at offset 0. With a write
        // offset of 1,000,000 and a file size of 1,003,000 after a partial write, 1,003,000 is
        // used.
        const QTFileWriterBase* last = this;
        while (last->mNextQTFileWriter) last = last->mNextQTFileWriter;
        // A chunk that failed part way leaves bytes past the write offset; the movie goes after them.
        WriteAt(0, MakeMediaDataHeader(std::max(last->GetWriteOffset(), GetFileSize())));
        const Ref<DataReference> dataRef = DataHGetDataRef(*GetDataHandler());
        for (QTFileWriterBase* writer = this; writer; writer = writer->mNextQTFileWriter) {
            writer->WriteMovieTracks(*movie, dataRef);
        }
        if (mNextQTFileWriter) {
            // Joining is optional: each step has its own catch, so a failure in one skips neither
            // the other nor the movie.
            CatchStatus([&] { CondenseVideoTracks(*movie, dataRef); });
            CatchStatus([&] { CondenseAudioTracks(*movie, dataRef); });
        }
        DataHAddMovie(*GetDataHandler(), *movie);
    });
    // Reached after a failure too, since the status is caught above and thrown again only below.
    mMovieWriting = MovieWriting::Idle;
    if (status) KEL_LOG_ERROR("### Err %d", status);
    Check(status);
}

std::vector<Track*> QTFileWriterBase::TracksFrom(const Movie& movie, SInt64 firstIndex) const {
    std::vector<Track*> tracks;
    // Movie track indices start at 1 and the count is inclusive: from index 4 of 5 tracks, this
    // returns tracks 4 and 5.
    for (SInt64 i = firstIndex; i <= movie.GetMovieTrackCount(); ++i) tracks.push_back(movie.GetMovieIndTrack(i));
    return tracks;
}

void QTFileWriterBase::WriteMovieTracks(Movie& movie, const Ref<DataReference>& dataRef) {
    // Both values must be read before any track is added: they mark where this writer's tracks
    // begin, in index and in time.
    const SInt64 tracksBefore = movie.GetMovieTrackCount();
    const auto insertTime = static_cast<TimeValue>(movie.GetMovieDuration());
    if (mTrimDurations) CalculateDurationTrimTime();

    Track* videoTrack = nullptr;
    Track* soundTrack = nullptr;
    QTTrackData* timeCode = nullptr;
    for (const auto& track : mTrackData) {
        if (track->mSamples.empty()) continue;
        if (track->mMediaType == kVideoMediaType) {
            if (Track* made = WriteVideoTrack(movie, insertTime, *track, dataRef)) videoTrack = made;
        } else if (track->mMediaType == kSoundMediaType) {
            if (Track* made = WriteAudioTrack(movie, insertTime, *track, dataRef)) soundTrack = made;
        } else {
            // Held back until the loop ends, because a timecode track needs a finished video or
            // sound track to refer to it.
            timeCode = track.get();
        }
    }
    if (timeCode && (videoTrack || soundTrack)) {
        WriteTimeCodeTrack(movie, insertTime, *timeCode, dataRef, videoTrack ? *videoTrack : *soundTrack);
    }

    // Every track of this writer ends with its longest video track.
    KEL_LOG(sLog, 1, "trimming ragged edges: GetMovieDuration() = %" PRId64 ", GetMovieTrackCount() = %" PRId64,
            movie.GetMovieDuration(), movie.GetMovieTrackCount());
    const std::vector<Track*> mine = TracksFrom(movie, tracksBefore + 1);
    // -1 tells "no video track" from a video track of length 0; without video nothing is trimmed.
    TimeValue64 longest = -1;
    for (const Track* track : mine) {
        if (track->GetTrackMedia() && track->GetTrackMedia()->GetMediaHandlerDescription() == kVideoMediaType) {
            longest = std::max(longest, track->GetTrackDuration());
        }
    }
    KEL_LOG(sLog, 1, "trimming ragged edges: longestVideoTrackDuration = %" PRId64, longest);
    if (longest < 0) return;
    for (Track* track : mine) {
        const TimeValue64 duration = track->GetTrackDuration();
        KEL_LOG(sLog, 1, "trimming ragged edges: duration = %" PRId64, duration);
        // With a longest video of 1000 and a sound track of 1012, the 12 units from 1000 on are
        // deleted. Shorter tracks are not extended.
        if (duration > longest) {
            KEL_LOG(sLog, 1, "trimming ragged edges: deleting %" PRId64 " from audio track", duration - longest);
            track->DeleteTrackSegment(static_cast<TimeValue>(longest), static_cast<TimeValue>(duration - longest));
        }
    }
    KEL_LOG(sLog, 1, "trimming ragged edges:  GetMovieDuration() = %" PRId64, movie.GetMovieDuration());
}

}  // namespace KEL::Unit::Helpers
