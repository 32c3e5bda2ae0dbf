#pragma once

// The coded pictures or audio frames that the multiplexer has been given and not yet sent, as one stream of bytes.
//
// Each group is added with its units in decode order; the multiplexer reads contiguous bytes from where it stands,
// moves on with Consume, and calls consolidate after each group, which drops what was sent and copies the rest, so
// that callers may release their buffers as soon as the multiplexer returns.

#include <span>
#include <vector>

#include "Bundle/Mpeg2Mux/ClockTicks.h"
#include "Bundle/Mpeg2Mux/VideoElementaryStream.h"

namespace KEL {

class AccessUnitStream {
public:
    AccessUnitStream() = default;
    AccessUnitStream(const AccessUnitStream&) = delete;
    AccessUnitStream& operator=(const AccessUnitStream&) = delete;

    // pictureTypes, when given, has one more entry than there are units: the type of the next group's first
    // picture. records, when given, has one for each unit; with them the stream keeps a DTS increment per unit.
    void addElementaryStream(std::span<const ByteSpan> units, std::span<const SInt8> pictureTypes = {},
                             std::span<const PictureCodingExtensionInformation> records = {});
    // `size` bytes from the consumed position on, contiguous; empty when the queue holds fewer.
    ByteSpan getUnusedElementaryStream(std::size_t size);
    void consolidate();

    // Moves the consumed position on, and with it the current unit.
    void Consume(std::size_t bytes);

    // The stored increment, or the frame duration when the stream keeps none; for the unit after the last, the
    // increment carried to the next group; 0 beyond.
    Ticks54MHz GetDTSIncrement(std::size_t unit) const;
    // The increment that precedes the first unit of the next group.
    void SetCarriedDTSIncrement(Ticks54MHz ticks) { mCarriedDTSIncrement = ticks; }

    std::size_t GetCount() const { return mUnits.size(); }
    std::size_t GetPreviousCount() const { return mPreviousCount; }
    std::size_t GetCurrentUnit() const { return mCurrentUnit; }
    std::size_t GetConsumed() const { return mConsumed; }
    // Where unit i starts in the stream; the entry after the last is the end.
    std::size_t GetOffset(std::size_t i) const { return mOffsets.at(i); }
    SInt8 GetPictureType(std::size_t i) const { return i < mPictureTypes.size() ? mPictureTypes[i] : 0; }
    // 1 + the B pictures after an I or P picture in decode order; 0 for a B picture and for audio.
    SInt32 GetReorderCount(std::size_t i) const { return mReorder.at(i); }
    const PictureCodingExtensionInformation* GetRecord(std::size_t i) const;
    ByteSpan GetUnit(std::size_t i) const { return mUnits.at(i).bytes; }

    Ticks54MHz mFrameDuration = 0;    // of one picture
    SInt8 mProgressiveSequence = -1;  // -1 until known

private:
    struct Unit {
        ByteSpan bytes;
        std::vector<std::byte> copy;  // the bytes, once the stream owns them
        bool owned = false;
    };

    std::vector<Unit> mUnits;
    std::size_t mPreviousCount = 0;
    std::size_t mCurrentUnit = 0;
    std::size_t mConsumed = 0;  // from the start of unit 0
    std::vector<std::size_t> mOffsets{0};
    std::vector<SInt8> mPictureTypes;  // a place more than units, or none for audio
    std::vector<SInt32> mReorder;
    std::vector<PictureCodingExtensionInformation> mRecords;
    std::vector<Ticks54MHz> mDTSIncrements;  // or none
    Ticks54MHz mCarriedDTSIncrement = 0;     // of the next group's first unit
    std::vector<std::byte> mScratch;         // for bytes that span units
};

}  // namespace KEL
