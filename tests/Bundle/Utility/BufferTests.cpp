/*
 * Checks that a cloned sample buffer shares the source's data, format, sizes, flags and
 * attachments, while its sequence number and, if a valid one is given, its timing are new. It also
 * checks the statuses thrown for sources that cannot be cloned and for a simple queue that is
 * empty or full. Frame holds the parts of a two-sample source: a test may alter them first, then
 * Make assembles the buffer and hangs the attachments on it. ThrownError turns a CAException into
 * a status, so refusals and successes fit in one table.
 */
#include "Bundle/Utility/Buffer.h"

#include <gtest/gtest.h>

namespace KEL {
namespace {

const Key kPassedOn{"PassedOn"};
const Key kKeptHere{"KeptHere"};

constexpr std::size_t kFrameSize = 144000;
const OrbTime kFrameDuration = OrbTime::Make(3003, 90000);
const OrbSampleTimingInfo kTiming{kFrameDuration, OrbTime::Make(900900, 90000), OrbTime::Make(900900, 90000)};

struct Frame {
    // Holds both samples, 2 * 144000 = 288000 bytes; the single entries in timing and sizes stand
    // for both of them.
    Ref<OrbBlockBuffer> data = OrbBlockBuffer::Create(2 * kFrameSize);
    Ref<OrbFormatDescription> format = OrbFormatDescription::CreateVideo("dvc "_4cc, {720, 480});
    std::vector<OrbSampleTimingInfo> timing{kTiming};
    std::vector<std::size_t> sizes{kFrameSize};
    std::size_t samples = 2;

    Ref<OrbSampleBuffer> Make() const {
        Ref<OrbSampleBuffer> buffer = OrbSampleBuffer::Create({data, format, samples, timing, sizes, 7, 0x40});
        // The two modes differ so that a clone carrying over just the propagating attachment would
        // be caught.
        buffer->SetAttachment(kPassedOn, 1, AttachmentMode::ShouldPropagate);
        buffer->SetAttachment(kKeptHere, 2, AttachmentMode::ShouldNotPropagate);
        buffer->SetSampleAttachment(1, kOrbSampleAttachmentKey_NotSync, true);
        return buffer;
    }
};

// The status of the CAException that the work throws; kNoErr when it throws none.
template <typename Work>
Status ThrownError(Work&& work) {
    try {
        // An exception of another type passes through and fails the test instead of being reported
        // as a status.
        work();
    } catch (const CAException& exception) {
        return exception.GetError();
    }
    return kNoErr;
}

TEST(BufferClone, SharesEverythingButTheSequenceNumberAndAValidTiming) {
    const Frame frame;
    const Ref<OrbSampleBuffer> source = frame.Make();
    // One frame after kTiming: 900900 + 3003 = 903903.
    const OrbSampleTimingInfo later{kFrameDuration, OrbTime::Make(903903, 90000), OrbTime::Make(903903, 90000)};
    const struct {
        const char* what;
        OrbSampleTimingInfo given;
        OrbSampleTimingInfo expected;
    } cases[] = {{"an invalid timing", kOrbTimingInfoInvalid, kTiming}, {"a valid timing", later, later}};

    for (const auto& c : cases) {
        const Ref<OrbSampleBuffer> clone = Buffer::Clone(*source, 8, c.given);
        // Compares addresses: the clone has to refer to the same block, and a copy with equal
        // bytes would fail.
        EXPECT_EQ(clone->GetDataBuffer(), frame.data.Get()) << c.what;
        EXPECT_EQ(clone->GetFormatDescription(), frame.format.Get());
        EXPECT_EQ(clone->GetNumSamples(), 2u);
        EXPECT_EQ(clone->GetSampleTimingInfoArray().size(), 1u);
        EXPECT_EQ(clone->GetSampleTimingInfoArray()[0], c.expected) << c.what;
        EXPECT_EQ(std::vector(clone->GetSampleSizeArray().begin(), clone->GetSampleSizeArray().end()), frame.sizes);
        EXPECT_EQ(clone->GetSequenceNumber(), 8u);
        EXPECT_EQ(clone->GetDiscontinuityFlags(), 0x40u);
        EXPECT_EQ(clone->GetAttachment(kPassedOn), Value(1));
        EXPECT_EQ(clone->GetAttachment(kKeptHere), Value(2));
        EXPECT_EQ(clone->GetSampleAttachment(1, kOrbSampleAttachmentKey_NotSync), Value(true));
    }
    EXPECT_EQ(source->GetSequenceNumber(), 7u);
}

TEST(BufferClone, RefusesWhatItCannotRepeat) {
    const struct {
        const char* what;
        void (*change)(Frame&);
        OrbSampleTimingInfo given;
        Status expected;
    } cases[] = {
        {"no data", [](Frame& f) { f.data = nullptr; }, kTiming, kCairnErr_NoBlockBuffer},
        {"samples of two sizes",
         [](Frame& f) {
             // Two entries are refused even though they are equal; the number of entries decides.
             f.sizes = {kFrameSize, kFrameSize};
         },
         kTiming, kCairnErr_BadInputData},
        {"no size entry", [](Frame& f) { f.sizes = {}; }, kTiming, kCairnErr_BadInputData},
        {"two timings",
         [](Frame& f) {
             f.timing = {kTiming, kTiming};
         },
         kOrbTimingInfoInvalid, kCairnErr_BadInputData},
        {"two timings and a new one",
         [](Frame& f) {
             // The same source as in the case above, but a valid timing replaces both entries, so
             // there is nothing left to refuse.
             f.timing = {kTiming, kTiming};
         },
         kTiming, kNoErr},
        {"no format", [](Frame& f) { f.format = nullptr; }, kTiming, kErr_Unknown},
    };
    for (const auto& c : cases) {
        Frame frame;
        // Has to come before Make, which builds the source from the fields as they are then.
        c.change(frame);
        const Ref<OrbSampleBuffer> source = frame.Make();
        EXPECT_EQ(ThrownError([&] { Buffer::Clone(*source, 8, c.given); }), c.expected) << c.what;
    }
}

TEST(SimpleQueueHelpers, ThrowTheQueuesStatuses) {
    const Ref<OrbSimpleQueue<int>> queue = OrbSimpleQueue<int>::Create(50);
    EXPECT_EQ(ThrownError([&] { OXA::Dequeue(*queue); }), kOrbErr_SimpleQueueEmpty);
    for (int i = 0; i < 25; ++i) OXA::Enqueue(*queue, i);
    EXPECT_EQ(OXA::Fullness(*queue), 0.5f);
    EXPECT_EQ(OXA::Dequeue(*queue), 0);
    // 25 in, one out and 26 in make 50, the capacity, so the next item is refused.
    for (int i = 0; i < 26; ++i) OXA::Enqueue(*queue, i);
    EXPECT_EQ(ThrownError([&] { OXA::Enqueue(*queue, 99); }), kOrbErr_SimpleQueueFull);
    // With no capacity the share is 0 / 0, and the result has to be 0 all the same.
    EXPECT_EQ(OXA::Fullness(*OrbSimpleQueue<int>::Create(0)), 0.0f);
}

}  // namespace
}  // namespace KEL
