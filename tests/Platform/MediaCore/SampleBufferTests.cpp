/*
 * Checks what a sample buffer stores and what moves between buffers: attachments with their modes,
 * per-sample attachments, the sequence number, flags, and the timing and size entries. Copying
 * attachments onto an existing buffer is kept apart from copying a whole buffer, since only the
 * latter carries the sequence number and flags. The last test shares one buffer among four
 * threads, each writing attachments under its own key.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Platform/MediaCore/SampleBuffer.h"
#include "Support/Expect.h"

namespace Cairn {
namespace {

const Key kShared{"Shared"};
const Key kLocal{"Local"};

Ref<OrbSampleBuffer> MakeFlagged(UInt64 sequenceNumber, UInt32 flags) {
    // The entries are duration, presentation time and decode time; the last is left invalid.
    const OrbSampleTimingInfo timing{OrbTime::Make(1, 25), OrbTime::Make(4, 25), kOrbTimeInvalid};
    const std::size_t size = 10;
    return OrbSampleBuffer::Create({.data = OrbBlockBuffer::Create(10),
                                    .format = OrbFormatDescription::CreateMuxed(kMuxedStreamType_DV),
                                    .numSamples = 1,
                                    .timing = One(timing),
                                    .sizes = One(size),
                                    .sequenceNumber = sequenceNumber,
                                    .discontinuityFlags = flags});
}

TEST(OrbSampleBuffer, NonRequiredCopyingKeepsModesAndLeavesTheSequenceNumberAndFlagsBehind) {
    const Ref<OrbSampleBuffer> source = MakeFlagged(41, 0x48);
    source->SetAttachment(kShared, 1, AttachmentMode::ShouldPropagate);
    source->SetAttachment(kLocal, "here", AttachmentMode::ShouldNotPropagate);
    source->SetSampleAttachment(0, kOrbSampleAttachmentKey_NotSync, true);

    // The target has its own number and flags, 7 and 0x2, so an unwanted copy would show as 41 or
    // 0x48.
    const Ref<OrbSampleBuffer> made = MakeFlagged(7, 0x2);
    // Each call carries over the attachments of one mode only, so both are needed. The attachments
    // of single samples take a third call of their own.
    made->CopyNonRequiredAttachments(*source, AttachmentMode::ShouldPropagate);
    made->CopyNonRequiredAttachments(*source, AttachmentMode::ShouldNotPropagate);
    made->CopySampleAttachments(*source);

    EXPECT_EQ(made->GetSequenceNumber(), 7u);
    EXPECT_EQ(made->GetDiscontinuityFlags(), 0x2u);
    EXPECT_EQ(made->GetAttachment(kShared), Value(1));
    EXPECT_EQ(made->GetSampleAttachment(0, kOrbSampleAttachmentKey_NotSync), Value(true));
    // The mode travels with the value: the local attachment is found under this mode and is absent
    // from the propagating set.
    const Ref<Dictionary> local = made->CopyDictionaryOfAttachments(AttachmentMode::ShouldNotPropagate);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->GetCount(), 1u);
    EXPECT_EQ(local->Get(kLocal), Value("here"));
    EXPECT_FALSE(made->CopyDictionaryOfAttachments(AttachmentMode::ShouldPropagate)->Contains(kLocal));

    // A copy of the buffer itself keeps all of it.
    const Ref<OrbSampleBuffer> copy = source->CreateCopy();
    EXPECT_EQ(copy->GetSequenceNumber(), 41u);
    EXPECT_EQ(copy->GetDiscontinuityFlags(), 0x48u);
    EXPECT_EQ(copy->GetAttachment(kLocal), Value("here"));
    EXPECT_EQ(copy->GetSampleAttachment(0, kOrbSampleAttachmentKey_NotSync), Value(true));
    EXPECT_EQ(copy->GetDataBuffer(), source->GetDataBuffer());
}

TEST(OrbSampleBuffer, TheSequenceNumberIsAlsoItsAttachment) {
    // A buffer without a number answers null for the attachment, not the marker value.
    const Ref<OrbSampleBuffer> buffer = MakeFlagged(kNoSequenceNumber, 0);
    EXPECT_TRUE(buffer->GetAttachment(kCairnSampleBufferAttachmentKey_SequenceNumber).IsNull());

    // 2^40 does not fit in 32 bits, so the attachment must carry the wider number whole.
    buffer->SetAttachment(kCairnSampleBufferAttachmentKey_SequenceNumber, SInt64{1} << 40,
                          AttachmentMode::ShouldPropagate);
    EXPECT_EQ(buffer->GetSequenceNumber(), UInt64{1} << 40);
    buffer->SetSequenceNumber(12);
    EXPECT_EQ(buffer->GetAttachment(kCairnSampleBufferAttachmentKey_SequenceNumber), Value(12));
    // With no ordinary attachment of that mode the result is a null dictionary, not an empty one.
    EXPECT_EQ(buffer->CopyDictionaryOfAttachments(AttachmentMode::ShouldPropagate), nullptr)
        << "it is no ordinary attachment, and is not copied as one";

    // Storing a null value takes the number away again.
    buffer->SetAttachment(kCairnSampleBufferAttachmentKey_SequenceNumber, {});
    EXPECT_EQ(buffer->GetSequenceNumber(), kNoSequenceNumber);
}

TEST(OrbSampleBuffer, ReportsTimingAndSizeEntriesAsStored) {
    // One timing entry and one size serve all 1920 samples. Sample 10 is then presented at 100 +
    // 10 = 110 units of 1/48000, and the duration is 1920 times one unit. The arrays still report
    // the single stored entry and are not expanded.
    const OrbSampleTimingInfo shared{OrbTime::Make(1, 48000), OrbTime::Make(100, 48000), kOrbTimeInvalid};
    const std::size_t size = 4;
    const Ref<OrbSampleBuffer> pcm = OrbSampleBuffer::Create(
        {.data = OrbBlockBuffer::Create(4 * 1920), .numSamples = 1920, .timing = One(shared), .sizes = One(size)});
    EXPECT_EQ(pcm->GetSampleSizeArray().size(), 1u);
    EXPECT_EQ(pcm->GetSampleTimingInfoArray().size(), 1u);
    EXPECT_EQ(pcm->GetSampleSize(1919), 4u);
    EXPECT_EQ(pcm->GetDuration(), OrbTime::Make(1920, 48000));
    EXPECT_EQ(pcm->GetSampleTimingInfo(10).presentationTimeStamp, OrbTime::Make(110, 48000));

    // Here each sample has its own entry, and the sizes add up to the 15 bytes of data. The
    // samples are shown at 0, 2 and 1 units of 1/25, so the duration runs to 3/25 although the
    // last stored sample is not the last shown. The 2/50 is 1/25 in another timescale. The
    // buffer's decode time is that of the first sample.
    const std::size_t sizes[] = {3, 5, 7};
    const OrbSampleTimingInfo timing[] = {
        {OrbTime::Make(1, 25), OrbTime::Make(0, 25), OrbTime::Make(-1, 25)},
        {OrbTime::Make(1, 25), OrbTime::Make(2, 25), OrbTime::Make(0, 25)},
        {OrbTime::Make(2, 50), OrbTime::Make(1, 25), OrbTime::Make(1, 25)},
    };
    const Ref<OrbSampleBuffer> frames = OrbSampleBuffer::Create(
        {.data = OrbBlockBuffer::Create(15), .numSamples = 3, .timing = timing, .sizes = sizes});
    EXPECT_EQ(frames->GetSampleSizeArray().size(), 3u);
    EXPECT_EQ(frames->GetSampleSize(2), 7u);
    EXPECT_EQ(frames->GetDuration(), OrbTime::Make(3, 25));
    EXPECT_EQ(frames->GetDecodeTimeStamp(), OrbTime::Make(-1, 25));

    // Two sizes for three samples are neither one for all nor one for each, so creation fails.
    EXPECT_STATUS(kErr_Param, OrbSampleBuffer::Create({.numSamples = 3, .sizes = std::span(sizes, 2)}));
    // A buffer without samples can be made, but its duration is invalid and asking for a sample's
    // timing is an error.
    const Ref<OrbSampleBuffer> empty = OrbSampleBuffer::Create({});
    EXPECT_EQ(empty->GetDuration(), kOrbTimeInvalid);
    EXPECT_STATUS(kCairnErr_NoTiming, empty->GetSampleTimingInfo(0));
}

TEST(OrbSampleBuffer, AttachmentsAreSafeOnABufferThatThreadsShare) {
    const Ref<OrbSampleBuffer> buffer = MakeFlagged(0, 0);
    const Key keys[] = {Key("A"), Key("B"), Key("C"), Key("D")};
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // The mode alternates between passes. The last one, i = 1999, stores with mode 1,
                // and the final count of four propagating attachments relies on that.
                buffer->SetAttachment(keys[t], i, AttachmentMode(i % 2));
                (void)buffer->GetAttachment(keys[(t + 1) % 4]);
                (void)buffer->CopyDictionaryOfAttachments(AttachmentMode::ShouldPropagate);
                buffer->SetSampleAttachment(0, keys[t], i);
                buffer->SetDiscontinuityFlags(buffer->GetDiscontinuityFlags() | 1u << t);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // No two threads write the same key, so each key ends at its own thread's last value, 1999,
    // however the threads interleave.
    for (const Key& key : keys) {
        EXPECT_EQ(buffer->GetAttachment(key), Value(1999));
        EXPECT_EQ(buffer->GetSampleAttachment(0, key), Value(1999));
    }
    EXPECT_EQ(buffer->CopyDictionaryOfAttachments(AttachmentMode::ShouldPropagate)->GetCount(), 4u);
}

}  // namespace
}  // namespace Cairn
