/*
 * Checks how preferences switch log lines on, how settings convert to booleans and integers, and
 * what a written line looks like. Each death test's child first calls UsePreferences, then runs
 * its checks or writes its lines, and ends through Finish. The parent judges it by its exit code
 * and by what it wrote to stderr. Bodies holding brace lists with commas are functions of their
 * own, because a macro would split its arguments at those commas.
 */
#include "Bundle/Utility/Logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Bundle/Utility/Preferences.h"

namespace KEL {
namespace {

// The preferences are read once a process, so each case runs in a process of its own, from a fresh start.
class Logging : public testing::Test {
protected:
    // In this style the child starts the test program anew instead of continuing a copy of the
    // parent, so nothing the parent has read carries over.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// In the child: these are its preferences from now on.
void UsePreferences(const std::string& text) {
    // The process id keeps children that run at the same time from sharing a file.
    const auto file = std::filesystem::temp_directory_path() / ("cairn-logging-" + std::to_string(getpid()) + ".toml");
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read.
    std::ofstream(file) << text;
    setenv("CAIRN_PREFERENCES", file.c_str(), 1);
    // Must follow setenv and precede the removal: later calls answer from what this one read.
    KELPreferencesGetIntegerValue("");  // reads the file
    std::filesystem::remove(file);
}

// In the child: ends it, passing when no expectation failed.
[[noreturn]] void Finish() {
    // A failed expectation does not end the child, so the exit code has to carry it to the parent.
    std::exit(testing::Test::HasFailure() ? 1 : 0);
}

void CheckModuleLevels() {
    UsePreferences(
        "Debug = 1\nThree.Debug = 3\nAll.Debug = -1\nMinusTwo.Debug = -2\nZero.Debug = 0\nText.Debug = \"5\"\n");
    const struct {
        // A setting of 3 lets 3 through but not 4, and -1 lets every level tried here through,
        // even 1000. -2 has no such meaning: it passes -2 but not 1. A text or an absent key
        // counts as off.
        const char* key;
        SInt32 level;
        bool written;
    } cases[] = {{"Three.Debug", 1, true},     {"Three.Debug", 3, true},  {"Three.Debug", 4, false},
                 {"All.Debug", 1, true},       {"All.Debug", 1000, true}, {"MinusTwo.Debug", 1, false},
                 {"MinusTwo.Debug", -2, true}, {"Zero.Debug", 1, false},  {"Text.Debug", 1, false},
                 {"Absent.Debug", 1, false}};
    for (const auto& c : cases) EXPECT_EQ(KELModuleDebugLevel(c.key, c.level), c.written) << c.key << c.level;
}

TEST_F(Logging, ModuleLevelLetsThroughTheLevelsUpToIt) {
    EXPECT_EXIT(
        {
            CheckModuleLevels();
            Finish();
        },
        testing::ExitedWithCode(0), "^$");
}

TEST_F(Logging, GlobalSwitchComesFirst) {
    const struct {
        const char* debug;
        bool on;
    } cases[] = {{"", false},           {"Debug = 0\n", false},   {"Debug = -3\n", false}, {"Debug = \"1\"\n", false},
                 {"Debug = 1\n", true}, {"Debug = true\n", true}, {"Debug = 2.5\n", true}};
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                UsePreferences(std::string(c.debug) + "Module.Debug = -1\nOther.Debug = 5\n");
                EXPECT_EQ(KELModuleDebugLevel("Module.Debug", 1), c.on);
                EXPECT_EQ(KELModuleDebugLevel("Other.Debug", 5), c.on);
                Finish();
            },
            testing::ExitedWithCode(0), "^$")
            << c.debug;
    }
}

void CheckReaders() {
    UsePreferences(
        "M.Zero = 0\nM.MinusOne = -1\nM.Two = 2\nM.Text = \"yes\"\nM.Yes = true\nM.Fraction = 2.9\n"
        "M.Big = 9999999999\n");
    // An empty optional means no usable setting, which differs from a setting of false or 0.
    // Numbers are true above 0, so -1 reads as false; as integers 2.9 loses its fraction and
    // 9999999999 is held at INT32_MAX. A boolean does not read as an integer.
    const struct {
        const char* key;
        std::optional<bool> flag;
        std::optional<SInt32> number;
    } cases[] = {
        {"M.Zero", false, 0},
        {"M.MinusOne", false, -1},
        {"M.Two", true, 2},
        {"M.Text", std::nullopt, std::nullopt},
        {"M.Yes", true, std::nullopt},
        {"M.Fraction", true, 2},
        {"M.Big", true, INT32_MAX},
        {"M.Absent", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KELPreferencesGetBooleanValue(c.key), c.flag) << c.key;
        EXPECT_EQ(KELPreferencesGetIntegerValue(c.key), c.number) << c.key;
    }
}

TEST_F(Logging, SettingsReadAsBooleansOrIntegersOnlyFromTheirKinds) {
    EXPECT_EXIT(
        {
            CheckReaders();
            Finish();
        },
        testing::ExitedWithCode(0), "^$");
}

constinit LogModule sOn{"On.Debug"};
constinit LogModule sOff{"Off.Debug"};

void WriteLines() {
    int evaluated = 0;
    // The arguments are evaluated only for a line that gets written: this one prints 1, and the
    // two increments below never happen.
    KEL_LOG(sOn, 2, "value %d of %s, %lld", 42, "answer", static_cast<long long>(++evaluated));
    KEL_LOG(sOn, 3, "too detailed %d", ++evaluated);
    KEL_LOG(sOff, 1, "switched off %d", ++evaluated);
    // Writes just the formatted text, without the time and place in front or a newline behind.
    DebugPrint(stderr, sOn, 1, "[%s]", "bare");
    DebugPrint(stderr, sOff, 1, "[%s]", "never");
    EXPECT_EQ(evaluated, 1);
}

void WriteLongLine() {
    KEL_LOG(sOn, 1, "%s", std::string(2000, 'x').c_str());
}

TEST_F(Logging, LineIsTimeFileLineFunctionAndMessage) {
    constexpr const char* kTime = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}";
    EXPECT_EXIT(
        {
            UsePreferences("Debug = 1\nOn.Debug = 2\nOff.Debug = 0\n");
            WriteLines();
            Finish();
        },
        testing::ExitedWithCode(0),
        std::string("^") + kTime + " LoggingTests\\.cpp:[0-9]+:WriteLines value 42 of answer, 1\n\\[bare\\]$");
    EXPECT_EXIT(
        {
            UsePreferences("Debug = 1\nOn.Debug = 1\n");
            WriteLongLine();
            Finish();
        },
        testing::ExitedWithCode(0), ":WriteLongLine x{1023}\n$");
}

TEST(KELFILE, IsWhatFollowsTheLastSlash) {
    const struct {
        const char* path;
        const char* file;
    } cases[] = {{"/src/Bundle/Units/KEL_Unit_Demux_DV.cpp", "KEL_Unit_Demux_DV.cpp"},
                 {"KEL_Unit_FanOut.cpp", "KEL_Unit_FanOut.cpp"},
                 {"src/Units/", ""}};
    for (const auto& c : cases) EXPECT_STREQ(KELFILE(c.path), c.file);
}

}  // namespace
}  // namespace KEL
