#include "Bundle/Units/Converter/VideoCompressor/TimecodeRestamper.h"

#include <gtest/gtest.h>

#include "Bundle/Utility/SMPTETimeBase.h"
#include "Support/VideoCodecFixtures.h"

namespace KEL::Unit {
namespace {

using Cairn::Testing::kFrameTicks;
using Cairn::Testing::kTimescale;

constexpr double kFramesPerTick = 1.0 / double(kFrameTicks);

Ref<OrbSampleBuffer> Frame(std::optional<UInt32> counter, std::optional<SInt32> nativeCount = std::nullopt) {
    // Only the attachments count here: a buffer without data has none of its own.
    const Ref<OrbFormatDescription> format = OrbFormatDescription::CreateVideo(kCVPixelFormatType_2vuy, {16, 2});
    Ref<OrbSampleBuffer> frame = CairnSampleBufferCreateNoDataMarker(0, format.Get(), 0, 0);
    if (counter) {
        SMPTETime time{.mCounter = *counter, .mType = kSMPTETimeType30, .mFlags = kSMPTETimeValid};
        SMPTETimeBase::CalculateSMPTE_HMSFsFromCounter(time, false);
        AttachSMPTETime(*frame, time);
    }
    if (nativeCount) frame->SetAttachment(kCairnSampleBufferAttachmentKey_NativeSMPTEFrameCount, *nativeCount);
    return frame;
}

// What a frame leaving the encoder carries.
struct Attached {
    std::optional<SMPTETime> time;
    std::optional<SInt64> nativeCount;
};
Attached Restamped(TimecodeRestamper& restamper, SInt64 presentation, SInt32 sessionTimescale, const OrbTime& input) {
    restamper.Restamp(presentation, sessionTimescale, input);
    const Ref<OrbSampleBuffer> out = Frame(std::nullopt);
    restamper.AttachTo(*out);
    return {GetAttachedSMPTETime(*out),
            out->GetAttachment(kCairnSampleBufferAttachmentKey_NativeSMPTEFrameCount).AsInteger()};
}

TEST(TimecodeRestamper, MovesTheInputsTimecodeByTheFramesBetweenTheTwoPresentations) {
    const struct {
        const char* what;
        UInt32 counter;
        SInt64 framesLater;
        SInt32 sessionTimescale;
        std::optional<UInt32> expected;  // none: the frame goes without timecode
    } cases[] = {
        {"the input's own frame", 100, 0, kTimescale, 100},
        {"two frames later", 100, 2, kTimescale, 102},
        {"two frames earlier", 100, -2, kTimescale, 98},
        {"two frames later, in a finer session timescale", 100, 2, 2 * kTimescale, 102},
        {"a second later", 100, 30, kTimescale, 130},
        {"more than a second later", 100, 31, kTimescale, std::nullopt},
        {"more than a second earlier", 100, -31, kTimescale, std::nullopt},
        {"before 00:00:00:00", 1, -2, kTimescale, std::nullopt},
        {"just 00:00:00:00", 2, -2, kTimescale, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TimecodeRestamper restamper;
        restamper.SetFramesPerTick(kFramesPerTick);
        ASSERT_TRUE(restamper.Capture(*Frame(c.counter, 1000)));
        const OrbTime input = OrbTime::Make(50 * kFrameTicks, kTimescale);
        const SInt64 scale = c.sessionTimescale / kTimescale;
        const Attached out =
            Restamped(restamper, (50 + c.framesLater) * kFrameTicks * scale, c.sessionTimescale, input);
        if (!c.expected) {
            EXPECT_FALSE(out.time);
            EXPECT_FALSE(out.nativeCount);
            continue;
        }
        ASSERT_TRUE(out.time);
        EXPECT_EQ(out.time->mCounter, *c.expected);
        EXPECT_EQ(out.time->mSeconds * 30 + out.time->mFrames, SInt32(*c.expected)) << "the fields follow the counter";
        EXPECT_EQ(out.nativeCount, 1000 + c.framesLater) << "the native count moves with it";
    }
}

TEST(TimecodeRestamper, KeepsTheLastTimecodeUntilAnotherComesOrADiscontinuityTakesIt) {
    TimecodeRestamper restamper;
    restamper.SetFramesPerTick(kFramesPerTick);
    const OrbTime input = OrbTime::Make(0, kTimescale);
    ASSERT_TRUE(restamper.Capture(*Frame(10)));
    EXPECT_FALSE(restamper.Capture(*Frame(std::nullopt))) << "an input without timecode";
    Attached out = Restamped(restamper, kFrameTicks, kTimescale, input);
    ASSERT_TRUE(out.time);
    EXPECT_EQ(out.time->mCounter, 11u) << "the input's timecode still holds";
    EXPECT_FALSE(out.nativeCount) << "none was given";

    restamper.ForgetInput();
    EXPECT_FALSE(restamper.InputIsValid());
    out = Restamped(restamper, 5 * kFrameTicks, kTimescale, input);
    ASSERT_TRUE(out.time);
    EXPECT_EQ(out.time->mCounter, 11u) << "without an input timecode a frame keeps the previous frame's";

    restamper.Reset();
    EXPECT_FALSE(Restamped(restamper, 0, kTimescale, input).time);
}

}  // namespace
}  // namespace KEL::Unit
