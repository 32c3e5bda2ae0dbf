// An image description from outside: its fields and extensions read, and the description made into a format and
// back.

#include "Platform/Video/ImageDescription.h"

using namespace Cairn;

extern "C" int LLVMFuzzerTestOneInput(const UInt8* data, std::size_t size) {
    const ByteSpan bytes(reinterpret_cast<const std::byte*>(data), size);
    CatchStatus([&] {
        const ImageDescription description = ImageDescription::FromBytes(bytes);
        description.GetCodecType();
        description.GetDimensions();
        description.GetDepth();
        description.GetName();
        for (const FourCC type : {"pasp"_4cc, "clap"_4cc, "fiel"_4cc, "colr"_4cc, "avcC"_4cc, "gama"_4cc}) {
            description.GetExtension(type);
        }
        const Ref<OrbFormatDescription> format = description.CreateFormatDescription();
        if (format) ImageDescription::FromFormatDescription(*format);
    });
    return 0;
}
