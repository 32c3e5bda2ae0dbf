/*
 * Checks how client objects attach to a unit through its callback properties and let go of it
 * again. Each test opens a unit, ties a producer or consumer to it, and reads the refCon in the
 * callback property to see who is registered, while retain counts show who holds whom. A unit that
 * was initialized has to be uninitialized before its client goes, so the tests do that inside the
 * client's block.
 */
#include <gtest/gtest.h>

#include "Bundle/KELUPublic/KELAdaptors.h"
#include "Bundle/KELUPublic/TestUnits.h"
#include "Bundle/Units/Input/FromProcs/KEL_Unit_Input_FromProcs.h"
#include "Bundle/Units/Output/ToProcs/KEL_Unit_Output_ToProcs.h"
#include "Support/Expect.h"
#include "Support/Units.h"

namespace KEL::Unit::Testing {
namespace {

using Cairn::Testing::MakeBuffer;

class Producer : public KELProducerBase {
public:
    Ref<OrbSampleBuffer> PullInput(UInt32, UInt32, UInt32&) override { return MakeBuffer({}); }
    // A failing readiness leaves through Check, so the return is reached only with kNoErr.
    Readiness CanRenderNow() override {
        Check(readiness);
        return {.canRender = true, .retryHint = 0};
    }

    Status readiness = kNoErr;
};

class Consumer : public KELConsumerBase {
public:
    using KELConsumerBase::KELConsumerBase;
};

Ref<CairnUnit> OpenInput() {
    return OpenTestUnit<KELUInputFromProcs, 1u>();
}

void* ClientOf(CairnUnit& unit, PropertyID id) {
    return unit.GetProperty<CairnProducerCallbacks>(id).refCon;
}

TEST(ClientAdaptors, AProducerMovesFromUnitToUnit) {
    const Ref<CairnUnit> first = OpenInput();
    const Ref<CairnUnit> second = OpenInput();
    {
        Producer producer;
        // Letting go of a unit when none is held must do no harm.
        producer.SetOwningUnit(nullptr);
        producer.SetOwningUnit(first.Get());
        EXPECT_EQ(ClientOf(*first, kCairnUnitProperty_ProducerCallbacks), &producer);
        // One reference is the test's own, the other is the producer's.
        EXPECT_EQ(first->GetRetainCount(), 2);

        producer.SetOwningUnit(second.Get());
        EXPECT_EQ(ClientOf(*first, kCairnUnitProperty_ProducerCallbacks), nullptr);
        EXPECT_EQ(first->GetRetainCount(), 1);
        EXPECT_EQ(ClientOf(*second, kCairnUnitProperty_ProducerCallbacks), &producer);
        EXPECT_TRUE(second->Render().buffer);

        // An initialized unit keeps its client, and so the producer keeps its unit.
        second->Initialize();
        // A refused move must leave the producer with its old unit, not with none.
        EXPECT_STATUS(kCairnErr_NotWritable, producer.SetOwningUnit(first.Get()));
        EXPECT_EQ(producer.GetOwningUnit(), second.Get());
        second->Uninitialize();  // its owner's duty before the producer goes
    }
    EXPECT_EQ(ClientOf(*second, kCairnUnitProperty_ProducerCallbacks), nullptr);
    EXPECT_EQ(second->GetRetainCount(), 1);
}

TEST(ClientAdaptors, AProducerMayTakeUpAgainTheUnitThatOnlyItHolds) {
    Producer producer;
    // The Ref from OpenInput dies with this statement, so from here the producer holds the only
    // reference.
    producer.SetOwningUnit(OpenInput().Get());
    CairnUnit* const unit = producer.GetOwningUnit();
    // Releasing the old unit before retaining the new one would destroy it here, as both are the
    // same object.
    producer.SetOwningUnit(unit);
    ASSERT_EQ(producer.GetOwningUnit(), unit);
    EXPECT_EQ(ClientOf(*unit, kCairnUnitProperty_ProducerCallbacks), &producer);
    EXPECT_TRUE(unit->Render().buffer);
    producer.SetOwningUnit(nullptr);
}

TEST(ClientAdaptors, AFailedReadinessIsANo) {
    const Ref<CairnUnit> unit = OpenInput();
    Producer producer;
    producer.SetOwningUnit(unit.Get());
    EXPECT_TRUE(unit->SourceCanRenderNow().canRender);
    producer.readiness = kCairnErr_WrongState;
    EXPECT_FALSE(unit->SourceCanRenderNow().canRender);
    producer.SetOwningUnit(nullptr);
}

TEST(ClientAdaptors, AConsumerLeavesItsBuffersAlone) {
    const Ref<CairnUnit> unit = OpenTestUnit<KELUOutputToProcs, 1u>();
    Cairn::Testing::ScriptedInput input(*unit);
    const Ref<OrbSampleBuffer> buffer = MakeBuffer({});
    {
        Consumer consumer(*unit);
        EXPECT_EQ(unit->GetProperty<CairnConsumerCallbacks>(kCairnUnitProperty_ConsumerCallbacks).refCon, &consumer);
        unit->Initialize();
        unit->Start();
        input.Push(buffer);
        EXPECT_STATUS(kNoErr, unit->Pull());
        // Only the local reference is left, so nobody on the way from input to consumer kept one.
        EXPECT_EQ(buffer->GetRetainCount(), 1);
        unit->Uninitialize();
    }
    EXPECT_EQ(unit->GetProperty<CairnConsumerCallbacks>(kCairnUnitProperty_ConsumerCallbacks).refCon, nullptr);
}

}  // namespace
}  // namespace KEL::Unit::Testing
