/*
 * Checks that picture tags survive the trip between extension dictionaries, ImageTags, description
 * bytes and pixel buffers. PALDescription and kPALTags state the same facts in two forms, one as
 * the input and the other as the expected result, so a change to one needs the same change in the
 * other. The byte tests start from that description too, then shorten or damage it; the pool test
 * hands the tags to buffers as attachments.
 */
#include <gtest/gtest.h>

#include "Platform/Core/Bytes.h"
#include "Platform/Video/ImageDescription.h"
#include "Support/Expect.h"
#include "Support/Files.h"

namespace Cairn::Testing {
namespace {

// The clean width is 41472/59, about 702.9 of the 720 pixels. Times the pixel aspect of 59/54 it
// is exactly 768, which with 576 lines makes 4:3; a rounded width would lose that.
const ImageTags kPALTags{
    .cleanAperture = CleanAperture{{41472, 59}, {576, 1}, {0, 1}, {0, 1}},
    .pixelAspectRatio = PixelAspectRatio{59, 54},
    .fields = FieldInfo{2, FieldDetail::SpatialFirstLineLate},
    .color = kColorInfo_PAL,
};

// A description as DV's are made: the clean aperture as rationals only.
Ref<OrbFormatDescription> PALDescription() {
    // Width and height are numerator and denominator pairs, but the offsets are plain zeros, so
    // reading them must also turn a number into the rational 0/1. The three colour strings
    // together have to read as kColorInfo_PAL.
    Ref<Dictionary> extensions = Dictionary::Create({
        {kOrbFormatDescriptionExtension_FormatName, "DV - PAL"},
        {kOrbFormatDescriptionExtension_Vendor, "kvxm"},
        {kCVImageBufferCleanApertureKey,
         Dictionary::Create({{kCVImageBufferCleanApertureWidthAsRationalKey, Array::Create({41472, 59})},
                             {kCVImageBufferCleanApertureHeightAsRationalKey, Array::Create({576, 1})},
                             {kCVImageBufferCleanApertureHorizontalOffsetKey, 0},
                             {kCVImageBufferCleanApertureVerticalOffsetKey, 0}})},
        {kCVImageBufferPixelAspectRatioKey,
         Dictionary::Create({{kCVImageBufferPixelAspectRatioHorizontalSpacingKey, 59},
                             {kCVImageBufferPixelAspectRatioVerticalSpacingKey, 54}})},
        {kCVImageBufferFieldCountKey, 2},
        {kCVImageBufferFieldDetailKey, kCVImageBufferFieldDetailSpatialFirstLineLate},
        {kCVImageBufferColorPrimariesKey, "EBU_3213"},
        {kCVImageBufferTransferFunctionKey, "ITU_R_709_2"},
        {kCVImageBufferYCbCrMatrixKey, "ITU_R_601_4"},
    });
    return OrbFormatDescription::CreateVideo("dvcp"_4cc, {720, 576}, extensions.Get());
}

// Builds an atom whose size goes in the lowest byte alone, so header and contents together must
// stay below 256 bytes. `type` needs four characters, since the 8 counts them.
Bytes Atom(const char* type, std::initializer_list<int> contents) {
    Bytes atom = MakeBytes({0, 0, 0, int(8 + contents.size())});
    for (const char* c = type; *c; ++c) atom.push_back(std::byte(*c));
    Append(atom, MakeBytes(contents));
    return atom;
}

// Compares raw offsets first, then parses the bytes again: a writer and a reader that shared the
// same mistake would pass the round trip alone.
TEST(ImageDescription, AFormatDescriptionTravelsThroughItsBytesWithItsTagsAndAtoms) {
    Ref<OrbFormatDescription> format = PALDescription();
    const ImageDescription description = ImageDescription::FromFormatDescription(*format);
    const ByteSpan bytes = description.GetBytes();
    EXPECT_EQ(LoadBigEndian<UInt32>(bytes.data()), bytes.size());
    EXPECT_EQ(LoadBigEndian<FourCC>(&bytes[4]), "dvcp"_4cc);
    EXPECT_EQ(LoadBigEndian<UInt16>(&bytes[32]), 720);
    EXPECT_EQ(LoadBigEndian<UInt16>(&bytes[34]), 576);
    // The name is a Pascal string in a fixed field: its length at offset 50, its characters from
    // 51.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[51]), 8), "DV - PAL");
    EXPECT_EQ(ToUInt8(bytes[50]), 8);
    const Bytes pasp = Atom("pasp", {0, 0, 0, 59, 0, 0, 0, 54});
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), pasp.begin(), pasp.end()), bytes.end());
    // Primaries 5, transfer function 1 and matrix 6 are the codes for the three colour strings in
    // PALDescription. Searching for the atom leaves its place among the extensions open.
    const Bytes colr = Atom("colr", {'n', 'c', 'l', 'c', 0, 5, 0, 1, 0, 6});
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), colr.begin(), colr.end()), bytes.end());

    const ImageDescription parsed = ImageDescription::FromBytes(bytes);
    EXPECT_EQ(parsed, description);
    EXPECT_EQ(parsed.GetTags(), kPALTags);
    const Ref<OrbFormatDescription> back = parsed.CreateFormatDescription();
    EXPECT_EQ(back->GetMediaSubType(), "dvcp"_4cc);
    EXPECT_EQ(back->GetDimensions(), (VideoDimensions{720, 576}));
    EXPECT_EQ(back->GetExtension(kOrbFormatDescriptionExtension_FormatName).AsString(), "DV - PAL");
    EXPECT_EQ(back->GetExtension(kOrbFormatDescriptionExtension_Vendor).AsString(), "kvxm");
    EXPECT_EQ(ImageTags::FromDictionary(back->GetExtensions()), kPALTags);
    EXPECT_EQ(ImageTags::FromDictionary(format->GetExtensions()), kPALTags);

    // A codec's own atom comes back as it went.
    Ref<Dictionary> withAVC = format->GetExtensions().Copy();
    // The dictionary holds the whole atom, 14 bytes with its header, while GetExtension returns
    // the 6 bytes inside it. Both forms are checked below.
    const Bytes avcC = Atom("avcC", {1, 0x64, 0, 0x28, 0xFF, 0xE1});
    withAVC->Set(kOrbFormatDescriptionExtension_SampleDescriptionExtensionAtoms, Data::Create(avcC));
    const Ref<OrbFormatDescription> avc = OrbFormatDescription::CreateVideo("avc1"_4cc, {1920, 1080}, withAVC.Get());
    const ImageDescription avcDescription = ImageDescription::FromFormatDescription(*avc);
    EXPECT_EQ(avcDescription.GetExtension("avcC"_4cc).value().size(), 6u);
    const Ref<OrbFormatDescription> avcBack =
        ImageDescription::FromBytes(avcDescription.GetBytes()).CreateFormatDescription();
    const Data* atoms =
        avcBack->GetExtension(kOrbFormatDescriptionExtension_SampleDescriptionExtensionAtoms).As<Data>();
    ASSERT_TRUE(atoms);
    EXPECT_TRUE(SameBytes(atoms->GetBytes(), avcC));
}

