#pragma once

// Other programs: cairn itself, and the tools that judge its output.

#include <sys/types.h>

#include "Support/Files.h"

namespace Cairn::Testing {

struct ProcessResult {
    int exitCode = 0;  // 128 plus the signal for a process that was killed
    std::string out;
    std::string err;
};

// A shell command that runs beside the test. Begin it with `exec` for signals to reach the program itself.
class Process : Pinned {
public:
    explicit Process(const std::string& command);
    ~Process();  // kills what still runs

    pid_t GetID() const { return mID; }
    void Signal(int signal);
    ProcessResult Wait();

private:
    TempDir mOutput;
    pid_t mID = 0;
};

// A word for the shell.
std::string Quote(const Path& path);

ProcessResult RunShell(const std::string& command);
// The standard output of a command; throws, with its standard error, unless it succeeds.
std::string OutputOf(const std::string& command);
// What `ffmpeg -v error <arguments> -` writes.
Bytes FFmpeg(const std::string& arguments);
// The lines of `ffprobe -v error <arguments> -of csv=p=0 <file>` that are not empty.
std::vector<std::string> FFprobe(const std::string& arguments, const Path& file);

// The path of the cairn program, quoted, and a run of it.
std::string CairnProgram();
ProcessResult RunCairn(const std::string& arguments);

// Preferences are read once a process, so a test that needs some runs again in a process of its own:
//
//     if (const auto run = RerunWithPreferences("Debug = 1")) { /* may look at run->err */ return; }
//
// In that process the call answers empty and the test goes on; its failure fails the test that started it.
std::optional<ProcessResult> RerunWithPreferences(const std::string& toml);

}  // namespace Cairn::Testing
