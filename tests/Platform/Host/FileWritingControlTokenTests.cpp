/*
 * Drives a file-writing control token with hand-made buffers and compares the calls it passes to
 * its unit with an expected list. NotingHandlers takes the unit's side and logs those calls as
 * text; Report takes the host's side and runs a lambda inside the token's control callback for one
 * buffer. Starting and pausing are refused outside such a report, while a stop is also accepted
 * there. Writing state, history and recorded time build up in the token from one buffer to the
 * next, so the order of the reports matters.
 */
#include <gtest/gtest.h>

#include "Platform/Host/FileWritingControlToken.h"
#include "Support/Expect.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

// A unit's side that notes each call, and fails its starts on demand.
struct NotingHandlers final : CairnFileWritingControlToken::Handlers {
    virtual ~NotingHandlers() = default;
    bool SupportsPauseAndResume() const override { return true; }
    void StartWriting(OrbSampleBuffer&, UInt32, Dictionary&) override {
        // Noted before Check can throw, so a start that fails is still in the list.
        calls.push_back("start");
        Check(startFailure);
    }
    void PauseWriting(OrbSampleBuffer&, UInt32, UInt32 flags) override {
        calls.push_back("pause " + std::to_string(flags));
    }
    void ResumeWriting(OrbSampleBuffer&, UInt32) override { calls.push_back("resume"); }
    void StopWriting(OrbSampleBuffer* buffer, UInt32, const Array*, UInt32 flags) override {
        // The text keeps whether a buffer came along, as that tells a stop after the buffer from
        // one before it. In these tests the flags are 3 with a buffer and 1 without.
        calls.push_back(std::string(buffer ? "stop after " : "stop ") + std::to_string(flags));
    }
    SInt64 GetFileSize(UInt32) override { return 0; }
    OrbTime GetFileDuration(UInt32) override { return {}; }
    SInt64 GetCompletedFileSizeEstimate(OrbSampleBuffer*, UInt32) override { return 0; }

    Status startFailure = kNoErr;
    std::vector<std::string> calls;
};

// Runs `decide` as the control callback for one buffer.
void Report(CairnFileWritingControlToken& token, OrbSampleBuffer& buffer,
            const std::function<void(CairnFileWritingControlToken&)>& decide) {
    // The lambda captures nothing, so it converts to a plain function pointer and `decide` travels
    // as the refCon. The cast only drops const to fit void*, and the lambda puts it back. The
    // address stays valid because the callback runs before the trigger returns.
    token.TriggerFileWritingControlCallback(
        0, buffer, buffer.GetDataBuffer() != nullptr, false,
        {[](void* refCon, UInt32, CairnFileWritingControlToken* token) {
             (*static_cast<const std::function<void(CairnFileWritingControlToken&)>*>(refCon))(*token);
         },
         const_cast<std::function<void(CairnFileWritingControlToken&)>*>(&decide)});
}

Ref<OrbSampleBuffer> Second(SInt64 at, SInt64 seconds = 1) {
    return MakeBuffer(MakeBytes({1, 2}), nullptr, 0, {OrbTime::Make(seconds, 1), OrbTime::Make(at, 1), {}});
}

TEST(FileWritingControlToken, WritesOnlyAfterAStartThatSucceededAndTellsTheHostOfFailures) {
    NotingHandlers handlers;
    const Ref<CairnFileWritingControlToken> token = CairnFileWritingControlToken::Create(nullptr, handlers);
    const Ref<Dictionary> options = Dictionary::Create();
    const Ref<OrbSampleBuffer> buffer = Second(0);

    handlers.startFailure = kFileErr_DiskFull;
    // The failed start does not come out of the report as an error: it shows in the token, which
    // is still not writing, and in its history.
    EXPECT_STATUS(kNoErr, Report(*token, *buffer, [&](auto& t) { t.StartWriting(*options); }));
    EXPECT_FALSE(token->UnitIsWriting());
    EXPECT_EQ(token->GetHistory()->GetLastStartFailure(), kFileErr_DiskFull);

    handlers.startFailure = kNoErr;
    Report(*token, *buffer, [&](auto& t) { t.StartWriting(*options); });
    EXPECT_TRUE(token->UnitIsWriting());
    // Checked at the call itself, because a report can return without error although the start
    // inside it failed.
    Report(*token, *buffer, [&](auto& t) { EXPECT_STATUS(kCairnErr_WrongState, t.StartWriting(*options)); });
    EXPECT_STATUS(kCairnErr_WrongState, token->StartWriting(*options)) << "outside a report";
    EXPECT_STATUS(kCairnErr_WrongState, token->PauseWriting(0)) << "outside a report";
}

