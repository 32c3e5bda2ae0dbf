/*
 * Drives the one-to-many base through a real unit whose hook hands one input buffer to several
 * outputs. A scripted input feeds the unit; a render of an output with nothing queued pulls, the
 * hook fills one result for each output, and the results meant for other connected outputs wait in
 * their queues until those outputs are rendered. The tests then read buffers, flags, statuses,
 * pull counts and retain counts to see what was queued, dropped or released. The order of the
 * Render calls decides which output pulls and which takes from its queue, so it is part of each
 * scenario.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "Bundle/KELUPublic/OtherBases/KELUOneToManyBase.h"
#include "Bundle/KELUPublic/TestUnits.h"
#include "Support/Expect.h"
#include "Support/Units.h"

namespace KEL::Unit::Testing {
namespace {

using Cairn::Testing::MakeBuffer;
using Cairn::Testing::ScriptedInput;

// Gives each input to every wanted output, or to every output, and splits it into `pieces` calls.
class Splitter : public KELUOneToManyBase {
public:
    explicit Splitter(ComponentInstance& instance) : KELUOneToManyBase(instance, 3) {}

    // Must be set before the first render, because the hook compares it with a running call count
    // that is not reset.
    int pieces = 1;
    int calls = 0;
    bool onlyFromOutputZero = false;
    bool ignoreWanted = false;
    RenderedBusInfo forOutputOne;  // the flags and status that output 1's result carries

protected:
    void DoOneToMany(OrbSampleBuffer* input, UInt32, std::span<const bool> wanted, std::span<RenderedBusInfo> results,
                     bool& pullAgain) override {
        // The base learns this only from a hook call, so at least one render has to pull before
        // the restriction applies.
        mPullOnOutputZeroOnly = onlyFromOutputZero;
        // Only the first call of a group is given the input, so the buffer is held here for the
        // calls that follow without one. The last call lets it go, or the tests that compare
        // retain counts would see one reference too many.
        static Ref<OrbSampleBuffer> sPiece;
        if (input) sPiece = Retain(input);
        ++calls;
        for (UInt32 bus = 0; bus < results.size(); ++bus) {
            if ((wanted[bus] || ignoreWanted) && sPiece) results[bus].buffer = sPiece;
        }
        // Added on each call, even when output 1 was given no buffer. The index is valid because
        // the constructor asks for three outputs.
        results[1].flags |= forOutputOne.flags;
        results[1].status = forOutputOne.status;
        // With pieces at 3, calls 1 and 2 ask again and call 3 does not, so one input becomes
        // three results for each wanted output.
        pullAgain = calls % pieces != 0;
        if (!pullAgain) sPiece = nullptr;
    }
};

// Opens a splitter, attaches the scripted input and marks the listed outputs connected. Outputs
// left out of the list still exist and accept properties, but get no results.
struct Fixture {
    explicit Fixture(std::initializer_list<UInt32> connected) : unit(OpenTestUnit<Splitter>()), input(*unit) {
        for (const UInt32 bus : connected) unit->SetOutputConnectionState(bus, true);
    }
    Splitter& Object() const { return ObjectOf<Splitter>(*unit); }
    void SetLimit(UInt32 bus, const CairnUnitQueueLimit& limit) const {
        unit->SetProperty({kCairnUnitProperty_SuggestedQueueLimit, Scope::Output, bus}, limit);
    }

    // Declared before the input because members are built in this order and the input is
    // constructed from the unit.
    const Ref<CairnUnit> unit;
    ScriptedInput input;
};

// Each buffer lasts one second, so a queue's duration in seconds equals its number of buffers.
Ref<OrbSampleBuffer> Second() {
    return MakeBuffer({}, nullptr, 0, {.duration = OrbTime::Make(1, 1)});
}

TEST(OneToManyBase, OnePullServesEveryConnectedOutput) {
    Fixture fixture({0, 1});
    fixture.Object().ignoreWanted = true;  // the base drops what is not wanted
    const Ref<OrbSampleBuffer> buffer = Second();
    fixture.input.Push(buffer);

    const RenderResult one = fixture.unit->Render(1);
    EXPECT_EQ(one.buffer, buffer);
    EXPECT_EQ(one.flags, 0u);
    const RenderResult zero = fixture.unit->Render(0);
    EXPECT_EQ(zero.buffer, buffer);
    EXPECT_EQ(fixture.input.GetPullCount(), 1);
    // The three references are the local variable and the two render results; a queue for output 2
    // would hold a fourth.
    EXPECT_EQ(buffer->GetRetainCount(), 3) << "the unconnected output 2 got nothing";
}

// The base works out the pull flags itself; other flags, and a status, reach the output whose result holds them.
TEST(OneToManyBase, AResultsStatusAndFlagsReachItsOwnOutputOnly) {
    Fixture fixture({0, 1});
    fixture.Object().forOutputOne = {.flags = 0x10 | kEndOfStream | kPullAgain, .status = kCairnErr_BadInputData};
    const Ref<OrbSampleBuffer> buffer = Second();
    fixture.input.Push(buffer);

    // This render pulls, so output 1's failure is queued and surfaces only when output 1 itself is
    // rendered.
    const RenderResult zero = fixture.unit->Render(0);
    EXPECT_EQ(zero.buffer, buffer);
    EXPECT_EQ(zero.flags, 0u);
    EXPECT_STATUS(kCairnErr_BadInputData, fixture.unit->Render(1));
    EXPECT_EQ(fixture.unit->GetProperty<Status>(kCairnUnitProperty_LastRenderError), kCairnErr_BadInputData);
    EXPECT_EQ(buffer->GetRetainCount(), 2) << "output 1's buffer went with its failure";

    // Rendered first, so that its result comes straight out, and then queued for output 0.
    fixture.Object().forOutputOne.status = kNoErr;
    fixture.input.Push(Second());
    EXPECT_EQ(fixture.unit->Render(1).flags, 0x10u);
    EXPECT_EQ(fixture.unit->Render(0).flags, 0u);

    fixture.Object().forOutputOne.status = kCairnErr_BadInputData;
    fixture.input.Push(Second());
    EXPECT_STATUS(kCairnErr_BadInputData, fixture.unit->Render(1));
    EXPECT_TRUE(fixture.unit->Render(0).buffer);
}

TEST(OneToManyBase, AFullQueueDropsAnOutputsResultsUntilItIsRendered) {
    Fixture fixture({0, 1});
    fixture.SetLimit(1, {kOrbTimeInvalid, 2});
    for (int i = 0; i < 4; ++i) fixture.input.Push(Second());

    // The first two pulls fill output 1's queue to its limit of 2, and the third result is dropped
    // for output 1 alone.
    for (int i = 0; i < 3; ++i) fixture.unit->Render(0);
    EXPECT_EQ(fixture.unit->Render(1).flags, kPullAgain) << "one of two left";
    // The render just before freed one place, so the fourth buffer is queued and output 1 has two
    // again.
    fixture.unit->Render(0);
    EXPECT_TRUE(fixture.unit->Render(1).buffer);
    EXPECT_TRUE(fixture.unit->Render(1).buffer);
    EXPECT_FALSE(fixture.unit->Render(1).buffer);
    // Output 0 pulled four times. The fifth pull is output 1's last render, which found its queue
    // empty and the script used up.
    EXPECT_EQ(fixture.input.GetPullCount(), 5);
}

// Output 1 stays behind output 0, by several buffers and then by one, and its queue never empties on the way.
TEST(OneToManyBase, AnOutputThatLagsGetsEveryBufferInOrder) {
    Fixture fixture({0, 1});
    std::vector<Ref<OrbSampleBuffer>> pushed;
    for (UInt64 number = 0; number < 40; ++number) {
        pushed.push_back(MakeBuffer({}, nullptr, number, {.duration = OrbTime::Make(1, 1)}));
        fixture.input.Push(pushed.back());
    }

    std::vector<UInt64> zero, one;
    const auto take = [&](UInt32 bus, std::vector<UInt64>& into) {
        const RenderResult result = fixture.unit->Render(bus);
        if (result.buffer) into.push_back(result.buffer->GetSequenceNumber());
    };
    // Output 1's queue starts with seven buffers. The loop below adds one extra render of output 0
    // in every third round, eight in all, so output 0 ends it with 7 + 24 + 8 = 39 buffers and
    // output 1 with 24.
    for (int i = 0; i < 7; ++i) take(0, zero);
    for (int i = 0; i < 24; ++i) {
        take(1, one);
        take(0, zero);
        if (i % 3 == 0) take(0, zero);
    }
    while (zero.size() < pushed.size()) take(0, zero);
    while (one.size() < pushed.size()) take(1, one);

    std::vector<UInt64> expected(pushed.size());
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(zero, expected);
    EXPECT_EQ(one, expected);
    // Output 0 leads throughout, so it makes all the pulls and output 1 lives off its queue.
    EXPECT_EQ(fixture.input.GetPullCount(), 40);
    EXPECT_EQ(pushed.front()->GetRetainCount(), 1) << "no queue keeps what it handed out";
}

TEST(OneToManyBase, ADurationLimitAdmitsOneMoreAtTheLimitAndNoneAbove) {
    Fixture fixture({0, 1});
    // Two queued seconds are at the limit and still admit a third buffer; three are above it, so
    // the fourth and fifth are dropped. The count of 0 sets no limit here.
    fixture.SetLimit(1, {OrbTime::Make(2, 1), 0});
    for (int i = 0; i < 5; ++i) fixture.input.Push(Second());
    for (int i = 0; i < 5; ++i) fixture.unit->Render(0);

    int queued = 0;
    while (fixture.unit->Render(1).flags & kPullAgain) ++queued;
    // The last queued buffer comes out without kPullAgain and so ends the loop uncounted, hence
    // the one added.
    EXPECT_EQ(queued + 1, 3);
}

TEST(OneToManyBase, TheEndComesOutOnceEveryQueueIsEmpty) {
    Fixture fixture({0, 1});
    fixture.input.Push(Second());
    fixture.input.Push(Second());
    fixture.input.End();

    fixture.unit->Render(0);
    fixture.unit->Render(0);
    // This pull meets the end of the input, but output 0 is not told of it while output 1 has
    // results waiting.
    const RenderResult ended = fixture.unit->Render(0);
    EXPECT_FALSE(ended.buffer);
    EXPECT_EQ(ended.flags, kPullAgain);
    EXPECT_EQ(fixture.unit->Render(0).flags, 0u) << "output 1 still holds two";

    // Each output's queue also holds what the end of the input gave it: here nothing.
    for (const bool buffer : {true, true, false}) {
        const RenderResult result = fixture.unit->Render(1);
        EXPECT_EQ(result.buffer != nullptr, buffer);
        EXPECT_EQ(result.flags, kPullAgain);
    }
    EXPECT_EQ(fixture.unit->Render(0).flags, kEndOfStream);
    EXPECT_EQ(fixture.unit->Render(1).flags, kEndOfStream);
    EXPECT_EQ(fixture.input.GetPullCount(), 3);

    // Without the reset the unit would go on answering the end and leave the new buffer upstream.
    fixture.unit->Reset();
    fixture.input.Push(Second());
    EXPECT_TRUE(fixture.unit->Render(1).buffer);
}

TEST(OneToManyBase, CallsThatAskAgainQueueOnlyWhatTheyGive) {
    Fixture fixture({0, 1});
    fixture.Object().pieces = 3;
    fixture.input.Push(Second());
    fixture.unit->Render(0);
    EXPECT_EQ(fixture.Object().calls, 3);

    int zero = 1;
    while (fixture.unit->Render(0).buffer) ++zero;
    // One render ran all three calls and returned the first result; the other two came from the
    // queue. The second pull is the render that found nothing and ended the loop.
    EXPECT_EQ(zero, 3);
    EXPECT_EQ(fixture.input.GetPullCount(), 2);
}

TEST(OneToManyBase, OnlyOutputZeroPullsWhenTheUnitSaysSo) {
    Fixture fixture({0, 2});
    fixture.Object().onlyFromOutputZero = true;
    fixture.input.Push(Second());
    fixture.input.Push(Second());
    fixture.unit->Render(0);  // the hook sets the flag
    fixture.unit->Render(2);
    // A second buffer is waiting upstream, but output 2 may not pull for it once its queue is
    // empty.
    EXPECT_FALSE(fixture.unit->Render(2).buffer);
    EXPECT_EQ(fixture.input.GetPullCount(), 1);
}

TEST(OneToManyBase, QueueLimitsAreCheckedAndAnnounced) {
    ListenerLog log;
    Fixture fixture({});
    log.Listen(*fixture.unit, kCairnUnitProperty_SuggestedQueueLimit);
    const CairnUnitQueueLimit limit{OrbTime::Make(1, 2), 3};
    fixture.SetLimit(2, limit);
    // Setting an equal limit is no change, so the unit announces only the first set. With one
    // dispatcher call for each set that makes three.
    fixture.SetLimit(2, limit);
    EXPECT_EQ(log.calls.size(), 3u) << "the unit's own announcement, and one from the dispatcher for each set";
    EXPECT_EQ(fixture.unit->GetProperty<CairnUnitQueueLimit>({kCairnUnitProperty_QueueLimit, Scope::Output, 2}), limit);
    EXPECT_EQ(fixture.unit->GetProperty<CairnUnitQueueLimit>({kCairnUnitProperty_QueueLimit, Scope::Output, 1}),
              CairnUnitQueueLimit{});

    EXPECT_STATUS(kCairnErr_InvalidScope, fixture.unit->SetProperty(kCairnUnitProperty_SuggestedQueueLimit, limit));
    EXPECT_STATUS(kCairnErr_InvalidElement, fixture.SetLimit(3, limit));
    // The scope and element are right here, but a UInt32 is not a queue limit value.
    EXPECT_STATUS(kCairnErr_InvalidValue,
                  fixture.unit->SetProperty<UInt32>({kCairnUnitProperty_SuggestedQueueLimit, Scope::Output, 0}, 1));
    EXPECT_STATUS(kCairnErr_NotWritable,
                  fixture.unit->SetProperty({kCairnUnitProperty_QueueLimit, Scope::Output, 0}, limit));
}

// Unlike a one-to-one unit, this base passes the status of a failed pull on to whoever rendered.
TEST(OneToManyBase, AFailingInputIsAnsweredAndNothingIsAttached) {
    Fixture fixture({0});
    fixture.input.PushFailure(kCairnErr_BadInputData);
    EXPECT_STATUS(kCairnErr_BadInputData, fixture.unit->Render(0));

    const Ref<CairnUnit> unattached = OpenTestUnit<Splitter>();
    EXPECT_STATUS(kCairnErr_NoConnection, unattached->Render(0));
}

}  // namespace
}  // namespace KEL::Unit::Testing
