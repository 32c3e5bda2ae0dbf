#pragma once

#include "Bundle/Utility/KEL.h"
#include "Platform/Core/Value.h"
#include "Platform/Video/DecompressionSessionOptions.h"

namespace KEL::Unit {

// What the unit's properties ask of the decoder for one input: its size and pixel format, its options and the two
// client switches in the pixel-buffer attributes.
struct DecoderRequest {
    const ImageDescription& input;
    SInt32 fieldCount = 0;  // of the input's format, 0 when it names none
    const ICMDecompressionSessionOptions* options = nullptr;
    const Dictionary* pixelBufferAttributes = nullptr;
    bool maintainSourcePixelAspectRatio = false;
};

// Whether the input needs a decoder, and what that decoder is given. An input passes through undecoded when the
// request asks for nothing that it lacks: its own size, its own pixel format, the clean aperture and both fields.
struct DecoderSetup {
    enum class Kind {
        kPassThrough,
        kDecode,
    };

    Kind kind = Kind::kPassThrough;
    Ref<Dictionary> sessionAttributes;   // what is left of the attributes for the decoder; none when nothing is
    bool quarterFrameRequested = false;  // "ClipperQuarterFrameHack": HD pictures go out at 960 x 540
    bool threaded = false;               // "threadedAVCHDHack": the decoder gets frame options
};

DecoderSetup PlanDecoder(const DecoderRequest& request);

}  // namespace KEL::Unit
