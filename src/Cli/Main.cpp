/*
 * Turns the command line into one run of one command. Every registered command becomes a CLI11
 * subcommand, and its setUp ties the options to storage and hands back a runner that is called
 * only after parsing has filled them. The Console gets its settings between parsing and running.
 * The runner's status then passes through CheckStandardOutput, and exceptions become a message and
 * an exit status.
 */
#include <algorithm>
#include <cstdio>
#include <optional>

#include "Cli/Command.h"
#include "Cli/Console.h"
#include "Cli/Interruption.h"
#include "Platform/Core/Preferences.h"

namespace Cairn::Cli {
namespace {

std::string ExamplesOf(const Command& command) {
    std::string text;
    for (const std::string& example : command.examples) text += "\n  " + example;
    return text;
}

// The first word that is no option, when it names no command: CLI11 would only say that one is required.
std::optional<std::string> UnknownCommand(int argc, char** argv) {
    const std::vector<const Command*> commands = GetCommands();
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word.starts_with("-")) continue;
        // A known command ends the search, so that its operands are never taken for a misspelt
        // command.
        if (std::ranges::any_of(commands, [&](const Command* command) { return command->name == word; })) break;
        std::string known;
        for (std::size_t c = 0; c < commands.size(); ++c) {
            // Three commands a, b and c are joined as "a, b and c".
            known += (c == 0 ? "" : c + 1 == commands.size() ? " and " : ", ") + commands[c]->name;
        }
        return "there is no command " + std::string(word) + ": the commands are " + known;
    }
    return std::nullopt;
}

// The paths on standard output are a command's answer: one that could not give them all has failed.
int CheckStandardOutput(int status) {
    // A failure that the command already answered keeps its status. The flush comes first, since
    // buffered text may meet its write error only there; ferror remembers the errors of earlier
    // writes.
    if (status != kExitSuccess || (std::fflush(stdout) == 0 && !std::ferror(stdout))) return status;
    Console::Get().Failure("", CommandError(kFileErr_IO, "standard output", "it cannot be written"));
    return kExitFailure;
}

int Main(int argc, char** argv) {
    InstallInterruptionHandlers();

    CLI::App program{"cairn runs graphs of the Cairn media units: it moves DV and HDV from tape to files.", "cairn"};
    program.require_subcommand(1);
    // --quiet and --verbose may come after the command, too.
    program.fallthrough();
    // The flags write into this object during the parse, so it has to outlive program.parse.
    Console::Settings settings;
    program.add_flag("-q,--quiet", settings.quiet, "Leave only warnings and errors on standard error");
    program.add_flag("-v,--verbose", settings.verbose, "Let the units' own diagnostics through");

    std::string examples = "Examples:";
    std::vector<std::pair<CLI::App*, Runner>> commands;
    for (const Command* command : GetCommands()) {
        CLI::App* app = program.add_subcommand(command->name, command->summary);
        app->footer("Example" + std::string(command->examples.size() > 1 ? "s:" : ":") + ExamplesOf(*command));
        commands.emplace_back(app, command->setUp(*app));
        examples += ExamplesOf(*command);
    }
    program.footer(examples + "\n\nEach command's --help tells more.");

    try {
        program.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 throws a ParseError for --help too, with exit code 0, which must not be answered
        // as an unknown command.
        if (const std::optional<std::string> unknown = UnknownCommand(argc, argv);
            unknown && error.get_exit_code() != 0) {
            Console::Get().Usage(*unknown);
            return kExitUsage;
        }
        // exit prints the help or the error; CLI11's own nonzero codes all become kExitUsage.
        const int parsed = program.exit(error);
        return parsed == 0 ? kExitSuccess : kExitUsage;
    }

    // The preference can turn the diagnostics on, but not off against --verbose.
    settings.verbose = settings.verbose || IsDebugPreferenceOn();
    Console::Configure(settings);
    for (const auto& [app, runner] : commands) {
        if (!app->parsed()) continue;
        try {
            // Standard output is checked only when the runner returns; one that throws is answered
            // below.
            return CheckStandardOutput(runner());
        } catch (const UsageError& error) {
            Console::Get().Failure("", error);
            return kExitUsage;
        } catch (const std::exception& error) {
            Console::Get().Failure("", error);
            return kExitFailure;
        }
    }
    return kExitUsage;
}

}  // namespace
}  // namespace Cairn::Cli

int main(int argc, char** argv) {
    // Main answers every failure of a command; what reaches here is the program's own set-up failing.
    try {
        return Cairn::Cli::Main(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cairn: %s\n", error.what());
    } catch (...) {
        std::fputs("cairn: an unexpected error occurred\n", stderr);
    }
    return Cairn::Cli::kExitFailure;
}
