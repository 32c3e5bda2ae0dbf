/*
 * Writes small files into a temporary directory, opens them as byte streams and checks reads,
 * properties and error statuses. Reads give an offset and a buffer and return how many bytes came,
 * so a short count near the end is a normal result, while starting at the end is an error. The
 * MIME type is judged from the first bytes alone, as the file names carry no hint.
 */
#include <gtest/gtest.h>

#include "Platform/MediaCore/ByteStream.h"
#include "Support/Expect.h"
#include "Support/Files.h"

namespace Cairn::Testing {
namespace {

TEST(OrbByteStream, ReadsAFileAtAnyOffsetFewerBytesAcrossItsEndAndFailsAtIt) {
    const TempDir dir;
    const Path path = dir / "a file.bin";
    const Bytes bytes = RandomBytes(100000, 9);
    WriteFile(path, bytes);
    const Ref<OrbByteStream> stream = OrbByteStream::CreateForFile(path);

    // The second read starts 10 bytes before the end of 100000 and gets just those; the rest of
    // its buffer is not compared.
    const struct {
        SInt64 offset;
        std::size_t asked, got;
    } reads[] = {{0, 100, 100}, {99990, 100, 10}, {12345, 65536, 65536}};
    for (const auto& r : reads) {
        Bytes into(r.asked);
        ASSERT_EQ(stream->Read(r.offset, into), r.got) << r.offset;
        const auto from = bytes.begin() + std::min<SInt64>(r.offset, 100000);
        EXPECT_TRUE(std::equal(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(r.got), from));
    }
    Bytes some(4);
    EXPECT_STATUS(kErr_Param, stream->Read(-1, some));
    // The offset equal to the length already fails; a read of zero bytes is not reported instead.
    EXPECT_STATUS(kOrbErr_EndOfStream, stream->Read(100000, some));
    EXPECT_STATUS(kOrbErr_EndOfStream, stream->Read(200000, some));

    EXPECT_EQ(stream->CopyProperty(kOrbByteStreamProperty_URL), Value(path.string()));
    EXPECT_EQ(stream->CopyProperty(kOrbByteStreamProperty_Length), Value(100000));
    // An unrecognized type is a null value, not an error; only an unknown key, as below, throws.
    EXPECT_TRUE(stream->CopyProperty(kOrbByteStreamProperty_MIMEType).IsNull());
    EXPECT_STATUS(kOrbErr_PropertyNotSupported, stream->CopyProperty(Key("Colour")));
}

TEST(OrbByteStream, AFilesFirstBytesTellItsMIMEType) {
    const auto bytes = [](std::initializer_list<int> values, std::string_view then = "") {
        Bytes result;
        for (int value : values) result.push_back(static_cast<std::byte>(value));
        for (char c : then) result.push_back(static_cast<std::byte>(c));
        // Pads with zeros to at least 16 bytes, so the cases built here differ by content and not
        // by being too short.
        result.resize(std::max<std::size_t>(result.size(), 16));
        return result;
    };
    const Bytes wave = bytes({'R', 'I', 'F', 'F', 0, 0, 0, 0}, "WAVE");
    const Bytes aiff = bytes({'F', 'O', 'R', 'M', 0, 0, 0, 0}, "AIFC");
    // Several cases come close to a match: RIFF without WAVE has no type, and the two reserved
    // headers differ from the accepted one in their third byte alone. The last case skips the
    // padding and is just two bytes long.
    const struct {
        Bytes start;
        const char* type;  // none when empty
    } cases[] = {
        {wave, "audio/wav"},
        {aiff, "audio/aiff"},
        {bytes({}, "ID3"), "audio/mpeg"},
        {bytes({0xFF, 0xFD, 0x94, 0x00}), "audio/mpeg"},  // MPEG-1 layer II, 48 kHz
        {bytes({0xFF, 0xF1, 0x50, 0x80}), "audio/mpeg"},  // ADTS
        {bytes({0xFF, 0xFD, 0xF4, 0x00}), ""},            // a reserved bit rate
        {bytes({0xFF, 0xFD, 0x9C, 0x00}), ""},            // a reserved sample rate
        {bytes({0x00, 0x00, 0x01, 0xBA}), "video/mpeg"},
        {bytes({0x00, 0x00, 0x01, 0xB3}), ""},
        {bytes({'R', 'I', 'F', 'F', 0, 0, 0, 0}, "AVI "), ""},
        {Bytes(2, std::byte{0xFF}), ""},
    };
    const TempDir dir;
    for (const auto& c : cases) {
        WriteFile(dir / "file", c.start);
        const Value type = OrbByteStream::CreateForFile(dir / "file")->CopyProperty(kOrbByteStreamProperty_MIMEType);
        // An empty string in the table stands for a null value.
        EXPECT_EQ(type, *c.type ? Value(std::string(c.type)) : Value()) << c.type;
    }
    WriteFile(dir / "empty", {});
    EXPECT_TRUE(OrbByteStream::CreateForFile(dir / "empty")->CopyProperty(kOrbByteStreamProperty_MIMEType).IsNull());
}

TEST(OrbByteStream, AFileThatCannotBeOpenedThrowsItsStatus) {
    const TempDir dir;
    EXPECT_STATUS(kFileErr_NotFound, OrbByteStream::CreateForFile(dir / "missing"));
    // The directory itself exists but is no file, so its status differs from that of a missing
    // path.
    EXPECT_STATUS(kFileErr_BadName, OrbByteStream::CreateForFile(dir.Get()));
}

}  // namespace
}  // namespace Cairn::Testing
