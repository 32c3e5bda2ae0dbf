/*
 * Exercises the one-to-one and many-to-one bases through small units whose hooks record what they
 * were given and answer from a script. Each test loads the scripted inputs, sets the hook's
 * answers and renders; the base decides whether to pull, calls the hook and turns its flags or
 * exception into the render result. Pull counts show when an input was left alone, recorded calls
 * show when the hook ran, and retain counts show when a buffer was let go. End of stream and
 * gathered buffers persist between renders, so several tests call Reset to start over on the same
 * unit.
 */
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "Bundle/KELUPublic/OtherBases/KELUManyToOneBase.h"
#include "Bundle/KELUPublic/OtherBases/KELUOneToOneBase.h"
#include "Bundle/KELUPublic/TestUnits.h"
#include "Support/Expect.h"
#include "Support/Units.h"

namespace KEL::Unit::Testing {
namespace {

using Cairn::Testing::MakeBuffer;
using Cairn::Testing::ScriptedInput;

Ref<OrbSampleBuffer> Buffer() {
    return MakeBuffer({});
}

// What the hook saw, and what it answers: a scripted flags word, or a failure.
struct HookCall {
    bool input;
    UInt32 flags;
};

// Passes its input through and logs each call, with flags taken from a queue of answers. A call
// without input returns no buffer but still uses up an answer.
class OneToOne : public KELUOneToOneBase {
public:
    using KELUOneToOneBase::KELUOneToOneBase;

    std::vector<HookCall> calls;
    std::deque<UInt32> answers;  // 0 once they run out
    std::function<void(UInt32& ioFlags)> fail;

protected:
    Ref<OrbSampleBuffer> DoOneToOne(OrbSampleBuffer* input, UInt32, UInt32& ioFlags) override {
        calls.push_back({input != nullptr, ioFlags});
        // The exchange empties the member before the function runs, so a throwing failure happens
        // once and the next call behaves normally. It runs before ioFlags is cleared, so flags it
        // sets are still there when it throws.
        if (fail) std::exchange(fail, nullptr)(ioFlags);
        ioFlags = 0;
        if (!answers.empty()) {
            ioFlags = answers.front();
            answers.pop_front();
        }
        return input ? Retain(input) : nullptr;
    }
};

// One unit with its scripted input attached; the unit comes first because the input is built from
// it.
struct OneToOneFixture {
    OneToOneFixture() : unit(OpenTestUnit<OneToOne>()), input(*unit) {}
    OneToOne& Object() const { return ObjectOf<OneToOne>(*unit); }

