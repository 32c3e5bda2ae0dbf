#pragma once

// The commands of the cairn program. Each runs one graph and answers the exit status.

#include <CLI/CLI.hpp>

namespace Cairn::Cli {

// Exit statuses.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Adds a command to the program; the callback runs it when it was chosen, and answers its exit status.
void AddUnitsCommand(CLI::App& program, int& exitStatus);
void AddConvertCommand(CLI::App& program, int& exitStatus);

}  // namespace Cairn::Cli
