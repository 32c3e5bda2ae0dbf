// The joining of the tracks of a chain of writers into single tracks: the video tracks with their timecode, and the
// sound tracks that the writers hold alike.

#include "Bundle/Units/Helpers/FileWriters/KEL_Unit_Helpers_QTFileWriterBase.h"

#include <algorithm>
#include <cinttypes>

#include "Bundle/Utility/Logging.h"
#include "Bundle/Utility/Preferences.h"

namespace KEL::Unit::Helpers {
namespace {

// Joins the tracks that a chain of writers left one after another in a movie into continuous ones.
// Both methods gather the old tracks first, append their segments in index order to a new track,
// and then remove or disable the old ones, as a preference says. The new track's own duration
// serves as the insertion point, so segments close up without gaps. Old tracks are touched only
// after the joined track that replaces them is complete; on a failure the unfinished track is
// disposed of instead.
constinit LogModule sLog{"FileWriter.Debug"};

}  // namespace

// Whether the first description of the track's media says how its pictures are to be shown.
bool QTFileWriterBase::HavePaspOrClapImageDescriptionExtension(const Track& track) {
    const Media* media = track.GetTrackMedia();
    if (!media || media->GetMediaSampleDescriptionCount() == 0) return false;
    bool has = false;
    // A description that cannot be parsed counts as having neither extension, since the failure is
    // caught here and the result stays false. Descriptions are numbered from 1.
    CatchStatus([&] {
        const ImageDescription description = ImageDescription::FromBytes(media->GetMediaSampleDescription(1).bytes);
        has = description.GetExtension(kImageDescriptionExtension_PixelAspectRatio) ||
              description.GetExtension(kImageDescriptionExtension_CleanAperture);
    });
    return has;
}

void QTFileWriterBase::CondenseVideoTracks(Movie& movie, const Ref<DataReference>&) {
    const bool disable = KELPreferencesGetBooleanValue("FileWriter.DisableVideoTracksAfterCondensing").value_or(false);
    std::vector<Track*> videos;
    FixedSize largest;
    FixedSize largestTimeCode;
    bool anyTimeCodeEnabled = false;
    bool anyTimeCode = false;
    // The list is complete before the joined track is made, so that track cannot be taken for one
    // of its own sources.
    for (SInt64 i = 1; Track* track = movie.GetMovieIndTrackType(i, kVideoMediaType, movieTrackMediaType); ++i) {
        videos.push_back(track);
        largest.width = std::max(largest.width, track->GetTrackDimensions().width);
        largest.height = std::max(largest.height, track->GetTrackDimensions().height);
        if (const Track* timeCode = track->GetTrackReference(kTrackReferenceTimeCode, 1)) {
            anyTimeCode = true;
            // One enabled timecode track among the old ones is enough for the joined one to be
            // enabled.
            anyTimeCodeEnabled |= timeCode->GetTrackEnabled();
            largestTimeCode.width = std::max(largestTimeCode.width, timeCode->GetTrackDimensions().width);
            largestTimeCode.height = std::max(largestTimeCode.height, timeCode->GetTrackDimensions().height);
        }
    }
    if (videos.size() < 2) return;

    // The joined tracks get their media from the first segment put into them.
    KEL_LOG(sLog, 1, "creating video track with of dimensions %d x %d", FixedToInt(largest.width),
            FixedToInt(largest.height));
    Track& joined = movie.NewMovieTrack(largest.width, largest.height, 0);
    Track* joinedTimeCode = nullptr;
    const Status status = CatchStatus([&] {
        if (anyTimeCode) {
            KEL_LOG(sLog, 1, "creating timecode track with of dimensions %d x %d", FixedToInt(largestTimeCode.width),
                    FixedToInt(largestTimeCode.height));
            joinedTimeCode = &movie.NewMovieTrack(largestTimeCode.width, largestTimeCode.height, 0);
        }
        for (std::size_t i = 0; i < videos.size(); ++i) {
            const Track* old = videos[i];
            // The end of what has been joined so far. A track's duration counts its leading
            // offset, which is left out: offset 100 and duration 700 give a length of 600, put in
            // at 0, and the next track starts at 600.
            const auto at = static_cast<TimeValue>(joined.GetTrackDuration());
            const auto offset = static_cast<TimeValue>(old->GetTrackOffset());
            const auto length = static_cast<TimeValue>(old->GetTrackDuration() - offset);
            KEL_LOG(sLog, 1, "inserting video track %zu (offset %d, duration %d) into new track (offset %d, for %d)",
                    i + 1, offset, length, at, length);
            old->InsertTrackSegment(joined, offset, length, at);
            const Track* oldTimeCode = old->GetTrackReference(kTrackReferenceTimeCode, 1);
            if (joinedTimeCode && oldTimeCode) {
                KEL_LOG(sLog, 1,
                        "inserting timecode track %zu (offset %d, duration %d) into new track (offset %d, for %d)",
                        i + 1, offset, length, at, length);
                // The timecode takes the range and position of its video, not its own, so it stays
                // aligned with the pictures even when an earlier video had no timecode.
                oldTimeCode->InsertTrackSegment(*joinedTimeCode, offset, length, at);
            }
        }
        // Without media no timecode segment went in, and there is nothing to set up or refer to.
        if (joinedTimeCode && joinedTimeCode->GetTrackMedia()) {
            Fixed height = 0;
            SetupTimecodeTrackDisplay(*joinedTimeCode->GetTrackMedia(), anyTimeCodeEnabled, height);
            joined.AddTrackReference(*joinedTimeCode, kTrackReferenceTimeCode);
        }
        // Aperture dimensions are optional: their failure is caught here and logged, so it does
        // not undo the join.
        if (HavePaspOrClapImageDescriptionExtension(joined) &&
            CatchStatus([&] { joined.GenerateTrackApertureModeDimensions(); }) != kNoErr) {
            KEL_LOG(sLog, 1, "no aperture dimensions for the joined video track");
        }
    });
    if (status) {
        KEL_LOG_ERROR("### Err %d", status);
        if (joinedTimeCode) movie.DisposeMovieTrack(*joinedTimeCode);
        movie.DisposeMovieTrack(joined);
        return;
    }
    for (Track* old : videos) {
        // The timecode track is reachable only through its video track, so it is fetched and
        // disposed of before that one.
        Track* oldTimeCode = old->GetTrackReference(kTrackReferenceTimeCode, 1);
        if (disable) {
            old->SetTrackEnabled(false);
            if (oldTimeCode) oldTimeCode->SetTrackEnabled(false);
        } else {
            if (oldTimeCode) movie.DisposeMovieTrack(*oldTimeCode);
            movie.DisposeMovieTrack(*old);
        }
    }
    if (joinedTimeCode) joinedTimeCode->SetTrackEnabled(anyTimeCodeEnabled);
}

// Joins the k-th sound track of each group with the k-th of the others. Tracks with (offset,
// duration) of (0, 480), (0, 480), (480, 960), (480, 960) form two groups of two and become two
// tracks, each 960 long.
void QTFileWriterBase::CondenseAudioTracks(Movie& movie, const Ref<DataReference>&) {
    const bool disable = KELPreferencesGetBooleanValue("FileWriter.DisableAudioTracksAfterCondensing").value_or(false);
    struct Group {
        TimeValue64 offset;
        TimeValue64 duration;
        std::vector<Track*> tracks;
    };
    std::vector<Group> groups;
    for (SInt64 i = 1; Track* track = movie.GetMovieIndTrackType(i, kSoundMediaType, movieTrackMediaType); ++i) {
        const TimeValue64 offset = track->GetTrackOffset();
        const TimeValue64 duration = track->GetTrackDuration();
        // Only the latest group is compared, so the tracks of one group have to be adjacent in the
        // movie.
        if (groups.empty() || groups.back().offset != offset || groups.back().duration != duration) {
            groups.push_back({offset, duration, {}});
        }
        groups.back().tracks.push_back(track);
    }
    if (groups.size() < 2) return;
    const std::size_t perGroup = groups.front().tracks.size();
    // With unequal groups there is no partner for each track, and the movie is left as it was.
    if (std::ranges::any_of(groups, [&](const Group& g) { return g.tracks.size() != perGroup; })) return;

    for (std::size_t k = 0; k < perGroup; ++k) {
        Track& joined = movie.NewMovieTrack(0, 0, 0x100);
        const Status status = CatchStatus([&] {
            for (std::size_t g = 0; g < groups.size(); ++g) {
                const Group& group = groups[g];
                const auto at = static_cast<TimeValue>(joined.GetTrackDuration());
                const auto length = static_cast<TimeValue>(group.duration - group.offset);
                KEL_LOG(sLog, 1,
                        "inserting audio track [%zu][%zu] (offset %" PRId64
                        ", duration %d) into new track (offset %d, for %d)",
                        g, k, group.offset, length, at, length);
                group.tracks[k]->InsertTrackSegment(joined, static_cast<TimeValue>(group.offset), length, at);
            }
        });
        // The old tracks at position k are still whole here. Positions joined in earlier rounds
        // stay joined.
        if (status) {
            KEL_LOG_ERROR("### Err %d", status);
            movie.DisposeMovieTrack(joined);
            return;
        }
        for (Group& group : groups) {
            if (disable) {
                group.tracks[k]->SetTrackEnabled(false);
            } else {
                movie.DisposeMovieTrack(*group.tracks[k]);
            }
            // The track may be gone by now, so the group keeps no pointer to it.
            group.tracks[k] = nullptr;
        }
    }
}

}  // namespace KEL::Unit::Helpers
