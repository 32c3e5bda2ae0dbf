#include "Cli/MuxFeedsPictures.h"

#include <cmath>
#include <utility>
#include <vector>

#include "Platform/Core/Bytes.h"

namespace Cairn::Cli {
namespace {

constexpr UInt8 kPictureStartCode = 0x00;
constexpr UInt8 kGroupStartCode = 0xB8;

// Whether the group header before the first picture says that the group is closed: its B pictures before the I picture
// refer to nothing before it. A picture without a group header starts no closed group.
bool StartsAClosedGroup(const OrbSampleBuffer& picture) {
    std::vector<std::byte> scratch;
    const OrbBlockBuffer* data = picture.GetDataBuffer();
    if (!data) return false;
    const ByteSpan bytes = data->AccessDataBytes(scratch);
    const std::optional<std::size_t> group = FindStartCode(bytes, kGroupStartCode);
    const std::optional<std::size_t> header = FindStartCode(bytes, kPictureStartCode);
    if (!group || *group + 4 > bytes.size() || (header && *header < *group)) return false;
    BitReader fields(bytes.subspan(*group, 4));
    fields.Read(25);             // time_code
    return fields.Read(1) == 1;  // closed_gop
}

}  // namespace

std::optional<std::size_t> FindStartCode(ByteSpan bytes, UInt8 code) {
    for (std::size_t at = 0; at + 4 <= bytes.size(); ++at) {
        if (bytes[at] == std::byte{0} && bytes[at + 1] == std::byte{0} && bytes[at + 2] == std::byte{1} &&
            bytes[at + 3] == std::byte{code}) {
            return at + 4;
        }
    }
    return std::nullopt;
}

UInt32 PictureCodingType(const OrbSampleBuffer& picture) {
    std::vector<std::byte> scratch;
    const OrbBlockBuffer* data = picture.GetDataBuffer();
    if (!data) return 0;
    const ByteSpan bytes = data->AccessDataBytes(scratch);
    const std::optional<std::size_t> header = FindStartCode(bytes, kPictureStartCode);
    if (!header || *header + 2 > bytes.size()) return 0;
    BitReader fields(bytes.subspan(*header, 2));
    fields.Read(10);  // temporal_reference
    return fields.Read(3);
}

UnreferencedPictures::UnreferencedPictures(Source source, LossBefore lostBefore, RecordingStart startsRecording)
    : mSource(std::move(source)), mLostBefore(std::move(lostBefore)), mStartsRecording(std::move(startsRecording)) {}

// After a loss that took the I or P picture before the next I picture, the B pictures that follow that one and are
// shown before it refer back to the lost picture, unless their group is closed. They are left out, as lost, before the
// I picture is placed, and it is placed where the first of them was: the pictures after them follow on from it, and
// the loss that its line tells takes them in. Those that lead a new recording refer back to the recording before, and
// go the same way.
Ref<OrbSampleBuffer> UnreferencedPictures::Pull(UInt32& flags) {
    mLeftOutBeforeLast = 0;
    for (;;) {
        Ref<OrbSampleBuffer> picture;
        if (mFollowing.held) {
            mFollowing.held = false;
            picture = std::move(mFollowing.picture);
            flags = mFollowing.flags;
        } else {
            picture = mSource(flags);
        }
        if (mLeader.picture) {
            if (picture && PictureCodingType(*picture) == kBPicture) {
                LeaveOut(*picture);
                if (!(flags & kEndOfStream)) continue;
                picture = nullptr;
            }
            if (!picture && !(flags & kEndOfStream)) return nullptr;  // the I picture waits for the next to come
            return GiveLeader(std::move(picture), flags);
        }
        const bool leads = picture && LeadsAGroupWhosePastIsLost(*picture);
        if (picture) NoteCodingOrder(*picture);
        if (!leads) return picture;
        mLeader.picture = std::move(picture);
        if (flags & kEndOfStream) return GiveLeader(nullptr, flags);
    }
}

// A B picture left out counts in the run of B pictures after the I picture, as it does in the stream.
void UnreferencedPictures::LeaveOut(const OrbSampleBuffer& picture) {
    ++mLeftOut;
    ++mLeader.count;
    ++mCodingOrder.run;
    if (picture.GetDuration().IsNumeric()) mLeader.skipped = mLeader.skipped + picture.GetDuration();
}

// The I picture, placed where the first B picture left out was, and `next` held to be given after it.
Ref<OrbSampleBuffer> UnreferencedPictures::GiveLeader(Ref<OrbSampleBuffer> next, UInt32& flags) {
    mFollowing = {.picture = std::move(next), .flags = flags, .held = true};
    flags = 0;
    Ref<OrbSampleBuffer> first = std::exchange(mLeader.picture, nullptr);
    const OrbTime skipped = std::exchange(mLeader.skipped, kOrbTimeZero);
    mLeftOutBeforeLast = std::exchange(mLeader.count, 0);
    const OrbTime decodeTime = first->GetDecodeTimeStamp();
    if (skipped.GetSeconds() <= 0 || !decodeTime.IsNumeric()) return first;
    const OrbSampleTimingInfo timing{.duration = first->GetDuration(),
                                     .presentationTimeStamp = first->GetPresentationTimeStamp(),
                                     .decodeTimeStamp = decodeTime + skipped};
    return first->CreateCopyWithNewTiming(One(timing));
}

// The anchor that those B pictures refer back to is lost unless all that was lost were B pictures of the run that
// follows the last anchor, which runs as long as the run before it. At the start of a new recording it is always gone.
bool UnreferencedPictures::LeadsAGroupWhosePastIsLost(const OrbSampleBuffer& picture) const {
    if (PictureCodingType(picture) != kIPicture || StartsAClosedGroup(picture)) return false;
    if (mStartsRecording(picture)) return true;
    const double lost = mLostBefore(picture);
    const OrbTime duration = picture.GetDuration();
    if (lost <= 0 || !duration.IsNumeric() || duration.GetSeconds() <= 0) return false;
    const auto pictures = static_cast<UInt64>(std::llround(lost / duration.GetSeconds()));
    return !mCodingOrder.lastRun || mCodingOrder.run + pictures > *mCodingOrder.lastRun;
}

void UnreferencedPictures::NoteCodingOrder(const OrbSampleBuffer& picture) {
    auto& order = mCodingOrder;
    if (PictureCodingType(picture) == kBPicture) {
        ++order.run;
        return;
    }
    // A run that a loss broke tells nothing.
    const bool broken = mLostBefore(picture) > 0 || mStartsRecording(picture);
    order.lastRun = order.anchored && !broken ? std::optional(order.run) : std::nullopt;
    order.run = 0;
    order.anchored = true;
}

}  // namespace Cairn::Cli
