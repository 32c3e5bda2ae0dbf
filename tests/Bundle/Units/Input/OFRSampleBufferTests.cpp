/*
 * Checks CreateSampleBufferForCursor with cursors whose answers are known beforehand. The fake
 * cursors tell times and places but hold no media; the bytes come from a MemoryStream filled with
 * random data, and the buffer that results is compared with the same data. One test takes the
 * remaining audio samples of a chunk, with equal and with differing sizes. The other takes a
 * single video sample that lies in two ranges, and then shows that a track of another media type
 * is refused.
 */
#include <gtest/gtest.h>

#include "Bundle/Units/Input/OrbFormatReader/KEL_Unit_Input_OrbFormatReader.h"
#include "Support/Expect.h"
#include "Support/Files.h"

namespace KEL::Unit {
namespace {

using namespace Cairn::Testing;

// A byte stream over memory.
class MemoryStream final : public OrbByteStream {
public:
    explicit MemoryStream(Bytes bytes) : mBytes(std::move(bytes)) {}
    std::size_t Read(SInt64 offset, MutableByteSpan destination) const override {
        // A read that starts before the end comes back short when it would run past it: 50 bytes
        // asked for at offset 980 of 1000 give 20. An offset equal to the size already counts as
        // the end and fails.
        Require(offset < static_cast<SInt64>(mBytes.size()), kOrbErr_EndOfStream);
        const std::size_t count = std::min(destination.size(), mBytes.size() - static_cast<std::size_t>(offset));
        std::copy_n(mBytes.begin() + offset, count, destination.begin());
        return count;
    }

private:
    Bytes mBytes;
};

// Samples of a chunk at 100 bytes into the stream, 10 frames each, that can only tell where they lie.
class ChunkCursor final : public OrbSampleCursor {
public:
    ChunkCursor(std::vector<UInt32> sizes, SInt32 sample, bool uniform)
        : mSizes(std::move(sizes)), mSample(sample), mUniform(uniform) {}

    // Refusing CreateSampleBuffer leaves the caller to build the buffer from the location and
    // chunk answers, which is the path under test. Decode times are refused too, as this class
    // does not override them.
    bool Offers(OrbSampleCursorOperation operation) const override {
        return operation != OrbSampleCursorOperation::CreateSampleBuffer &&
               operation != OrbSampleCursorOperation::GetDecodeTimeStamp;
    }
    Ref<OrbSampleCursor> Copy() const override { return MakeRef<ChunkCursor>(mSizes, mSample, mUniform); }
    void StepInDecodeOrder(SInt32 steps) override {
        // The check comes before the change, so a failed step leaves the cursor where it was. From
        // sample 3 of ten, a step of 6 reaches the last sample and a step of 7 fails.
        Require(mSample + steps < static_cast<SInt32>(mSizes.size()), kOrbErr_NoMoreSamples);
        mSample += steps;
    }
    void StepInPresentationOrder(SInt32 steps) override { StepInDecodeOrder(steps); }
    SInt32 CompareInDecodeOrder(const OrbSampleCursor&) const override { return 0; }
    OrbTime GetPresentationTimeStamp() const override { return OrbTime::Make(10 * mSample, 100); }
    OrbTime GetDuration() const override { return OrbTime::Make(10, 100); }
    std::vector<OrbByteRange> GetSampleLocation() const override { return {{OffsetOf(mSample), mSizes[mSample]}}; }
    OrbSampleChunkDetails GetChunkDetails() const override {
        // The size is the end of the last sample less the start of the chunk: ten samples of 20
        // bytes give 300 - 100 = 200. The index in the chunk is simply the sample number, because
        // all samples lie in this one chunk.
        return {.chunkOffset = 100,
                .chunkSize = static_cast<UInt32>(OffsetOf(static_cast<SInt32>(mSizes.size())) - 100),
                .samplesInChunk = static_cast<SInt32>(mSizes.size()),
                .indexInChunk = mSample,
                .uniformSizes = mUniform,
                .uniformTiming = true};
    }
    SInt32 GetSample() const { return mSample; }

private:
    // Adds up the sizes of the samples before the given one, so the number of samples, one past
    // the last index, gives the end of the chunk.
    SInt64 OffsetOf(SInt32 sample) const {
        SInt64 offset = 100;
        for (SInt32 i = 0; i < sample; ++i) offset += mSizes[static_cast<std::size_t>(i)];
        return offset;
    }

