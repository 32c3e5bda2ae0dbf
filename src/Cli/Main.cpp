#include "Cli/Commands.h"

int main(int argc, char** argv) {
    using namespace Cairn::Cli;
    CLI::App program{"cairn: runs graphs of the Cairn media units", "cairn"};
    program.require_subcommand(1);
    int exitStatus = kExitSuccess;
    AddUnitsCommand(program, exitStatus);
    AddConvertCommand(program, exitStatus);
    try {
        program.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int parsed = program.exit(error);
        return parsed == 0 ? kExitSuccess : kExitUsage;
    }
    return exitStatus;
}
