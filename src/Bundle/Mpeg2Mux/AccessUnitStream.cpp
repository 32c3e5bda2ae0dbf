#include "Bundle/Mpeg2Mux/AccessUnitStream.h"

#include <algorithm>
#include <utility>

namespace KEL {

void AccessUnitStream::addElementaryStream(std::span<const ByteSpan> units, std::span<const SInt8> pictureTypes,
                                           std::span<const PictureCodingExtensionInformation> records) {
    if (units.empty()) return;
    const std::size_t previous = mUnits.size();
    mPreviousCount = previous;
    for (const ByteSpan unit : units) {
        mUnits.push_back({.bytes = unit});
        mOffsets.push_back(mOffsets.back() + unit.size());
        mReorder.push_back(0);
    }
    const std::size_t count = mUnits.size();

    if (pictureTypes.size() > units.size()) {
        // The entry for this group's first picture was given with the last group.
        mPictureTypes.resize(previous);
        mPictureTypes.insert(mPictureTypes.end(), pictureTypes.begin(),
                             pictureTypes.begin() + std::ptrdiff_t(units.size() + 1));
        std::size_t run = 0;
        for (std::size_t i = 0; i <= count; ++i) {
            if (mPictureTypes[i] == kPictureType_B) {
                if (i < count) mReorder[i] = 0;
                ++run;
            } else {
                if (i > run) mReorder[i - run - 1] = SInt32(run + 1);
                run = 0;
            }
        }
    }

    if (records.size() >= units.size()) {
        mRecords.resize(previous);
        mRecords.insert(mRecords.end(), records.begin(), records.begin() + std::ptrdiff_t(units.size()));
        // Units of earlier groups that came without records step by the frame duration.
        if (mDTSIncrements.size() < previous) mDTSIncrements.resize(previous, mFrameDuration);
        mDTSIncrements.resize(count, 0);
        mDTSIncrements[previous] = std::exchange(mCarriedDTSIncrement, 0);
        for (std::size_t k = previous; k < count; ++k) {
            // An anchor is shown after the B pictures that follow it, so its duration falls to the last of them.
            const Ticks54MHz duration =
                VideoElementaryStream::getTwoTimesNumDisplayTimes(mProgressiveSequence, mRecords[k].top_field_first,
                                                                  mRecords[k].repeat_first_field) *
                mFrameDuration / 2;
            const std::size_t target = k + std::size_t(std::max(mReorder[k], 0));
            if (target < count) {
                mDTSIncrements[target] = duration;
            } else {
                mCarriedDTSIncrement = duration;
            }
        }
    }
}

Ticks54MHz AccessUnitStream::GetDTSIncrement(std::size_t unit) const {
    if (unit < mUnits.size()) return unit < mDTSIncrements.size() ? mDTSIncrements[unit] : mFrameDuration;
    return unit == mUnits.size() ? mCarriedDTSIncrement : 0;
}

const PictureCodingExtensionInformation* AccessUnitStream::GetRecord(std::size_t i) const {
    return i < mRecords.size() ? &mRecords[i] : nullptr;
}

void AccessUnitStream::Consume(std::size_t bytes) {
    mConsumed = std::min(mConsumed + bytes, mOffsets.back());
    while (mCurrentUnit < mUnits.size() && mOffsets[mCurrentUnit + 1] <= mConsumed) ++mCurrentUnit;
}

ByteSpan AccessUnitStream::getUnusedElementaryStream(std::size_t size) {
    if (size == 0 || mConsumed + size > mOffsets.back()) return {};
    const std::size_t end = mConsumed + size;
    std::size_t last = mCurrentUnit;
    while (mOffsets[last + 1] < end) ++last;
    if (last == mCurrentUnit) return mUnits[last].bytes.subspan(mConsumed - mOffsets[last], size);

    mScratch.clear();
    mScratch.reserve(size);
    for (std::size_t u = mCurrentUnit; u <= last; ++u) {
        const std::size_t from = std::max(mConsumed, mOffsets[u]) - mOffsets[u];
        const std::size_t to = std::min(end, mOffsets[u + 1]) - mOffsets[u];
        const ByteSpan part = mUnits[u].bytes.subspan(from, to - from);
        mScratch.insert(mScratch.end(), part.begin(), part.end());
    }
    return mScratch;
}

void AccessUnitStream::consolidate() {
    if (mCurrentUnit > 0) {
        const std::size_t sent = mCurrentUnit;
        const std::size_t base = mOffsets[sent];
        mUnits.erase(mUnits.begin(), mUnits.begin() + std::ptrdiff_t(sent));
        mOffsets.erase(mOffsets.begin(), mOffsets.begin() + std::ptrdiff_t(sent));
        for (std::size_t& offset : mOffsets) offset -= base;
        if (!mPictureTypes.empty())
            mPictureTypes.erase(mPictureTypes.begin(), mPictureTypes.begin() + std::ptrdiff_t(sent));
        mReorder.erase(mReorder.begin(), mReorder.begin() + std::ptrdiff_t(sent));
        if (!mRecords.empty())
            mRecords.erase(mRecords.begin(), mRecords.begin() + std::ptrdiff_t(std::min(sent, mRecords.size())));
        if (!mDTSIncrements.empty()) {
            mDTSIncrements.erase(mDTSIncrements.begin(),
                                 mDTSIncrements.begin() + std::ptrdiff_t(std::min(sent, mDTSIncrements.size())));
        }
        mConsumed -= base;
        mPreviousCount = mPreviousCount > sent ? mPreviousCount - sent : 0;
        mCurrentUnit = 0;
    }
    // A moved vector keeps its bytes where they are, so the spans stay valid.
    for (Unit& unit : mUnits) {
        if (unit.owned) continue;
        unit.copy.assign(unit.bytes.begin(), unit.bytes.end());
        unit.bytes = unit.copy;
        unit.owned = true;
    }
}

}  // namespace KEL