TEST(ImageDescription, ACleanApertureGivenAsNumbersBecomesRationals) {
    // Mixes doubles and integers on purpose: 1888.0 must become 1888/1 and 0.5 must become 1/2.
    Ref<Dictionary> extensions = Dictionary::Create({
        {kCVImageBufferCleanApertureKey, Dictionary::Create({{kCVImageBufferCleanApertureWidthKey, 1888.0},
                                                             {kCVImageBufferCleanApertureHeightKey, 1062},
                                                             {kCVImageBufferCleanApertureHorizontalOffsetKey, 0.5},
                                                             {kCVImageBufferCleanApertureVerticalOffsetKey, 0}})},
    });
    const ImageTags tags = ImageTags::FromDictionary(*extensions);
    ASSERT_TRUE(tags.cleanAperture);
    EXPECT_EQ(*tags.cleanAperture, (CleanAperture{{1888, 1}, {1062, 1}, {1, 2}, {0, 1}}));
    Ref<Dictionary> written = Dictionary::Create();
    // Writing has to give the plain number keys as well as whatever keeps the tags exact, so the
    // width is also read back as a number below.
    tags.AddToDictionary(*written);
    EXPECT_EQ(ImageTags::FromDictionary(*written), tags);
    const Dictionary* aperture = written->Get(kCVImageBufferCleanApertureKey).As<Dictionary>();
    EXPECT_EQ(aperture->Get(kCVImageBufferCleanApertureWidthKey).AsDouble(), 1888);

    // A side without a value, or with a denominator of 0, leaves the tag out.
    Ref<Dictionary> broken = Dictionary::Create({
        {kCVImageBufferCleanApertureKey,
         Dictionary::Create({{kCVImageBufferCleanApertureWidthAsRationalKey, Array::Create({704, 0})},
                             {kCVImageBufferCleanApertureHeightKey, 480}})},
    });
    // The valid height is not kept on its own: one bad side drops the whole aperture.
    EXPECT_FALSE(ImageTags::FromDictionary(*broken).cleanAperture);
}

