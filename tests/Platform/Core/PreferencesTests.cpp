/*
 * Checks which preferences file is read, how its keys are named and what happens when it cannot be
 * read. Each case writes its files and sets the environment in a child process, asks for settings
 * there and ends through Finish. The parent judges the child by its exit code and by what it wrote
 * to standard error.
 */
#include "Platform/Core/Preferences.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace Cairn {
namespace {

// The preferences are read once a process, so each case runs in a process of its own, from a fresh start.
class Preferences : public testing::Test {
protected:
    // The threadsafe style runs the test program anew for the child instead of only forking it, so
    // nothing the parent has already read is carried over.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The process id keeps children that run at the same time out of each other's files. It is asked
// for inside the child, so the folder belongs to the child, which has to remove it.
std::filesystem::path ScratchFolder() {
    return std::filesystem::temp_directory_path() / ("cairn-preferences-" + std::to_string(getpid()));
}

// Makes the missing folders first, since opening a file does not create them. The stream is a
// temporary that closes at the end of its statement, so the text is in the file before a
// preference is read.
void Write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// In the child: ends it, passing when no expectation failed.
[[noreturn]] void Finish() {
    std::filesystem::remove_all(ScratchFolder());
    // A failed expectation is recorded only in the child's memory, so the exit code has to carry
    // it to the parent.
    std::exit(testing::Test::HasFailure() ? 1 : 0);
}

TEST_F(Preferences, DottedKeysTablesAndQuotedKeysComeToTheSameNames) {
    // A table is no setting itself: A.B is null although A.B.C has a value. What stands under
    // [Host] is found only through the Host domain, by its name without the prefix. The pattern ^$
    // asks for an empty standard error, so a good file must be read in silence.
    EXPECT_EXIT(
        {
            const auto file = ScratchFolder() / "named.toml";
            Write(file,
                  "Debug = true\nKEL_Unit_Demux_DV.Debug = 1\n\"KEL_FileManager.Volumes\" = \"/media\"\n"
                  "[TimingTracker]\nPrint_Tracking_Info_USec_Interval = 250000\n[A.B]\nC = 2.5\n"
                  "[Host]\nMuxerDebugLevel = 3\n");
            setenv("CAIRN_PREFERENCES", file.c_str(), 1);
            EXPECT_EQ(GetPreference("Debug"), Value(true));
            EXPECT_EQ(GetPreference("KEL_Unit_Demux_DV.Debug"), Value(1));
            EXPECT_EQ(GetPreference("KEL_FileManager.Volumes").AsString(), "/media");
            EXPECT_EQ(GetPreference("TimingTracker.Print_Tracking_Info_USec_Interval"), Value(250000));
            EXPECT_EQ(GetPreference("A.B.C"), Value(2.5));
            EXPECT_TRUE(GetPreference("A.B").IsNull());
            EXPECT_EQ(GetPreference("MuxerDebugLevel", PreferenceDomain::Host), Value(3));
            EXPECT_TRUE(GetPreference("MuxerDebugLevel").IsNull());
            EXPECT_TRUE(IsDebugPreferenceOn());
            Finish();
        },
        testing::ExitedWithCode(0), "^$");
}

TEST_F(Preferences, NamedFileComesBeforeTheUsersConfigurationFolder) {
    // Both files exist in both cases, with 1 in the named one and 2 in the user's folder, so the
    // value read tells which file was used.
    const struct {
        bool named;
        int expected;
    } cases[] = {{true, 1}, {false, 2}};
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                Write(ScratchFolder() / "named.toml", "Setting = 1\n");
                Write(ScratchFolder() / "config/cairn/preferences.toml", "Setting = 2\n");
                setenv("XDG_CONFIG_HOME", (ScratchFolder() / "config").c_str(), 1);
                setenv("CAIRN_PREFERENCES", c.named ? (ScratchFolder() / "named.toml").c_str() : "", 1);
                EXPECT_EQ(GetPreference("Setting"), Value(c.expected));
                Finish();
            },
            testing::ExitedWithCode(0), "^$");
    }
}

TEST_F(Preferences, FileIsReadOnceAtFirstUse) {
    // The second text changes one setting and adds another. Neither may show, so a key that was
    // absent at first must not cause a second look at the file.
    EXPECT_EXIT(
        {
            const auto file = ScratchFolder() / "named.toml";
            Write(file, "Setting = 1\n");
            setenv("CAIRN_PREFERENCES", file.c_str(), 1);
            EXPECT_EQ(GetPreference("Setting"), Value(1));
            Write(file, "Setting = 2\nDebug = 1\n");
            EXPECT_EQ(GetPreference("Setting"), Value(1));
            EXPECT_FALSE(IsDebugPreferenceOn());
            Finish();
        },
        testing::ExitedWithCode(0), "^$");
}

TEST_F(Preferences, FileThatCannotBeReadHoldsNoSettingsAndTheUserIsTold) {
    EXPECT_EXIT(
        {
            const auto file = ScratchFolder() / "broken.toml";
            Write(file, "Debug = 1\nSetting = = 2\n");
            setenv("CAIRN_PREFERENCES", file.c_str(), 1);
            EXPECT_TRUE(GetPreference("Debug").IsNull());
            Finish();
        },
        testing::ExitedWithCode(0), "No preferences are read: .*broken.toml, line 2: ");
    // A file named in the environment was asked for, so its absence is reported, though the
    // program goes on without settings.
    EXPECT_EXIT(
        {
            setenv("CAIRN_PREFERENCES", (ScratchFolder() / "absent.toml").c_str(), 1);
            EXPECT_FALSE(IsDebugPreferenceOn());
            Finish();
        },
        testing::ExitedWithCode(0), "No preferences are read: .*absent.toml is missing");
    // Having no file in the configuration folder is the ordinary case and must give no message.
    EXPECT_EXIT(
        {
            unsetenv("CAIRN_PREFERENCES");
            setenv("XDG_CONFIG_HOME", (ScratchFolder() / "nothing").c_str(), 1);
            EXPECT_TRUE(GetPreference("Debug").IsNull());
            Finish();
        },
        testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace Cairn
