#pragma once

// A movie in memory: its tracks, each with its media, in the order they were made. What it shows is the union of its
// tracks; its duration is that of its longest track. MovieFile.h writes one into a file and reads it back.
//
// Building one, once the media data is in the file:
//
//     const Ref<Movie> movie = NewMovie();
//     movie->SetMovieTimeScale(videoTimeScale);
//     Track& track = movie->NewMovieTrack(IntToFixed(width), IntToFixed(height), 0);
//     Media& media = track.NewTrackMedia(kVideoMediaType, videoTimeScale, DataHGetDataRef(*handler));
//     media.AddMediaSampleReferences64(description, records);   // or AddSampleTableToMedia, for B frames
//     track.InsertMediaIntoTrack(0, start, duration, kFixed1);  // display times of the media
//     video.AddTrackReference(timecodeTrack, kTrackReferenceTimeCode);
//     DataHAddMovie(*handler, *movie);
//
// One thread at a time uses a movie and everything in it.

#include "Platform/Movie/Track.h"

namespace Cairn {

class Movie final : public Object {
public:
    // Empty, counting 600 units a second.
    static Ref<Movie> Create();

    TimeScale GetMovieTimeScale() const { return mTimeScale; }
    // The tracks' edits keep their length in seconds, to the nearest unit.
    void SetMovieTimeScale(TimeScale timeScale);
    TimeValue64 GetMovieDuration() const;
    // Seconds since 1904, as movies count them; a new movie's is the time it was made.
    UInt64 GetMovieCreationTime() const { return mCreationTime; }
    void SetMovieCreationTime(UInt64 seconds) { mCreationTime = seconds; }

    SInt64 GetMovieTrackCount() const { return static_cast<SInt64>(mTracks.size()); }
    // From 1; null outside.
    Track* GetMovieIndTrack(SInt64 index) const;
    // The index-th track among those that pass the flags (movieTrackMediaType: of that media type;
    // movieTrackEnabledOnly: enabled ones). Null past the last.
    Track* GetMovieIndTrackType(SInt64 index, FourCC type, UInt32 flags) const;
    Track* GetMovieTrack(UInt32 trackID) const;
    UInt32 GetNextTrackID() const { return mNextTrackID; }

    Track& NewMovieTrack(Fixed width, Fixed height, SInt16 volume);
    // Other tracks forget their references to it. kMovieErr_InvalidTrack for a track of another movie.
    void DisposeMovieTrack(Track& track);
    // A track like `source`, which may be of another movie, with an empty media of the same kind and time scale whose
    // samples will be found through `dataReference`, or the source media's own when that is null.
    Track& AddEmptyTrackToMovie(const Track& source, Ref<DataReference> dataReference);

    // For a movie read from a file.
    Track& NewMovieTrackWithID(UInt32 trackID, FixedSize dimensions, SInt16 volume);
    void SetNextTrackID(UInt32 trackID) { mNextTrackID = std::max(trackID, mNextTrackID); }

private:
    Movie();

    UInt64 mCreationTime = 0;
    TimeScale mTimeScale = kDefaultMovieTimeScale;
    UInt32 mNextTrackID = 1;
    std::vector<std::unique_ptr<Track>> mTracks;
};

inline Ref<Movie> NewMovie() {
    return Movie::Create();
}

// Movies may be used from any thread, one thread at a time for each movie; there is nothing to set up for a thread.
inline void EnterMoviesOnThread(UInt32 /*flags*/) {}
inline void ExitMoviesOnThread() {}

}  // namespace Cairn
