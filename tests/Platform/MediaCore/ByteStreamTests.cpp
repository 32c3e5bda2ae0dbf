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
    EXPECT_STATUS(kOrbErr_EndOfStream, stream->Read(100000, some));
    EXPECT_STATUS(kOrbErr_EndOfStream, stream->Read(200000, some));

    EXPECT_EQ(stream->CopyProperty(kOrbByteStreamProperty_URL), Value(path.string()));
    EXPECT_EQ(stream->CopyProperty(kOrbByteStreamProperty_Length), Value(100000));
    EXPECT_TRUE(stream->CopyProperty(kOrbByteStreamProperty_MIMEType).IsNull());
    EXPECT_STATUS(kOrbErr_PropertyNotSupported, stream->CopyProperty(Key("Colour")));
}

TEST(OrbByteStream, AFileThatCannotBeOpenedThrowsItsStatus) {
    const TempDir dir;
    EXPECT_STATUS(kFileErr_NotFound, OrbByteStream::CreateForFile(dir / "missing"));
    EXPECT_STATUS(kFileErr_BadName, OrbByteStream::CreateForFile(dir.Get()));
}

}  // namespace
}  // namespace Cairn::Testing
