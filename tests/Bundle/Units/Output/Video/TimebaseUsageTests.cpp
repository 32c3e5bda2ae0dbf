/*
 * Checks how a requested usage, the registered outputs and intra-only video together decide
 * whether the timebase is used, and when a new request takes effect. The decision is made in
 * PutInForce, which the tests call where a decoder would start; UsesTimebase then reports the
 * result.
 */
#include <gtest/gtest.h>

#include "Bundle/Units/Output/Video/TimebaseUsage.h"
#include "Platform/Host/OutputCoordinator.h"
#include "Platform/Host/Unit.h"
#include "Platform/MediaCore/ManualClock.h"

namespace KEL::Unit::Output::Video {
namespace {

// A unit that answers every request with success: the coordinator only counts it.
Ref<CairnUnit> MakeHandle() {
    static const auto entry = [](ComponentParameters*, void*) -> Status { return kNoErr; };
    return CairnUnit::Create({{kCairnUnitType_Output, "test"_4cc, kCairnManufacturer}, entry, "handle"});
}

// None stands for having no coordinator at all, not for a coordinator without outputs.
enum class Outputs { None, VideoOnly, VideoAndSound };

TEST(TimebaseUsage, IntraOnlyVideoGoesAsItComesWhereTheUsageAllows) {
    const Ref<CairnUnit> synchronizer = MakeHandle(), output = MakeHandle(), soundSynchronizer = MakeHandle(),
                         soundOutput = MakeHandle();
    const Ref<CairnOutputCoordinator> silent = CairnOutputCoordinator::Create(OrbManualClock::Create());
    silent->RegisterOutput(CairnOutputCoordinator::Medium::Video, *synchronizer, *output);
    const Ref<CairnOutputCoordinator> withSound = CairnOutputCoordinator::Create(OrbManualClock::Create());
    withSound->RegisterOutput(CairnOutputCoordinator::Medium::Video, *synchronizer, *output);
    withSound->RegisterOutput(CairnOutputCoordinator::Medium::Audio, *soundSynchronizer, *soundOutput);

    // The two conditional usages give up the timebase only for intra-only video with a coordinator
    // present; kTimebaseUsage_NotForIntraOnlyWithoutSound also needs sound to be absent. Without a
    // coordinator both keep the timebase, whereas kTimebaseUsage_Never drops it even then. The
    // values 0 and 7 are expected to keep it, as kTimebaseUsage_Always does in the same setting.
    const struct {
        UInt32 usage;
        Outputs outputs;
        bool intraOnly;
        bool usesTimebase;
    } cases[] = {
        {kTimebaseUsage_NotForIntraOnlyWithoutSound, Outputs::VideoOnly, true, false},
        {kTimebaseUsage_NotForIntraOnlyWithoutSound, Outputs::VideoAndSound, true, true},
        {kTimebaseUsage_NotForIntraOnlyWithoutSound, Outputs::VideoOnly, false, true},
        {kTimebaseUsage_NotForIntraOnlyWithoutSound, Outputs::None, true, true},
        {kTimebaseUsage_NotForIntraOnly, Outputs::VideoAndSound, true, false},
        {kTimebaseUsage_NotForIntraOnly, Outputs::VideoAndSound, false, true},
        {kTimebaseUsage_NotForIntraOnly, Outputs::None, true, true},
        {kTimebaseUsage_Never, Outputs::None, false, false},
        {kTimebaseUsage_Always, Outputs::VideoOnly, true, true},
        {0, Outputs::VideoOnly, true, true},
        {7, Outputs::VideoOnly, true, true},
    };
    for (const auto& c : cases) {
        // The two coordinators are shared by all the cases and differ only in whether an audio
        // output is registered.
        const CairnOutputCoordinator* coordinator = c.outputs == Outputs::None        ? nullptr
                                                    : c.outputs == Outputs::VideoOnly ? silent.Get()
                                                                                      : withSound.Get();
        TimebaseUsage usage(c.usage);
        // The constructor only supplies the usage; this call weighs it against the outputs and the
        // kind of video.
        usage.PutInForce(coordinator, c.intraOnly);
        EXPECT_EQ(usage.UsesTimebase(), c.usesTimebase)
            << "usage " << c.usage << ", outputs " << int(c.outputs) << ", intra-only " << c.intraOnly;
    }
}

// A usage asked for while a decoder runs waits for the next decoder.
TEST(TimebaseUsage, ANewUsageWaitsForTheNextDecoder) {
    TimebaseUsage usage;
    EXPECT_EQ(usage.GetInForce(), kTimebaseUsage_Default);
    EXPECT_TRUE(usage.UsesTimebase()) << "before any decoder";
    usage.Request(kTimebaseUsage_Never);
    EXPECT_TRUE(usage.IsChangeWaiting());
    // The request is waiting but not in force, so the answer is still that of the default usage.
    EXPECT_TRUE(usage.UsesTimebase());
    // Stands for the next decoder's start. No coordinator is needed here, since
    // kTimebaseUsage_Never does not depend on the outputs.
    usage.PutInForce(nullptr, false);
    EXPECT_FALSE(usage.IsChangeWaiting());
    EXPECT_EQ(usage.GetInForce(), kTimebaseUsage_Never);
    EXPECT_FALSE(usage.UsesTimebase());
}

}  // namespace
}  // namespace KEL::Unit::Output::Video
