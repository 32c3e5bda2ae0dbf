/*
 * Holds a normalized file path as a data reference and converts between paths and alias records.
 * MakeAliasRecord stores a target twice, as an absolute path and as counts of levels between it
 * and the movie. ResolveAliasRecord tries the route from the movie first and falls back on the
 * absolute path. Both depend on one byte layout, so the fields written and the offsets read have
 * to change together.
 */
#include "Platform/Movie/DataReference.h"

#include <algorithm>

#include "Platform/Core/Bytes.h"

namespace Cairn {
namespace {

// The fixed part of a version 2 alias record, then tagged items: tag, length, data padded to an even length.
constexpr std::size_t kAliasFixedSize = 150;
constexpr UInt16 kAliasVersion = 2;
constexpr std::size_t kVolumeNameField = 28;
constexpr std::size_t kFileNameField = 64;
// The bytes before the levels: 10 up to the volume name, 28 for it, 12 for volume and folder, 64
// for the file name and 16 for the file's own fields.
constexpr std::size_t kLevelsOffset = 130;

enum AliasTag : UInt16 {
    kAliasTag_DirectoryName = 0,
    kAliasTag_AbsolutePath = 2,
    kAliasTag_End = 0xFFFF,
};

// The field's size includes the length byte, so a 28-byte field holds 27 bytes of text. Longer
// text is cut and shorter text is filled up, which keeps the fields after it at their offsets.
void WritePascalField(ByteWriter& writer, std::string_view text, std::size_t field) {
    const std::size_t length = std::min(text.size(), field - 1);
    writer.Write<UInt8>(static_cast<UInt8>(length));
    writer.WriteBytes(std::as_bytes(std::span(text.data(), length)));
    writer.Fill(field - 1 - length);
}

void WriteTag(ByteWriter& writer, UInt16 tag, std::string_view text) {
    const std::size_t length = std::min<std::size_t>(text.size(), 0xFFFF);
    writer.Write<UInt16>(tag);
    writer.Write<UInt16>(static_cast<UInt16>(length));
    writer.WriteBytes(std::as_bytes(std::span(text.data(), length)));
    // The padding byte is not counted in the length, so the reader has to skip it by the same
    // odd-length rule.
    if (length % 2) writer.Write<UInt8>(0);
}

// The root is left out, so the parts are folder names followed by the file name.
std::vector<std::string> Components(const Path& path) {
    std::vector<std::string> parts;
    for (const Path& part : path.relative_path()) parts.push_back(part.string());
    return parts;
}

}  // namespace

Ref<DataReference> DataReference::Create(const Path& path) {
    Require(!path.empty(), kErr_Param);
    // Normalizing here lets Equals compare paths as text: "a/../b" and "b" become equal. Symbolic
    // links are not followed, so two routes to one file through a link stay different.
    return Adopt(new DataReference(std::filesystem::absolute(path).lexically_normal()));
}

bool DataReference::Equals(const Object& other) const {
    const auto* reference = dynamic_cast<const DataReference*>(&other);
    return reference && reference->mPath == mPath;
}

std::vector<std::byte> MakeAliasRecord(const Path& target, const Path& moviePath) {
    const std::vector<std::string> to = Components(std::filesystem::absolute(target).lexically_normal());
    const std::vector<std::string> from = Components(std::filesystem::absolute(moviePath).lexically_normal());
    Require(!to.empty() && !from.empty(), kErr_Param);

    // Both lists end in a file name; only the folders before them can be shared.
    std::size_t shared = 0;
    while (shared + 1 < to.size() && shared + 1 < from.size() && to[shared] == from[shared]) ++shared;
    // Both counts include the file name. From /a/b/movie to /a/c/d/media one folder is shared, so
    // levelsFrom is 2 and levelsTo is 3; for two files in one folder both are 1.
    const auto levelsFrom = static_cast<UInt16>(from.size() - shared);
    const auto levelsTo = static_cast<UInt16>(to.size() - shared);

    const std::string absolute = std::filesystem::absolute(target).lexically_normal().string();
    const std::string directory = to.size() > 1 ? to[to.size() - 2] : std::string();

    std::vector<std::byte> record;
    ByteWriter writer(record);
    writer.Write<UInt32>(0);  // creator's own type
    writer.Write<UInt16>(0);  // record size, below
    writer.Write<UInt16>(kAliasVersion);
    writer.Write<UInt16>(0);  // a file
    WritePascalField(writer, "", kVolumeNameField);
    writer.Write<UInt32>(0);  // volume creation date
    writer.Write<UInt16>(0);  // volume signature
    writer.Write<UInt16>(0);  // a fixed disk
    writer.Write<UInt32>(0);  // parent folder number
    WritePascalField(writer, to.back(), kFileNameField);
    writer.Write<UInt32>(0);  // file number
    writer.Write<UInt32>(0);  // file creation date
    writer.Write<UInt32>(0);  // file type
    writer.Write<UInt32>(0);  // file creator
    writer.Write<UInt16>(levelsFrom);
    writer.Write<UInt16>(levelsTo);
    writer.Write<UInt32>(0);  // volume attributes
    writer.Write<UInt16>(0);  // volume file system
    writer.Fill(10);
    WriteTag(writer, kAliasTag_DirectoryName, directory);
    WriteTag(writer, kAliasTag_AbsolutePath, absolute);
    writer.Write<UInt16>(kAliasTag_End);
    writer.Write<UInt16>(0);
    // The size is known only now, so it goes into the field at byte 4 that was written as 0.
    writer.WriteAt<UInt16>(4, static_cast<UInt16>(std::min<std::size_t>(record.size(), 0xFFFF)));
    return record;
}

Path ResolveAliasRecord(ByteSpan record, const Path& moviePath) {
    ByteReader reader(record);
    reader.Skip(kLevelsOffset);
    const UInt16 levelsFrom = reader.Read<UInt16>();
    const UInt16 levelsTo = reader.Read<UInt16>();
    reader.Skip(kAliasFixedSize - reader.Position());

    std::string absolute;
    while (reader.Remaining() >= 4) {
        const UInt16 tag = reader.Read<UInt16>();
        const UInt16 length = reader.Read<UInt16>();
        if (tag == kAliasTag_End) break;
        const ByteSpan data = reader.ReadBytes(length);
        if (length % 2 && reader.Remaining() > 0) reader.Skip(1);
        if (tag == kAliasTag_AbsolutePath) absolute.assign(reinterpret_cast<const char*>(data.data()), data.size());
    }
    if (reader.Overran() || absolute.empty()) Throw(kMovieErr_DataReferenceNotFound);

    Path target(absolute);
    if (levelsFrom > 0 && levelsTo > 0) {
        const std::vector<std::string> parts = Components(target);
        // Without this test, a count larger than the path has parts would make the start index
        // below wrap around.
        if (parts.size() >= levelsTo) {
            Path relative = std::filesystem::absolute(moviePath).parent_path();
            // The movie's folder already accounts for one level, so the loop starts at 1. With the
            // counts 2 and 3, /a/b goes up once to /a, and the last three parts of the absolute
            // path give /a/c/d/media.
            for (UInt16 i = 1; i < levelsFrom; ++i) relative = relative.parent_path();
            for (std::size_t i = parts.size() - levelsTo; i < parts.size(); ++i) relative /= parts[i];
            // The relative route counts only if it leads to a regular file, which finds media that
            // moved along with its movie. The absolute path is returned without such a test.
            if (GetFileKind(relative) == FileKind::Regular) return relative.lexically_normal();
        }
    }
    return target;
}

}  // namespace Cairn