    std::vector<UInt32> mSizes;
    SInt32 mSample;
    bool mUniform;
};

// A video sample in two pieces of the stream.
class SplitCursor final : public OrbSampleCursor {
public:
    bool Offers(OrbSampleCursorOperation operation) const override {
        return operation == OrbSampleCursorOperation::GetSampleLocation;
    }
    Ref<OrbSampleCursor> Copy() const override { return MakeRef<SplitCursor>(); }
    void StepInDecodeOrder(SInt32) override {}
    void StepInPresentationOrder(SInt32) override {}
    SInt32 CompareInDecodeOrder(const OrbSampleCursor&) const override { return 0; }
    OrbTime GetPresentationTimeStamp() const override { return OrbTime::Make(0, 25); }
    // The first range lies later in the stream than the second, so reading them by rising offset
    // would give the bytes in the wrong order.
    std::vector<OrbByteRange> GetSampleLocation() const override { return {{300, 50}, {20, 30}}; }
};

TEST(OFRSampleBuffers, AnAudioChunkGivesTheRestOfItsSamplesFromTheCursorOnWithoutMovingIt) {
    const Bytes bytes = RandomBytes(1000, 5);
    const Ref<OrbByteStream> stream = MakeRef<MemoryStream>(bytes);
    const Ref<OrbFormatDescription> format = OrbFormatDescription::CreateAudio(
        AudioStreamBasicDescription::PCM(100, 1, 16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked));
    KELUOFRInput::OFRTrackInfo track(1, kMediaType_Audio, nullptr, format);
    // Equal sizes need a single size entry; differing ones need an entry for each of the 7 samples
    // from sample 3 on.
    const struct {
        std::vector<UInt32> sizes;
        bool uniform;
        std::size_t sizeEntries;
    } cases[] = {{std::vector<UInt32>(10, 20), true, 1}, {{20, 21, 22, 23, 24, 25, 26, 27, 28, 29}, false, 7}};
    for (const auto& c : cases) {
        const Ref<ChunkCursor> cursor = MakeRef<ChunkCursor>(c.sizes, 3, c.uniform);
        const Ref<OrbSampleBuffer> buffer = KELUOFRInput::CreateSampleBufferForCursor(*cursor, track, *stream);
        EXPECT_EQ(buffer->GetNumSamples(), 7u);
        EXPECT_EQ(buffer->GetSampleTimingInfoArray().size(), 1u);
        EXPECT_EQ(buffer->GetSampleSizeArray().size(), c.sizeEntries);
        EXPECT_EQ(buffer->GetPresentationTimeStamp(), OrbTime::Make(30, 100));
        // In the first case the data starts at 100 + 3 * 20 = 160 and is 140 bytes long. In the
        // second it starts at 100 + 20 + 21 + 22 = 163, and the sizes 23 to 29 add up to 182.
        const SInt64 from = 100 + SInt64{c.sizes[0]} + c.sizes[1] + c.sizes[2];
        std::size_t length = 0;
        for (std::size_t i = 3; i < 10; ++i) length += c.sizes[i];
        Bytes data(buffer->GetDataBuffer()->GetDataLength());
        buffer->GetDataBuffer()->CopyDataBytes(0, data);
        EXPECT_TRUE(SameBytes(data, std::span(bytes).subspan(static_cast<std::size_t>(from), length)));
        EXPECT_EQ(cursor->GetSample(), 3);
    }
}

TEST(OFRSampleBuffers, AVideoSampleInTwoRangesBecomesOneBlockInTheirOrder) {
    const Bytes bytes = RandomBytes(1000, 6);
    const Ref<OrbByteStream> stream = MakeRef<MemoryStream>(bytes);
    KELUOFRInput::OFRTrackInfo track(1, kMediaType_Video, nullptr,
                                     OrbFormatDescription::CreateVideo("2vuy"_4cc, {8, 8}));
    const Ref<OrbSampleBuffer> buffer = KELUOFRInput::CreateSampleBufferForCursor(SplitCursor(), track, *stream);
    ASSERT_TRUE(buffer->GetDataBuffer()->IsContiguous());
    Bytes expected(bytes.begin() + 300, bytes.begin() + 350);
    Append(expected, std::span(bytes).subspan(20, 30));
    Bytes data(80);
    buffer->GetDataBuffer()->CopyDataBytes(0, data);
    EXPECT_EQ(data, expected);
    // The ranges of 50 and 30 bytes count as one sample, not as two.
    ASSERT_EQ(buffer->GetSampleSizeArray().size(), 1u);
    EXPECT_EQ(buffer->GetSampleSizeArray()[0], 80u);
    EXPECT_FALSE(buffer->GetDecodeTimeStamp().IsValid()) << "a cursor without decode times gives none";

    // Cursor, stream and format description are like those above and only the track's media type
    // differs, so the refusal depends on the track and not on the format.
    KELUOFRInput::OFRTrackInfo text(1, "text"_4cc, nullptr, OrbFormatDescription::CreateVideo("2vuy"_4cc, {8, 8}));
    EXPECT_STATUS(kCairnErr_BadInputData, KELUOFRInput::CreateSampleBufferForCursor(SplitCursor(), text, *stream));
}

}  // namespace
}  // namespace KEL::Unit