    const Ref<CairnUnit> unit;
    ScriptedInput input;
};

TEST(OneToOneBase, AHookThatAsksAgainIsCalledWithoutAPull) {
    OneToOneFixture unit;
    unit.input.Push(Buffer(), kPullAgain);
    unit.input.Push(Buffer());
    // The first answer leads to a second call without input, and the second answer lets the unit
    // pull again.
    unit.Object().answers = {kPullAgain | kEndOfStream, 0};

    EXPECT_EQ(unit.unit->Render().flags, kPullAgain);  // the hook's end is dropped while it asks again
    EXPECT_EQ(unit.unit->Render().flags, kPullAgain);  // no pull, so the input's flags are those of the last
    EXPECT_EQ(unit.input.GetPullCount(), 1);
    unit.unit->Render();
    EXPECT_EQ(unit.input.GetPullCount(), 2);
    ASSERT_EQ(unit.Object().calls.size(), 3u);
    EXPECT_FALSE(unit.Object().calls[1].input);
}

TEST(OneToOneBase, TheEndReachesTheHookAndStaysUntilAReset) {
    OneToOneFixture unit;
    unit.input.Push(nullptr, kEndOfStream);
    unit.Object().answers = {kEndOfStream};

    EXPECT_EQ(unit.unit->Render().flags, kEndOfStream);
    EXPECT_EQ(unit.Object().calls.back().flags, kEndOfStream);
    // From here the base answers the end by itself, as the unchanged pull and call counts below
    // show.
    EXPECT_EQ(unit.unit->Render().flags, kEndOfStream);
    EXPECT_EQ(unit.input.GetPullCount(), 1);
    EXPECT_EQ(unit.Object().calls.size(), 1u);

    unit.unit->Reset();
    unit.input.Push(Buffer());
    EXPECT_TRUE(unit.unit->Render().buffer);
    // The hook sees no flags, so the reset cleared the remembered end as well as allowing a new
    // pull.
    EXPECT_EQ(unit.Object().calls.back().flags, 0u);
}

TEST(OneToOneBase, AFailingPullLeavesTheHookWithoutInputAndTheErrorUpstream) {
    OneToOneFixture unit;
    unit.input.PushFailure(kCairnErr_BadInputData);
    // The failure counts as a missing input: the hook still runs, the render succeeds and this
    // unit records no error of its own.
    EXPECT_STATUS(kNoErr, unit.unit->Render());
    ASSERT_EQ(unit.Object().calls.size(), 1u);
    EXPECT_FALSE(unit.Object().calls[0].input);
    EXPECT_EQ(unit.unit->GetProperty<Status>(kCairnUnitProperty_LastRenderError), kNoErr);

    // A failing hook is answered and kept, whatever it threw, and the input is still let go.
    const Ref<OrbSampleBuffer> buffer = Buffer();
    unit.input.Push(buffer);
    unit.Object().fail = [](UInt32&) { throw std::runtime_error("codec"); };
    EXPECT_STATUS(kErr_Unknown, unit.unit->Render());
    // Only the local reference is left, so the base released its input although the hook threw.
    EXPECT_EQ(buffer->GetRetainCount(), 1);
    EXPECT_EQ(unit.unit->GetProperty<Status>(kCairnUnitProperty_LastRenderError), kErr_Unknown);
}

TEST(OneToOneBase, AHookThatFailsWhileItHoldsAnInputIsCalledForItBeforeTheNextPull) {
    OneToOneFixture unit;
    const Ref<OrbSampleBuffer> first = Buffer(), second = Buffer();
    unit.input.Push(first);
    unit.input.Push(second);
    // The flag is set before the throw, and the base honours it even though the call failed. It
    // therefore owes the hook another call and must not pull the second buffer yet.
    unit.Object().fail = [](UInt32& ioFlags) {
        ioFlags |= kPullAgain;
        Throw(kCairnErr_BadInputData);
    };
    EXPECT_STATUS(kCairnErr_BadInputData, unit.unit->Render());
    // This is the owed call. It has no input and so gives no buffer, and its answer of 0 lets the
    // next render pull.
    EXPECT_FALSE(unit.unit->Render().buffer);
    EXPECT_EQ(unit.input.GetPullCount(), 1) << "the second waits upstream";
    EXPECT_EQ(unit.unit->Render().buffer, second);
    ASSERT_EQ(unit.Object().calls.size(), 3u);
    EXPECT_FALSE(unit.Object().calls[1].input);
}

TEST(OneToOneBase, NeedsSomethingOnItsInput) {
    const Ref<CairnUnit> unit = OpenTestUnit<OneToOne>();
    EXPECT_STATUS(kCairnErr_NoConnection, unit->Render());
    // The unit has a single output, so element 1 does not exist.
    EXPECT_STATUS(kCairnErr_InvalidElement, unit->Render(1));
}

// Notes which inputs have a buffer and returns a fresh one whatever they hold, so a returned
// buffer proves only that the hook ran. The base is told which inputs to release through `keep`.
class ManyToOne : public KELUManyToOneBase {
public:
    // A negative `primary` means that no input is the primary one, since the template argument
    // that supplies it is a plain int.
    ManyToOne(ComponentInstance& instance, int primary, bool partial)
        : KELUManyToOneBase(instance, 2, primary < 0 ? std::nullopt : std::optional<UInt32>(primary)) {
        mPartialRender = partial;
    }

    using KELUManyToOneBase::mGoesOnPastEndedInputs;
    using KELUManyToOneBase::mInputs;

    std::vector<std::vector<bool>> calls;  // which inputs each call had
    std::vector<bool> keep = {false, false};
    UInt32 answer = 0;
    Status failure = kNoErr;

protected:
    Ref<OrbSampleBuffer> DoManyToOne(std::span<InputState> inputs, UInt32, UInt32& ioFlags) override {
        std::vector<bool>& present = calls.emplace_back();
        for (UInt32 i = 0; i < inputs.size(); ++i) {
            present.push_back(inputs[i].buffer != nullptr);
            // Set before the failure check, so that a failing call still tells the base which
            // buffers to keep.
            inputs[i].release = !keep[i];
        }
        Check(failure);
        ioFlags = answer;
        return Buffer();
    }
};

// Attaches a scripted input to both inputs. The template arguments go to the unit's constructor,
// because the primary input and partial mode are fixed when the unit is opened.
template <int primary = -1, bool partial = false>
struct ManyToOneFixture {
    using Unit = ManyToOne;

    ManyToOneFixture() : unit(OpenTestUnit<ManyToOne, primary, partial>()), first(*unit, 0), second(*unit, 1) {}
    ManyToOne& Object() const { return ObjectOf<ManyToOne>(*unit); }
    void SetRetryLimit(UInt32 input, UInt32 limit) const {
        unit->SetProperty<UInt32>({kCairnUnitProperty_InputRetryLimit, Scope::Input, input}, limit);
    }

