/*
 * Runs shell commands for the tests and collects their exit codes and output. Process starts sh as
 * the leader of its own group, with output going to files in a temporary folder; Wait or the
 * destructor then kills what is left of the group and reaps the leader. RunShell returns the
 * result whatever the exit code, while OutputOf, on which the ffmpeg and ffprobe helpers rest,
 * throws unless it is 0.
 */
#include "Support/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace Cairn::Testing {
namespace {

// As in a shell, a death by signal is reported as 128 plus its number: SIGKILL, 9, gives 137.
constexpr int kKilledBase = 128;

std::string ReadText(const Path& path) {
    const Bytes bytes = ReadFile(path);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Ends what is left of a process group, and answers how its leader ended.
int KillAndReap(pid_t id) {
    // The minus sign addresses the whole group, whose number is the leader's process ID.
    kill(-id, SIGKILL);
    int status = 0;
    while (waitpid(id, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(status) ? kKilledBase + WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace

Process::Process(const std::string& command) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Files, unlike pipes, never fill up and block a command that nobody is reading from yet.
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, (mOutput / "out").c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, (mOutput / "err").c_str(), O_WRONLY | O_CREAT, 0600);

    // A group of its own, and signals as a terminal would leave them, whatever started the test.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const char* arguments[] = {"sh", "-c", command.c_str(), nullptr};
    // The error is returned, not left in errno. A command that sh cannot find is no error here: sh
    // itself starts, and ends with 127.
    const int error = posix_spawn(&mID, "/bin/sh", &files, &attributes, const_cast<char**>(arguments), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    if (error != 0) throw std::runtime_error("cannot run " + command);
}

Process::~Process() {
    if (mID != 0) KillAndReap(mID);
}

void Process::Signal(int signal) {
    // This reaches the leader only, not the rest of its group.
    if (mID != 0) kill(mID, signal);
}

ProcessResult Process::Wait() {
    if (mID == 0) throw std::logic_error("the process was already waited for");
    // Until the leader is reaped, nobody else can be given its group's number.
    siginfo_t info;
    // WNOWAIT leaves the ended leader unreaped. Its status is already settled, so the SIGKILL that
    // follows cannot change the exit code.
    while (waitid(P_PID, mID, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    // The ID is cleared first, so the destructor cannot signal a number that has since gone to
    // another process.
    const int exitCode = KillAndReap(std::exchange(mID, 0));
    return {exitCode, ReadText(mOutput / "out"), ReadText(mOutput / "err")};
}

std::string Quote(const Path& path) {
    std::string word = "'";
    // A quote inside the word closes it, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    for (const char character : path.string()) word += character == '\'' ? "'\\''" : std::string(1, character);
    return word + "'";
}

ProcessResult RunShell(const std::string& command) {
    return Process(command).Wait();
}

std::string OutputOf(const std::string& command) {
    ProcessResult result = RunShell(command);
    if (result.exitCode != 0) {
        throw std::runtime_error(command + " ended with " + std::to_string(result.exitCode) + ":\n" + result.err);
    }
    return std::move(result.out);
}

Bytes FFmpeg(const std::string& arguments) {
    // The final dash sends the result to standard output, where no extension tells the format, so
    // the arguments must name it with -f.
    const std::string output = OutputOf("ffmpeg -nostdin -v error " + arguments + " -");
    const auto* bytes = reinterpret_cast<const std::byte*>(output.data());
    return {bytes, bytes + output.size()};
}

std::vector<std::string> FFprobe(const std::string& arguments, const Path& file) {
    std::istringstream output(OutputOf("ffprobe -v error " + arguments + " -of csv=p=0 " + Quote(file)));
    std::vector<std::string> lines;
    for (std::string line; std::getline(output, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::string CairnProgram() {
    return Quote(CAIRN_PROGRAM);
}

ProcessResult RunCairn(const std::string& arguments) {
    return RunShell(CairnProgram() + " " + arguments);
}

std::optional<ProcessResult> RerunWithPreferences(const std::string& toml) {
    // In the child the variable is set, so the call returns empty and the test goes on with its
    // body; the parent gets the child's result instead.
    if (std::getenv("CAIRN_TEST_RERUN")) return std::nullopt;

    const TempDir folder;
    WriteFile(folder / "preferences.toml", std::as_bytes(std::span(toml)));
    const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();
    // The link is read here because in the shell /proc/self/exe would name another program. The
    // filter limits the child to the current test.
    ProcessResult result = RunShell("CAIRN_TEST_RERUN=1 CAIRN_PREFERENCES=" + Quote(folder / "preferences.toml") + " " +
                                    Quote(std::filesystem::read_symlink("/proc/self/exe")) + " --gtest_filter=" +
                                    Quote(std::string(test.test_suite_name()) + "." + test.name()));
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    return result;
}

}  // namespace Cairn::Testing
