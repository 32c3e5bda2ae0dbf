/*
 * Checks how a follow-on file gets its name, first in the function that inserts the number and
 * then through the control callback that starts and stops files. In the second test two buffers go
 * through a token to the callback, and a handler object notes the options of each start and the
 * reason flags of each stop.
 */
#include <gtest/gtest.h>

#include "Bundle/PublicUtility/KEL_Unit_Output_EarnestFileWritingControlCallback.h"
#include "Support/Units.h"

namespace KEL::Unit::Output {
namespace {

TEST(FollowOnName, TheNumberGoesBeforeTheExtensionOfTheFileItself) {
    // Only a dot in the last path component starts an extension, and only the last such dot
    // counts. The dot in "take.one" belongs to a directory, so the number goes to the end of that
    // path.
    const struct {
        const char* path;
        UInt64 number;
        const char* expected;
    } cases[] = {
        {"clip.mov", 2, "clip 2.mov"},
        {"/Volumes/A/take.one/clip", 3, "/Volumes/A/take.one/clip 3"},
        {"a.b.mov", 2, "a.b 2.mov"},
        {"/x/clip.ts", 12, "/x/clip 12.ts"},
    };
    for (const auto& c : cases) EXPECT_EQ(CopyStringAndAppendNumericSuffix(c.path, c.number), c.expected) << c.path;
}

// A unit's side that keeps the options of each start.
struct StartNoter final : CairnFileWritingControlToken::Handlers {
    virtual ~StartNoter() = default;
    bool SupportsPauseAndResume() const override { return false; }
    // Copied, so that the noted options stay as they were at this start even if the caller changes
    // its dictionary for the next file.
    void StartWriting(OrbSampleBuffer&, UInt32, Dictionary& options) override { starts.push_back(options.Copy()); }
    void PauseWriting(OrbSampleBuffer&, UInt32, UInt32) override {}
    void ResumeWriting(OrbSampleBuffer&, UInt32) override {}
    void StopWriting(OrbSampleBuffer*, UInt32, const Array*, UInt32 flags) override { stops.push_back(flags); }
    SInt64 GetFileSize(UInt32) override { return 0; }
    OrbTime GetFileDuration(UInt32) override { return {}; }
    SInt64 GetCompletedFileSizeEstimate(OrbSampleBuffer*, UInt32) override { return 0; }

    std::vector<Ref<Dictionary>> starts;
    std::vector<UInt32> stops;
};

TEST(FollowOnName, AFollowOnFileNumbersOnlyThePathsThatTheFirstFileHad) {
    StartNoter handlers;
    const Ref<CairnFileWritingControlToken> token = CairnFileWritingControlToken::Create(nullptr, handlers);
    EarnestFileWritingControlCallback control;
    const Ref<Dictionary> options = Dictionary::Create();
    // Only the video path is given. The checks at the end rely on the other path keys being absent
    // from the start.
    options->Set(kCairnFileWritingOptionsKey_OutputFilePathsForVideo, Array::Create({Value("/x/v.mov")}));
    control.SetFileWritingOptionsDictionary(options.Get());

    const std::byte data[] = {std::byte{1}};
    const Ref<OrbSampleBuffer> first = Cairn::Testing::MakeBuffer(data);
    const Ref<OrbSampleBuffer> broken = Cairn::Testing::MakeBuffer(data, nullptr, 1);
    // The error flag makes the second buffer end the running file. The same buffer then opens the
    // next one, so two buffers give two starts and one stop.
    broken->SetDiscontinuityFlags(kDiscontinuity_Error);
    for (const Ref<OrbSampleBuffer>& buffer : {first, broken}) {
        token->TriggerFileWritingControlCallback(0, *buffer, true, false,
                                                 {&KELUEarnestFileWritingControlProc, &control});
    }

    EXPECT_EQ(handlers.stops, std::vector<UInt32>{kStopReason_Discontinuity});
    ASSERT_EQ(handlers.starts.size(), 2u) << "the buffer that ended the first file begins the next";
    const FileWritingOptions next(handlers.starts[1]);
    EXPECT_EQ(next.GetOutputFilePathsForVideo(), std::vector<std::string>{"/x/v 2.mov"});
    // Numbering must not create keys for paths that the first file did not have.
    EXPECT_FALSE(next.GetDictionary().Contains(kCairnFileWritingOptionsKey_OutputFilePathsForAudio));
    EXPECT_FALSE(next.GetDictionary().Contains(kCairnFileWritingOptionsKey_OutputFilePath));
}

}  // namespace
}  // namespace KEL::Unit::Output
