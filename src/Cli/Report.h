#pragma once

// What cairn tells the user on standard error.

#include <exception>
#include <string>

namespace Cairn::Cli {

// One line: what failed, the cause in words, and the status number last when there is one.
void ReportFailure(const std::string& what, const std::exception& error);
void ReportWarning(const std::string& text);

}  // namespace Cairn::Cli
