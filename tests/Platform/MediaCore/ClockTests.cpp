/*
 * Checks how timebases and clocks map times onto each other, through host time or through a manual
 * reference clock. A timebase runs at a rate against its master from an anchor, and conversions
 * between two of them go through the reference that both share. The device clocks here run at
 * 1.001, which makes drift and relative rates visible in round numbers. Where the rate is 0 or no
 * reference is shared, the result is an invalid time.
 */
#include <gtest/gtest.h>

#include "Platform/Core/HostTime.h"
#include "Platform/MediaCore/Clock.h"
#include "Platform/MediaCore/ManualClock.h"
#include "Support/Expect.h"

namespace Cairn {
namespace {

OrbTime Seconds(SInt64 seconds) {
    return OrbTime::Make(seconds, 1);
}

OrbTime HostNow() {
    return OrbClock::GetHostTimeClock().GetTime();
}

// A device's clock that runs a thousandth fast against host time, from an anchor.
class FastClock final : public OrbClock {
public:
    explicit FastClock(OrbTime hostTime) : mHostTime(hostTime) {}
    // Reads 0 at the given host time and gains 1 ms in each host second from there.
    TimeAnchor GetAnchor() const override { return {OrbTime::Make(0, 48000), mHostTime, 1.001}; }

private:
    const OrbTime mHostTime;
};

TEST(OrbTimebase, StandsStillUntilGivenARateAndThenRunsAtItAgainstItsMaster) {
    // Host time moves only when this is advanced, which is why the sums below can be compared
    // exactly.
    ManualHostClock manual;
    OrbClock& host = OrbClock::GetHostTimeClock();
    const Ref<OrbTimebase> timebase = OrbTimebase::Create(Retain(&host));
    EXPECT_EQ(timebase->GetTime(), kOrbTimeZero);
    manual.Advance(kNanosecondsPerSecond);
    EXPECT_EQ(timebase->GetTime(), kOrbTimeZero);
    EXPECT_FALSE(timebase->ConvertToMasterTime(Seconds(1)).IsValid()) << "at rate 0 no instant maps to the master";

    const OrbTime start = HostNow();
    timebase->SetRateAndAnchorTime(1, Seconds(10), start);
    manual.Advance(2 * kNanosecondsPerSecond);
    EXPECT_EQ(timebase->GetTime(), Seconds(12));
    // A new rate goes on from the current time without a jump: 12 + 3 × 2 = 18.
    timebase->SetRate(2);
    manual.Advance(3 * kNanosecondsPerSecond);
    EXPECT_EQ(timebase->GetTime(), Seconds(18));
    EXPECT_EQ(timebase->GetEffectiveRate(), 2);

    // Each instant maps exactly both ways.
    const OrbTime hostTime = OrbSyncConvertTime(Seconds(20), *timebase, host);
    EXPECT_EQ(hostTime, HostNow() + Seconds(1));
    EXPECT_EQ(OrbSyncConvertTime(hostTime, host, *timebase), Seconds(20));
    EXPECT_STATUS(kErr_Param, timebase->SetRateAndAnchorTime(1, kOrbTimeInvalid, start));
}

TEST(OrbTimebase, TellsOfRateChangesAndJumps) {
    const Ref<OrbTimebase> timebase = OrbTimebase::Create(Retain(&OrbClock::GetHostTimeClock()));
    std::vector<std::string> heard;
    auto listener = OrbSyncGetNotificationCenter().AddListener(
        std::nullopt, timebase.Get(), [&](const auto& note) { heard.push_back(note.name.GetName()); });

    // From rest this changes the rate and sets the time, so it posts both. The next call keeps the
    // rate and posts just a jump, setting the same rate again posts nothing, and stopping posts a
    // rate change.
    timebase->SetRateAndAnchorTime(1, Seconds(0), HostNow());
    timebase->SetRateAndAnchorTime(1, Seconds(5), HostNow());
    timebase->SetRate(1);
    timebase->SetRate(0);
    EXPECT_EQ(heard,
              (std::vector<std::string>{"EffectiveRateChanged", "TimeJumped", "TimeJumped", "EffectiveRateChanged"}));
}

TEST(OrbSync, ConvertsBetweenClocksThroughHostTimeAndKnowsWhichMayDrift) {
    ManualHostClock manual;
    OrbClock& host = OrbClock::GetHostTimeClock();
    const Ref<FastClock> device = MakeRef<FastClock>(HostNow());
    const Ref<OrbTimebase> onDevice = OrbTimebase::Create(device);
    onDevice->SetRateAndAnchorTime(1, Seconds(0), OrbTime::Make(0, 48000));
    const Ref<OrbTimebase> onHost = OrbTimebase::Create(Retain(&host));
    onHost->SetRateAndAnchorTime(0.5, Seconds(0), HostNow());

    // 1001 device seconds pass in 1000 host seconds.
    const OrbTime later = OrbSyncConvertTime(Seconds(1001), *onDevice, host);
    EXPECT_NEAR((later - HostNow()).GetSeconds(), 1000, 1e-6);
    // 500 s at rate 0.5 are 1000 host seconds, in which the device counts 1001. 1.001 has no exact
    // double, hence the tolerance.
    EXPECT_NEAR(OrbSyncConvertTime(Seconds(500), *onHost, *onDevice).GetSeconds(), 1001, 1e-6);
    EXPECT_NEAR(OrbSyncGetRelativeRate(*onDevice, *onHost), 1.001 / 0.5, 1e-9);

    EXPECT_TRUE(OrbSyncMightDrift(*onDevice, host));
    // A rate of 0.5 is no drift: the timebase follows host time exactly, while the device's clock
    // has a pace of its own.
    EXPECT_FALSE(OrbSyncMightDrift(*onHost, host));
    EXPECT_FALSE(OrbSyncMightDrift(*onDevice, *device));

    onHost->SetRate(0);
    // A stopped timebase gives a relative rate of 0 instead of a division by zero, and no time
    // maps onto it.
    EXPECT_EQ(OrbSyncGetRelativeRate(*onDevice, *onHost), 0);
    EXPECT_FALSE(OrbSyncConvertTime(Seconds(1), *onDevice, *onHost).IsValid());
}

// A device's clock on a test's manual clock, a thousandth fast against it.
class FastOnManualClock final : public OrbClock {
public:
    explicit FastOnManualClock(Ref<OrbManualClock> reference) : mReference(std::move(reference)) {}
    TimeAnchor GetAnchor() const override { return {kOrbTimeZero, kOrbTimeZero, 1.001}; }
    // Names the clock that the anchor's second time belongs to. Without this override the anchor
    // would be taken against host time.
    const OrbClock& GetReferenceClock() const override { return *mReference; }

private:
    const Ref<OrbManualClock> mReference;
};

// A manual clock stands in for host time: a device's clock anchored on it runs and drifts against it as a real one
// does against host time, and nothing of it maps onto host time.
TEST(OrbSync, AManualClockIsTheReferenceOfTheClocksAnchoredOnIt) {
    const Ref<OrbManualClock> manual = OrbManualClock::Create();
    const Ref<FastOnManualClock> device = MakeRef<FastOnManualClock>(manual);
    const Ref<OrbTimebase> onManual = OrbTimebase::Create(manual);
    onManual->SetRateAndAnchorTime(1, Seconds(0), Seconds(0));

    manual->SetTime(Seconds(1000));
    EXPECT_EQ(onManual->GetTime(), Seconds(1000));
    EXPECT_NEAR(device->GetTime().GetSeconds(), 1001, 1e-9);
    // 2002 device seconds / 1.001 = 2000 on the manual clock. The conversion does not depend on
    // the clock's present 1000 s.
    EXPECT_NEAR(OrbSyncConvertTime(Seconds(2002), *device, *onManual).GetSeconds(), 2000, 1e-9);
    EXPECT_NEAR(OrbSyncGetRelativeRate(*device, *manual), 1.001, 1e-12);
    EXPECT_TRUE(OrbSyncMightDrift(*device, *onManual));
    EXPECT_FALSE(OrbSyncMightDrift(*onManual, *manual));
    // The device leads back to the manual clock and no further, so there is no common reference
    // with host time.
    EXPECT_FALSE(OrbSyncConvertTime(Seconds(1), *device, OrbClock::GetHostTimeClock()).IsValid());
}

}  // namespace
}  // namespace Cairn
