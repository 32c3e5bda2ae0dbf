/*
 * Keeps the waiting pictures and sounds in two vectors, with running counts that save a scan of
 * the pictures. The counts follow flags in the records themselves: what a push or PackGiven adds,
 * TakePicture subtracts by the flags it finds as the picture leaves. A flag that changes on the
 * list without its count would make the unsigned counts wrong.
 */
#include "Bundle/Units/Demux/MPEG2/GroupLists.h"

#include <algorithm>

namespace KEL::Unit {

GroupLists::GroupLists(std::size_t capacity) {
    mPictures.reserve(capacity);
    mSounds.reserve(capacity);
}

void GroupLists::PushPicture(PESPacketInfo* picture) {
    mPictures.push_back(picture);
    if (picture->isReference) ++mCounts.references;
}

std::optional<std::size_t> GroupLists::LastGroupStart() const {
    const auto last = std::ranges::find_if(mPictures.rbegin(), mPictures.rend(),
                                           [](const PESPacketInfo* entry) { return entry->isReference; });
    if (last == mPictures.rend()) return std::nullopt;
    // base() points one past the picture found, hence the 1: with references at 0 and 3, base()
    // stands at 4 and the result is 3.
    return static_cast<std::size_t>(std::distance(mPictures.begin(), last.base()) - 1);
}

GroupLists::TrickPlayStep GroupLists::TrickPlayStepFor(const PESPacketInfo& picture, bool inTrickPlay) const {
    // The picture is not on the list yet, so it closes a group only if an earlier reference still
    // waits.
    const bool closesGroup = picture.isReference && mCounts.references > 0;
    if (!closesGroup) {
        if (!inTrickPlay) return TrickPlayStep::None;
        return picture.isIPicture ? TrickPlayStep::Mark : TrickPlayStep::Leave;
    }
    if (inTrickPlay) return TrickPlayStep::Mark;
    const bool afterIPicture = !mPictures.empty() && mPictures.back()->isIPicture;
    return picture.isIPicture && picture.discontinuityFlags == 0 && afterIPicture ? TrickPlayStep::Enter
                                                                                  : TrickPlayStep::None;
}

bool GroupLists::SoundComesFirst() const {
    return !mSounds.empty() && (mPictures.empty() || mSounds.front()->dts < mPictures.front()->dts);
}

PESPacketInfo& GroupLists::TakePicture() {
    // The list must not be empty; SoundComesFirst does not tell whether either list is.
    PESPacketInfo& picture = *mPictures.front();
    mPictures.erase(mPictures.begin());
    if (picture.isReference) --mCounts.references;
    if (picture.hasVAUX) --mCounts.withVAUX;
    return picture;
}

PESPacketInfo& GroupLists::TakeSound() {
    PESPacketInfo& sound = *mSounds.front();
    mSounds.erase(mSounds.begin());
    return sound;
}

}  // namespace KEL::Unit
