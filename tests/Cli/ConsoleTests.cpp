/*
 * Pins the exact text that the command line console produces, from failure, progress and summary
 * lines to the choice between standard output and standard error. The first tests call the
 * formatting functions directly. The later ones hand a Console two temporary files in place of its
 * streams and read them back through Capture. The last test needs the real standard error and
 * redirects its descriptor for a while.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "Cli/Console.h"
#include "Graph/Graph.h"
#include "Support/Files.h"

namespace Cairn::Cli {
namespace {

// A stream whose text can be read back.
class Capture : Pinned {
public:
    Capture() : mFile(std::tmpfile()) {}
    ~Capture() { std::fclose(mFile); }
    std::FILE* Get() const { return mFile; }
    std::string Text() const {
        std::fflush(mFile);
        // The write position stands at the end of the file, so it is also the length of the text;
        // an untouched stream gives an empty string.
        std::string text(static_cast<std::size_t>(std::ftell(mFile)), '\0');
        std::rewind(mFile);
        text.resize(std::fread(text.data(), 1, text.size(), mFile));
        // Goes back to the end so that later output is appended, and so that the stream may switch
        // from reading to writing.
        std::fseek(mFile, 0, SEEK_END);
        return text;
    }

private:
    std::FILE* mFile;
};

TEST(Console, AFailureIsOneLineThatNamesTheFileAndTheCauseWithTheStatusLast) {
    const struct {
        // An exception_ptr keeps the thrown type, so one table can hold errors of unrelated
        // classes. A CommandError's own file wins over the one passed in, and an error without a
        // status gets no number.
        std::exception_ptr error;
        const char* file;
        const char* line;
    } cases[] = {
        {std::make_exception_ptr(StatusError(kFileErr_DiskFull)), "out.mov", "cairn: out.mov: the disk is full (-34)"},
        {std::make_exception_ptr(CommandError(kFileErr_AlreadyExists, "clip.mov", "it exists")), "tape.dv",
         "cairn: clip.mov: it exists (-48)"},
        {std::make_exception_ptr(GraphError(kCairnErr_TooManyEmptyPulls, nullptr)), "tape dv.m2t",
         "cairn: tape dv.m2t: an input delivered nothing for too long (-67421)"},
        {std::make_exception_ptr(std::runtime_error("cannot load")), "", "cairn: cannot load"},
    };
    for (const auto& c : cases) {
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& error) {
            EXPECT_EQ(FormatFailure(c.file, error), c.line);
        }
    }
}

TEST(Console, ProgressShowsPositionSpeedAndTimeLeft) {
    // The bar has 24 cells: 30 of 120 seconds fills 6. At 30 / 10 = 3.0x the other 90 seconds take
    // 0:30.
    EXPECT_EQ(FormatProgress({30, 120}, 10), "[######------------------] 0:30 of 2:00  3.0x  0:30 left");
    EXPECT_EQ(FormatProgress({3725, std::nullopt}, 3725), "1:02:05  1.0x");
    // With no time elapsed the speed is shown as 0.0x and the time left is omitted, which avoids a
    // division by zero.
    EXPECT_EQ(FormatProgress({0, 60}, 0), "[------------------------] 0:00 of 1:00  0.0x");
    // A position past the total fills the bar and leaves 0:00, never a longer bar or a negative
    // time.
    EXPECT_EQ(FormatProgress({90, 60}, 30), "[########################] 1:30 of 1:00  3.0x  0:00 left");

    using enum ProgressState::Measure;
    // Bytes use decimal units: 25 MB in 5 seconds is 5 MB/s, and the remaining 75 MB take 15
    // seconds.
    EXPECT_EQ(FormatProgress({25e6, 100e6, Bytes}, 5),
              "[######------------------] 25.0 MB of 100.0 MB  5.0 MB/s  0:15 left");
    EXPECT_EQ(FormatProgress({999, std::nullopt, Bytes}, 0), "999 B  0 B/s");
}

TEST(Console, SummaryTellsTheMediaAndTheTimeTakenAndWhatTheCommandAdds) {
    EXPECT_EQ(FormatSummary(ProgressState{90, 120}, 30, ""), "finished: 1:30 of media in 0:30 (3.0x)");
    EXPECT_EQ(FormatSummary(ProgressState{0, std::nullopt}, 0, "no file"),
              "finished: 0:00 of media in 0:00 (0.0x); no file");
    EXPECT_EQ(FormatSummary(ProgressState{1.5e9, 1.5e9, ProgressState::Measure::Bytes}, 60, ""),
              "finished: 1.5 GB read in 1:00 (25.0 MB/s)");
    // Without a progress state there is no amount or speed to tell, just the elapsed time and the
    // command's addition.
    EXPECT_EQ(FormatSummary(std::nullopt, 3725, "2 files, 7 buffers written"),
              "finished in 1:02:05; 2 files, 7 buffers written");
}

TEST(Console, PathsAloneGoToStandardOutputAndQuietLeavesWarningsAndErrors) {
    for (const bool quiet : {false, true}) {
        Capture out, error;
        Console console(out.Get(), error.Get(), false, {.quiet = quiet});
        console.ShowProgress({1, 2}, 1);
        console.Note("3 frames written");
        console.FinishedFile("my tapes/clip 2.mov");
        console.Warning("a break at 0:01:02");
        console.Failure("clip.mov", StatusError(kFileErr_IO));
        // A finished path stands bare on its line, the same with quiet or without, so a script can
        // read standard output as a list of files.
        EXPECT_EQ(out.Text(), "my tapes/clip 2.mov\n");
        EXPECT_EQ(error.Text(), std::string(quiet ? "" : "cairn: 3 frames written\n") +
                                    "cairn: warning: a break at 0:01:02\n"
                                    "cairn: clip.mov: an input or output error occurred (-36)\n");
    }
}

TEST(Console, TheProgressBarShowsOnATerminalOnlyAndIsClearedBeforeOtherLines) {
    Capture out, error;
    Console console(out.Get(), error.Get(), true, {});
    console.ShowProgress({1, 2}, 1);
    console.ShowProgress({1.1, 2}, 1.05);  // too soon to redraw
    console.Warning("late");
    console.ShowProgress({2, 2}, 2);
    console.EndProgress();
    // The carriage return and the erase sequence wipe the line before each drawing. The warning
    // needs the same prefix, or its text would be mixed with what is left of the bar.
    const std::string bar1 = "\r\033[K" + FormatProgress({1, 2}, 1);
    const std::string bar2 = "\r\033[K" + FormatProgress({2, 2}, 2);
    EXPECT_EQ(error.Text(), bar1 + "\r\033[Kcairn: warning: late\n" + bar2 + "\r\033[K");

    Capture quietError;
    Console quiet(out.Get(), quietError.Get(), true, {.quiet = true});
    quiet.ShowProgress({1, 2}, 1);
    EXPECT_EQ(quietError.Text(), "");
}

// Each test runs in a process of its own, so this one may move standard error.
TEST(Console, TheUnitsDiagnosticsReachStandardErrorOnlyWhenVerbose) {
    for (const bool verbose : {false, true}) {
        const Testing::TempDir dir;
        const Testing::Path log = dir / "stderr";
        std::fflush(stderr);
        // Keeps a second descriptor for the real standard error, which the dup2 below replaces
        // with the log.
        const int saved = dup(STDERR_FILENO);
        std::FILE* file = std::fopen(log.c_str(), "w");
        dup2(fileno(file), STDERR_FILENO);

        // Must follow the redirection, so that whatever it does to standard error applies to the
        // log and is undone when the saved descriptor is put back.
        Console::Configure({.verbose = verbose});
        std::fprintf(stderr, "a unit's diagnostic\n");
        std::fflush(stderr);
        Console::Get().Warning("the program's own");

        dup2(saved, STDERR_FILENO);
        close(saved);
        std::fclose(file);
        const auto bytes = Testing::ReadFile(log);
        const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        EXPECT_EQ(text, std::string(verbose ? "a unit's diagnostic\n" : "") + "cairn: warning: the program's own\n");
    }
}

}  // namespace
}  // namespace Cairn::Cli
