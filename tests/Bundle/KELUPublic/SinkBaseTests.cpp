/*
 * Drives an output unit with two inputs through pulls and checks what reaches its DoOutput.
 * Scripted inputs queue buffers, flags or failures; a pull asks them, and Sink records what it was
 * handed as a Pass. The tests then compare the pull's answer, the recorded passes and how often an
 * input was asked. Fixture has the unit opened, connected and started; the tests about
 * preconditions and properties open a bare unit instead.
 */
#include <gtest/gtest.h>

#include "Bundle/KELUPublic/OtherBases/KELUOutputBase.h"
#include "Bundle/KELUPublic/TestUnits.h"
#include "Support/Expect.h"
#include "Support/Units.h"

namespace KEL::Unit::Testing {
namespace {

using Cairn::Testing::MakeBuffer;
using Cairn::Testing::ScriptedInput;

// What one DoOutput saw.
struct Pass {
    // Indexed like the inputs: true where that input brought a buffer.
    std::vector<bool> present;
    std::vector<UInt32> inputFlags;
    // The value on entry to DoOutput.
    UInt32 ioFlags;
};

template <UInt32 kInputs>
class Sink : public KELUOutputBase {
public:
    explicit Sink(ComponentInstance& instance) : KELUOutputBase(instance, kInputs) {}

    std::vector<Pass> passes;
    Status failure = kNoErr;

protected:
    void DoOutput(std::span<const InputState> inputs, UInt32, UInt32& ioFlags) override {
        // The pass is recorded before the failure is checked, so an output made to fail still
        // leaves its entry in passes.
        Pass& pass = passes.emplace_back(Pass{.ioFlags = ioFlags});
        for (const InputState& input : inputs) {
            pass.present.push_back(input.buffer != nullptr);
            pass.inputFlags.push_back(input.flags);
        }
        Check(failure);
    }
    Readiness CanRenderNow() override { return {}; }
    Ref<Array> AvailableFormats(UInt32) override { return nullptr; }
};

using TwoInputSink = Sink<2>;

struct Fixture {
    // The inputs are built from *unit, so unit has to be declared before them; members are
    // initialised in declaration order, whatever the order written here.
    Fixture() : unit(OpenTestUnit<TwoInputSink>()), first(*unit, 0), second(*unit, 1) { unit->Start(); }

    TwoInputSink& Object() const { return ObjectOf<TwoInputSink>(*unit); }

