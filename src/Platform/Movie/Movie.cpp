/*
 * Owns the tracks of a movie and finds, adds, copies and removes them. Track edits are measured in
 * the movie's time scale, so changing the scale converts them too. The movie's duration is not
 * stored but taken from the longest track at each call. New tracks go through NewMovieTrackWithID,
 * which keeps IDs unique and nonzero.
 */
#include "Platform/Movie/Movie.h"

#include <algorithm>
#include <chrono>

namespace Cairn {

namespace {

// From 1904 to 1970.
constexpr UInt64 kSecondsBeforeUnixTime = 2'082'844'800;

}  // namespace

Movie::Movie()
    : mCreationTime(kSecondsBeforeUnixTime +
                    static_cast<UInt64>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count())) {}

Ref<Movie> Movie::Create() {
    return Adopt(new Movie());
}

void Movie::SetMovieTimeScale(TimeScale timeScale) {
    Require(timeScale > 0, kErr_Param);
    for (const auto& track : mTracks) {
        std::vector<TrackEdit> edits(track->GetTrackEdits().begin(), track->GetTrackEdits().end());
        for (TrackEdit& edit : edits) {
            // Rounds to the nearest unit, in 128 bits so the product cannot overflow. From scale
            // 600 to 1000, 100 becomes (100,000 + 300) / 600 = 167.
            edit.trackDuration = static_cast<TimeValue64>(
                (static_cast<__int128>(edit.trackDuration) * timeScale + mTimeScale / 2) / mTimeScale);
        }
        track->SetTrackEdits(std::move(edits));
    }
    // Set only after the loop, since each track's edits are converted from the old scale.
    mTimeScale = timeScale;
}

TimeValue64 Movie::GetMovieDuration() const {
    TimeValue64 duration = 0;
    for (const auto& track : mTracks) duration = std::max(duration, track->GetTrackDuration());
    return duration;
}

Track* Movie::GetMovieIndTrack(SInt64 index) const {
    if (index < 1 || index > GetMovieTrackCount()) return nullptr;
    return mTracks[static_cast<std::size_t>(index - 1)].get();
}

// The index counts only tracks that pass the filters, from 1; one of 0 or below finds nothing. The
// type matters only with movieTrackMediaType, which also passes over tracks without media.
Track* Movie::GetMovieIndTrackType(SInt64 index, FourCC type, UInt32 flags) const {
    for (const auto& track : mTracks) {
        if (flags & movieTrackMediaType) {
            const Media* media = track->GetTrackMedia();
            if (!media || media->GetMediaHandlerDescription() != type) continue;
        }
        if ((flags & movieTrackEnabledOnly) && !track->GetTrackEnabled()) continue;
        if (--index == 0) return track.get();
    }
    return nullptr;
}

Track* Movie::GetMovieTrack(UInt32 trackID) const {
    for (const auto& track : mTracks)
        if (track->GetTrackID() == trackID) return track.get();
    return nullptr;
}

Track& Movie::NewMovieTrack(Fixed width, Fixed height, SInt16 volume) {
    return NewMovieTrackWithID(mNextTrackID, {width, height}, volume);
}

Track& Movie::NewMovieTrackWithID(UInt32 trackID, FixedSize dimensions, SInt16 volume) {
    Require(trackID != 0 && !GetMovieTrack(trackID), kMovieErr_InvalidTrack);
    mTracks.push_back(std::make_unique<Track>(*this, trackID, dimensions, volume));
    // Stays above every ID given so far, also one chosen by the caller: after 7 the next is at
    // least 8. Removing a track does not lower it.
    mNextTrackID = std::max(mNextTrackID, trackID + 1);
    return *mTracks.back();
}

void Movie::DisposeMovieTrack(Track& track) {
    const auto it = std::find_if(mTracks.begin(), mTracks.end(), [&](const auto& own) { return own.get() == &track; });
    Require(it != mTracks.end(), kMovieErr_InvalidTrack);
    // References go first, while the track still exists. The erase destroys it, so the caller's
    // reference is dead afterwards.
    for (const auto& other : mTracks) other->RemoveReferencesTo(track);
    mTracks.erase(it);
}

// Copies a track's settings without its samples or edits. A null data reference stands for the
// source's first one.
Track& Movie::AddEmptyTrackToMovie(const Track& source, Ref<DataReference> dataReference) {
    const Media* media = source.GetTrackMedia();
    // Checked before the new track is made, so a source without media leaves no stray track
    // behind.
    Require(media != nullptr, kMovieErr_InvalidMedia);
    Track& track =
        NewMovieTrack(source.GetTrackDimensions().width, source.GetTrackDimensions().height, source.GetTrackVolume());
    track.SetTrackEnabled(source.GetTrackEnabled());
    if (!dataReference) dataReference = media->GetMediaDataReferences().front();
    Media& copy =
        track.NewTrackMedia(media->GetMediaHandlerDescription(), media->GetMediaTimeScale(), std::move(dataReference));
    // The handler refuses these calls on any other media type. The full mask replaces all the
    // flags at once.
    if (media->GetMediaHandlerDescription() == kTimeCodeMediaType) {
        copy.GetMediaHandler().TCSetDisplayOptions(media->GetMediaHandler().TCGetDisplayOptions());
        copy.GetMediaHandler().TCSetTimeCodeFlags(media->GetMediaHandler().TCGetTimeCodeFlags(), ~UInt32{0});
    }
    if (source.GetTrackApertureModeDimensions())
        track.SetTrackApertureModeDimensions(*source.GetTrackApertureModeDimensions());
    return track;
}

}  // namespace Cairn
