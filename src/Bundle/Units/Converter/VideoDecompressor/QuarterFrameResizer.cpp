/*
 * Shrinks pictures of three HD sizes to 960 x 540. Describe must come first: it chooses the mode
 * and prepares the row bytes, pool, scaler and colour attachments that Resize reads without
 * checking the mode. 1080-line pictures are overwritten in place, while 720-line ones are scaled
 * into a picture from the pool.
 */
#include "Bundle/Units/Converter/VideoDecompressor/QuarterFrameResizer.h"

#include "Bundle/Units/Converter/Scalers/KEL_Unit_Convertor_2vuyScalers.h"
#include "Bundle/Units/Converter/VideoDecompressor/KEL_Unit_Convertor_VideoDecompressor_Log.h"
#include "Bundle/Utility/CAHostTimeBase.h"
#include "Platform/Video/CodecTypes.h"
#include "Platform/Video/ImageBufferKeys.h"

namespace KEL::Unit {

namespace {

constexpr UInt32 kBytesPerPixel2vuy = 2;

bool IsQuarterFrameSource(VideoDimensions size) {
    return size == VideoDimensions{1440, 1080} || size == VideoDimensions{1920, 1080} ||
           size == VideoDimensions{1280, 720};
}

}  // namespace

// unique_ptr calls this only for a handle that is not null.
void QuarterFrameResizer::ScalerDisposer::operator()(void* scaler) const {
    dispose2vuyScaler(scaler);
}

std::optional<ImageDescription> QuarterFrameResizer::Describe(const ImageDescription& description,
                                                              const CVPixelBuffer& pixelBuffer) {
    // Cleared before the early return, so that GetOutputRowBytes gives 0 when the pictures keep
    // their size.
    mOutputRowBytes = 0;
    // The scalers work on '2vuy' only: other formats keep their size.
    if (!mRequested || !IsQuarterFrameSource(description.GetDimensions()) ||
        pixelBuffer.GetPixelFormatType() != kCVPixelFormatType_2vuy) {
        return std::nullopt;
    }
    const VideoDimensions decoded = description.GetDimensions();
    ImageDescription quarter(description.GetCodecType(), kQuarterFrameSize);
    quarter.SetName(description.GetName());
    quarter.SetDepth(description.GetDepth());
    quarter.SetVendor(kCairnVendor);
    mSourceWidth = decoded.width;
    // 1440 to 960 is a ratio of 3 to 2; the other 1080-line width, 1920, is 2 to 1.
    const bool threeToTwo = decoded.width == 1440;
    // Half of 1080 is 540, so dropping every other line gives the full output height. Half of 720
    // is 360, so those pictures need the real scaler.
    const bool is1080Lines = decoded.height / 2 == kQuarterFrameSize.height;
    if (!is1080Lines) {
        if (!mPool) mPool = CVPixelBufferPool::Create(kQuarterFrameSize, pixelBuffer.GetPixelFormatType());
        // The pool decides the row bytes, so one picture is drawn from it to read them. It also
        // shows the scaler its destination layout.
        const Ref<CVPixelBuffer> sample = mPool->CreatePixelBuffer();
        mOutputRowBytes = static_cast<UInt32>(sample->GetBytesPerRow());
        if (!mScaler) {
            void* scaler = nullptr;
            const Status status = create2vuyScaler(&pixelBuffer, 0, 0, sample.Get(), 0, 0, false, &scaler);
            // Takes ownership before the status check, so a handle returned along with an error is
            // still disposed of.
            mScaler.reset(scaler);
            Check(status);
        }
    } else {
        // In-place rows are packed without padding: 960 x 2 = 1920 bytes, which makes 540 x 1920 =
        // 1036800 bytes a picture.
        mOutputRowBytes = kQuarterFrameSize.width * kBytesPerPixel2vuy;
    }
    quarter.SetDataSize(kQuarterFrameSize.height * mOutputRowBytes);
    ImageTags tags;
    // Only the gamma level is carried over; the decoded description's other tags are left out.
    tags.gammaLevel = description.GetTags().gammaLevel;
    quarter.SetTags(tags);
    if (!mColorAttachments) {
        Ref<Dictionary> colors = Dictionary::Create();
        for (const Key& key :
             {kCVImageBufferGammaLevelKey, kCVImageBufferCGColorSpaceKey, kCVImageBufferTransferFunctionKey,
              kCVImageBufferColorPrimariesKey, kCVImageBufferYCbCrMatrixKey}) {
            colors->Set(key, pixelBuffer.GetAttachment(key));
        }
        // With no colours found the member stays null: Resize then attaches nothing, and a later
        // Describe looks again.
        if (colors->GetCount() > 0) mColorAttachments = colors;
    }
    // Set after the steps that can throw, so a failed pool or scaler does not switch the mode.
    mMode = !is1080Lines ? Mode::kScaled : threeToTwo ? Mode::kAlternateLines3To2 : Mode::kAlternateLines2To1;
    KEL_LOG(sDecompressorLog, 1, "doing hack resizing to %d x %d", kQuarterFrameSize.width, kQuarterFrameSize.height);
    return quarter;
}

Ref<CVPixelBuffer> QuarterFrameResizer::Resize(CVPixelBuffer& decoded) {
    Ref<CVPixelBuffer> resized;
    const bool is1080Lines = mMode != Mode::kScaled;
    const char* const lines = is1080Lines ? "" : "720p ";
    const UInt64 started = CAHostTimeBase::GetCurrentTimeInNanos();
    KEL_LOG(sDecompressorLog, 1, "%shorizontal scaling starting at %lld ns", lines, static_cast<long long>(started));
    if (!is1080Lines) {
        resized = mPool->CreatePixelBuffer();
        Require(resized != nullptr, kErr_OutOfMemory);
        Check(scale2vuy(mScaler.get(), decoded, *resized));
    } else {
        // Every other line of the decoded picture, scaled in place over its own start.
        resized = CVPixelBuffer::CreateWithBytes(kQuarterFrameSize, decoded.GetPixelFormatType(), decoded.GetBytes(),
                                                 mOutputRowBytes, Ref<Object>(Retain(&decoded)));
        // Source and destination start at the same address. Row 0 overlaps itself, so the scaler
        // must read pixels before writing over them. Later rows stay clear: output row 1 ends at
        // byte 3840, while its source starts at 2 x 2880 = 5760 or beyond. The decoded picture's
        // content is lost, and the new buffer holds a reference that keeps its memory alive.
        const ScaleFuncParams params{.source = decoded.GetBaseAddress(),
                                     .sourceWidth = mSourceWidth,
                                     .sourceRowStride = static_cast<SInt32>(2 * decoded.GetBytesPerRow()),
                                     .destination = decoded.GetBaseAddress(),
                                     .destinationWidth = kQuarterFrameSize.width,
                                     .destinationRowStride = static_cast<SInt32>(mOutputRowBytes),
                                     .height = kQuarterFrameSize.height};
        mMode == Mode::kAlternateLines3To2 ? scale_horizontal_3to2_2vuy(params) : scale_horizontal_2to1_2vuy(params);
    }
    if (sDecompressorLog.IsOn(1)) {
        const UInt64 finished = CAHostTimeBase::GetCurrentTimeInNanos();
        KEL_LOG_ERROR("%shorizontal scaling finished at %lld ns, scaling delta = %lld", lines,
                      static_cast<long long>(finished), static_cast<long long>(finished - started));
    }
    // The resized picture is a separate buffer object, so the colour attachments have to be put on
    // it here.
    if (mColorAttachments) resized->SetAttachments(*mColorAttachments, AttachmentMode::ShouldPropagate);
    return resized;
}

}  // namespace KEL::Unit
