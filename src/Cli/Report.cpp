/*
 * Writes one line to standard error for each failure or warning, taking the cause from the status
 * of a StatusError and from what() for other exceptions.
 */
#include "Cli/Report.h"

#include <cstdio>

#include "Platform/Core/Status.h"

namespace Cairn::Cli {

void ReportFailure(const std::string& what, const std::exception& error) {
    if (const auto* failure = dynamic_cast<const StatusError*>(&error)) {
        std::fprintf(stderr, "cairn: %s: %s (%d)\n", what.c_str(), DescribeStatus(failure->GetStatus()).c_str(),
                     failure->GetStatus());
    } else {
        std::fprintf(stderr, "cairn: %s: %s\n", what.c_str(), error.what());
    }
}

void ReportWarning(const std::string& text) {
    std::fprintf(stderr, "cairn: warning: %s\n", text.c_str());
}

}  // namespace Cairn::Cli
