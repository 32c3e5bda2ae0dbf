/*
 * Checks the rules that CheckOutputs applies before a command writes anything, and the names that
 * FollowOnPath gives to continuation files. Refusal turns the outcome into a status that tests can
 * compare. The cases use real files and links in a temporary folder, because the rules depend on
 * what exists on disk.
 */
#include <gtest/gtest.h>

#include "Cli/Console.h"
#include "Cli/Outputs.h"
#include "Support/Files.h"

namespace Cairn::Cli {
namespace {

using Testing::TempDir;

// The status that CheckOutputs refuses with, or 0.
Status Refusal(std::vector<Path> inputs, std::vector<Path> outputs, bool force = false) {
    try {
        CheckOutputs(inputs, outputs, force);
        return kNoErr;
    } catch (const CommandError& error) {
        // A refusal must also say which file it is about. Other exception types are not caught and
        // fail the test.
        EXPECT_FALSE(error.GetFile().empty());
        return error.GetStatus();
    }
}

void Touch(const Path& path) {
    Testing::WriteFile(path, {});
}

// Number 1 is the plain name, so follow-ons start at 2. The number goes before the last dot:
// a.b.dv becomes a.b 12.dv.
TEST(Outputs, FollowOnsTakeANumberBeforeTheExtension) {
    EXPECT_EQ(FollowOnPath("clip.mov", 1), "clip.mov");
    EXPECT_EQ(FollowOnPath("clip.mov", 2), "clip 2.mov");
    EXPECT_EQ(FollowOnPath("my tapes/a.b.dv", 12), "my tapes/a.b 12.dv");
    EXPECT_EQ(FollowOnPath("noextension", 3), "noextension 3");
}

TEST(Outputs, AnExistingOutputOrFollowOnIsRefusedWithoutForce) {
    const TempDir dir;
    const Path input = dir / "tape one.dv";
    Touch(input);
    const Path output = dir / "clip.mov";
    EXPECT_EQ(Refusal({input}, {output}), kNoErr);

    Touch(output);
    EXPECT_EQ(Refusal({input}, {output}), kFileErr_AlreadyExists);
    EXPECT_EQ(Refusal({input}, {output}, true), kNoErr);

    std::filesystem::remove(output);
    const struct {
        const char* name;
        // A neighbour blocks the output if FollowOnPath could produce its name: one space, a
        // number from 2 up without a leading zero, and the same extension.
        bool refused;
    } neighbours[] = {{"clip 2.mov", true}, {"clip 17.mov", true}, {"clip 1.mov", false}, {"clip 02.mov", false},
                      {"clip 2.dv", false}, {"clip2.mov", false},  {"clip x.mov", false}, {"clips 2.mov", false}};
    for (const auto& neighbour : neighbours) {
        Touch(dir / neighbour.name);
        EXPECT_EQ(Refusal({input}, {output}), neighbour.refused ? kFileErr_AlreadyExists : kNoErr) << neighbour.name;
        EXPECT_EQ(Refusal({input}, {output}, true), kNoErr) << neighbour.name;
        // Removed so that the next name is judged alone.
        std::filesystem::remove(dir / neighbour.name);
    }
}

TEST(Outputs, AnOutputThatIsAnInputIsRefusedEvenWithForce) {
    const TempDir dir;
    std::filesystem::create_directory(dir / "sub dir");
    const Path input = dir / "sub dir" / "tape.dv";
    Touch(input);
    std::filesystem::create_symlink(input, dir / "link.dv");
    // A hard link has a path of its own that resolves to nothing else, so comparing names can't
    // reveal that it is the input.
    std::filesystem::create_hard_link(input, dir / "hard.dv");
    Touch(dir / "clip 2.mov");

    const struct {
        Path input, output;
    } cases[] = {
        {input, input},
        {input, dir / "sub dir" / ".." / "sub dir" / "tape.dv"},
        {input, dir / "link.dv"},
        {input, dir / "hard.dv"},
        {dir / "clip 2.mov", dir / "clip.mov"},  // the output's continuation would overwrite it
    };
    // Force is on, so an existing output can't be the reason for the refusal.
    for (const auto& c : cases) {
        EXPECT_EQ(Refusal({c.input}, {c.output}, true), kCairnErr_BadFilePath) << c.output;
    }
    EXPECT_EQ(Refusal({input}, {dir / "a.mov", dir / "a.mov"}, true), kCairnErr_BadFilePath) << "named twice";

    // Relative to the working folder.
    const Path here = std::filesystem::current_path();
    std::filesystem::current_path(dir / "sub dir");
    EXPECT_EQ(Refusal({input}, {"tape.dv"}, true), kCairnErr_BadFilePath);
    // A bare name has no folder part, which must count as the working folder and not as a missing
    // one.
    EXPECT_EQ(Refusal({"tape.dv"}, {"out.mov"}), kNoErr);
    // The working folder belongs to the whole process, so it is restored before the temporary
    // folder goes away.
    std::filesystem::current_path(here);
}

TEST(Outputs, StandardStreamsAreNotFilesAndAMissingFolderIsRefused) {
    const TempDir dir;
    EXPECT_EQ(Refusal({"-"}, {"-"}), kNoErr);
    EXPECT_EQ(Refusal({"-"}, {dir / "out.mov"}), kNoErr);
    // Force permits overwriting but doesn't make up for a folder that isn't there.
    EXPECT_EQ(Refusal({"-"}, {dir / "no such folder" / "out.mov"}, true), kFileErr_NotFound);
}

}  // namespace
}  // namespace Cairn::Cli
