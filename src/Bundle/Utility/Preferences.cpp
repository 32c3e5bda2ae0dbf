/*
 * Reads preferences as typed values and leaves the default for an empty result to the caller.
 */
#include "Bundle/Utility/Preferences.h"

#include <algorithm>

#include "Platform/Core/Preferences.h"

namespace KEL {

std::optional<bool> KELPreferencesGetBooleanValue(std::string_view key) {
    const Value value = GetPreference(key);
    // A number is tried first: 2 is true, 0 and -1 are false.
    if (const std::optional<SInt64> number = value.AsInteger()) return *number > 0;
    return value.AsBoolean();
}

std::optional<SInt32> KELPreferencesGetIntegerValue(std::string_view key) {
    const std::optional<SInt64> number = GetPreference(key).AsInteger();
    if (!number) return std::nullopt;
    // Clamped before narrowing: 4294967296 gives 2147483647, where the cast alone would give 0.
    return static_cast<SInt32>(std::clamp<SInt64>(*number, INT32_MIN, INT32_MAX));
}

}  // namespace KEL