TEST(ImageDescription, BytesCutShortAreRefusedAndABrokenAtomEndsTheList) {
    const ImageDescription description = ImageDescription::FromFormatDescription(*PALDescription());
    const Bytes bytes(description.GetBytes().begin(), description.GetBytes().end());
    // Covers cuts that fall exactly between two atoms. What is left there looks well formed, and
    // the size at the start, which still gives the full length, is what shows the cut.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        EXPECT_STATUS(kErr_Param, ImageDescription::FromBytes(ByteSpan(bytes).first(length)));
    }

    Bytes broken = bytes;
    // Only the atom's size changes; the description's own size stays right, so parsing gets as far
    // as the list. The atoms behind the broken one are lost with it, which leaves the bare header,
    // and the name survives because it is stored there.
    StoreBigEndian<UInt32>(&broken[ImageDescription::kHeaderSize], 0xFFFF);  // the first atom claims too much
    const ImageDescription kept = ImageDescription::FromBytes(broken);
    EXPECT_EQ(kept.GetBytes().size(), ImageDescription::kHeaderSize);
    EXPECT_EQ(kept.GetTags(), ImageTags{});
    EXPECT_EQ(kept.GetName(), "DV - PAL");
}

TEST(PixelBuffer, BuffersOfAPoolShareItsAttachmentsAndHoldTheirPlanes) {
    Ref<Dictionary> attachments = Dictionary::Create();
    kPALTags.AddToDictionary(*attachments);
    // Odd dimensions show that chroma rounds up: (721 + 1) / 2 = 361 bytes a row and (577 + 1) / 2
    // = 289 rows. Rounding down would lose the last column and row.
    Ref<CVPixelBufferPool> pool = CVPixelBufferPool::Create({721, 577}, kCVPixelFormatType_y420, attachments.Get());
    Ref<CVPixelBuffer> buffer = pool->CreatePixelBuffer();
    EXPECT_EQ(buffer->GetTags(), kPALTags);
    ASSERT_EQ(buffer->GetPlaneCount(), 3u);
    EXPECT_EQ(buffer->GetPlane(0).bytes.size(), 721u * 577);
    EXPECT_EQ(buffer->GetPlane(1).bytesPerRow, 361u);
    EXPECT_EQ(buffer->GetPlane(2).bytes.size(), 361u * 289);
    // The last plane must end exactly where the buffer does, with no bytes left over.
    EXPECT_EQ(buffer->GetPlane(2).bytes.data() + buffer->GetPlane(2).bytes.size(),
              buffer->GetBytes().data() + buffer->GetBytes().size());

    // In 2vuy two pixels share 4 bytes, so 721 pixels take 361 pairs, or 1444 bytes, not 1442.
    EXPECT_EQ(CVPixelBuffer::GetPackedBytesPerRow(721, kCVPixelFormatType_2vuy), 1444u);
    // One byte less than 480 rows of 1440 bytes need, the smallest shortfall there is.
    Bytes small(720 * 2 * 480 - 1);
    EXPECT_STATUS(kCVErr_InvalidSize,
                  CVPixelBuffer::CreateWithBytes({720, 480}, kCVPixelFormatType_2vuy, small, 1440, nullptr));
    EXPECT_STATUS(kCVErr_InvalidPixelFormat, CVPixelBuffer::Create({720, 480}, "dvc "_4cc));

    // An uncompressed frame of a description carries the description's tags.
    ImageDescription description(kCVPixelFormatType_2vuy, {720, 480});
    description.SetTags(kPALTags);
    Bytes frame(720 * 2 * 480);
    Ref<CVPixelBuffer> picture = description.CreatePixelBufferForImageData(frame, nullptr);
    // The picture points into `frame` and makes no copy, so `frame` has to outlive it.
    EXPECT_EQ(picture->GetBaseAddress(), frame.data());
    EXPECT_EQ(picture->GetTags(), kPALTags);
    EXPECT_EQ(ImageDescription::FromPixelBuffer(*picture).GetTags(), kPALTags);
}

}  // namespace
}  // namespace Cairn::Testing
