/*
 * Turns progress, summaries and failures into lines of text and writes them to the program's two
 * streams. The Format functions keep no state; the Console methods that write hold mMutex, and a
 * full line first clears the progress bar, so the two never mix. One Console serves the process,
 * and Configure replaces it, so a reference from Get must not be kept across that call, nor may
 * another thread be using the console then.
 */
#include "Cli/Console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <memory>

#include "Graph/Graph.h"

namespace Cairn::Cli {
namespace {

constexpr int kBarWidth = 24;
constexpr double kRedrawInterval = 0.2;  // seconds

std::string Clock(double seconds) {
    // Fractions are cut off and negative times become 0: 125.9 gives "2:05" and 3725 gives
    // "1:02:05".
    const auto whole = static_cast<long>(std::max(0.0, seconds));
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    }
    return text;
}

// "12.3 MB", "512 KB", "100 B"; in powers of 1000, as disks count.
std::string Size(double bytes) {
    constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    std::size_t unit = 0;
    // Stops at the last unit, so huge values stay in TB. 12345678 is divided twice and gives "12.3
    // MB".
    for (bytes = std::max(0.0, bytes); bytes >= 1000 && unit + 1 < std::size(kUnits); ++unit) bytes /= 1000;
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
    return text;
}

std::string Amount(const ProgressState& state, double value) {
    return state.measure == ProgressState::Measure::Bytes ? Size(value) : Clock(value);
}

// "3.0x" against real time, or "12.3 MB/s".
std::string Speed(const ProgressState& state, double elapsed) {
    const double speed = elapsed > 0 ? state.position / elapsed : 0;
    if (state.measure == ProgressState::Measure::Bytes) return Size(speed) + "/s";
    char text[32];
    std::snprintf(text, sizeof text, "%.1fx", speed);
    return text;
}

std::unique_ptr<Console>& ProcessConsole() {
    static std::unique_ptr<Console> console =
        std::make_unique<Console>(stdout, stderr, isatty(STDERR_FILENO) != 0, Console::Settings{});
    return console;
}

}  // namespace

std::string FormatProgress(const ProgressState& state, double elapsed) {
    std::string line;
    const double speed = elapsed > 0 ? state.position / elapsed : 0;
    if (state.total && *state.total > 0) {
        // The clamp keeps `filled` within 0 to 24; past the total, the count of dashes would go
        // negative and turn into a huge string length. At 30 of 120 seconds, 6 marks and 18 dashes
        // are drawn.
        const double done = std::clamp(state.position / *state.total, 0.0, 1.0);
        const int filled = static_cast<int>(std::lround(done * kBarWidth));
        line = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "] ";
        line += Amount(state, state.position) + " of " + Amount(state, *state.total);
    } else {
        line = Amount(state, state.position);
    }
    line += "  " + Speed(state, elapsed);
    // A speed of 0 would divide by zero, so no time left is shown. After 10 s at 30 of 120 the
    // speed is 3 and "0:30 left" follows.
    if (state.total && speed > 0) line += "  " + Clock((*state.total - state.position) / speed) + " left";
    return line;
}

std::string FormatSummary(const std::optional<ProgressState>& state, double elapsed, std::string_view detail) {
    std::string line = "finished";
    if (state) {
        const bool media = state->measure == ProgressState::Measure::Seconds;
        // What was read: a limit or a break may leave some of it out of the files, which the detail counts.
        line += ": " + Amount(*state, state->position) + (media ? " of media" : " read") + " in " + Clock(elapsed) +
                " (" + Speed(*state, elapsed) + ")";
    } else {
        line += " in " + Clock(elapsed);
    }
    if (!detail.empty()) line.append("; ").append(detail);
    return line;
}