    const Ref<CairnUnit> unit;
    ScriptedInput first;
    ScriptedInput second;
};

Ref<OrbSampleBuffer> Buffer() {
    return MakeBuffer({});
}

// The first pull asks both inputs and answers kPullAgain. The second asks only the first input,
// which gives the pass {true, false}. That input no longer wants more, so the third pull asks both
// again.
TEST(SinkBase, InputsThatAskAgainArePulledAloneUntilNoneDoes) {
    Fixture sink;
    sink.first.Push(Buffer(), kPullAgain);
    sink.second.Push(Buffer());
    sink.first.Push(Buffer());
    sink.first.Push(Buffer());
    sink.second.Push(Buffer());

    EXPECT_EQ(sink.unit->Pull(), kPullAgain);
    EXPECT_EQ(sink.unit->Pull(), 0u);
    EXPECT_EQ(sink.first.GetPullCount(), 2);
    EXPECT_EQ(sink.second.GetPullCount(), 1);
    sink.unit->Pull();
    EXPECT_EQ(sink.second.GetPullCount(), 2);

    ASSERT_EQ(sink.Object().passes.size(), 3u);
    EXPECT_EQ(sink.Object().passes[1].present, (std::vector<bool>{true, false}));
}

TEST(SinkBase, AFailingInputSkipsTheOutputAndIsTheAnswer) {
    Fixture sink;
    const Ref<OrbSampleBuffer> buffer = Buffer();
    sink.first.PushFailure(kCairnErr_BadInputData);
    sink.second.Push(buffer);

    EXPECT_STATUS(kCairnErr_BadInputData, sink.unit->Pull());
    EXPECT_TRUE(sink.Object().passes.empty());
    // A count of 1 means that only the test's own reference is left.
    EXPECT_EQ(buffer->GetRetainCount(), 1);
    EXPECT_EQ(sink.unit->GetProperty<Status>(kCairnUnitProperty_LastRenderError), kCairnErr_BadInputData);

    // The output's own failure is the answer too, and the buffers are still let go.
    sink.first.Push(buffer);
    sink.Object().failure = kCairnErr_WrongState;
    EXPECT_STATUS(kCairnErr_WrongState, sink.unit->Pull());
    EXPECT_EQ(buffer->GetRetainCount(), 1);
}

// An end that comes with a buffer does not yet finish an input: the second is asked again and
// finishes when it answers without one. Only then does a pass carry the end flag.
TEST(SinkBase, TheEndIsDeliveredOnceAndAgainAfterAReset) {
    Fixture sink;
    sink.first.Push(nullptr, kEndOfStream);
    sink.second.Push(Buffer(), kEndOfStream);
    sink.second.End();

    EXPECT_EQ(sink.unit->Pull(), 0u);  // the buffer goes out without the end, which the first input reached alone
    EXPECT_EQ(sink.unit->Pull(), kEndOfStream);
    ASSERT_EQ(sink.Object().passes.size(), 2u);
    const Pass& last = sink.Object().passes[1];
    EXPECT_EQ(last.present, (std::vector<bool>{false, false}));
    EXPECT_EQ(last.inputFlags, (std::vector<UInt32>{kEndOfStream, kEndOfStream}));
    EXPECT_EQ(last.ioFlags, kEndOfStream);

    EXPECT_EQ(sink.unit->Pull(), kEndOfStream);
    EXPECT_EQ(sink.Object().passes.size(), 2u);
    EXPECT_EQ(sink.first.GetPullCount(), 1);  // an input that has ended is not asked again
    EXPECT_EQ(sink.second.GetPullCount(), 2);

    // A reset makes ended inputs be asked again, so the counts go from 1 and 2 to 2 and 3.
    sink.unit->Reset();
    sink.first.Push(Buffer());
    EXPECT_EQ(sink.unit->Pull(), 0u);
    EXPECT_EQ(sink.Object().passes.size(), 3u);
    EXPECT_EQ(sink.first.GetPullCount(), 2);
    EXPECT_EQ(sink.second.GetPullCount(), 3);
}

// The connection is checked before the start, and one connected input out of two is enough.
// Uninitialize also takes back the start.
TEST(SinkBase, APullNeedsAStartAnInputAndAFlagsWord) {
    const Ref<CairnUnit> unit = OpenTestUnit<TwoInputSink>();
    EXPECT_STATUS(kCairnErr_NoConnection, unit->Pull());
    ScriptedInput input(*unit, 1);
    EXPECT_STATUS(kCairnErr_Uninitialized, unit->Pull());
    unit->Start();
    EXPECT_EQ(Ask<PullParameters>(*unit, UInt32{0}, static_cast<UInt32*>(nullptr)), kErr_Param);
    EXPECT_STATUS(kNoErr, unit->Pull());
    unit->Initialize();
    unit->Uninitialize();
    EXPECT_STATUS(kCairnErr_Uninitialized, unit->Pull());

    const Ref<CairnUnit> empty = OpenTestUnit<Sink<0>>();
    UInt32 flags = 7;
    // With no inputs the pull succeeds without a start or a connection and leaves the caller's
    // flags at 7.
    EXPECT_EQ(Ask<PullParameters>(*empty, UInt32{0}, &flags), kNoErr);
    EXPECT_EQ(flags, 7u);
}

TEST(SinkBase, OutputEnabledIsAnnouncedByTheSinkAndTheDispatcher) {
    // The log is declared before the unit so that it outlives it: the unit is given a plain
    // pointer to it.
    ListenerLog log;
    const Ref<CairnUnit> unit = OpenTestUnit<TwoInputSink>();
    log.Listen(*unit, kCairnUnitProperty_OutputEnabled);
    unit->SetProperty<UInt8>(kCairnUnitProperty_OutputEnabled, 0);
    EXPECT_EQ(log.calls.size(), 2u);
    unit->SetProperty<UInt8>(kCairnUnitProperty_OutputEnabled, 0);
    // Setting the same value again adds one call, where the change itself brought two.
    EXPECT_EQ(log.calls.size(), 3u);

    EXPECT_STATUS(kCairnErr_InvalidScope,
                  unit->SetProperty<UInt8>({kCairnUnitProperty_OutputEnabled, Scope::Input}, 1));
    EXPECT_STATUS(kCairnErr_NotWritable, unit->SetProperty<UInt8>(kCairnUnitProperty_PullRequested, 1));
    EXPECT_STATUS(kCairnErr_InvalidElement,
                  unit->GetPropertyInfo({kCairnUnitProperty_PullRequested, Scope::Global, 1}));

    unit->Initialize();
    EXPECT_STATUS(kCairnErr_NotWritable, unit->SetProperty<OrbClock*>(kCairnUnitProperty_Clock, nullptr));
}

}  // namespace
}  // namespace KEL::Unit::Testing
