#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "Platform/Video/CodecStatus.h"
#include "Platform/Video/DecompressionSession.h"
#include "Support/VideoCodecFixtures.h"

namespace Cairn::Testing {
namespace {

constexpr auto kTimeout = std::chrono::seconds(20);

// What a session's callbacks and its visual context said, per source.
struct Tracking {
    void Track(const ICMDecompressionSession::TrackingInfo& info) {
        const std::lock_guard lock(mutex);
        if (info.trackingFlags & kICMDecompressionTracking_EmittingFrame) {
            shown.push_back(NumberIn(*info.pixelBuffer));
            if (info.trackingFlags & kICMDecompressionTracking_ReleaseSourceData) {
                releasedWithPicture.push_back(reinterpret_cast<std::intptr_t>(info.sourceFrameRefCon));
            }
        }
        if (info.trackingFlags & kICMDecompressionTracking_ReleaseSourceData) {
            ++releases[reinterpret_cast<std::intptr_t>(info.sourceFrameRefCon)];
        }
        changed.notify_all();
    }

    void WaitForReleases(std::size_t count) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kTimeout, [&] { return releases.size() >= count; }));
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> shown;
    std::vector<std::intptr_t> releasedWithPicture;
    std::map<std::intptr_t, int> releases;
};

// The clip's first frames, in decode order, on a time base that stands still just after the first P picture's time.
struct LateStart {
    explicit LateStart(FourCC codecType = kCodecType_MPEG2Video)
        : context(QTVisualContext::Create()), timeBase(TimeBase::Create()) {
        const ImageDescription description(codecType, kNumberedClipSize);
        session = ICMDecompressionSession::CreateForVisualContext(description, nullptr, *context,
                                                                  [this](const auto& info) { tracking.Track(info); });
        timeBase->SetTime({3 * kFrameTicks + 10, kTimescale});
    }

    // Display index d at d frames; the source of each frame is its position in decode order.
    void Submit(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const CodedPicture& picture = NumberedClip()[i];
            const ICMFrameTimeRecord time{.value = picture.displayIndex * kFrameTicks,
                                          .scale = kTimescale,
                                          .flags = kICMFrameTime_DecodeTimeIsValid,
                                          .decodeTime = SInt64(i) * kFrameTicks,
                                          .base = timeBase.Get()};
            // The frame's reference is its number, which the test reads back.
            session->DecodeFrame(picture.bytes, nullptr, time,
                                 reinterpret_cast<void*>(i + 1));  // NOLINT(performance-no-int-to-ptr)
        }
    }

    Tracking tracking;
    Ref<QTVisualContext> context;
    Ref<TimeBase> timeBase;
    Ref<ICMDecompressionSession> session;
};

// HDV and XDCAM HD frames carry MPEG-2 video under types of their own.
TEST(ScheduledDecoding, ShowsLateReferencePicturesAtOnceAndReleasesLateBPicturesUndecoded) {
    ASSERT_EQ(std::string(1, NumberedClip()[2].type) + NumberedClip()[3].type, "BB");
    for (const FourCC codecType : {kCodecType_MPEG2Video, "hdv2"_4cc, "hdv3"_4cc, "hdv5"_4cc, "xdv7"_4cc}) {
        SCOPED_TRACE(FourCCString(codecType));
        LateStart start(codecType);
        start.Submit(7);  // I0 P3 B1 B2 P6 B4 B5: the first four are late
        start.tracking.WaitForReleases(4);
        {
            const std::lock_guard lock(start.tracking.mutex);
            EXPECT_EQ(start.tracking.shown, (std::vector<int>{0, 3}));
            EXPECT_EQ(start.tracking.releasedWithPicture, (std::vector<std::intptr_t>{1, 2}));
        }
        start.session = nullptr;  // the rest wait for a time that never comes
        EXPECT_EQ(start.tracking.releases.size(), 7u);
        for (const auto& [source, count] : start.tracking.releases) EXPECT_EQ(count, 1) << "source " << source;
        EXPECT_EQ(start.tracking.shown.size(), 2u);
    }
}

TEST(ScheduledDecoding, LeavesShownPicturesInTheVisualContextForTheHost) {
    std::vector<std::pair<int, UInt32>> told;
    {
        LateStart start;
        start.session->SetImageQueueTracking(
            [&](CVPixelBuffer* picture, UInt32 flags) { told.emplace_back(NumberIn(*picture), flags); });
        start.Submit(2);
        start.tracking.WaitForReleases(2);
        // The source goes back in the same callback as its picture; the picture may reach the context a moment after.
        for (int wait = 0; wait < 2000 && start.context->GetQueuedImageCount() < 2; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(start.context->GetQueuedImageCount(), 2u);
        const std::optional<QTVisualContext::Image> image = start.context->CopyImageForTime(GetHostTime());
        ASSERT_TRUE(image && image->picture);
        EXPECT_EQ(NumberIn(*image->picture), 3);
        EXPECT_FALSE(start.context->CopyImageForTime(GetHostTime())) << "each image is handed out once";
    }
    EXPECT_EQ(told, (std::vector<std::pair<int, UInt32>>{{0, kQTVisualContextImage_NotShown}, {3, 0}}));
}

TEST(ScheduledDecoding, ReleasesARefusedFrameToo) {
    Tracking tracking;
    const Ref<ICMDecompressionSession> session =
        ICMDecompressionSession::Create(ImageDescription(kCodecType_MPEG2Video, kNumberedClipSize), nullptr, nullptr,
                                        [&](const auto& info) { tracking.Track(info); });
    const ICMFrameTimeRecord unscheduled{.value = 0, .scale = kTimescale};  // neither a time base nor non-scheduled
    EXPECT_EQ(CatchStatus([&] { session->DecodeFrame(NumberedClip()[0].bytes, nullptr, unscheduled, &tracking); }),
              kCodecErr_Unsupported);
    EXPECT_EQ(tracking.releases[reinterpret_cast<std::intptr_t>(&tracking)], 1);
}

}  // namespace
}  // namespace Cairn::Testing