    const Ref<CairnUnit> unit;
    ScriptedInput first;
    ScriptedInput second;
};

TEST(ManyToOneBase, AnInputThatStaysEmptyPastItsRetryLimitDropsWhatWasGathered) {
    // With a limit of 0 the first empty render already drops the gathered buffer; with 3 it
    // survives three renders and goes on the fourth.
    for (const UInt32 limit : {0u, 3u}) {
        ManyToOneFixture fixture;
        fixture.SetRetryLimit(0, limit);
        const Ref<OrbSampleBuffer> gathered = Buffer();
        fixture.second.Push(gathered);

        for (UInt32 render = 0; render < limit; ++render) {
            EXPECT_FALSE(fixture.unit->Render().buffer);
            EXPECT_EQ(gathered->GetRetainCount(), 2) << "kept while input 0 has retries left";
        }
        const RenderResult result = fixture.unit->Render();
        EXPECT_FALSE(result.buffer);
        EXPECT_EQ(result.flags, 0u);
        EXPECT_EQ(gathered->GetRetainCount(), 1) << "dropped after " << limit << " retries";
        // Input 1 is pulled once, because a gathered buffer keeps its input from being pulled
        // again. Input 0 is tried on each render, limit + 1 times.
        EXPECT_EQ(fixture.second.GetPullCount(), 1);
        EXPECT_EQ(fixture.first.GetPullCount(), static_cast<int>(limit) + 1);
        EXPECT_TRUE(fixture.Object().calls.empty());
    }
}

TEST(ManyToOneBase, AKeptBufferComesBackAndItsInputWaits) {
    ManyToOneFixture fixture;
    fixture.first.Push(Buffer());
    fixture.second.Push(Buffer());
    fixture.second.Push(Buffer());
    // The first call releases only input 1's buffer, so the second render pulls input 1 alone and
    // hands the hook the same first buffer again.
    fixture.Object().keep = {true, false};

    EXPECT_TRUE(fixture.unit->Render().buffer);
    fixture.Object().keep = {false, false};
    EXPECT_TRUE(fixture.unit->Render().buffer);
    EXPECT_EQ(fixture.first.GetPullCount(), 1);
    EXPECT_EQ(fixture.second.GetPullCount(), 2);
    EXPECT_EQ(fixture.Object().calls, (std::vector<std::vector<bool>>{{true, true}, {true, true}}));
}

TEST(ManyToOneBase, AnInputThatAsksAgainWithoutABufferKeepsTheOthersBuffers) {
    ManyToOneFixture fixture;
    const Ref<OrbSampleBuffer> gathered = Buffer();
    fixture.first.Push(nullptr, kPullAgain);
    fixture.second.Push(gathered);
    fixture.first.Push(Buffer());

    // One input has no buffer yet, so the hook is not called and the request to pull again is
    // passed on.
    EXPECT_EQ(fixture.unit->Render().flags, kPullAgain);
    EXPECT_EQ(gathered->GetRetainCount(), 2);

    // Bit 4 pulls only the inputs that asked to be pulled again.
    fixture.unit->Render(0, kRenderFlag_OnlyPullAgainInputs);
    EXPECT_EQ(fixture.first.GetPullCount(), 2);
    EXPECT_EQ(fixture.second.GetPullCount(), 1);
    EXPECT_EQ(fixture.Object().calls.size(), 1u);
}

// The per-input state starts over whenever the buses change, here when the host marks the output connected.
TEST(ManyToOneBase, AChangeOfTheBusesStartsTheGatheringOver) {
    ManyToOneFixture fixture;
    // The limit leaves retries over, so the first render keeps the gathered buffer. Otherwise its
    // release could not be put down to the bus change.
    fixture.SetRetryLimit(0, 5);
    const Ref<OrbSampleBuffer> gathered = Buffer();
    fixture.second.Push(gathered);
    fixture.unit->Render();
    ASSERT_EQ(gathered->GetRetainCount(), 2);

    fixture.unit->SetOutputConnectionState(0, true);
    EXPECT_EQ(gathered->GetRetainCount(), 1);
    EXPECT_EQ(fixture.Object().mInputs[0].retryCount, 0u);
    fixture.first.Push(Buffer());
    fixture.second.Push(Buffer());
    EXPECT_TRUE(fixture.unit->Render().buffer);
    // Input 1 is pulled a second time because the change threw away the buffer it had already
    // delivered.
    EXPECT_EQ(fixture.second.GetPullCount(), 2);
}

TEST(ManyToOneBase, AFailingInputDropsEverythingAndIsAnswered) {
    ManyToOneFixture fixture;
    const Ref<OrbSampleBuffer> gathered = Buffer();
    fixture.first.PushFailure(kCairnErr_BadInputData);
    fixture.second.Push(gathered);
    EXPECT_STATUS(kCairnErr_BadInputData, fixture.unit->Render());
    EXPECT_EQ(gathered->GetRetainCount(), 1);
    EXPECT_EQ(fixture.second.GetPullCount(), 1);  // the other inputs are still pulled
}

TEST(ManyToOneBase, AFailingHookIsAnsweredAndLetsGoOfAllButWhatItKept) {
    ManyToOneFixture fixture;
    const Ref<OrbSampleBuffer> first = Buffer();
    const Ref<OrbSampleBuffer> second = Buffer();
    fixture.first.Push(first);
    fixture.second.Push(second);
    fixture.Object().keep = {true, false};
    fixture.Object().failure = kCairnErr_WrongState;

    EXPECT_STATUS(kCairnErr_WrongState, fixture.unit->Render());
    EXPECT_EQ(fixture.unit->GetProperty<Status>(kCairnUnitProperty_LastRenderError), kCairnErr_WrongState);
    // The second reference is the unit's: the kept buffer outlives the failed call and goes only
    // with the reset below.
    EXPECT_EQ(first->GetRetainCount(), 2);
    EXPECT_EQ(second->GetRetainCount(), 1);
    fixture.unit->Reset();
    EXPECT_EQ(first->GetRetainCount(), 1);
}

TEST(ManyToOneBase, TheEndOfThePrimaryInputEndsTheUnitUntilAReset) {
    ManyToOneFixture<0> fixture;
    fixture.first.Push(nullptr, kEndOfStream);
    EXPECT_EQ(fixture.unit->Render().flags, kEndOfStream);
    EXPECT_EQ(fixture.unit->Render().flags, kEndOfStream);
    EXPECT_EQ(fixture.first.GetPullCount(), 1);
    // The primary input is pulled first, and its end settles the render before input 1 is touched.
    EXPECT_EQ(fixture.second.GetPullCount(), 0);

    fixture.unit->Reset();
    fixture.first.Push(Buffer());
    fixture.second.Push(nullptr, kEndOfStream);  // any input's end ends the unit
    EXPECT_EQ(fixture.unit->Render().flags, kEndOfStream);
    // One pull before the reset and one after it; the end now comes from input 1, although the
    // primary delivered a buffer.
    EXPECT_EQ(fixture.first.GetPullCount(), 2);
}

TEST(ManyToOneBase, InPartialModeTheHookTakesWhatThereIs) {
    ManyToOneFixture<-1, true> fixture;
    fixture.first.Push(Buffer());
    EXPECT_TRUE(fixture.unit->Render().buffer);
    // Without partial mode the missing second input would have held the hook back.
    EXPECT_EQ(fixture.Object().calls, (std::vector<std::vector<bool>>{{true, false}}));

    EXPECT_FALSE(fixture.unit->Render().buffer);  // nobody has anything
    EXPECT_EQ(fixture.Object().calls.size(), 1u);
}

TEST(ManyToOneBase, GoingOnPastEndedInputsCallsTheHookUntilItAnswersTheEnd) {
    ManyToOneFixture<-1, true> fixture;
    // Without this an ended input would end the unit, so the first render could not deliver input
    // 1's buffers.
    fixture.Object().mGoesOnPastEndedInputs = true;
    fixture.first.Push(nullptr, kEndOfStream);
    fixture.second.Push(Buffer());
    fixture.second.Push(Buffer());
    fixture.second.Push(nullptr, kEndOfStream);

    EXPECT_TRUE(fixture.unit->Render().buffer);
    EXPECT_TRUE(fixture.unit->Render().buffer);
    EXPECT_EQ(fixture.first.GetPullCount(), 1) << "not pulled once it has ended";
    EXPECT_TRUE(fixture.unit->Render().buffer) << "every input has ended, and the hook is still asked";
    // The hook still runs for the next render and its answer ends the unit. The render after that
    // is answered without it, which leaves four recorded calls for five renders.
    fixture.Object().answer = kEndOfStream;
    EXPECT_EQ(fixture.unit->Render().flags, kEndOfStream);
    EXPECT_EQ(fixture.unit->Render().flags, kEndOfStream);
    EXPECT_EQ(fixture.Object().calls,
              (std::vector<std::vector<bool>>{{false, true}, {false, true}, {false, false}, {false, false}}));

    fixture.unit->Reset();
    fixture.first.Push(Buffer());
    EXPECT_TRUE(fixture.unit->Render().buffer);
    EXPECT_EQ(fixture.first.GetPullCount(), 2) << "a reset pulls the ended inputs again";
}

// With neither input attached the render fails outright. An attached input that merely has nothing
// to give is no error, as the retry test shows.
TEST(ManyToOneBase, NeedsSomethingOnAnInput) {
    const Ref<CairnUnit> unit = OpenTestUnit<ManyToOne, -1, false>();
    EXPECT_STATUS(kCairnErr_NoConnection, unit->Render());
}

}  // namespace
}  // namespace KEL::Unit::Testing
