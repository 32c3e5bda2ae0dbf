/*
 * Keeps a video sample description as one big-endian byte array: a fixed header followed by a list
 * of extension atoms. The accessors read and write that array directly, so there is no second copy
 * of a value to keep in step. Tags such as the clean aperture and the color are stored as atoms,
 * which GetTags and SetTags translate. A description can be built from raw bytes, a format
 * description or a pixel buffer, and turned back into a format description. Whatever changes the
 * atoms must also store the new total in the size field, since FromBytes goes by it.
 */
#include "Platform/Video/ImageDescription.h"

#include <algorithm>
#include <cmath>

#include "Platform/Core/Bytes.h"

namespace Cairn {
namespace {

// Byte offsets in the header.
enum Field : std::size_t {
    kSize = 0,
    kCodecType = 4,
    kDataReferenceIndex = 14,
    kVersion = 16,
    kRevisionLevel = 18,
    kVendor = 20,
    kTemporalQuality = 24,
    kSpatialQuality = 28,
    kWidth = 32,
    kHeight = 34,
    kHorizontalResolution = 36,
    kVerticalResolution = 40,
    kDataSize = 44,
    kFrameCount = 48,
    // A Pascal string: one length byte, then up to 31 characters, which fills bytes 50 to 81.
    kName = 50,
    kDepth = 82,
    kColorTableID = 84,
};

constexpr std::size_t kNameCapacity = 31;
constexpr std::size_t kAtomHeaderSize = 8;
// Resolutions are 16.16 fixed point.
constexpr UInt32 k72DPI = 72 << 16;
constexpr UInt16 kDefaultDepth = 24;
constexpr SInt16 kNoColorTable = -1;
// The sides are stored as signed 16-bit numbers; a larger one would read back as negative.
constexpr SInt32 kLargestSide = 0x7FFF;
constexpr FourCC kColorTypeVideo = "nclc"_4cc;
constexpr FourCC kColorTypeExtended = "nclx"_4cc;
constexpr FourCC kDefaultVendor = "kvxm"_4cc;

// Refers to an atom by position in the byte array. The positions go stale as soon as an atom is
// added or removed.
struct Atom {
    FourCC type;
    std::size_t offset;  // of its header
    std::size_t size;
};

// The extension atoms after the header; the list ends at a malformed one, or at a terminator of size 0.
std::vector<Atom> AtomsOf(ByteSpan bytes) {
    std::vector<Atom> atoms;
    std::size_t offset = ImageDescription::kHeaderSize;
    while (offset + kAtomHeaderSize <= bytes.size()) {
        const UInt32 size = LoadBigEndian<UInt32>(&bytes[offset]);
        // A size below 8 cannot cover the atom's own header, and a size of 0 would keep the loop
        // in place forever. The other test compares with the bytes that remain, so an oversized
        // atom is never handed out.
        if (size < kAtomHeaderSize || size > bytes.size() - offset) break;
        atoms.push_back({LoadBigEndian<FourCC>(&bytes[offset + 4]), offset, size});
        offset += size;
    }
    return atoms;
}

// Where the well-formed atoms stop, which is the end of the header when there are none.
std::size_t EndOfAtoms(ByteSpan bytes) {
    const std::vector<Atom> atoms = AtomsOf(bytes);
    return atoms.empty() ? ImageDescription::kHeaderSize : atoms.back().offset + atoms.back().size;
}

// Atoms that have keys of their own in a format description. CreateFormatDescription leaves them
// out of the block of raw atoms, so that no value is written twice.
constexpr FourCC kTagAtoms[] = {kImageDescriptionExtension_CleanAperture, kImageDescriptionExtension_PixelAspectRatio,
                                kImageDescriptionExtension_FieldInfo,     kImageDescriptionExtension_ColorInfo,
                                kImageDescriptionExtension_GammaLevel,    kImageDescriptionExtension_RowBytes};

bool IsTagAtom(FourCC type) {
    return std::ranges::count(kTagAtoms, type) > 0;
}

std::optional<UInt32> NumberExtension(const OrbFormatDescription& format, Key key) {
    // A missing, non-integer or negative value counts as absent, and the caller then keeps its
    // default.
    const auto value = format.GetExtension(key).AsInteger();
    if (!value || *value < 0) return std::nullopt;
    return static_cast<UInt32>(*value);
}

std::optional<FourCC> FourCCFromString(const std::optional<std::string>& text) {
    // Only a text of exactly four bytes is a code. Its first character becomes the highest byte,
    // as in a "abcd"_4cc literal.
    if (!text || text->size() != 4) return std::nullopt;
    return LoadBigEndian<FourCC>(reinterpret_cast<const std::byte*>(text->data()));
}

}  // namespace

ImageDescription::ImageDescription(FourCC codecType, VideoDimensions dimensions) {
    // Growing the array fills it with zeros, so fields not set below, such as the revision level,
    // the data size and the name, start at 0.
    mBytes.resize(kHeaderSize);
    StoreBigEndian<UInt32>(&mBytes[kSize], kHeaderSize);
    StoreBigEndian<FourCC>(&mBytes[kCodecType], codecType);
    StoreBigEndian<UInt16>(&mBytes[kDataReferenceIndex], 1);
    StoreBigEndian<UInt16>(&mBytes[kVersion], 1);
    StoreBigEndian<FourCC>(&mBytes[kVendor], kDefaultVendor);
    StoreBigEndian<UInt32>(&mBytes[kTemporalQuality], kCodecNormalQuality);
    StoreBigEndian<UInt32>(&mBytes[kSpatialQuality], kCodecNormalQuality);
    StoreBigEndian<UInt32>(&mBytes[kHorizontalResolution], k72DPI);
    StoreBigEndian<UInt32>(&mBytes[kVerticalResolution], k72DPI);
    StoreBigEndian<UInt16>(&mBytes[kFrameCount], 1);
    StoreBigEndian<UInt16>(&mBytes[kDepth], kDefaultDepth);
    StoreBigEndian<SInt16>(&mBytes[kColorTableID], kNoColorTable);
    SetDimensions(dimensions);
}

// Takes as many bytes as the size field claims, which must hold a whole header and lie within the
// input; anything after them is ignored.
ImageDescription ImageDescription::FromBytes(ByteSpan bytes) {
    Require(bytes.size() >= kHeaderSize, kErr_Param);
    const UInt32 size = LoadBigEndian<UInt32>(bytes.data());
    Require(size >= kHeaderSize && size <= bytes.size(), kErr_Param);
    ImageDescription description;
    description.mBytes.assign(bytes.begin(), bytes.begin() + size);
    // Cuts off a terminator or a malformed tail. SetExtension appends at the end, and AtomsOf
    // would stop at such a tail and never reach the new atom.
    description.mBytes.resize(EndOfAtoms(description.mBytes));
    StoreBigEndian<UInt32>(&description.mBytes[kSize], static_cast<UInt32>(description.mBytes.size()));
    return description;
}

// Starts from the constructor's defaults and replaces just what the format description holds, so
// an absent extension leaves a usable value.
ImageDescription ImageDescription::FromFormatDescription(const OrbFormatDescription& format) {
    Require(format.GetMediaType() == kMediaType_Video, kErr_Param);
    ImageDescription description(format.GetMediaSubType(), format.GetDimensions());
    if (const auto name = format.GetExtension(kOrbFormatDescriptionExtension_FormatName).AsString()) {
        description.SetName(*name);
    }
    if (const auto vendor = FourCCFromString(format.GetExtension(kOrbFormatDescriptionExtension_Vendor).AsString())) {
        description.SetVendor(*vendor);
    }
    if (const auto depth = NumberExtension(format, kOrbFormatDescriptionExtension_Depth)) {
        description.SetDepth(static_cast<UInt16>(*depth));
    }
    if (const auto version = NumberExtension(format, kOrbFormatDescriptionExtension_Version)) {
        StoreBigEndian<UInt16>(&description.mBytes[kVersion], static_cast<UInt16>(*version));
    }
    if (const auto revision = NumberExtension(format, kOrbFormatDescriptionExtension_RevisionLevel)) {
        StoreBigEndian<UInt16>(&description.mBytes[kRevisionLevel], static_cast<UInt16>(*revision));
    }
    if (const auto quality = NumberExtension(format, kOrbFormatDescriptionExtension_TemporalQuality)) {
        description.SetTemporalQuality(*quality);
    }
    if (const auto quality = NumberExtension(format, kOrbFormatDescriptionExtension_SpatialQuality)) {
        description.SetSpatialQuality(*quality);
    }
    // The order matters: tags and row bytes go in first, so a raw atom of the same type, set
    // further down, replaces them.
    description.SetTags(ImageTags::FromDictionary(format.GetExtensions()));
    if (const auto rowBytes = NumberExtension(format, kOrbFormatDescriptionExtension_BytesPerRow)) {
        description.SetRowBytes(*rowBytes);
    }
    if (const Data* atoms =
            format.GetExtension(kOrbFormatDescriptionExtension_SampleDescriptionExtensionAtoms).As<Data>()) {
        // Only whole atoms are taken.
        std::vector<std::byte> bytes(kHeaderSize);
        // The blank header in front is there because AtomsOf begins reading at kHeaderSize. An
        // incomplete atom at the end is left behind.
        bytes.insert(bytes.end(), atoms->GetBytes().begin(), atoms->GetBytes().end());
        for (const Atom& atom : AtomsOf(bytes)) {
            description.SetExtension(
                atom.type, ByteSpan(bytes).subspan(atom.offset + kAtomHeaderSize, atom.size - kAtomHeaderSize));
        }
    }
    return description;
}

// The reverse of GetPixelFormatType. A format that is a small number is a bit depth, stored as the
// raw codec with that depth; a four-character format serves as the codec type itself.
ImageDescription ImageDescription::FromPixelBuffer(const CVPixelBuffer& buffer) {
    const FourCC format = buffer.GetPixelFormatType();
    const bool isDepth = format <= kHighestDepthPixelFormat;
    ImageDescription description(isDepth ? kCodecType_Raw : format, buffer.GetDimensions());
    if (isDepth) description.SetDepth(static_cast<UInt16>(format));
    description.SetTags(buffer.GetTags());
    return description;
}

// The counterpart of FromFormatDescription. Resolution, data size, frame count and color table
// have no key here, so they do not survive the round trip and come back as the defaults.
Ref<OrbFormatDescription> ImageDescription::CreateFormatDescription() const {
    Ref<Dictionary> extensions = Dictionary::Create({
        {kOrbFormatDescriptionExtension_Depth, GetDepth()},
        {kOrbFormatDescriptionExtension_Version, LoadBigEndian<UInt16>(&mBytes[kVersion])},
        {kOrbFormatDescriptionExtension_RevisionLevel, LoadBigEndian<UInt16>(&mBytes[kRevisionLevel])},
        {kOrbFormatDescriptionExtension_TemporalQuality, GetTemporalQuality()},
        {kOrbFormatDescriptionExtension_SpatialQuality, GetSpatialQuality()},
    });
    if (GetVendor() != 0) extensions->Set(kOrbFormatDescriptionExtension_Vendor, FourCCString(GetVendor()));
    if (const std::string name = GetName(); !name.empty()) {
        extensions->Set(kOrbFormatDescriptionExtension_FormatName, name);
    }
    GetTags().AddToDictionary(*extensions);
    if (const auto rowBytes = GetRowBytes()) extensions->Set(kOrbFormatDescriptionExtension_BytesPerRow, *rowBytes);

    std::vector<std::byte> others;
    for (const Atom& atom : AtomsOf(mBytes)) {
        if (IsTagAtom(atom.type)) continue;
        // The atom is copied with its header, which lets FromFormatDescription walk the block
        // again.
        others.insert(others.end(), mBytes.begin() + atom.offset, mBytes.begin() + atom.offset + atom.size);
    }
    if (!others.empty()) {
        extensions->Set(kOrbFormatDescriptionExtension_SampleDescriptionExtensionAtoms, Data::Create(others));
    }
    return OrbFormatDescription::CreateVideo(GetCodecType(), GetDimensions(), extensions.Get());
}

Ref<CVPixelBuffer> ImageDescription::CreatePixelBufferForImageData(MutableByteSpan data, Ref<Object> owner) const {
    const FourCC format = GetPixelFormatType();
    Require(CVPixelBuffer::IsKnownFormat(format), kCVErr_InvalidPixelFormat);
    // Without a row bytes atom the rows are taken to be packed, with no padding between them.
    const std::size_t rowBytes = GetRowBytes().value_or(CVPixelBuffer::GetPackedBytesPerRow(GetWidth(), format));
    Ref<CVPixelBuffer> buffer =
        CVPixelBuffer::CreateWithBytes(GetDimensions(), format, data, rowBytes, std::move(owner));
    buffer->SetTags(GetTags());
    return buffer;
}

FourCC ImageDescription::GetCodecType() const {
    return LoadBigEndian<FourCC>(&mBytes[kCodecType]);
}

FourCC ImageDescription::GetPixelFormatType() const {
    // For raw video the depth number is the pixel format: depth 32 gives format 32. A codec type
    // such as '2vuy' is already one.
    return GetCodecType() == kCodecType_Raw ? GetDepth() : GetCodecType();
}

VideoDimensions ImageDescription::GetDimensions() const {
    return {LoadBigEndian<SInt16>(&mBytes[kWidth]), LoadBigEndian<SInt16>(&mBytes[kHeight])};
}

FourCC ImageDescription::GetVendor() const {
    return LoadBigEndian<FourCC>(&mBytes[kVendor]);
}

UInt32 ImageDescription::GetTemporalQuality() const {
    return LoadBigEndian<UInt32>(&mBytes[kTemporalQuality]);
}

UInt32 ImageDescription::GetSpatialQuality() const {
    return LoadBigEndian<UInt32>(&mBytes[kSpatialQuality]);
}

UInt16 ImageDescription::GetDepth() const {
    return LoadBigEndian<UInt16>(&mBytes[kDepth]);
}

std::string ImageDescription::GetName() const {
    // The length byte may come from outside through FromBytes. A value of 200 is cut to 31, which
    // keeps the read inside the name field.
    const std::size_t length = std::min<std::size_t>(ToUInt8(mBytes[kName]), kNameCapacity);
    return {reinterpret_cast<const char*>(&mBytes[kName + 1]), length};
}

void ImageDescription::SetDimensions(VideoDimensions dimensions) {
    // Zero is allowed for a side. A refused size leaves the stored one as it was, since both sides
    // are checked before either is written.
    Require(dimensions.width >= 0 && dimensions.width <= kLargestSide && dimensions.height >= 0 &&
                dimensions.height <= kLargestSide,
            kErr_Param);
    StoreBigEndian<SInt16>(&mBytes[kWidth], static_cast<SInt16>(dimensions.width));
    StoreBigEndian<SInt16>(&mBytes[kHeight], static_cast<SInt16>(dimensions.height));
}

void ImageDescription::SetVendor(FourCC vendor) {
    StoreBigEndian<FourCC>(&mBytes[kVendor], vendor);
}

void ImageDescription::SetTemporalQuality(UInt32 quality) {
    StoreBigEndian<UInt32>(&mBytes[kTemporalQuality], quality);
}

void ImageDescription::SetSpatialQuality(UInt32 quality) {
    StoreBigEndian<UInt32>(&mBytes[kSpatialQuality], quality);
}

void ImageDescription::SetDataSize(UInt32 size) {
    StoreBigEndian<UInt32>(&mBytes[kDataSize], size);
}

void ImageDescription::SetDepth(UInt16 depth) {
    StoreBigEndian<UInt16>(&mBytes[kDepth], depth);
}

void ImageDescription::SetName(std::string_view name) {
    name = name.substr(0, kNameCapacity);
    // Clears all 32 bytes first, so that a shorter name leaves no tail of the longer one before
    // it.
    std::fill(&mBytes[kName], &mBytes[kName] + kNameCapacity + 1, std::byte{0});
    mBytes[kName] = ToByte(name.size());
    std::ranges::copy(std::as_bytes(std::span(name)), &mBytes[kName + 1]);
}

// Gives the contents without the atom's header, from the first atom of that type. The span points
// into this description and must not be used after an extension is set or removed.
std::optional<ByteSpan> ImageDescription::GetExtension(FourCC type) const {
    for (const Atom& atom : AtomsOf(mBytes)) {
        if (atom.type == type)
            return ByteSpan(mBytes).subspan(atom.offset + kAtomHeaderSize, atom.size - kAtomHeaderSize);
    }
    return std::nullopt;
}

void ImageDescription::SetExtension(FourCC type, ByteSpan contents) {
    // The contents may lie in this description, so they are copied before anything moves.
    const std::vector<std::byte> copy(contents.begin(), contents.end());
    // Removing first makes this a replacement, and the atom moves to the end of the list. Contents
    // of 8 bytes are written as an atom of size 16.
    RemoveExtension(type);
    ByteWriter writer(mBytes);
    writer.Write<UInt32>(static_cast<UInt32>(kAtomHeaderSize + copy.size()));
    writer.Write<FourCC>(type);
    writer.WriteBytes(copy);
    StoreBigEndian<UInt32>(&mBytes[kSize], static_cast<UInt32>(mBytes.size()));
}

void ImageDescription::RemoveExtension(FourCC type) {
    for (const Atom& atom : AtomsOf(mBytes)) {
        if (atom.type != type) continue;
        mBytes.erase(mBytes.begin() + atom.offset, mBytes.begin() + atom.offset + atom.size);
        // Erasing shifts the later atoms, so the remaining offsets in the list are wrong and the
        // loop has to end here.
        break;
    }
    StoreBigEndian<UInt32>(&mBytes[kSize], static_cast<UInt32>(mBytes.size()));
}

// Reads each tag on its own: an atom that is missing, too short or holds unusable values leaves
// that tag unset and does not affect the others.
ImageTags ImageDescription::GetTags() const {
    ImageTags tags;
    // Four rationals of two 32-bit numbers each make 32 bytes: width, height, then the horizontal
    // and vertical offsets.
    if (const auto clap = GetExtension(kImageDescriptionExtension_CleanAperture); clap && clap->size() >= 32) {
        ByteReader reader(*clap);
        std::array<Rational, 4> sides;
        // Inside braces the reads run from left to right, so the numerator is read first. Plain
        // function arguments would not promise that order.
        for (Rational& side : sides) side = {reader.Read<SInt32>(), reader.Read<SInt32>()};
        // One zero denominator discards the whole aperture, as its sides mean something only
        // together.
        if (std::ranges::none_of(sides, [](const Rational& side) { return side.denominator == 0; })) {
            tags.cleanAperture = CleanAperture{sides[0], sides[1], sides[2], sides[3]};
        }
    }
    if (const auto pasp = GetExtension(kImageDescriptionExtension_PixelAspectRatio); pasp && pasp->size() >= 8) {
        ByteReader reader(*pasp);
        const PixelAspectRatio aspect{reader.Read<UInt32>(), reader.Read<UInt32>()};
        if (aspect.horizontalSpacing && aspect.verticalSpacing) tags.pixelAspectRatio = aspect;
    }
    if (const auto fiel = GetExtension(kImageDescriptionExtension_FieldInfo); fiel && fiel->size() >= 2) {
        const UInt8 count = ToUInt8((*fiel)[0]);
        if (count == 1 || count == 2) tags.fields = FieldInfo{count, static_cast<FieldDetail>(ToUInt8((*fiel)[1]))};
    }
    if (const auto colr = GetExtension(kImageDescriptionExtension_ColorInfo); colr && colr->size() >= 10) {
        ByteReader reader(*colr);
        const FourCC type = reader.Read<FourCC>();
        // Both types begin with the same three 16-bit numbers, which with the type make the 10
        // bytes asked for above. Other types, such as an embedded profile, are laid out
        // differently and are skipped.
        if (type == kColorTypeVideo || type == kColorTypeExtended) {
            tags.color = ColorInfo{reader.Read<UInt16>(), reader.Read<UInt16>(), reader.Read<UInt16>()};
        }
    }
    if (const auto gama = GetExtension(kImageDescriptionExtension_GammaLevel); gama && gama->size() >= 4) {
        // The level is 16.16 fixed point: 0x00023333 reads as about 2.2.
        tags.gammaLevel = LoadBigEndian<UInt32>(gama->data()) / 65536.0;
    }
    return tags;
}

// Writes just the tags that are present. One that is unset leaves an atom already in the
// description untouched, so this merges and does not clear.
void ImageDescription::SetTags(const ImageTags& tags) {
    std::vector<std::byte> contents;
    ByteWriter writer(contents);
    if (tags.cleanAperture) {
        const CleanAperture& a = *tags.cleanAperture;
        for (const Rational& side : {a.width, a.height, a.horizontalOffset, a.verticalOffset}) {
            writer.Write<SInt32>(side.numerator);
            writer.Write<SInt32>(side.denominator);
        }
        SetExtension(kImageDescriptionExtension_CleanAperture, contents);
    }
    if (tags.pixelAspectRatio) {
        // The writer appends to the shared buffer, so each tag empties it first; otherwise the
        // atom would begin with the previous tag's bytes.
        contents.clear();
        writer.Write<UInt32>(tags.pixelAspectRatio->horizontalSpacing);
        writer.Write<UInt32>(tags.pixelAspectRatio->verticalSpacing);
        SetExtension(kImageDescriptionExtension_PixelAspectRatio, contents);
    }
    if (tags.fields) {
        contents.clear();
        writer.Write<UInt8>(tags.fields->count);
        writer.Write<UInt8>(static_cast<UInt8>(tags.fields->detail));
        SetExtension(kImageDescriptionExtension_FieldInfo, contents);
    }
    if (tags.color) {
        contents.clear();
        // Color is written in the shorter form, even if it was read from the extended one.
        writer.Write<FourCC>(kColorTypeVideo);
        writer.Write<UInt16>(tags.color->primaries);
        writer.Write<UInt16>(tags.color->transferFunction);
        writer.Write<UInt16>(tags.color->matrix);
        SetExtension(kImageDescriptionExtension_ColorInfo, contents);
    }
    if (tags.gammaLevel) {
        contents.clear();
        // Rounds to the nearest step: 1.8 * 65536 is 117964.8 and is stored as 117965, where a
        // plain cast would give 117964.
        writer.Write<UInt32>(static_cast<UInt32>(std::lround(*tags.gammaLevel * 65536.0)));
        SetExtension(kImageDescriptionExtension_GammaLevel, contents);
    }
}

// No value means that the description does not say, which is different from a stored 0;
// CreatePixelBufferForImageData then works out the packed size.
std::optional<UInt32> ImageDescription::GetRowBytes() const {
    const auto rowb = GetExtension(kImageDescriptionExtension_RowBytes);
    if (!rowb || rowb->size() < 4) return std::nullopt;
    return LoadBigEndian<UInt32>(rowb->data());
}

void ImageDescription::SetRowBytes(UInt32 rowBytes) {
    std::byte contents[4];
    StoreBigEndian<UInt32>(contents, rowBytes);
    SetExtension(kImageDescriptionExtension_RowBytes, contents);
}

}  // namespace Cairn
