#include <gtest/gtest.h>

#include "Bundle/Units/Output/File/KEL_Unit_Output_File_TimecodeCheck.h"
#include "Platform/Host/Buffers.h"
#include "Support/Units.h"

namespace KEL::Unit {
namespace {

struct Frame {
    std::optional<UInt32> counter;      // no timecode when empty
    std::optional<SInt32> nativeCount;  // the attachment that wins over the counter
    bool jump;
};

// The flags that a run of video frames at `rate`, with timecode of `type`, is reported with.
void ExpectJumps(double rate, UInt32 type, std::initializer_list<Frame> frames, const char* what) {
    TimecodeDiscontinuityCheck check;
    int index = 0;
    for (const Frame& frame : frames) {
        const Ref<OrbSampleBuffer> buffer = Testing::MakeBuffer(Testing::MakeBytes({0}));
        SMPTETime time{};
        if (frame.counter) time = {.mCounter = *frame.counter, .mType = type, .mFlags = kSMPTETimeValid};
        if (frame.nativeCount)
            buffer->SetAttachment(kCairnSampleBufferAttachmentKey_NativeSMPTEFrameCount, *frame.nativeCount);
        const UInt32 flags = check.Check(*buffer, time, rate, kDiscontinuity_Soft);
        EXPECT_EQ(flags, kDiscontinuity_Soft | (frame.jump ? kDiscontinuity_TimecodeJump : 0u))
            << what << ", frame " << index;
        ++index;
    }
}

TEST(TimecodeDiscontinuityCheck, MarksWhereTheTimecodeJumpsStopsOrComesBack) {
    constexpr double k2997 = 30000.0 / 1001;
    ExpectJumps(k2997, kSMPTETimeType2997, {{10, {}, false}, {11, {}, false}, {12, {}, false}}, "in step");
    ExpectJumps(k2997, kSMPTETimeType2997, {{100, {}, false}, {101, {}, false}, {103, {}, true}}, "a skip");
    ExpectJumps(k2997, kSMPTETimeType2997,
                {{{}, {}, false}, {5, {}, false}, {{}, {}, true}, {7, {}, true}, {8, {}, false}}, "gone and back");
    // Counted from the counter, the expected count wraps at midnight with it; a native count does not.
    ExpectJumps(k2997, kSMPTETimeType30Drop, {{2589407, {}, false}, {0, {}, false}}, "midnight");
    ExpectJumps(k2997, kSMPTETimeType30Drop, {{1, 2589407, false}, {2, 0, true}}, "native midnight");
    // At twice the timecode's rate, counts move by 0 or 2, within one of what is expected.
    ExpectJumps(60000.0 / 1001, kSMPTETimeType2997, {{10, {}, false}, {10, {}, false}, {11, {}, false}, {13, {}, true}},
                "59.94 over 29.97");
}

}  // namespace
}  // namespace KEL::Unit