std::string FormatFailure(std::string_view file, const std::exception& error) {
    std::string line = "cairn: ";
    const auto* own = dynamic_cast<const CommandError*>(&error);
    if (own && !own->GetFile().empty()) file = own->GetFile();
    if (!file.empty()) line.append(file).append(": ");
    // Tested before StatusError, which CommandError derives from; the other way round its own
    // words would be replaced by the status's description.
    if (own) {
        line += std::string(own->what()) + " (" + std::to_string(own->GetStatus()) + ")";
    } else if (const auto* failure = dynamic_cast<const StatusError*>(&error)) {
        line += DescribeStatus(failure->GetStatus()) + " (";
        const auto* graphError = dynamic_cast<const GraphError*>(&error);
        if (graphError && graphError->GetUnit()) line += graphError->GetUnit()->GetName() + ", ";
        line += std::to_string(failure->GetStatus()) + ")";
    } else {
        line += error.what();
    }
    return line;
}

Console::Console(std::FILE* out, std::FILE* error, bool errorIsTerminal, Settings settings)
    : mOut(out), mError(error), mShowsProgress(errorIsTerminal && !settings.quiet), mSettings(settings) {}

Console& Console::Get() {
    return *ProcessConsole();
}

void Console::Configure(Settings settings) {
    // Flushed while descriptor 2 still leads to the user, so that text already buffered does not
    // end in /dev/null.
    std::fflush(stderr);
    std::FILE* own = stderr;
    if (!settings.verbose) {
        const int copy = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
        std::FILE* stream = copy >= 0 ? fdopen(copy, "w") : nullptr;
        // The private stream must exist before descriptor 2 is redirected, for the copy is then
        // the only way left to the user. If any step fails, `own` stays stderr and nothing is
        // redirected.
        if (stream && nowhere >= 0 && dup2(nowhere, STDERR_FILENO) >= 0) {
            std::setvbuf(stream, nullptr, _IOLBF, 0);
            own = stream;
        } else if (stream) {
            // fclose closes `copy` too, so the descriptor is closed by itself only when fdopen
            // gave no stream.
            std::fclose(stream);
        } else if (copy >= 0) {
            close(copy);
        }
        if (nowhere >= 0) close(nowhere);
    }
    // The terminal test asks about `own`, since descriptor 2 may now be /dev/null.
    ProcessConsole() = std::make_unique<Console>(stdout, own, isatty(fileno(own)) != 0, settings);
}

void Console::FinishedFile(const std::filesystem::path& path) {
    const std::lock_guard lock(mMutex);
    WriteLine(mOut, path.string());
}

void Console::Warning(std::string_view text) {
    const std::lock_guard lock(mMutex);
    WriteLine(mError, "cairn: warning: " + std::string(text));
}

void Console::Usage(std::string_view text) {
    const std::lock_guard lock(mMutex);
    WriteLine(mError, "cairn: " + std::string(text));
}

void Console::Failure(std::string_view file, const std::exception& error) {
    const std::lock_guard lock(mMutex);
    WriteLine(mError, FormatFailure(file, error));
}

void Console::Note(std::string_view text) {
    if (mSettings.quiet) return;
    const std::lock_guard lock(mMutex);
    WriteLine(mError, "cairn: " + std::string(text));
}

void Console::ShowProgress(const ProgressState& state, double elapsed) {
    if (!mShowsProgress) return;
    const std::lock_guard lock(mMutex);
    // The wait applies only while a bar is on screen, so the first one, and the one after a
    // printed line has cleared it, is drawn at once.
    if (mBarShown && elapsed - mBarDrawnAt < kRedrawInterval) return;
    mBarDrawnAt = elapsed;
    mBarShown = true;
    std::fprintf(mError, "\r\033[K%s", FormatProgress(state, elapsed).c_str());
    std::fflush(mError);
}

void Console::EndProgress() {
    const std::lock_guard lock(mMutex);
    ClearBar();
}

void Console::WriteLine(std::FILE* stream, std::string_view text) {
    // Clears the bar even for standard output, since both streams may share a terminal. The caller
    // already holds mMutex, which is not recursive and must not be locked again here.
    ClearBar();
    std::fprintf(stream, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stream);
}

void Console::ClearBar() {
    // Sends the erase codes only if a bar was drawn, so none reach a stream that shows no
    // progress.
    if (!std::exchange(mBarShown, false)) return;
    std::fputs("\r\033[K", mError);
    std::fflush(mError);
}

}  // namespace Cairn::Cli
