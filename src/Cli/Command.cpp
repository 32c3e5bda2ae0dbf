/*
 * Collects the commands as static registrations run, and hands out pointers to them sorted by
 * name.
 */
#include "Cli/Command.h"

#include <algorithm>
#include <deque>

namespace Cairn::Cli {
namespace {

// Filled while constants are made, before main.
std::deque<Command>& Registry() {
    // Made on first use, so registering works whatever order the files' constants are constructed
    // in.
    static std::deque<Command> commands;
    return commands;
}

}  // namespace

CommandRegistration::CommandRegistration(Command command) {
    Registry().push_back(std::move(command));
}

std::vector<const Command*> GetCommands() {
    std::vector<const Command*> commands;
    for (const Command& command : Registry()) commands.push_back(&command);
    std::ranges::sort(commands, {}, &Command::name);
    return commands;
}

}  // namespace Cairn::Cli
