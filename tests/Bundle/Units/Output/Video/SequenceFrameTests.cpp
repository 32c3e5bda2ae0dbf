/*
 * Sends a SequenceFrame scripted completion calls and checks what each call reports, then uses the
 * source buffer's retain count to see who still holds it. The frame keeps state between calls, so
 * the order of the calls within a case matters.
 */
#include <gtest/gtest.h>

#include "Bundle/Units/Output/Video/SequenceFrame.h"
#include "Platform/Video/DecompressionSequence.h"
#include "Support/Units.h"

namespace KEL::Unit::Output::Video {
namespace {

constexpr SInt16 kSource = kCodecCompletion_Source;
constexpr SInt16 kDest = kCodecCompletion_Dest;
constexpr SInt16 kDecoded = kCodecCompletion_Decoded;
// Used with flags of 0, so that the status alone must end whichever sides are still open.
constexpr Status kFailed = -8969;

// The result and flags go into Complete; the rest is what that one call must report. A side that
// an earlier call ended is not reported again.
struct Call {
    Status result;
    SInt16 flags;
    bool drawn;
    bool sourceEnded;
    bool finished;
};

// The source frame goes back exactly once, at the first call that ends it, and the frame finishes only when the
// source and the destination have both ended, whichever order the calls take.
TEST(SequenceFrame, GivesTheSourceBackOnceAndFinishesWhenBothSidesHaveEnded) {
    const struct {
        const char* name;
        std::vector<Call> calls;
        bool drawn;
    } cases[] = {
        {"one call for everything", {{kNoErr, kSource | kDest | kDecoded, true, true, true}}, true},
        {"drawn and source first, destination later",
         {{kNoErr, kSource | kDecoded, true, true, false}, {kNoErr, kDest, false, false, true}},
         true},
        {"destination first, source later",
         {{kNoErr, kDest, false, false, false}, {kNoErr, kSource, false, true, true}},
         false},
        {"the source told twice goes back once",
         {{kNoErr, kSource, false, true, false},
          {kNoErr, kSource, false, false, false},
          {kNoErr, kDest, false, false, true}},
         false},
        {"a failure without flags ends both sides", {{kFailed, 0, false, true, true}}, false},
        {"a failure after the source ends the destination",
         {{kNoErr, kSource, false, true, false}, {kFailed, 0, false, false, true}},
         false},
        {"a dropped picture: source and destination without decoded",
         {{kNoErr, kSource | kDest, false, true, true}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::byte byte{0};
        const Ref<OrbSampleBuffer> source = Cairn::Testing::MakeBuffer(std::span(&byte, 1), nullptr, 0);
        // Ref(source) makes a second reference for the frame to own, so the count starts at 2: the
        // test's and the frame's.
        SequenceFrame frame{Ref(source)};
        bool released = false;
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            const Call& call = c.calls[i];
            SequenceFrame::Completion completion = frame.Complete(call.result, call.flags);
            EXPECT_EQ(completion.drawn, call.drawn) << i;
            EXPECT_EQ(completion.sourceEnded, call.sourceEnded) << i;
            EXPECT_EQ(completion.finished, call.finished) << i;
            // This also checks the calls that do not end the source: they must not hand it out.
            EXPECT_EQ(completion.source == source, call.sourceEnded) << i;
            // The completion may carry the source's reference, so it is emptied before the count
            // is read; otherwise the count would still include it.
            completion = {};
            released = released || call.sourceEnded;
            EXPECT_EQ(source->GetRetainCount(), released ? 1 : 2) << i << ": the frame holds its reference until then";
        }
        // WasDrawn covers all the calls: in the second case only the first call reports drawn, yet
        // the answer after the last is still true.
        EXPECT_EQ(frame.WasDrawn(), c.drawn);
    }
}

}  // namespace
}  // namespace KEL::Unit::Output::Video
