#pragma once

// The commands of the cairn program. Each lives in a file of its own and registers itself there:
//
//     namespace {
//     struct Arguments { std::filesystem::path input; FileOptions file; };
//
//     Runner SetUp(CLI::App& command) {
//         auto arguments = std::make_shared<Arguments>();
//         command.add_option("INPUT", arguments->input, "The file to read")->required();
//         AddFileOptions(command, arguments->file);
//         return [arguments] { return Convert(*arguments); };
//     }
//
//     const CommandRegistration kConvert{{"convert", "Convert a recording", {"cairn convert tape.dv tape.mov"},
//     SetUp}}; }  // namespace
//
// A runner answers the exit status; a failure that it throws is reported as one line and exits with 1, and a UsageError
// exits with 2.

#include <CLI/CLI.hpp>

#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace Cairn::Cli {

// Exit statuses.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

using Runner = std::function<int()>;

// Wrong usage that only the command itself can see, such as two files that cannot go together.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Command {
    std::string name;
    std::string summary;
    std::vector<std::string> examples;  // whole command lines, shown by --help
    // Adds the command's arguments and options, and answers what runs it once they are parsed.
    std::function<Runner(CLI::App& command)> setUp;
};

// Registers a command for the life of the program; make one a constant at namespace scope.
class CommandRegistration {
public:
    explicit CommandRegistration(Command command);
};

// In the order of their names.
std::vector<const Command*> GetCommands();

}  // namespace Cairn::Cli
