#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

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

// Until the writer is destroyed, no file can be opened: the process has used up its descriptors.
class NoFreeDescriptors : Pinned {
public:
    NoFreeDescriptors() {
        getrlimit(RLIMIT_NOFILE, &mLimit);
        const int lowestFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
        close(lowestFree);
        const rlimit none{static_cast<rlim_t>(lowestFree), mLimit.rlim_max};
        setrlimit(RLIMIT_NOFILE, &none);
    }
    ~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &mLimit); }

private:
    rlimit mLimit;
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
    WriteFile(folder / "clip.ts", older);
    {
        std::optional<FileWriterBase> writer;
        {
            const NoFreeDescriptors full;
            writer.emplace(folder / "clip.ts", false, manager);
        }
        ASSERT_FALSE(writer->HasFile());
        EXPECT_EQ(writer->GetStatus(), kFileErr_NoSuchVolume);
        EXPECT_NE(CatchStatus([&] { writer->WriteMovieData(*MakeBuffer(data)); }), kNoErr);
        writer->PostProcessMovie(false);
        EXPECT_EQ(writer->GetOutputFilePath(), folder / "clip.ts");
    }
    EXPECT_TRUE(SameBytes(ReadFile(folder / "clip.ts"), older)) << "no file was made, so none is deleted";
}

}  // namespace
}  // namespace KEL::Unit::Helpers
