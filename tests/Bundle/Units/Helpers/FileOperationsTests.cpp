#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "Bundle/Units/Helpers/FileManager/KEL_Unit_Helpers_FileManager.h"
#include "Platform/Files/FileSystem.h"
#include "Support/Expect.h"
#include "Support/Files.h"

namespace KEL::Unit::Helpers {
namespace {

using Cairn::Testing::MakeBytes;
using Cairn::Testing::ReadFile;
using Cairn::Testing::TempDir;
using Cairn::Testing::WriteFile;

TEST(FileOperations, RenameKeepsTheNameAsGivenAndRefusesATakenOne) {
    TempDir folder;
    WriteFile(folder / "written", MakeBytes({1, 2}));
    KELFileManager::RenameFile(folder / "written", folder / "take: one.ts");
    EXPECT_EQ(ReadFile(folder / "take: one.ts"), MakeBytes({1, 2})) << "a ':' stays a ':', in the same folder";

    WriteFile(folder / "other", MakeBytes({3}));
    EXPECT_STATUS(kFileErr_AlreadyExists, KELFileManager::RenameFile(folder / "other", folder / "take: one.ts"));
    EXPECT_EQ(ReadFile(folder / "take: one.ts"), MakeBytes({1, 2}));
    EXPECT_EQ(ReadFile(folder / "other"), MakeBytes({3}));
    EXPECT_STATUS(kFileErr_NotFound, KELFileManager::RenameFile(folder / "other", folder / "missing/x"));
    EXPECT_STATUS(kNoErr, KELFileManager::RenameFile(folder / "other", folder / "other"));
}

TEST(FileOperations, ReplacingTakesThePlaceAndModeOfTheOldFileInOneStep) {
    TempDir folder;
    WriteFile(folder / "old", MakeBytes({1}));
    ASSERT_EQ(chmod((folder / "old").c_str(), 0640), 0);
    WriteFile(folder / "new", MakeBytes({2}));
    KELFileManager::ReplaceFilePreservingOriginalACL(folder / "old", folder / "new");
    EXPECT_EQ(ReadFile(folder / "old"), MakeBytes({2}));
    EXPECT_EQ(std::filesystem::status(folder / "old").permissions(), std::filesystem::perms::owner_read |
                                                                         std::filesystem::perms::owner_write |
                                                                         std::filesystem::perms::group_read);
    EXPECT_FALSE(std::filesystem::exists(folder / "new"));

    // Only regular files are replaced or deleted.
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    WriteFile(folder / "new", MakeBytes({2}));
    EXPECT_STATUS(kFileErr_NotAFile, KELFileManager::ReplaceFilePreservingOriginalACL(folder / "fifo", folder / "new"));
    EXPECT_STATUS(kFileErr_NotAFile, KELFileManager::DeleteFile(folder / "fifo"));
    EXPECT_EQ(GetFileKind(folder / "fifo"), FileKind::Special);
}

TEST(FileOperations, ParentDirectoriesAreMadeAndWhatBlocksThemIsAFailure) {
    TempDir folder;
    KELFileManager::CreateParentDirectory(folder / "a/b/clip.mov");
    EXPECT_EQ(GetFileKind(folder / "a/b"), FileKind::Directory);

    // A relative path begins at the working directory.
    ASSERT_EQ(chdir(folder.Get().c_str()), 0);
    KELFileManager::CreateParentDirectory("c/d/clip.mov");
    EXPECT_EQ(GetFileKind(folder / "c/d"), FileKind::Directory);
    KELFileManager::CreateParentDirectory("clip.mov");
    WriteFile(folder / "written", MakeBytes({1}));
    KELFileManager::RenameFile(folder / "written", "moved here.ts");
    EXPECT_EQ(ReadFile(folder / "moved here.ts"), MakeBytes({1}));

    WriteFile(folder / "plain", MakeBytes({1}));
    EXPECT_NE(CatchStatus([&] { KELFileManager::CreateParentDirectory(folder / "plain/e/clip.mov"); }), kNoErr);
    EXPECT_NE(CatchStatus([&] { KELFileManager::DeleteFile(folder / "plain/x"); }), kNoErr) << "ENOTDIR fails";
    EXPECT_NE(CatchStatus([&] { KELFileManager::DeleteFile(folder / "a"); }), kNoErr) << "a directory is no file";
}

TEST(FileOperations, ClockNamesNeverTakeAFileThatExists) {
    TempDir folder;
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        const Ref<DataHandler> file = KELFileManager::CreateFileWithClockName(folder.Get());
        EXPECT_TRUE(std::regex_match(file->GetPath().filename().string(), std::regex(R"([0-9]+\.[0-9]{12}\.mov)")))
            << file->GetPath();
        EXPECT_TRUE(names.insert(file->GetPath().filename().string()).second);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Get()), std::filesystem::directory_iterator()),
              50);
}

}  // namespace
}  // namespace KEL::Unit::Helpers
