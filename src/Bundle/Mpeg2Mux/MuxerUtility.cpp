#include "Bundle/Mpeg2Mux/MuxerUtility.h"

#include <cstdarg>
#include <cstdio>

#include "Platform/Core/Preferences.h"

namespace KEL {
namespace {

// -1 when the host program has no such setting, so that every message stays quiet.
int TraceLevel() {
    static const int level = [] {
        const Value value = GetPreference("MuxerDebugLevel", PreferenceDomain::Host);
        return static_cast<int>(value.AsInteger().value_or(-1));
    }();
    return level;
}

}  // namespace

int MuxerUtility::debugImplementation(int level, const char* format, ...) {
    if (TraceLevel() < level) return 0;
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    return written;
}

}  // namespace KEL
