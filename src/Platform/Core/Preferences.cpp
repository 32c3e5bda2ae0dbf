#include "Platform/Core/Preferences.h"

#include <toml++/toml.h>

#include <cstdlib>
#include <map>

namespace Cairn {
namespace {

using Settings = std::map<std::string, Value, std::less<>>;

std::string GetPreferencesPath() {
    const auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    };
    if (std::string path = variable("CAIRN_PREFERENCES"); !path.empty()) return path;
    const std::string folder = variable("XDG_CONFIG_HOME");
    return (folder.empty() ? variable("HOME") + "/.config" : folder) + "/cairn/preferences.toml";
}

// Tables, dotted keys and quoted keys with dots in them all come to the same names.
void Flatten(const toml::table& table, const std::string& prefix, Settings& settings) {
    for (const auto& [key, node] : table) {
        const std::string name = prefix + std::string(key.str());
        if (const auto* inner = node.as_table()) Flatten(*inner, name + ".", settings);
        if (const auto* flag = node.as_boolean()) settings[name] = flag->get();
        if (const auto* integer = node.as_integer()) settings[name] = integer->get();
        if (const auto* number = node.as_floating_point()) settings[name] = number->get();
        if (const auto* text = node.as_string()) settings[name] = text->get();
    }
}

Settings ReadSettings() {
    Settings settings;
    try {
        Flatten(toml::parse_file(GetPreferencesPath()), "", settings);
    } catch (const toml::parse_error&) {
        // A file that is absent or cannot be read holds no settings.
    }
    return settings;
}

}  // namespace

Value GetPreference(std::string_view key, PreferenceDomain domain) {
    static const auto* settings = new Settings(ReadSettings());  // outlives every thread
    const auto found =
        domain == PreferenceDomain::Host ? settings->find("Host." + std::string(key)) : settings->find(key);
    return found != settings->end() ? found->second : Value();
}

bool IsDebugPreferenceOn() {
    static const bool isOn = [] {
        const Value debug = GetPreference("Debug");
        return debug.AsBoolean().value_or(debug.AsInteger().value_or(0) > 0);
    }();
    return isOn;
}

}  // namespace Cairn
