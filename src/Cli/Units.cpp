/*
 * Opens the units of the bundle one after another and prints a line for each with its component
 * codes and the media types of its buses. The catalog gives the kinds to try; those that HasUnit
 * does not find are gathered into one closing note. kUnits offers ListUnits to the command line as
 * its runner.
 */
#include <cstdio>

#include "Cli/Command.h"
#include "Cli/Console.h"
#include "Graph/Bundle.h"

namespace Cairn::Cli {
namespace {

std::string Buses(CairnUnit& unit, Scope scope) {
    const auto count = unit.GetProperty<UInt32>({kCairnUnitProperty_ElementCount, scope, 0});
    std::string text;
    for (UInt32 element = 0; element < count; ++element) {
        if (!text.empty()) text += ' ';
        text += FourCCString(unit.GetProperty<FourCC>({kCairnUnitProperty_BusMediaType, scope, element}));
    }
    // A scope without elements prints as a dash.
    return text.empty() ? "-" : text;
}

int ListUnits() {
    int status = kExitSuccess;
    std::string missing;
    for (const UnitCatalogEntry& entry : GetUnitCatalog()) {
        // A kind that is not there leaves the exit status alone. A bundle that cannot be loaded
        // throws here, outside the try, and ends the listing.
        if (!HasUnit(entry.kind)) {
            missing += missing.empty() ? entry.className : std::string(", ") + entry.className;
            continue;
        }
        const ComponentDescription description = entry.GetDescription();
        const std::string component = FourCCString(description.componentType) + " " +
                                      FourCCString(description.componentSubType) + " " +
                                      FourCCString(description.componentManufacturer);
        try {
            const Ref<CairnUnit> unit = OpenUnit(entry.kind);
            const std::string inputs = Buses(*unit, Scope::Input);
            const std::string outputs = Buses(*unit, Scope::Output);
            unit->Close();
            std::printf("%-24s '%s'  in: %s  out: %s\n", entry.className, component.c_str(), inputs.c_str(),
                        outputs.c_str());
        } catch (const std::exception& error) {
            // One unit's failure is reported and the loop goes on, but the command then exits with
            // failure.
            Console::Get().Failure(entry.className, error);
            status = kExitFailure;
        }
    }
    if (!missing.empty()) Console::Get().Note("not in this bundle yet: " + missing);
    return status;
}

const CommandRegistration kUnits{{
    .name = "units",
    .summary = "Open each unit and list its component and buses",
    .examples = {"cairn units"},
    .setUp = [](CLI::App&) -> Runner { return ListUnits; },
}};

}  // namespace
}  // namespace Cairn::Cli
