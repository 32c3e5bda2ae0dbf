#pragma once

#include <memory>

#include "Bundle/Utility/KEL.h"
#include "Platform/Video/ImageDescription.h"
#include "Platform/Video/PixelBuffer.h"

namespace KEL::Unit {

// Hands HD pictures out at a quarter of their area, 960 x 540, when a client asks for it: 1440 x 1080 and 1920 x 1080
// pictures lose every other line and are scaled across in place, 1280 x 720 ones are scaled whole into a picture of
// their own. Only '2vuy' pictures are resized; the scalers know no other layout. Used under the unit's state lock.
class QuarterFrameResizer {
public:
    static constexpr VideoDimensions kQuarterFrameSize{960, 540};

    void Request(bool requested) { mRequested = requested; }

    // From the first decoded picture of a decoder, with the description that the picture gives itself: the
    // description of the resized pictures, or none when the pictures keep their size.
    std::optional<ImageDescription> Describe(const ImageDescription& decoded, const CVPixelBuffer& picture);
    bool IsActive() const { return mMode != Mode::kOff; }
    // Of the pictures handed out; 0 when they keep the decoded picture's own.
    UInt32 GetOutputRowBytes() const { return mOutputRowBytes; }
    Ref<CVPixelBuffer> Resize(CVPixelBuffer& decoded);

private:
    enum class Mode {
        kOff,
        kAlternateLines3To2,  // 1440 x 1080
        kAlternateLines2To1,  // 1920 x 1080
        kScaled,              // 1280 x 720
    };
    struct ScalerDisposer {
        void operator()(void* scaler) const;
    };

    bool mRequested = false;
    Mode mMode = Mode::kOff;
    SInt32 mSourceWidth = 0;
    UInt32 mOutputRowBytes = 0;
    Ref<Dictionary> mColorAttachments;  // copied from the first decoded picture
    Ref<CVPixelBufferPool> mPool;       // for 720-line pictures
    std::unique_ptr<void, ScalerDisposer> mScaler;
};

}  // namespace KEL::Unit
