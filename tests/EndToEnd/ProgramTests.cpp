/*
 * Runs the built cairn program to check what holds for its command line as a whole, then inspects
 * the built binaries with nm and ldd. The list of commands is read from the help text itself, so a
 * new command is tested for its example without being named here. The binary checks start from the
 * program's path, find the unit bundle and the host's files from there, and compare symbol names:
 * the bundle may export only catalogued entry points, and the host may hold none of the units'
 * code.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "Graph/Bundle.h"
#include "Support/Process.h"

namespace Cairn::Testing {
namespace {

// The commands that `cairn --help` lists.
std::vector<std::string> CommandsOf(const std::string& help) {
    std::vector<std::string> commands;
    // With no blank line after the list, end is npos and substr runs to the end of the text.
    const std::size_t start = help.find("Subcommands:");
    const std::size_t end = help.find("\n\n", start);
    const std::string list = help.substr(start, end - start);
    // A name counts only after exactly two spaces, so a line indented deeper is passed over: "\n
    // mix  Mixes" yields mix. The iterator refers to list and line without copying them, so both
    // must outlive the loop.
    const std::regex line(R"(\n  (\S+) )");
    for (auto match = std::sregex_iterator(list.begin(), list.end(), line); match != std::sregex_iterator(); ++match)
        commands.push_back((*match)[1]);
    return commands;
}

TEST(Program, HelpGivesAnExampleForEachCommand) {
    const ProcessResult help = RunCairn("--help");
    ASSERT_EQ(help.exitCode, 0) << help.err;
    const std::vector<std::string> commands = CommandsOf(help.out);
    // An empty list would let the loop below pass without checking a single command.
    ASSERT_FALSE(commands.empty()) << help.out;
    for (const std::string& command : commands) {
        EXPECT_NE(help.out.find("\n  cairn " + command), std::string::npos) << command << " has no example";
        const ProcessResult own = RunCairn(command + " --help");
        EXPECT_EQ(own.exitCode, 0);
        EXPECT_NE(own.out.find("Example"), std::string::npos) << own.out;
        EXPECT_NE(own.out.find("\n  cairn " + command), std::string::npos) << own.out;
    }
}

TEST(Program, WrongUsageExitsWithTwoAndSaysWhy) {
    const struct {
        const char* arguments;
        const char* says;
    } cases[] = {
        {"", "command"},
        {"frob", "there is no command frob: the commands are capture, convert, mix, mux, play, send and units\n"},
        {"--quiet frob tape.dv", "there is no command frob"},
        {"units --no-such-option", "--no-such-option"},
        {"--quiet", "command"},
    };
    for (const auto& c : cases) {
        const ProcessResult run = RunCairn(c.arguments);
        EXPECT_EQ(run.exitCode, 2) << c.arguments;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.arguments << ": " << run.err;
        EXPECT_TRUE(run.out.empty()) << c.arguments;
    }
}

TEST(Program, QuietLeavesStandardErrorEmptyOnSuccessBeforeTheCommandOrAfterIt) {
    for (const char* arguments : {"--quiet units", "units --quiet", "units -q"}) {
        const ProcessResult run = RunCairn(arguments);
        EXPECT_EQ(run.exitCode, 0) << arguments << run.err;
        EXPECT_EQ(run.err, "") << arguments;
        EXPECT_FALSE(run.out.empty()) << arguments;
    }
    EXPECT_EQ(RunCairn("units --verbose").exitCode, 0);
}

// The symbols that `nm` finds in a file, one a line.
std::vector<std::string> Symbols(const std::string& options, const Path& file) {
    std::vector<std::string> symbols;
    std::istringstream lines(OutputOf("nm " + options + " " + Quote(file)));
    for (std::string line; std::getline(lines, line);) symbols.push_back(line);
    return symbols;
}

Path BuildFolder() {
    // The program's path, quoted by the shell's rules.
    const std::string program = OutputOf("printf %s " + CairnProgram());
    // Two steps up, so /b/bin/cairn gives /b, which holds both bin and lib.
    return Path(program).parent_path().parent_path();
}

TEST(Program, TheBundleExportsItsEntryPointsUnmangledAndNothingElse) {
    std::set<std::string> entryPoints;
    for (const UnitCatalogEntry& unit : GetUnitCatalog()) entryPoints.insert(unit.entryPoint);

    // Without --demangle a C++ function among the exports keeps its mangled name, which matches no
    // catalogued entry point.
    const std::vector<std::string> exported =
        Symbols("--dynamic --defined-only --format=just-symbols", BuildFolder() / "lib" / "CairnUnits.so");
    ASSERT_FALSE(exported.empty());
    for (const std::string& symbol : exported) EXPECT_TRUE(entryPoints.contains(symbol)) << symbol;
}

TEST(Program, TheHostLinksNoneOfTheBundlesCode) {
    const Path build = BuildFolder();
    for (const Path& host : {build / "bin" / "cairn", build / "lib" / "libCairnPlatform.so"}) {
        // Without --dynamic nm reads the full symbol table, internal functions included;
        // --defined-only leaves out names the host merely refers to.
        for (const std::string& symbol : Symbols("--defined-only --demangle --format=just-symbols", host)) {
            EXPECT_EQ(symbol.find("KEL"), std::string::npos) << host.filename() << ": " << symbol;
            // Both ends must match, since CairnUnit alone also begins the name of a type that host
            // code uses.
            EXPECT_FALSE(symbol.starts_with("CairnUnit") && symbol.ends_with("Entry"))
                << host.filename() << ": " << symbol;
        }
        // ldd also lists what the linked libraries need in turn, so an indirect link shows too.
        EXPECT_EQ(OutputOf("ldd " + Quote(host)).find("CairnUnits"), std::string::npos) << host;
    }
}

}  // namespace
}  // namespace Cairn::Testing
