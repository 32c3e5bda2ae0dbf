#pragma once

// What cairn tells the user. Standard output gets the path of each finished file, one a line, and nothing else. Its own
// standard error gets failures and warnings always, and a progress bar (on a terminal) and closing notes unless it is
// quiet. The units write diagnostics of their own to the C stderr stream, which reaches the user only when it is
// verbose. Safe on any thread.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Core/Status.h"

namespace Cairn::Cli {

// Where a run stands: in seconds of media, or in bytes read where the media does not tell its times.
struct ProgressState {
    enum class Measure { Seconds, Bytes };

    double position = 0;
    std::optional<double> total;  // none when the length is not known, as for a live source
    Measure measure = Measure::Seconds;
};

// A failure that a command finds itself, told in its own words.
class CommandError : public StatusError {
public:
    CommandError(Status status, std::string file, std::string cause)
        : StatusError(status), mFile(std::move(file)), mCause(std::move(cause)) {}
    const std::string& GetFile() const { return mFile; }
    const char* what() const noexcept override { return mCause.c_str(); }

private:
    std::string mFile;
    std::string mCause;
};

// The progress line: where the run is, how fast it goes (against real time, or in bytes a second), and the time left
// when the length is known. `elapsed` is seconds of real time since the run began.
std::string FormatProgress(const ProgressState& state, double elapsed);

// The closing summary of a run: the media it went through, when that is known, the time it took, and what the command
// adds, such as what it wrote.
std::string FormatSummary(const std::optional<ProgressState>& state, double elapsed, std::string_view detail);

// One line that names the file and the cause in words, with the status number last when there is one. A CommandError
// names its own file.
std::string FormatFailure(std::string_view file, const std::exception& error);

class Console : Pinned {
public:
    struct Settings {
        bool quiet = false;
        bool verbose = false;  // lets the units' own diagnostics through
    };

    // Writes to these; the progress bar shows only when `errorIsTerminal`.
    Console(std::FILE* out, std::FILE* error, bool errorIsTerminal, Settings settings);

    // The program's console. Until Configure it writes to standard output and standard error as they are.
    static Console& Get();
    // Once, after the arguments are read: keeps a stream of its own for standard error, and unless verbose, sends the
    // C stderr stream, which the units write to, nowhere.
    static void Configure(Settings settings);

    const Settings& GetSettings() const { return mSettings; }

    void FinishedFile(const std::filesystem::path& path);
    void Warning(std::string_view text);
    void Failure(std::string_view file, const std::exception& error);
    // Wrong usage, in words: "cairn: cannot convert a.dv to b.mov".
    void Usage(std::string_view text);
    // A closing summary and other notes; not when quiet.
    void Note(std::string_view text);

    // Redraws the bar, at most a few times a second. `elapsed` as for FormatProgress.
    void ShowProgress(const ProgressState& state, double elapsed);
    void EndProgress();

private:
    void WriteLine(std::FILE* stream, std::string_view text);  // under mMutex
    void ClearBar();                                           // under mMutex

    std::FILE* const mOut;
    std::FILE* const mError;
    const bool mShowsProgress;
    const Settings mSettings;
    std::mutex mMutex;
    bool mBarShown = false;
    double mBarDrawnAt = -1;
};

}  // namespace Cairn::Cli
