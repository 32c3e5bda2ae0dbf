/*
 * Reads the user's TOML settings once into a flat map of dotted names and answers lookups from it.
 * The first GetPreference call finds the path, parses the file and flattens its tables, while
 * other threads that call wait for the static to be ready. The map does not change after that, so
 * lookups need no lock.
 */
#include "Platform/Core/Preferences.h"

#include <toml++/toml.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace Cairn {
namespace {

using Settings = std::map<std::string, Value, std::less<>>;

std::string GetVariable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string GetPreferencesPath() {
    if (std::string path = GetVariable("CAIRN_PREFERENCES"); !path.empty()) return path;
    const std::string folder = GetVariable("XDG_CONFIG_HOME");
    return (folder.empty() ? GetVariable("HOME") + "/.config" : folder) + "/cairn/preferences.toml";
}

// Tables, dotted keys and quoted keys with dots in them all come to the same names.
void Flatten(const toml::table& table, const std::string& prefix, Settings& settings) {
    for (const auto& [key, node] : table) {
        const std::string name = prefix + std::string(key.str());
        // A table named Host passes on the prefix "Host.", so its key Debug is stored as
        // "Host.Debug". Arrays, dates and times match none of these tests and are left out.
        if (const auto* inner = node.as_table()) Flatten(*inner, name + ".", settings);
        if (const auto* flag = node.as_boolean()) settings[name] = flag->get();
        if (const auto* integer = node.as_integer()) settings[name] = integer->get();
        if (const auto* number = node.as_floating_point()) settings[name] = number->get();
        if (const auto* text = node.as_string()) settings[name] = text->get();
    }
}

// A file that is absent holds no settings. One that cannot be read holds none either, and the user is told why.
Settings ReadSettings() {
    const std::string path = GetPreferencesPath();
    Settings settings;
    std::error_code error;
    // Given an error code, a check that fails answers false instead of throwing, so the file then
    // counts as absent.
    if (!std::filesystem::exists(path, error)) {
        if (!GetVariable("CAIRN_PREFERENCES").empty())
            std::fprintf(stderr, "No preferences are read: %s is missing\n", path.c_str());
        return settings;
    }
    try {
        // Flattening starts only after the whole file has parsed, so a syntax error leaves the
        // settings empty, not half filled.
        Flatten(toml::parse_file(path), "", settings);
    } catch (const toml::parse_error& failure) {
        std::fprintf(stderr, "No preferences are read: %s, line %u: %.*s\n", path.c_str(),
                     static_cast<unsigned>(failure.source().begin.line), static_cast<int>(failure.description().size()),
                     failure.description().data());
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
        // A Boolean decides by itself. Without one, an integer above 0 means on, and with neither
        // the switch is off.
        return debug.AsBoolean().value_or(debug.AsInteger().value_or(0) > 0);
    }();
    return isOn;
}

}  // namespace Cairn
