/*
 * Checks what a DecoderSession holds as formats, sessions and sequences come and go. It keeps the
 * format description that incoming frames are matched against, an image description made from it,
 * and its decoder, a decompression session or sequence. Beside them it keeps whether the session's
 * tracking feeds the mentor, which Install turns on for a session and which is off after Drop or
 * UseTemporarySession. The last test decodes with a real session whose callback comes in on
 * another thread, so it gathers its results under a mutex.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Bundle/Units/Output/Video/DecoderSession.h"
#include "Platform/MediaCore/TimeBase.h"
#include "Platform/Video/GraphicsWorld.h"
#include "Support/VideoCodecFixtures.h"

namespace KEL::Unit::Output::Video {
namespace {

using Cairn::Testing::kFrameTicks;
using Cairn::Testing::kNumberedClipSize;
using Cairn::Testing::kTimescale;
using Cairn::Testing::NumberedClip;

Ref<OrbFormatDescription> FormatOf(FourCC codecType, VideoDimensions size) {
    // Builds a new object on each call, which lets a test tell an equal description from the same
    // one.
    return Helpers::ICMUtilities::CreateVideoFormatDescription(ImageDescription(codecType, size));
}

// A new format replaces both descriptions; forgetting it makes the next frame's format new again, while the image
// description stays for a clearing to use.
TEST(DecoderSession, HoldsTheFormatItWasMadeForUntilANewOneOrAForgetting) {
    DecoderSession decoder(0, kCodecNormalQuality);
    const Ref<OrbFormatDescription> mpeg2 = FormatOf(kCodecType_MPEG2Video, kNumberedClipSize);
    const Ref<OrbFormatDescription> sameAgain = FormatOf(kCodecType_MPEG2Video, kNumberedClipSize);
    const Ref<OrbFormatDescription> larger = FormatOf(kCodecType_MPEG2Video, {128, 96});
    EXPECT_FALSE(decoder.Matches(*mpeg2));
    EXPECT_EQ(decoder.GetImageDescription(), nullptr);

    decoder.ReplaceFormat(*mpeg2);
    EXPECT_TRUE(decoder.Matches(*sameAgain)) << "an equal description is the same format";
    EXPECT_FALSE(decoder.Matches(*larger));
    ASSERT_NE(decoder.GetImageDescription(), nullptr);
    EXPECT_EQ(decoder.GetImageDescription()->GetCodecType(), kCodecType_MPEG2Video);
    EXPECT_EQ(decoder.GetImageDescription()->GetWidth(), kNumberedClipSize.width);

    decoder.ReplaceFormat(*larger);
    EXPECT_EQ(decoder.GetImageDescription()->GetWidth(), 128);
    // Compared by address: the decoder holds the very description it was given.
    EXPECT_EQ(decoder.GetFormatDescription(), larger.Get());

    decoder.ForgetFormat();
    EXPECT_FALSE(decoder.Matches(*larger));
    EXPECT_EQ(decoder.GetFormatDescription(), nullptr);
    ASSERT_NE(decoder.GetImageDescription(), nullptr);
    EXPECT_EQ(decoder.GetImageDescription()->GetWidth(), 128);
}

// Which decoder each step leaves, and whether its tracking still feeds the mentor: a session made to clear a
// visual context feeds no one, and only a new display procedure keeps the graphics world's sequence.
TEST(DecoderSession, DropsAndInstallsDecodersInTheirOrder) {
    const ImageDescription description(kCodecType_MPEG2Video, kNumberedClipSize);
    const Ref<Cairn::GWorld> world = Cairn::GWorld::Create(kNumberedClipSize);
    DecoderSession decoder(0, kCodecNormalQuality);
    const auto session = [&] {
        return ICMDecompressionSession::Create(description, decoder.GetOptions(), nullptr, [](const auto&) {});
    };
    const auto sequence = [&] {
        return DecompressionSequence::BeginS(description, NumberedClip()[0].bytes, *world, nullptr, nullptr, nullptr, 0,
                                             nullptr, 0, kCodecNormalQuality, -1);
    };
    EXPECT_FALSE(decoder.HasDecoder());

    decoder.Install(session());
    EXPECT_TRUE(decoder.HasDecoder());
    EXPECT_TRUE(decoder.FeedsTheMentor());
    // Installed after the session, so that dropping the session alone can be seen to leave this
    // one.
    decoder.Install(sequence());
    decoder.Drop(DecoderSession::Dropping::SessionOnly);
    EXPECT_EQ(decoder.GetSession(), nullptr);
    EXPECT_FALSE(decoder.FeedsTheMentor());
    EXPECT_NE(decoder.GetSequence(), nullptr) << "a new display procedure keeps the sequence";
    decoder.Drop();
    EXPECT_FALSE(decoder.HasDecoder());

    decoder.UseTemporarySession(session());
    EXPECT_NE(decoder.GetSession(), nullptr);
    EXPECT_FALSE(decoder.FeedsTheMentor()) << "a clearing's session feeds no mentor";
    // Replaces the temporary session without a Drop in between, and tracking counts for the mentor
    // again.
    decoder.Install(session());
    EXPECT_TRUE(decoder.FeedsTheMentor());
    decoder.Drop();
    EXPECT_FALSE(decoder.HasDecoder());
    EXPECT_FALSE(decoder.FeedsTheMentor());
}

// Frames that wait for a time that never comes go back while the session is let go, on the decoder's thread: by
// then the mentor must no longer be fed from that session.
TEST(DecoderSession, StopsFeedingTheMentorBeforeTheDroppedSessionGivesItsFramesBack) {
    DecoderSession decoder(0, kCodecNormalQuality);
    std::mutex mutex;
    std::vector<bool> fedAtRelease;
    decoder.Install(ICMDecompressionSession::Create(
        ImageDescription(kCodecType_MPEG2Video, kNumberedClipSize), decoder.GetOptions(), nullptr,
        [&](const ICMDecompressionSession::TrackingInfo& info) {
            // Tracking reports other events too; just the return of a frame's source data shows
            // the order under test.
            if (!(info.trackingFlags & kICMDecompressionTracking_ReleaseSourceData)) return;
            const std::lock_guard lock(mutex);
            fedAtRelease.push_back(decoder.FeedsTheMentor());
        }));
    const Ref<TimeBase> base = TimeBase::Create();
    // The frames are due 100 or more frame lengths after this time, so they are still waiting when
    // the decoder is dropped.
    base->SetTime({0, kTimescale});
    constexpr std::size_t kFrames = 4;
    for (std::size_t i = 0; i < kFrames; ++i) {
        const auto& picture = NumberedClip()[i];
        // Presentation follows the picture's display index and decoding its place in the clip,
        // since the two orders can differ in MPEG-2.
        const ICMFrameTimeRecord time{.value = SInt64(100 + picture.displayIndex) * kFrameTicks,
                                      .scale = kTimescale,
                                      .flags = kICMFrameTime_DecodeTimeIsValid,
                                      .decodeTime = SInt64(100 + i) * kFrameTicks,
                                      .base = base.Get()};
        // Counted from 1, so that no frame's reference is null.
        decoder.GetSession()->DecodeFrame(picture.bytes, nullptr, time,
                                          reinterpret_cast<void*>(i + 1));  // NOLINT(performance-no-int-to-ptr)
    }
    // Dropped here and not left to the destructor: the callback uses mutex and fedAtRelease, which
    // are destroyed before decoder because they are declared after it. The lock is taken only
    // after this call, since the callback takes the same mutex on the decoder's thread and holding
    // it across the drop could stall both.
    decoder.Drop();
    const std::lock_guard lock(mutex);
    // Four entries also show that every frame had come back by the time Drop returned.
    EXPECT_EQ(fedAtRelease, std::vector<bool>(kFrames, false));
}

}  // namespace
}  // namespace KEL::Unit::Output::Video
