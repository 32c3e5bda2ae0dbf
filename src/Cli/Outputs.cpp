/*
 * Names the numbered continuations of an output and refuses outputs that would destroy something,
 * by looking at the file system without changing it. CheckOutputs takes the outputs in turn, and
 * the first fault found leaves through Refuse as an exception. FollowOnPath writes the names that
 * IsFollowOnName recognizes, so the two must keep to the same pattern.
 */
#include "Cli/Outputs.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "Cli/Console.h"

namespace Cairn::Cli {
namespace {

namespace fs = std::filesystem;

// The same file, or where it would be: symbolic links and ".." resolved, and a hard link to it included.
bool SameFile(const Path& a, const Path& b) {
    // equivalent reports an error for a file that does not exist, as an output often doesn't. The
    // resolved paths then decide, and `first` is set afresh by the call that resolves `a`.
    std::error_code first, second;
    if (fs::equivalent(a, b, first)) return true;
    const Path canonicalA = fs::weakly_canonical(a, first);
    const Path canonicalB = fs::weakly_canonical(b, second);
    return !first && !second && canonicalA == canonicalB;
}

Path FolderOf(const Path& path) {
    // A bare "clip.mov" has an empty parent, which could be neither listed nor tested as a folder.
    return path.has_parent_path() ? path.parent_path() : Path(".");
}

// Whether `name` is a follow-on of `path` in the same folder: its stem, a space, a number from 2, its extension.
bool IsFollowOnName(const Path& path, const Path& name) {
    const std::string stem = path.stem().string() + " ";
    const std::string candidate = name.filename().string();
    const std::string extension = path.extension().string();
    // The length test leaves at least one character for the number and keeps stem and extension
    // from overlapping. For "clip.mov", "clip 2.mov" has 10 characters against 5 + 4, which leaves
    // "2"; "clip .mov" has 9 and is turned down.
    if (candidate.size() <= stem.size() + extension.size() || !candidate.starts_with(stem) ||
        !candidate.ends_with(extension)) {
        return false;
    }
    const std::string_view digits(candidate.data() + stem.size(), candidate.size() - stem.size() - extension.size());
    unsigned number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // "clip 02.mov" and "clip 1.mov" don't count, since FollowOnPath writes neither. A number that
    // overflows is an error and doesn't count either.
    return error == std::errc() && end == digits.data() + digits.size() && number >= 2 && digits.front() != '0';
}

// The follow-ons that exist already.
std::optional<Path> ExistingFollowOn(const Path& path) {
    std::error_code error;
    // A folder that cannot be opened gives an empty iteration, and so no follow-on.
    for (const fs::directory_entry& entry : fs::directory_iterator(FolderOf(path), error)) {
        if (IsFollowOnName(path, entry.path())) return entry.path();
    }
    return std::nullopt;
}

void Refuse(const Path& output, Status status, const std::string& cause) {
    throw CommandError(status, output.string(), cause);
}

}  // namespace

std::string LowerExtension(const Path& path) {
    std::string extension = path.extension().string();
    // tolower is undefined for negative values, which a plain char may hold for bytes beyond
    // ASCII.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

bool HasExtension(const Path& path, std::initializer_list<const char*> extensions) {
    const std::string extension = LowerExtension(path);
    return std::ranges::any_of(extensions, [&](const char* e) { return extension == e; });
}

bool IsDVStreamFile(const Path& path) {
    return HasExtension(path, {".dv", ".dif"});
}

bool IsTransportStreamFile(const Path& path) {
    return HasExtension(path, {".m2t", ".ts", ".m2ts"});
}

Path FollowOnPath(const Path& path, unsigned number) {
    if (number <= 1) return path;
    Path followOn = path;
    followOn.replace_filename(path.stem().string() + " " + std::to_string(number) + path.extension().string());
    return followOn;
}

void CheckOutputs(std::span<const Path> inputs, std::span<const Path> outputs, bool force) {
    for (const Path& output : outputs) {
        if (IsStandardStream(output)) continue;
        for (const Path& input : inputs) {
            if (IsStandardStream(input)) continue;
            if (SameFile(output, input)) Refuse(output, kCairnErr_BadFilePath, "the output is also an input");
            // The name test ignores folders, so the folders are compared as well. This stands
            // before the `force` test: --force does not permit overwriting an input.
            if (IsFollowOnName(output, input) && SameFile(FolderOf(output), FolderOf(input))) {
                Refuse(output, kCairnErr_BadFilePath,
                       "a continuation of the output would overwrite the input " + input.string());
            }
        }
        for (const Path& other : outputs) {
            // Comparing addresses skips the entry itself, yet catches an equal path elsewhere in
            // the list.
            if (&other != &output && !IsStandardStream(other) && SameFile(output, other))
                Refuse(output, kCairnErr_BadFilePath, "the output is named twice");
        }

        std::error_code error;
        if (!fs::is_directory(FolderOf(output), error)) Refuse(output, kFileErr_NotFound, "its folder does not exist");
        if (force) continue;
        // symlink_status doesn't follow the link, so a link whose target is gone still counts as
        // an existing output.
        if (fs::exists(fs::symlink_status(output, error))) {
            Refuse(output, kFileErr_AlreadyExists, "the file already exists; --force replaces it");
        }
        if (const std::optional<Path> followOn = ExistingFollowOn(output)) {
            Refuse(output, kFileErr_AlreadyExists,
                   "its continuation " + followOn->filename().string() + " already exists; --force replaces it");
        }
    }
}

}  // namespace Cairn::Cli
