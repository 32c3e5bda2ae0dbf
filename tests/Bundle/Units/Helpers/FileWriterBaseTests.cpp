#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "Bundle/Units/Helpers/FileWriters/KEL_Unit_Helpers_FileWriterBase.h"
#include "Support/Expect.h"
#include "Support/Units.h"

namespace KEL::Unit::Helpers {
namespace {

using Cairn::Testing::Bytes;
using Cairn::Testing::MakeBuffer;
using Cairn::Testing::RandomBytes;
using Cairn::Testing::ReadFile;
using Cairn::Testing::SameBytes;
using Cairn::Testing::TempDir;
using Cairn::Testing::WriteFile;

// Made under a name of its own in the folder, and moved to this one when it is finished.
constexpr const char* kLongName = "a name long enough to be written under another.ts";

std::size_t CountFiles(const Path& folder) {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

// A program that runs from the file: the file cannot be opened for writing, not even by root, but it can be deleted.
class RunningProgram : Pinned {
public:
    explicit RunningProgram(const Path& path) {
        std::filesystem::copy_file("/bin/sleep", path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        char* const arguments[] = {const_cast<char*>("sleep"), const_cast<char*>("3600"), nullptr};
        // It returns once the program runs.
        if (posix_spawn(&mProcess, path.c_str(), nullptr, nullptr, arguments, environ) != 0) mProcess = -1;
    }
    ~RunningProgram() {
        if (mProcess <= 0) return;
        kill(mProcess, SIGKILL);
        waitpid(mProcess, nullptr, 0);
    }
    bool IsRunning() const { return mProcess > 0; }

private:
    pid_t mProcess = -1;
};

// A file that the user had at the destination is never this writer's to delete: not when it made no file, not after
// it threw its own file away, and not when its file stayed empty. What it made, it deletes once.
TEST(FileWriterBase, DeletesOnlyAFileThatItMadeAndOnlyOnce) {
    KELFileManager manager(false, nullptr);
    const Bytes older = RandomBytes(1000, 7);
    const Bytes data = RandomBytes(500, 8);

    const struct {
        const char* what;
        const char* name;
        bool writes;
        bool cancel;
    } cases[] = {
        {"a cancelled file under a temporary name", kLongName, true, true},
        {"an empty file under a temporary name", kLongName, false, false},
        {"an empty file made at the destination", "clip.ts", false, false},
    };
    for (const auto& c : cases) {
        TempDir folder;
        WriteFile(folder / c.name, older);
        {
            FileWriterBase writer(folder / c.name, false, manager);
            ASSERT_TRUE(writer.HasFile()) << c.what;
            if (c.writes) writer.WriteMovieData(*MakeBuffer(data));
            writer.PostProcessMovie(c.cancel);
            EXPECT_EQ(writer.GetOutputFilePath(), folder / c.name) << c.what;
            if (std::string(c.name) == kLongName) {
                EXPECT_TRUE(SameBytes(ReadFile(folder / c.name), older)) << c.what;
            } else {
                EXPECT_FALSE(std::filesystem::exists(folder / c.name)) << c.what << ": it was this writer's";
                WriteFile(folder / c.name, older);  // the user's again, before the writer goes
            }
        }
        EXPECT_TRUE(SameBytes(ReadFile(folder / c.name), older)) << c.what;
        EXPECT_EQ(CountFiles(folder.Get()), 1u) << c.what << ": nothing of the writer's is left";
    }

    TempDir folder;
    const RunningProgram program(folder / "clip.ts");
    ASSERT_TRUE(program.IsRunning());
    const Bytes running = ReadFile(folder / "clip.ts");
    {
        FileWriterBase writer(folder / "clip.ts", false, manager);
        ASSERT_FALSE(writer.HasFile());
        EXPECT_EQ(writer.GetStatus(), kFileErr_NoSuchVolume);
        EXPECT_NE(CatchStatus([&] { writer.WriteMovieData(*MakeBuffer(data)); }), kNoErr);
        writer.PostProcessMovie(false);
        EXPECT_EQ(writer.GetOutputFilePath(), folder / "clip.ts");
    }
    EXPECT_TRUE(SameBytes(ReadFile(folder / "clip.ts"), running)) << "no file was made, so none is deleted";
}

}  // namespace
}  // namespace KEL::Unit::Helpers
