#pragma once

// Diagnostics: single lines on standard error.
//
//     constinit LogModule sLog{"KEL_Unit_Demux_DV.Debug"};
//     KEL_LOG(sLog, 1, "frame %d", number);

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <string>

#include "Bundle/Utility/KEL.h"

namespace KEL {

// Whether a line of that level is written: "Debug" is on, and the key's value is -1 or at least the level.
bool KELModuleDebugLevel(const char* key, SInt32 level);

// A debug key whose level is looked up once.
class LogModule {
public:
    constexpr explicit LogModule(const char* key) : mKey(key) {}

    bool IsOn(SInt32 level = 1) { return mHighestLevel.load(std::memory_order_relaxed) >= level && Confirm(level); }

private:
    static constexpr SInt32 kNotLookedUp = std::numeric_limits<SInt32>::max();
    bool Confirm(SInt32 level);

    const char* mKey;
    std::atomic<SInt32> mHighestLevel = kNotLookedUp;
};

// Writes the text without any prefix, when the level passes.
[[gnu::format(printf, 4, 5)]] void DebugPrint(std::FILE* stream, LogModule& module, SInt32 level, const char* format,
                                              ...);

// What follows a path's last slash.
const char* KELFILE(const char* path);
// The local time as asctime gives it, without the newline.
std::string KELAsctime();

[[gnu::format(printf, 4, 5), gnu::cold]] void WriteLogLine(const char* file, int line, const char* function,
                                                           const char* format, ...);

}  // namespace KEL

// A line that is written whatever the preferences say.
#define KEL_LOG_ERROR(...) ::KEL::WriteLogLine(__FILE__, __LINE__, __func__, __VA_ARGS__)

// The arguments are evaluated only when the line is written.
#define KEL_LOG(module, level, ...)                           \
    do {                                                      \
        if ((module).IsOn(level)) KEL_LOG_ERROR(__VA_ARGS__); \
    } while (false)
