/*
 * Runs a table of clearing requests against a timebase held at 2 s and checks whether each yields
 * a frame time, and which. A request needs a running timebase and a last queued frame; the time it
 * shows at is the one asked for, or a tenth of a second after that frame when none is asked. A
 * time not later than now yields no record.
 */
#include <gtest/gtest.h>

#include "Bundle/Units/Output/Video/ClearingRequest.h"
#include "Platform/MediaCore/ManualClock.h"
#include "Platform/MediaCore/TimeBase.h"

namespace KEL::Unit::Output::Video {
namespace {

constexpr SInt32 kScale = 30000;

OrbTime At(double seconds) {
    return OrbTime::MakeWithSeconds(seconds, kScale);
}

struct Expected {
    bool scheduled;
    SInt64 value = 0;  // in the last frame's timescale
};

TEST(ClearingRequest, ShowsAtTheTimeAskedOrATenthAfterTheLastFrameOnceThePresentationRuns) {
    const Ref<OrbManualClock> clock = OrbManualClock::Create();
    const Ref<OrbTimebase> timebase = OrbTimebase::Create(clock);
    // Rate 0 pins the timebase, so the cases do not depend on how long the test runs.
    timebase->SetRateAndAnchorTime(0, OrbTime::Make(2, 1), clock->GetTime());  // it is 2 s on the timebase
    const Ref<TimeBase> base = TimeBase::Create();

    const struct {
        const char* name;
        OrbTime asked;
        OrbTime lastQueued;
        bool running;
        Expected expected;
    } cases[] = {
        {"the time asked for, in the last frame's timescale", OrbTime::Make(5, 2), At(1.9), true, {true, 75000}},
        {"a tenth after the last frame", kOrbTimeInvalid, At(2.0), true, {true, 63000}},
        {"a time asked for that has passed", OrbTime::Make(1, 1), At(1.9), true, {false}},
        {"after a last frame a tenth or more ago", kOrbTimeInvalid, At(1.9), true, {false}},
        {"before the presentation runs", OrbTime::Make(5, 1), At(1.9), false, {false}},
        {"before any frame went to decode", OrbTime::Make(5, 1), kOrbTimeInvalid, true, {false}},
        {"neither a time nor a frame", kOrbTimeInvalid, kOrbTimeInvalid, true, {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Worked in units of 1/30000 s: 5/2 s asked becomes 75000, 2.0 s plus a tenth becomes
        // 63000, and 1.9 s plus a tenth is exactly now, so nothing is scheduled.
        const std::optional<ICMFrameTimeRecord> record =
            ClearingRequest{.asked = c.asked,
                            .lastQueuedPTS = c.lastQueued,
                            .runningTimebase = c.running ? timebase.Get() : nullptr,
                            .base = base.Get()}
                .Schedule();
        ASSERT_EQ(record.has_value(), c.expected.scheduled);
        if (!record) continue;
        EXPECT_EQ(record->value, c.expected.value);
        EXPECT_EQ(record->scale, kScale);
        EXPECT_EQ(record->base, base.Get());
    }
}

}  // namespace
}  // namespace KEL::Unit::Output::Video
