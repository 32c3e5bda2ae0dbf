/*
 * Pulls buffers through an output unit whose consumer is a set of client callbacks, and checks
 * what the client sees, what Pull returns and who still holds each buffer. Every test builds a
 * Fixture, which connects a scripted input to the unit and registers the client's callbacks with
 * it. A pushed buffer reaches Client::Render on Pull, where the client logs the incoming flags and
 * answers with its own flags and status.
 */
#include <gtest/gtest.h>

#include "Bundle/KELUPublic/TestUnits.h"
#include "Bundle/Units/Output/ToProcs/KEL_Unit_Output_ToProcs.h"
#include "Support/Expect.h"
#include "Support/Units.h"

namespace KEL::Unit::Testing {
namespace {

using Cairn::Testing::MakeBuffer;
using Cairn::Testing::ScriptedInput;

struct Client {
    static Status Render(void* refCon, UInt32, UInt32, UInt32* ioFlags, OrbSampleBuffer* buffer) {
        auto& client = *static_cast<Client*>(refCon);
        // Logged before the answer is merged in, so seenFlags holds just what the unit passed.
        client.seenFlags.push_back(*ioFlags);
        // Lent for the call, so a client that keeps the buffer takes its own reference.
        if (client.keep) client.kept.push_back(Retain(buffer));
        *ioFlags |= client.answerFlags;
        return client.failure;
    }
    static Status Succeed(void*) { return kNoErr; }

    CairnConsumerCallbacks Record() {
        return {.refCon = this,
                .render = Render,
                .initialize = Succeed,
                .start = Succeed,
                .stop = Succeed,
                .reset = Succeed};
    }

    std::vector<UInt32> seenFlags;
    std::vector<Ref<OrbSampleBuffer>> kept;
    bool keep = false;
    UInt32 answerFlags = 0;
    Status failure = kNoErr;
};

struct Fixture {
    Fixture() : unit(OpenTestUnit<KELUOutputToProcs, 1u>()), input(*unit) {
        unit->SetProperty(kCairnUnitProperty_ConsumerCallbacks, client.Record());
    }

    // Declared first so that it is destroyed last: the unit holds its address as refCon, and input
    // in turn needs the unit already built.
    Client client;
    const Ref<CairnUnit> unit;
    ScriptedInput input;
};

TEST(ClientEdgeOutput, TheClientGetsEachBufferLentWithoutTheEnd) {
    Fixture sink;
    sink.unit->Initialize();
    sink.unit->Start();
    const Ref<OrbSampleBuffer> first = MakeBuffer({});
    const Ref<OrbSampleBuffer> last = MakeBuffer({});
    sink.input.Push(first);
    sink.input.Push(last, kEndOfStream);
    sink.input.End();
    sink.client.answerFlags = kPullAgain;

    EXPECT_EQ(sink.unit->Pull(), kPullAgain);
    sink.client.keep = true;
    EXPECT_EQ(sink.unit->Pull(), kPullAgain);
    // The second buffer's end of stream is held back from both the client and the Pull that
    // delivered it; it comes out alone here.
    EXPECT_EQ(sink.unit->Pull(), kEndOfStream);
    EXPECT_EQ(sink.client.seenFlags, (std::vector<UInt32>{0, 0}));  // the final pass brings no buffer
    // Just the test's own reference is left, so neither the unit nor the input holds on to a
    // delivered buffer.
    EXPECT_EQ(first->GetRetainCount(), 1);
    EXPECT_EQ(last->GetRetainCount(), 2);  // the client kept it
}

TEST(ClientEdgeOutput, AClientsFailureIsThePullsAndTheLastRenderError) {
    Fixture sink;
    sink.unit->Initialize();
    sink.unit->Start();
    const Ref<OrbSampleBuffer> buffer = MakeBuffer({});
    sink.input.Push(buffer);
    sink.client.failure = kCairnErr_BadInputData;
    EXPECT_STATUS(kCairnErr_BadInputData, sink.unit->Pull());
    EXPECT_EQ(sink.unit->GetProperty<Status>(kCairnUnitProperty_LastRenderError), kCairnErr_BadInputData);
    EXPECT_EQ(buffer->GetRetainCount(), 1);
}

TEST(ClientEdgeOutput, DeliversNothingBeforeInitialize) {
    Fixture sink;
    sink.unit->Start();
    sink.input.Push(MakeBuffer({}));
    EXPECT_STATUS(kCairnErr_Uninitialized, sink.unit->Pull());
    EXPECT_TRUE(sink.client.seenFlags.empty());
}

TEST(ClientEdgeOutput, AClientsRequestSetsPullRequested) {
    // Outlives the unit it listens to, being declared before the fixture.
    ListenerLog log;
    Fixture sink;
    log.Listen(*sink.unit, kCairnUnitProperty_PullRequested);
    const auto request = sink.unit->GetProperty<CairnRequestRenderCallback>(kCairnUnitProperty_RequestRenderCallback);
    request.proc(request.refCon);
    EXPECT_EQ(sink.unit->GetProperty<UInt8>(kCairnUnitProperty_PullRequested), 1);
    EXPECT_EQ(log.calls.size(), 1u);
    EXPECT_STATUS(kCairnErr_NotWritable,
                  sink.unit->SetProperty(kCairnUnitProperty_RequestRenderCallback, CairnRequestRenderCallback{}));
}

}  // namespace
}  // namespace KEL::Unit::Testing
