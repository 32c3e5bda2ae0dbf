/*
 * Exercises the file manager's renaming, replacing, deleting and naming on real files in temporary
 * folders. Most checks come in pairs: the status that a call throws, then the state of both files,
 * since a refused call must leave them as they were. Failures that need special conditions are set
 * up by dropping the thread's capabilities or by using a second device.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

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
    // A missing destination folder is not made by a rename; it is reported instead.
    EXPECT_STATUS(kFileErr_NotFound, KELFileManager::RenameFile(folder / "other", folder / "missing/x"));
    // The destination exists here as well, but it is the file itself, so this must not count as a
    // taken name.
    EXPECT_STATUS(kNoErr, KELFileManager::RenameFile(folder / "other", folder / "other"));
}

TEST(FileOperations, ReplacingTakesThePlaceAndModeOfTheOldFileInOneStep) {
    TempDir folder;
    WriteFile(folder / "old", MakeBytes({1}));
    // A mode set explicitly, so that the check below can tell the old file's permissions from
    // those the new file was created with.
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
    // The replacement above used up the first file of this name, so another is needed for the
    // refused call.
    WriteFile(folder / "new", MakeBytes({2}));
    EXPECT_STATUS(kFileErr_NotAFile, KELFileManager::ReplaceFilePreservingOriginalACL(folder / "fifo", folder / "new"));
    EXPECT_STATUS(kFileErr_NotAFile, KELFileManager::DeleteFile(folder / "fifo"));
    // The pipe must still be there after both refusals.
    EXPECT_EQ(GetFileKind(folder / "fifo"), FileKind::Special);
}

// Runs the work on a thread of its own that, like an ordinary user's, cannot write where the modes forbid it, even when
// the tests run as root: capabilities belong to a thread.
Status AsOrdinaryUser(const std::function<void()>& work) {
    Status status = kNoErr;
    // The thread is joined before the status is read, so the reference to it stays valid and the
    // write is complete. A failed assertion leaves only this lambda; the status is then still
    // kNoErr, and a caller that expects an error fails as well.
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            // These three capabilities are numbered below 32, so their bits are all in the first
            // of the two data words. Only the effective set is reduced.
            data[0].effective &= ~(1u << capability);
        }
        ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
        status = CatchStatus(work);
    }).join();
    return status;
}

TEST(FileOperations, FailingCallsGiveTheFileManagersStatuses) {
    TempDir folder;
    WriteFile(folder / "written", MakeBytes({1}));
    std::filesystem::create_directory(folder / "read only");
    ASSERT_EQ(chmod((folder / "read only").c_str(), 0555), 0);
    EXPECT_EQ(AsOrdinaryUser([&] { KELFileManager::RenameFile(folder / "written", folder / "read only/clip.ts"); }),
              kFileErr_AccessDenied);
    EXPECT_EQ(ReadFile(folder / "written"), MakeBytes({1})) << "the file stays where it was";
    EXPECT_EQ(DescribeStatus(kFileErr_AccessDenied), "access is denied");

    // A file in memory is on another device than the folders of the tests.
    const Path elsewhere = Path("/dev/shm") / ("cairn-" + std::to_string(getpid()));
    struct stat memory, here;
    // The rest of the test means nothing when both paths are on one device, because a rename
    // between them would then succeed.
    if (stat("/dev/shm", &memory) != 0 || stat(folder.Get().c_str(), &here) != 0 || memory.st_dev == here.st_dev) {
        GTEST_SKIP() << "no second device";
    }
    WriteFile(elsewhere, MakeBytes({2}));
    EXPECT_STATUS(kFileErr_DifferentVolume, KELFileManager::RenameFile(elsewhere, folder / "moved.ts"));
    WriteFile(folder / "old", MakeBytes({3}));
    // The two modes differ on purpose: if the old file's 0600 were applied before the devices are
    // compared, the other file would no longer have its 0644.
    ASSERT_EQ(chmod((folder / "old").c_str(), 0600), 0);
    ASSERT_EQ(chmod(elsewhere.c_str(), 0644), 0);
    EXPECT_STATUS(kFileErr_DifferentVolume,
                  KELFileManager::ReplaceFilePreservingOriginalACL(folder / "old", elsewhere));
    EXPECT_EQ(std::filesystem::status(elsewhere).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644))
        << "checked before anything is changed";
    EXPECT_FALSE(std::filesystem::exists(folder / "moved.ts")) << "the name claimed for it goes again";
    EXPECT_EQ(ReadFile(elsewhere), MakeBytes({2}));
    // This file is outside the temporary folder, so it has to be removed by hand.
    std::filesystem::remove(elsewhere);
}

TEST(FileOperations, ParentDirectoriesAreMadeAndWhatBlocksThemIsAFailure) {
    TempDir folder;
    KELFileManager::CreateParentDirectory(folder / "a/b/clip.mov");
    EXPECT_EQ(GetFileKind(folder / "a/b"), FileKind::Directory);

    // A relative path begins at the working directory.
    ASSERT_EQ(chdir(folder.Get().c_str()), 0);
    KELFileManager::CreateParentDirectory("c/d/clip.mov");
    EXPECT_EQ(GetFileKind(folder / "c/d"), FileKind::Directory);
    // A bare name has no parent part, so there is nothing to make and the call must simply return.
    KELFileManager::CreateParentDirectory("clip.mov");
    WriteFile(folder / "written", MakeBytes({1}));
    // A relative destination is taken from the working directory, not from the folder of the
    // source. Both are the same folder here.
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
    // Fifty files made in quick succession, so names from the clock come close together. Each must
    // match the pattern of digits, a dot, twelve digits and the extension, and the set refuses any
    // name that comes twice.
    for (int i = 0; i < 50; ++i) {
        const Ref<DataHandler> file = KELFileManager::CreateFileWithClockName(folder.Get());
        EXPECT_TRUE(std::regex_match(file->GetPath().filename().string(), std::regex(R"([0-9]+\.[0-9]{12}\.mov)")))
            << file->GetPath();
        EXPECT_TRUE(names.insert(file->GetPath().filename().string()).second);
    }
    // One file for each call: none was overwritten, and nothing else was left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Get()), std::filesystem::directory_iterator()),
              50);
}

}  // namespace
}  // namespace KEL::Unit::Helpers
