/*
 * Keeps a track as a list of edits that play one after the other, each an empty stretch or a piece
 * of the media at some rate. An edit's duration counts in the movie's time scale and its media
 * time in the media's, and MovieToMedia and MediaToMovie convert between them. An edit has no
 * stored start: it begins where the durations before it add up to. Insertions and deletions
 * therefore split the list at a time, change whole edits and let Coalesce tidy the result. Track
 * references and aperture dimensions are kept beside the edits and do not affect them.
 */
#include "Platform/Movie/Track.h"

#include <algorithm>
#include <cmath>

#include "Platform/Core/Bytes.h"
#include "Platform/Movie/Movie.h"
#include "Platform/Video/ImageDescription.h"

namespace Cairn {
namespace {

// An image description: the size at 32 and 34, then extension atoms from 86 on.
constexpr std::size_t kImageWidthOffset = 32;
constexpr std::size_t kImageHeaderSize = 86;

// Rounds to the nearest whole number, halves away from zero: 5 / 2 gives 3 and -5 / 2 gives -3.
// The operands are 128 bits wide because callers multiply a 64-bit time by a scale and a rate
// before dividing.
SInt64 DivideRounded(__int128 numerator, __int128 denominator) {
    const bool negative = (numerator < 0) != (denominator < 0);
    if (numerator < 0) numerator = -numerator;
    if (denominator < 0) denominator = -denominator;
    const __int128 quotient = (numerator + denominator / 2) / denominator;
    return static_cast<SInt64>(negative ? -quotient : quotient);
}

// The description must hold the 86-byte header, which the caller checks. An atom's size includes
// its own 8 bytes, so a smaller one ends the search before size - 8 can wrap around. The result
// points into the description's bytes.
std::optional<ByteSpan> FindExtension(ByteSpan description, FourCC type) {
    ByteReader reader(description);
    reader.Skip(kImageHeaderSize);
    while (reader.Remaining() >= 8) {
        const UInt32 size = reader.Read<UInt32>();
        const FourCC atomType = reader.Read<UInt32>();
        if (size < 8 || size - 8 > reader.Remaining()) break;
        const ByteSpan contents = reader.ReadBytes(size - 8);
        if (atomType == type) return contents;
    }
    return std::nullopt;
}

Fixed ToFixed(double value) {
    return static_cast<Fixed>(std::lround(value * kFixed1));
}

}  // namespace

Track::Track(Movie& movie, UInt32 trackID, FixedSize dimensions, SInt16 volume)
    : mMovie(movie), mTrackID(trackID), mDimensions(dimensions), mVolume(volume) {}

Media& Track::NewTrackMedia(FourCC mediaType, TimeScale timeScale, Ref<DataReference> dataReference) {
    Require(!mMedia, kMovieErr_InvalidMedia);
    mMedia = std::make_unique<Media>(*this, mediaType, timeScale, std::move(dataReference));
    return *mMedia;
}

// The edits go with the media, since their media times would have nothing left to refer to.
void Track::DisposeTrackMedia() {
    mMedia.reset();
    mEdits.clear();
}

TimeValue64 Track::GetTrackDuration() const {
    TimeValue64 duration = 0;
    for (const TrackEdit& edit : mEdits) duration += edit.trackDuration;
    return duration;
}

TimeValue64 Track::GetTrackOffset() const {
    TimeValue64 offset = 0;
    for (const TrackEdit& edit : mEdits) {
        if (!edit.IsEmpty()) break;
        offset += edit.trackDuration;
    }
    return offset;
}

// With a movie scale of 600, a media scale of 48000 and a rate of 1.0, 300 movie units become
// 24000 media units; at a rate of 2.0 they become 48000. The track must have a media.
TimeValue64 Track::MovieToMedia(TimeValue64 movieTime, Fixed rate) const {
    return DivideRounded(static_cast<__int128>(movieTime) * mMedia->GetMediaTimeScale() * rate,
                         static_cast<__int128>(mMovie.GetMovieTimeScale()) * kFixed1);
}

// Rounds up, so that a positive media duration never becomes 0 in the movie: 1001 units at 30000 a
// second are 20.02 units at 600, stored as 21. The formula relies on a positive rate and duration.
TimeValue64 Track::MediaToMovie(TimeValue64 mediaDuration, Fixed rate) const {
    const __int128 numerator = static_cast<__int128>(mediaDuration) * mMovie.GetMovieTimeScale() * kFixed1;
    const __int128 denominator = static_cast<__int128>(mMedia->GetMediaTimeScale()) * rate;
    return static_cast<TimeValue64>((numerator + denominator - 1) / denominator);
}

// Returns the index of the edit that starts at `time`, cutting one in two if need be, or the size
// of the list for a time at or past the end. An edit of 600 cut at 200 becomes 200 and 400, and
// the second part's media time moves on by what the first part plays. `time` must not be negative.
std::size_t Track::SplitAt(TimeValue64 time) {
    TimeValue64 start = 0;
    for (std::size_t i = 0; i < mEdits.size(); ++i) {
        const TimeValue64 end = start + mEdits[i].trackDuration;
        if (time == start) return i;
        if (time < end) {
            TrackEdit second = mEdits[i];
            second.trackDuration = end - time;
            if (!second.IsEmpty()) second.mediaTime += MovieToMedia(time - start, second.mediaRate);
            mEdits[i].trackDuration = time - start;
            mEdits.insert(mEdits.begin() + static_cast<std::ptrdiff_t>(i) + 1, second);
            return i + 1;
        }
        start = end;
    }
    return mEdits.size();
}

// A negative `at` appends. One past the end is first bridged with an empty edit: with a duration
// of 600 and `at` 900, a gap of 300 goes in. `edits` must not point into mEdits, which may
// reallocate here.
void Track::InsertEdits(TimeValue64 at, std::span<const TrackEdit> edits) {
    const TimeValue64 duration = GetTrackDuration();
    if (at < 0) at = duration;
    if (at > duration) mEdits.push_back({.trackDuration = at - duration});
    const std::size_t index = SplitAt(at);
    mEdits.insert(mEdits.begin() + static_cast<std::ptrdiff_t>(index), edits.begin(), edits.end());
    Coalesce();
}

// Drops edits without duration and joins neighbouring empty ones. Media edits stay separate even
// where one continues the other.
void Track::Coalesce() {
    std::vector<TrackEdit> edits;
    for (const TrackEdit& edit : mEdits) {
        if (edit.trackDuration <= 0) continue;
        if (edit.IsEmpty() && !edits.empty() && edits.back().IsEmpty()) {
            edits.back().trackDuration += edit.trackDuration;
            continue;
        }
        edits.push_back(edit.IsEmpty() ? TrackEdit{.trackDuration = edit.trackDuration} : edit);
    }
    mEdits = std::move(edits);
}

void Track::InsertMediaIntoTrack(TimeValue trackStart, TimeValue mediaTime, TimeValue mediaDuration, Fixed mediaRate) {
    Require(mMedia != nullptr, kMovieErr_InvalidMedia);
    Require(mediaRate > 0, kErr_Param);
    Require(mediaDuration > 0, kMovieErr_InvalidDuration);
    Require(trackStart >= -1, kMovieErr_InvalidTime);
    Require(mediaTime >= mMedia->GetMediaDisplayStartTime(), kMovieErr_InvalidTime);
    // Added in 64 bits, as the sum of two TimeValues can overflow 32.
    Require(TimeValue64{mediaTime} + mediaDuration <= mMedia->GetMediaDisplayEndTime(), kMovieErr_InvalidDuration);

    const TrackEdit edit{
        .trackDuration = MediaToMovie(mediaDuration, mediaRate), .mediaTime = mediaTime, .mediaRate = mediaRate};
    Require(edit.trackDuration > 0, kMovieErr_InvalidDuration);
    InsertEdits(trackStart, One(edit));
}

void Track::InsertTrackSegment(Track& destination, TimeValue srcIn, TimeValue srcDuration, TimeValue dstIn) const {
    Require(mMedia != nullptr, kMovieErr_InvalidMedia);
    Require(&destination != this, kErr_Param);
    Require(srcIn >= 0 && dstIn >= -1, kMovieErr_InvalidTime);
    Require(srcDuration > 0 && TimeValue64{srcIn} + srcDuration <= GetTrackDuration(), kMovieErr_InvalidDuration);

    // A destination without media gets one of the same kind and time scale, so its media times
    // need no rescaling, only the shift.
    if (!destination.mMedia) {
        Media& media = destination.NewTrackMedia(mMedia->GetMediaHandlerDescription(), mMedia->GetMediaTimeScale(),
                                                 mMedia->GetMediaDataReferences().front());
        if (mMedia->GetMediaHandlerDescription() == kTimeCodeMediaType) {
            media.GetMediaHandler().TCSetDisplayOptions(mMedia->GetMediaHandler().TCGetDisplayOptions());
            media.GetMediaHandler().TCSetTimeCodeFlags(mMedia->GetMediaHandler().TCGetTimeCodeFlags(), ~UInt32{0});
        }
    }
    Media& target = *destination.mMedia;
    // The shift is in the target's time scale, so it is added after the conversion below.
    const TimeValue64 shift = target.CopySamplesFrom(*mMedia);
    const TimeScale fromMedia = mMedia->GetMediaTimeScale();
    const TimeScale toMedia = target.GetMediaTimeScale();
    const TimeScale fromMovie = mMovie.GetMovieTimeScale();
    const TimeScale toMovie = destination.mMovie.GetMovieTimeScale();

    std::vector<TrackEdit> pieces;
    const TimeValue64 from = srcIn;
    const TimeValue64 to = from + srcDuration;
    TimeValue64 start = 0;
    for (const TrackEdit& edit : mEdits) {
        const TimeValue64 end = start + edit.trackDuration;
        // Cuts each edit to the part inside the source range. With edits of 200 and 500, a range
        // from 100 to 400 gives pieces of 100 and 200; going from a movie scale of 600 to 1000
        // they become 167 and 333.
        const TimeValue64 pieceStart = std::max(start, from);
        const TimeValue64 pieceEnd = std::min(end, to);
        if (pieceStart < pieceEnd) {
            TrackEdit piece{
                .trackDuration = DivideRounded(static_cast<__int128>(pieceEnd - pieceStart) * toMovie, fromMovie),
                .mediaRate = edit.mediaRate};
            if (!edit.IsEmpty()) {
                const TimeValue64 mediaTime = edit.mediaTime + MovieToMedia(pieceStart - start, edit.mediaRate);
                piece.mediaTime = shift + DivideRounded(static_cast<__int128>(mediaTime) * toMedia, fromMedia);
            }
            pieces.push_back(piece);
        }
        start = end;
    }
    destination.InsertEdits(dstIn, pieces);
}

void Track::DeleteTrackSegment(TimeValue startTime, TimeValue duration) {
    Require(startTime >= 0, kMovieErr_InvalidTime);
    Require(duration > 0 && TimeValue64{startTime} + duration <= GetTrackDuration(), kMovieErr_InvalidDuration);
    // The earlier time is split first: the second split inserts behind `first` and leaves that
    // index valid. Edits after the range then move up, leaving no gap.
    const std::size_t first = SplitAt(startTime);
    const std::size_t last = SplitAt(TimeValue64{startTime} + duration);
    mEdits.erase(mEdits.begin() + static_cast<std::ptrdiff_t>(first),
                 mEdits.begin() + static_cast<std::ptrdiff_t>(last));
    Coalesce();
}

// Returns the 1-based index that GetTrackReference takes. Adding a track again under the same type
// returns its existing index.
SInt64 Track::AddTrackReference(Track& referenced, FourCC referenceType) {
    Require(&referenced.mMovie == &mMovie && &referenced != this, kMovieErr_InvalidTrack);
    std::vector<Track*>& list = mReferences[referenceType];
    const auto same = std::find(list.begin(), list.end(), &referenced);
    if (same != list.end()) return same - list.begin() + 1;
    list.push_back(&referenced);
    return static_cast<SInt64>(list.size());
}

Track* Track::GetTrackReference(FourCC referenceType, SInt64 index) const {
    const auto list = mReferences.find(referenceType);
    if (list == mReferences.end() || index < 1 || index > static_cast<SInt64>(list->second.size())) return nullptr;
    return list->second[static_cast<std::size_t>(index - 1)];
}

// The lists hold plain pointers, so a track must be taken out before it is destroyed. Later
// references of the same type move down by one index.
void Track::RemoveReferencesTo(const Track& track) {
    for (auto it = mReferences.begin(); it != mReferences.end();) {
        std::erase(it->second, &track);
        it = it->second.empty() ? mReferences.erase(it) : std::next(it);
    }
}

// Takes the list as it is, without checking or coalescing it.
void Track::SetTrackEdits(std::vector<TrackEdit> edits) {
    mEdits = std::move(edits);
}

void Track::GenerateTrackApertureModeDimensions() {
    Require(mMedia && mMedia->GetMediaHandlerDescription() == kVideoMediaType &&
                mMedia->GetMediaSampleDescriptionCount() > 0,
            kMovieErr_InvalidMedia);
    const ByteSpan description = mMedia->GetMediaSampleDescription(1).bytes;
    Require(description.size() >= kImageHeaderSize, kMovieErr_BadSampleDescription);
    const double width = LoadBigEndian<UInt16>(description.data() + kImageWidthOffset);
    const double height = LoadBigEndian<UInt16>(description.data() + kImageWidthOffset + 2);

    double aspect = 1;
    if (const auto pasp = FindExtension(description, kImageDescriptionExtension_PixelAspectRatio);
        pasp && pasp->size() >= 8) {
        const UInt32 horizontal = LoadBigEndian<UInt32>(pasp->data());
        const UInt32 vertical = LoadBigEndian<UInt32>(pasp->data() + 4);
        if (horizontal > 0 && vertical > 0) aspect = static_cast<double>(horizontal) / vertical;
    }
    double cleanWidth = width;
    double cleanHeight = height;
    if (const auto clap = FindExtension(description, kImageDescriptionExtension_CleanAperture);
        clap && clap->size() >= 16) {
        const auto ratio = [&](std::size_t at) {
            const SInt32 denominator = LoadBigEndian<SInt32>(clap->data() + at + 4);
            return denominator == 0 ? 0.0 : static_cast<double>(LoadBigEndian<SInt32>(clap->data() + at)) / denominator;
        };
        // A zero denominator counts as 0 and fails this test, so the clean aperture keeps the full
        // encoded size unless both its width and height are positive.
        if (ratio(0) > 0 && ratio(8) > 0) {
            cleanWidth = ratio(0);
            cleanHeight = ratio(8);
        }
    }
    // The pixel aspect scales widths, not heights. For 720 x 480 with a 10:11 aspect and a clean
    // aperture of 704 x 480, the clean width is 640, the production width about 654.55 and the
    // encoded width 720, all with a height of 480.
    mApertures = TrackApertureDimensions{
        .cleanAperture = {ToFixed(cleanWidth * aspect), ToFixed(cleanHeight)},
        .productionAperture = {ToFixed(width * aspect), ToFixed(height)},
        .encodedPixels = {ToFixed(width), ToFixed(height)},
    };
}

}  // namespace Cairn
