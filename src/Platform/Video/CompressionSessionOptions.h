#pragma once

#include "Platform/Video/ImageTags.h"

namespace Cairn {

struct CompressionSettings {
    // Bits per second, for MPEG-2, H.264 and JPEG. 0 asks for a constant high quality, or for HDV's rate at its sizes.
    UInt32 averageBitRate = 0;
    // In frames. 0 leaves it to the codec.
    UInt32 maxKeyFrameInterval = 0;

    // What is absent follows from the first picture's tags, so that the result shows in the source's shape.
    std::optional<CleanAperture> cleanAperture;
    std::optional<PixelAspectRatio> pixelAspectRatio;
    std::optional<FieldInfo> fields;
};

// The settings as a counted object, which a property can carry.
class ICMCompressionSessionOptions final : public Object, public CompressionSettings {
public:
    static Ref<ICMCompressionSessionOptions> Create(const CompressionSettings& settings = {}) {
        return Adopt(new ICMCompressionSessionOptions(settings));
    }
    Ref<ICMCompressionSessionOptions> CreateCopy() const { return Create(*this); }

private:
    explicit ICMCompressionSessionOptions(const CompressionSettings& settings) : CompressionSettings(settings) {}
};

}  // namespace Cairn
