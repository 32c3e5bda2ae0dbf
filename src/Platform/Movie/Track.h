#pragma once

// A track of a movie: one media and the edits that place its display times in movie time.
//
// Times of the track are in movie units; media times are the media's display times. An edit whose media time is -1
// is empty: the track shows nothing for its duration.

#include <map>
#include <optional>

#include "Platform/Movie/Media.h"

namespace Cairn {

class Movie;

struct TrackEdit {
    TimeValue64 trackDuration = 0;  // movie units
    TimeValue64 mediaTime = -1;     // media units
    Fixed mediaRate = kFixed1;

    bool IsEmpty() const { return mediaTime < 0; }
    bool operator==(const TrackEdit&) const = default;
};

struct FixedSize {
    Fixed width = 0;
    Fixed height = 0;
    bool operator==(const FixedSize&) const = default;
};

// The sizes a video track shows in each aperture mode.
struct TrackApertureDimensions {
    FixedSize cleanAperture;       // the clean aperture, in square pixels
    FixedSize productionAperture;  // the whole picture, in square pixels
    FixedSize encodedPixels;       // the whole picture as it is coded
    bool operator==(const TrackApertureDimensions&) const = default;
};

class Track : Pinned {
public:
    Track(Movie& movie, UInt32 trackID, FixedSize dimensions, SInt16 volume);

    Movie& GetTrackMovie() const { return mMovie; }
    UInt32 GetTrackID() const { return mTrackID; }

    // kMovieErr_InvalidMedia when the track has one already.
    Media& NewTrackMedia(FourCC mediaType, TimeScale timeScale, Ref<DataReference> dataReference);
    Media* GetTrackMedia() const { return mMedia.get(); }
    // The edits go too.
    void DisposeTrackMedia();

    bool GetTrackEnabled() const { return mEnabled; }
    void SetTrackEnabled(bool enabled) { mEnabled = enabled; }
    FixedSize GetTrackDimensions() const { return mDimensions; }
    void SetTrackDimensions(Fixed width, Fixed height) { mDimensions = {width, height}; }
    SInt16 GetTrackVolume() const { return mVolume; }

    // Movie units, empty edits included.
    TimeValue64 GetTrackDuration() const;
    // The time before the first edit that shows something.
    TimeValue64 GetTrackOffset() const;
    std::span<const TrackEdit> GetTrackEdits() const { return mEdits; }

    // Shows media display times mediaTime to mediaTime + mediaDuration from trackStart on (-1: the end of the track),
    // moving later edits back. A start past the end leaves the time between empty. A duration that is not a whole
    // number of movie units is rounded up, so that no sample is left out. kMovieErr_InvalidTime or
    // kMovieErr_InvalidDuration for a range outside the media's display times or a duration that is not positive.
    void InsertMediaIntoTrack(TimeValue trackStart, TimeValue mediaTime, TimeValue mediaDuration, Fixed mediaRate);
    // Makes `destination` show this track's time srcIn to srcIn + srcDuration from dstIn on. Every sample of this
    // track's media is copied into the destination's, those that no edit shows too, since shown frames may depend on
    // them. A destination without media gets one like this track's.
    void InsertTrackSegment(Track& destination, TimeValue srcIn, TimeValue srcDuration, TimeValue dstIn) const;
    // Removes the time, moving later edits forward.
    void DeleteTrackSegment(TimeValue startTime, TimeValue duration);

    // Returns the reference's number among those of its type, from 1.
    SInt64 AddTrackReference(Track& referenced, FourCC referenceType);
    // Null past the last.
    Track* GetTrackReference(FourCC referenceType, SInt64 index) const;
    const std::map<FourCC, std::vector<Track*>>& GetTrackReferences() const { return mReferences; }

    // Works out the aperture sizes from the first description's size and its 'clap' and 'pasp' extensions.
    // kMovieErr_InvalidMedia without a video media that has a description.
    void GenerateTrackApertureModeDimensions();
    const std::optional<TrackApertureDimensions>& GetTrackApertureModeDimensions() const { return mApertures; }
    void SetTrackApertureModeDimensions(const TrackApertureDimensions& dimensions) { mApertures = dimensions; }

    // For a track read from a file: the edits as they were stored.
    void SetTrackEdits(std::vector<TrackEdit> edits);
    // Forgets every reference to a track that goes away.
    void RemoveReferencesTo(const Track& track);

private:
    TimeValue64 MovieToMedia(TimeValue64 movieTime, Fixed rate) const;
    // Rounded up, so that an edit leaves out none of its media.
    TimeValue64 MediaToMovie(TimeValue64 mediaDuration, Fixed rate) const;
    // The number of the edit that starts at the time, splitting the edit that holds it.
    std::size_t SplitAt(TimeValue64 time);
    void InsertEdits(TimeValue64 at, std::span<const TrackEdit> edits);
    void Coalesce();

    Movie& mMovie;
    const UInt32 mTrackID;
    FixedSize mDimensions;
    SInt16 mVolume;
    bool mEnabled = true;
    std::unique_ptr<Media> mMedia;
    std::vector<TrackEdit> mEdits;
    std::map<FourCC, std::vector<Track*>> mReferences;
    std::optional<TrackApertureDimensions> mApertures;
};

}  // namespace Cairn
