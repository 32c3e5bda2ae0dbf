#pragma once

#include "Platform/Video/ImageDescription.h"

namespace Cairn {

inline constexpr FourCC kICMApertureMode_CleanAperture = "clea"_4cc;
inline constexpr UInt32 kICMFieldMode_BothFields = 0;

struct DecompressionSettings {
    // Pictures are never cropped; the aperture travels with them as a tag.
    FourCC apertureMode = kICMApertureMode_CleanAperture;
    // Any other mode makes a progressive picture from the earlier field of an interlaced one.
    UInt32 fieldMode = kICMFieldMode_BothFields;
    // Scaling is quicker below the normal quality, and sharper above it.
    UInt32 accuracy = kCodecNormalQuality;
};

// The settings as a counted object, which a property can carry.
class ICMDecompressionSessionOptions final : public Object, public DecompressionSettings {
public:
    static Ref<ICMDecompressionSessionOptions> Create(const DecompressionSettings& settings = {}) {
        return Adopt(new ICMDecompressionSessionOptions(settings));
    }
    Ref<ICMDecompressionSessionOptions> CreateCopy() const { return Create(*this); }

private:
    explicit ICMDecompressionSessionOptions(const DecompressionSettings& settings) : DecompressionSettings(settings) {}
};

}  // namespace Cairn