TEST(FileWritingControlToken, AStopEndsAfterTheBufferOnlyWhenThereIsOne) {
    NotingHandlers handlers;
    const Ref<CairnFileWritingControlToken> token = CairnFileWritingControlToken::Create(nullptr, handlers);
    const Ref<Dictionary> options = Dictionary::Create();
    const Ref<OrbSampleBuffer> buffer = Second(0);

    token->StopWriting(nullptr, kStopReason_End);  // not writing: nothing happens
    Report(*token, *buffer, [&](auto& t) { t.StartWriting(*options); });
    Report(*token, *buffer, [&](auto& t) { t.StopWriting(nullptr, kStopReason_End); });
    Report(*token, *buffer, [&](auto& t) { t.StartWriting(*options); });
    Report(*token, *buffer, [&](auto& t) { t.PauseWriting(0); });
    // The unit is paused, so this buffer is not being written and the stop goes out without it,
    // although it is made inside a report.
    Report(*token, *buffer, [&](auto& t) { t.StopWriting(nullptr, kStopReason_End); });
    Report(*token, *buffer, [&](auto& t) { t.StartWriting(*options); });
    token->StopWriting(nullptr, kStopReason_End);
    EXPECT_EQ(handlers.calls,
              (std::vector<std::string>{"start", "stop after 3", "start", "pause 0", "stop 1", "start", "stop 1"}));
    // Three starts and three stops make six; the pause is a seventh call but adds no seventh
    // event.
    EXPECT_EQ(token->GetHistory()->GetEvents().size(), 6u);
}

TEST(FileWritingControlToken, TheMaximumDurationIsReachedWhenOneMoreBufferWouldPassIt) {
    NotingHandlers handlers;
    const Ref<CairnFileWritingControlToken> token = CairnFileWritingControlToken::Create(nullptr, handlers);
    const Ref<Dictionary> options = Dictionary::Create(
        {{kCairnFileWritingOptionsKey_MaximumRecordDuration, OrbTime::Make(3, 1).CopyAsDictionary()}});
    std::vector<bool> reached;
    for (SInt64 second = 0; second < 4; ++second) {
        Report(*token, *Second(second), [&](auto& t) {
            // The first buffer starts the recording and adds no answer, so four buffers give
            // three.
            if (!t.UnitIsWriting()) return t.StartWriting(*options);
            reached.push_back(t.MaximumRecordDurationHasBeenReached());
        });
    }
    // After seconds 0 and 1, the buffer of second 2 is the last that fits: with it the recording holds 3 seconds.
    EXPECT_EQ(reached, (std::vector<bool>{false, true, true}));
}

// Buffers of 1, 1 and 2 seconds: the last fits into 4 seconds, so the file ends after it, but not into 3.
TEST(FileWritingControlToken, AStopAtALimitEndsTheFileBeforeABufferThatWouldPassIt) {
    // At second 1 the recording would hold 2 seconds, and one more such buffer still fits both
    // limits, so nothing stops. The last buffer brings it to 4 seconds: within a limit of 4 it is
    // written and the stop follows it, but past a limit of 3 the stop leaves it out.
    for (const auto& [limit, stop] : {std::pair(4, "stop after 3"), std::pair(3, "stop 1")}) {
        NotingHandlers handlers;
        const Ref<CairnFileWritingControlToken> token = CairnFileWritingControlToken::Create(nullptr, handlers);
        const Ref<Dictionary> options = Dictionary::Create(
            {{kCairnFileWritingOptionsKey_MaximumRecordDuration, OrbTime::Make(limit, 1).CopyAsDictionary()}});
        for (const Ref<OrbSampleBuffer>& buffer : {Second(0), Second(1), Second(2, 2)}) {
            Report(*token, *buffer, [&](auto& t) {
                if (!t.UnitIsWriting()) return t.StartWriting(*options);
                if (t.MaximumRecordDurationHasBeenReached()) t.StopWriting(nullptr, kStopReason_End);
            });
        }
        EXPECT_EQ(handlers.calls, (std::vector<std::string>{"start", stop})) << limit << " s";
    }
}

}  // namespace
}  // namespace Cairn::Testing
