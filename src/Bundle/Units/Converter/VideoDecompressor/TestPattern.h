#pragma once

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/SampleBuffer.h"
#include "Platform/Video/ImageDescription.h"

namespace KEL::Unit {

// Paints colour bars, a grey staircase and colour ramps from the top row down into a '2vuy' or 'yuvs' picture; a
// picture too small for the bands gets what fits. `matrix` chooses the bars' standard.
void PaintTestPattern(MutableByteSpan picture, SInt32 width, SInt32 height, std::size_t rowBytes, FourCC codecType,
                      SInt16 matrix);

// Paints the pattern into each frame handed out, reading the picture's geometry and colour standard once for each new
// format description. Used under the unit's state lock.
class TestPattern {
public:
    void Apply(const OrbSampleBuffer& buffer);
    // Forgets the format read last.
    void Cleanup() { *this = {}; }

private:
    static constexpr SInt16 kUnknownMatrix = 2;

    Ref<OrbFormatDescription> mFormatDescription;
    std::optional<ImageDescription> mImageDescription;
    SInt16 mMatrix = kUnknownMatrix;
    UInt32 mRowBytes = 0;
};

}  // namespace KEL::Unit
