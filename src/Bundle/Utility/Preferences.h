#pragma once

#include <optional>
#include <string_view>

#include "Bundle/Utility/KEL.h"

namespace KEL {

// A Boolean, or whether a number is above 0. Empty for an absent key and for any other type.
std::optional<bool> KELPreferencesGetBooleanValue(std::string_view key);
// Empty for an absent key and for anything but a number.
std::optional<SInt32> KELPreferencesGetIntegerValue(std::string_view key);

}  // namespace KEL
