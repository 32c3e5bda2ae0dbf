/*
 * Decides from the preferences whether a debug line is due, and formats the lines. A LogModule
 * keeps the result of its first lookup, so a later change of the preference does not reach it,
 * while KELModuleDebugLevel looks the key up on each call.
 */
#include "Bundle/Utility/Logging.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "Bundle/Utility/Preferences.h"
#include "Platform/Core/Preferences.h"

namespace KEL {
namespace {

constexpr SInt32 kEveryLevel = -1;  // as a key's value
constexpr std::size_t kMessageCapacity = 1024;

// Debugging off, an absent key and 0 all give the lowest integer, which no ordinary level passes.
// A value of 3 passes levels up to 3.
SInt32 LookUpHighestLevel(const char* key) {
    const SInt32 value = IsDebugPreferenceOn() ? KELPreferencesGetIntegerValue(key).value_or(0) : 0;
    if (value == 0) return std::numeric_limits<SInt32>::min();
    return value == kEveryLevel ? std::numeric_limits<SInt32>::max() : value;
}

}  // namespace

bool KELModuleDebugLevel(const char* key, SInt32 level) {
    return LookUpHighestLevel(key) >= level;
}

bool LogModule::Confirm(SInt32 level) {
    // The cap keeps a stored result, even that of -1, below the kNotLookedUp mark, which would
    // cause another lookup.
    if (mHighestLevel == kNotLookedUp) mHighestLevel = std::min(LookUpHighestLevel(mKey), kNotLookedUp - 1);
    return mHighestLevel >= level;
}

void DebugPrint(std::FILE* stream, LogModule& module, SInt32 level, const char* format, ...) {
    if (!module.IsOn(level)) return;
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stream, format, arguments);
    va_end(arguments);
}

const char* KELFILE(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

std::string KELAsctime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[64] = {};
    asctime_r(localtime_r(&now, &local), text);
    // asctime_r ends its text with a newline, which would split the log line.
    return {text, std::strcspn(text, "\n")};
}

void WriteLogLine(const char* file, int line, const char* function, const char* format, ...) {
    char message[kMessageCapacity];
    std::va_list arguments;
    va_start(arguments, format);
    // Longer text is cut to 1023 characters.
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "%s %s:%d:%s %s\n", KELAsctime().c_str(), KELFILE(file), line, function, message);
}

}  // namespace KEL
