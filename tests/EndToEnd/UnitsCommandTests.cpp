/*
 * Runs the units command and looks for two whole rows of its listing, spacing included, so a
 * shifted column fails as a wrong value does.
 */
#include <gtest/gtest.h>

#include "Support/Process.h"

namespace Cairn::Testing {
namespace {

TEST(UnitsCommand, ListsEachUnitWithItsComponentAndBuses) {
    const ProcessResult run = RunCairn("units");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("KELUFanOut               'cdmx fano kvxm'  in: flex  out: flex flex"), std::string::npos)
        << run.out;
    // A unit without input buses shows a dash.
    EXPECT_NE(run.out.find("KELUInputFromProcs       'cinp proc kvxm'  in: -  out: flex"), std::string::npos);
}

}  // namespace
}  // namespace Cairn::Testing
