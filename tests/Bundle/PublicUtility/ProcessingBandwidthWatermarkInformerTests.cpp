/*
 * Drives the informer with rising and falling load levels and compares both its return values and
 * the notifications it posts. A Posts object listens for one owner and collects the payloads in
 * order, so it has to exist before the calls whose posts are to be seen. The tests cover the climb
 * and descent, the reset, and ladders that the informer refuses.
 */
#include "Bundle/PublicUtility/ProcessingBandwidthWatermarkInformer.h"

#include <gtest/gtest.h>

#include <vector>

#include "Platform/Host/GraphNotifications.h"

namespace KEL::Unit {
namespace {

// The payloads posted for one owner.
class Posts {
public:
    explicit Posts(const void* owner)
        : mListener(CairnGraphGetNotificationCenter().AddListener(
              kCairnUnitNotification_ProcessingBandwithWatermarkReached, owner,
              [this](const OrbNotificationCenter::Notification& notification) {
                  // A payload that is no integer becomes -99, which no test expects, so it fails
                  // the comparison instead of vanishing.
                  mPayloads.push_back(notification.payload.AsInteger().value_or(-99));
              })) {}

    // Hands over the payloads and leaves the list empty, so a later call sees only newer posts.
    std::vector<SInt64> Take() { return std::exchange(mPayloads, {}); }

private:
    // Declared before the listener and so destroyed after it: the callback writes to this list as
    // long as the listener lives.
    std::vector<SInt64> mPayloads;
    OrbNotificationCenter::Listener mListener;
};

// Serves only as an identity by which posts are matched. No object lies at this address, so
// nothing may read through it.
const auto* const kOwner = reinterpret_cast<const CairnUnit*>(0x1234);

constexpr double kRising[] = {0.5, 0.75};
constexpr double kFalling[] = {0.25, 0.5};
// Two watermarks make three rungs: 1 at rest, 2 above 0.5 and kMaximumFrameDrop above 0.75. On the
// way down, 2 returns below 0.5 and 1 below 0.25, so a level of 0.6 changes nothing after the top
// rung was reached.
constexpr UInt32 kDrops[] = {1, 2};

TEST(ProcessingBandwidthWatermarkInformer, LoadClimbsTheLadderWithHysteresis) {
    ProcessingBandwidthWatermarkInformer informer(kOwner, kRising, kFalling, kDrops);
    Posts posts(kOwner);
    constexpr UInt32 kAll = ProcessingBandwidthWatermarkInformer::kMaximumFrameDrop;
    enum Direction { kUp, kDown };
    const struct {
        Direction direction;
        double level;
        std::optional<UInt32> frameDrop;
    } steps[] = {
        {kUp, 0.5, std::nullopt},  // equal to a watermark does not pass it
        {kUp, 0.6, 2},
        {kUp, 0.6, std::nullopt},  // the same level again
        {kUp, 0.7, std::nullopt},  // the same rung
        {kUp, 0.8, kAll},
        {kDown, 0.6, std::nullopt},  // above the falling watermarks
        {kDown, 0.4, 2},
        {kDown, 0.2, 1},
        {kDown, 0.2, std::nullopt},
    };
    std::vector<SInt64> expectedPosts;
    for (const auto& step : steps) {
        const std::optional<UInt32> frameDrop =
            step.direction == kUp ? informer.CheckRisingLevel(step.level) : informer.CheckFallingLevel(step.level);
        EXPECT_EQ(frameDrop, step.frameDrop) << step.level;
        // Each change of rung posts once, and a step without a change posts nothing. The payload
        // is the value read as signed, so kMaximumFrameDrop arrives as -1 and the list is 2, -1,
        // 2, 1.
        if (step.frameDrop) expectedPosts.push_back(static_cast<SInt32>(*step.frameDrop));
    }
    EXPECT_EQ(posts.Take(), expectedPosts);
    EXPECT_EQ(expectedPosts.back(), 1);
    EXPECT_EQ(expectedPosts[1], -1);
}

TEST(ProcessingBandwidthWatermarkInformer, ResetPostsTheLowestRungEvenWhenAlreadyThere) {
    ProcessingBandwidthWatermarkInformer informer(kOwner, kRising, kFalling, kDrops);
    Posts posts(kOwner);
    informer.Reset();
    // From the lowest rung, 0.8 passes both watermarks in one call. Only the rung reached is
    // posted, not the 2 in between.
    EXPECT_EQ(informer.CheckRisingLevel(0.8), ProcessingBandwidthWatermarkInformer::kMaximumFrameDrop);
    informer.Reset();
    EXPECT_EQ(informer.CheckRisingLevel(0.8), ProcessingBandwidthWatermarkInformer::kMaximumFrameDrop);
    EXPECT_EQ(posts.Take(), (std::vector<SInt64>{1, -1, 1, -1}));
}

TEST(ProcessingBandwidthWatermarkInformer, RefusedLadderNeverPosts) {
    // Each row breaks a rule for a valid ladder. Such an informer stays silent for good, even on
    // Reset, which otherwise posts every time.
    const struct {
        const char* what;
        std::vector<double> rising;
        std::vector<double> falling;
        std::vector<UInt32> drops;
    } cases[] = {
        {"no watermarks", {}, {}, {}},
        {"a watermark of 0", {0, 0.75}, {0, 0.5}, {1, 2}},
        {"a watermark above 1", {0.5, 1.5}, {0.25, 0.5}, {1, 2}},
        {"a falling watermark above its rising one", {0.5, 0.75}, {0.6, 0.7}, {1, 2}},
        {"rising watermarks that do not increase", {0.5, 0.5}, {0.25, 0.5}, {1, 2}},
        {"falling watermarks that do not increase", {0.5, 0.75}, {0.25, 0.25}, {1, 2}},
        {"frame-drop values that do not increase", {0.5, 0.75}, {0.25, 0.5}, {2, 2}},
        {"lists of different lengths", {0.5, 0.75}, {0.25}, {1, 2}},
    };
    for (const auto& c : cases) {
        ProcessingBandwidthWatermarkInformer informer(kOwner, c.rising, c.falling, c.drops);
        Posts posts(kOwner);
        informer.Reset();
        // Levels of 0.9 and 0.1 lie beyond nearly all the watermarks above, so a ladder accepted
        // by mistake would most likely answer.
        EXPECT_EQ(informer.CheckRisingLevel(0.9), std::nullopt) << c.what;
        EXPECT_EQ(informer.CheckFallingLevel(0.1), std::nullopt) << c.what;
        EXPECT_TRUE(posts.Take().empty()) << c.what;
    }
}

}  // namespace
}  // namespace KEL::Unit
