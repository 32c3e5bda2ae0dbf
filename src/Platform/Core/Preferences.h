#pragma once

// Per-user settings: the TOML file that CAIRN_PREFERENCES names, or $XDG_CONFIG_HOME/cairn/preferences.toml.
// The file is read once, at first use.

#include <string_view>

#include "Platform/Core/Value.h"

namespace Cairn {

enum class PreferenceDomain {
    Units,  // the top level of the file
    Host,   // its [Host] table: the settings of the program that loads the bundle
};

// The value under a dotted key such as "KEL_Unit_Demux_DV.Debug"; null when there is none.
Value GetPreference(std::string_view key, PreferenceDomain domain = PreferenceDomain::Units);

// The global "Debug" switch.
bool IsDebugPreferenceOn();

}  // namespace Cairn
