/*
 * Attaches a link to an output coordinator and checks what it hands out, which notifications it
 * passes on and what is left after a release or a failed attach. While attached, the link gives
 * the coordinator, its timebase and a QuickTime time base, and calls the listener with the name of
 * a notification such as a reset. Release ends all of this together, and its result tells whether
 * there was anything to release.
 */
#include <gtest/gtest.h>

#include "Bundle/Units/Output/Video/CoordinatorLink.h"
#include "Platform/Host/GraphNotifications.h"
#include "Platform/MediaCore/ManualClock.h"

namespace KEL::Unit::Output::Video {
namespace {

struct Linked {
    Ref<CairnOutputCoordinator> coordinator = CairnOutputCoordinator::Create(OrbManualClock::Create());
    CoordinatorLink link;
    std::vector<std::string> heard;

    Status Attach() {
        // Captures this, so a Linked must stay at its address while attached.
        return link.Attach(*coordinator, [this](const Key& name) { heard.push_back(name.GetName()); });
    }
};

TEST(CoordinatorLink, HoldsTheCoordinatorWithItsTimebasesAndHearsItUntilReleased) {
    Linked linked;
    ASSERT_EQ(linked.Attach(), kNoErr);
    EXPECT_EQ(linked.link.GetCoordinator(), linked.coordinator);
    EXPECT_EQ(linked.link.GetTimebase(), linked.coordinator->GetCoordinatedOutputTimebase());
    ASSERT_NE(linked.link.GetTimeBase(), nullptr);

    // Only the coordinator held is heard.
    const Ref<CairnOutputCoordinator> other = CairnOutputCoordinator::Create(OrbManualClock::Create());
    other->Reset();
    linked.coordinator->Reset();
    EXPECT_EQ(linked.heard, std::vector<std::string>{kCairnOutputCoordinatorNotification_Reset.GetName()});

    EXPECT_TRUE(linked.link.Release());
    EXPECT_EQ(linked.link.GetCoordinator(), nullptr);
    EXPECT_EQ(linked.link.GetTimebase(), nullptr);
    EXPECT_EQ(linked.link.GetTimeBase(), nullptr);
    linked.coordinator->Reset();
    EXPECT_EQ(linked.heard.size(), 1u) << "released: no longer heard";
    EXPECT_FALSE(linked.link.Release()) << "nothing left to release";
}

// The QuickTime time base can follow only a timebase that stands still.
TEST(CoordinatorLink, HoldsNothingOfACoordinatorWhoseTimebaseAlreadyRuns) {
    Linked linked;
    // Has to come before Attach, since it is the running rate that makes the attach fail.
    linked.coordinator->GetCoordinatedOutputTimebase()->SetRate(1.0);
    EXPECT_NE(linked.Attach(), kNoErr);
    EXPECT_EQ(linked.link.GetCoordinator(), nullptr);
    EXPECT_EQ(linked.link.GetTimebase(), nullptr);
    EXPECT_EQ(linked.link.GetTimeBase(), nullptr);
    // A failed attach must leave no listener behind, or this reset would land in heard.
    linked.coordinator->Reset();
    EXPECT_TRUE(linked.heard.empty()) << "listens to none";
    EXPECT_FALSE(linked.link.Release());
}

}  // namespace
}  // namespace KEL::Unit::Output::Video
