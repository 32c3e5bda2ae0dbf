/*
 * Wraps one compression session and the format descriptions on both sides of it. An input format
 * is taken and described first, then Open makes the session and its frame-type hints, and
 * PictureFor and Encode feed it. GetOutputFormat builds the output description on demand and
 * caches it until ForgetStreamDescriptions or ForgetFormats clears it, so these must run between
 * two sessions.
 */
#include "Bundle/Units/Converter/VideoCompressor/EncoderSession.h"

#include "Bundle/Units/Converter/VideoCompressor/KEL_Unit_Convertor_VideoCompressor_Log.h"
#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"

namespace KEL::Unit {

using namespace Helpers;

EncoderSession::InputFormat EncoderSession::TakeInputFormat(OrbFormatDescription* format) {
    if (format == mInputFormat.Get()) return InputFormat::Same;
    const bool hadOne = mInputFormat != nullptr;
    const bool equal = hadOne && format && mInputFormat->Equals(*format);
    // The newer object is held even when its content is equal, so the next input that carries it
    // passes the pointer test above without a full comparison.
    mInputFormat = Retain(format);
    if (equal) return InputFormat::Same;
    // A null format after a held one counts as Changed, and the format after that as First.
    return hadOne ? InputFormat::Changed : InputFormat::First;
}

const ImageDescription& EncoderSession::DescribeInput() {
    mInputImage = ICMUtilities::CreateImageDescriptionHandle(mInputFormat.Get());
    mSourceCodecType = mInputImage->GetCodecType();
    return *mInputImage;
}

void EncoderSession::Open(VideoDimensions size, FourCC codecType, SInt32 timescale,
                          Ref<ICMCompressionSessionOptions> options,
                          ICMCompressionSession::EncodedFrameOutputCallback deliver) {
    mSessionOptions = std::move(options);
    mSession = ICMCompressionSession::Create(size, codecType, timescale, mSessionOptions.Get(), std::move(deliver));
    mFrameOptions = {.i = FrameOptionsOfType('I'), .p = FrameOptionsOfType('P'), .b = FrameOptionsOfType('B')};
}

Status EncoderSession::Complete() {
    if (!mSession) return kNoErr;
    const Ref<ICMCompressionSession> session = mSession;
    // The session's callback can ask for the output format during this call, which reads mSession,
    // so that is cleared only afterwards. CatchStatus turns a throw into a status, so the clearing
    // happens on failure too.
    const Status status = CatchStatus([&] { session->CompleteFrames(); });
    mSession = nullptr;
    return status;
}

void EncoderSession::ForgetStreamDescriptions() {
    mInputImage.reset();
    mOutputFormat = nullptr;
    mOutputImage.reset();
}

void EncoderSession::ForgetFormats() {
    mInputFormat = mOutputFormat = mLastOutputFormat = nullptr;
    mInputImage.reset();
    mOutputImage.reset();
}

Ref<CVPixelBuffer> EncoderSession::PictureFor(const Ref<OrbSampleBuffer>& buffer, OrbBlockBuffer& data) const {
    if (auto* source = data.GetAttachment(kCairnBlockBufferAttachmentKey_CVPixelBufferReference).As<CVPixelBuffer>()) {
        KEL_LOG(sCompressorLog, 2, "using CV Pixel Buffer %p from source", static_cast<void*>(source));
        return Retain(source);
    }
    // Needs mInputImage, so DescribeInput must have run since the descriptions were last
    // forgotten.
    return mInputImage->CreatePixelBufferForImageData(data.GetDataPointer().first(data.GetDataLength()),
                                                      Ref<Object>(buffer));
}

void EncoderSession::Encode(const CVPixelBuffer& picture, SInt64 displayTimeStamp, UInt32 mediaSampleFlags) {
    // The 0 is the duration, which the flag leaves undeclared: only the display time is marked
    // valid.
    mSession->EncodeFrame(picture, displayTimeStamp, 0, kICMValidTime_DisplayTimeStampIsValid,
                          mFrameOptions.For(mediaSampleFlags));
}

const Ref<OrbFormatDescription>& EncoderSession::GetOutputFormat() {
    if (mOutputFormat) return mOutputFormat;
    std::optional<ImageDescription> description;
    if (mSession) description = mSession->GetImageDescription();
    // Without a session, the image description saved from an earlier call can still serve; with
    // neither, this throws.
    Require(description.has_value() || mOutputImage.has_value(), kErr_Param);
    if (description) mOutputImage = description;
    Ref<OrbFormatDescription> format = ICMUtilities::CreateVideoFormatDescription(*mOutputImage);
    if (ICMUtilities::CodecOnlyHasIFrames(mOutputImage->GetCodecType())) {
        // The extensions are changed in a copy and a new description is made from it, with the
        // same subtype and dimensions.
        Ref<Dictionary> extensions = format->GetExtensions().Copy();
        extensions->Set(kCairnFormatDescriptionExtensionKey_OnlyHasIFrames, true);
        format =
            OrbFormatDescription::CreateVideo(format->GetMediaSubType(), format->GetDimensions(), extensions.Get());
    }
    KEL_LOG(sCompressorLog, 1, "new output format");
    mOutputFormat = format;
    mLastOutputFormat = format;
    return mOutputFormat;
}

Ref<ICMCompressionFrameOptions> EncoderSession::FrameOptionsOfType(FourCC frameType) {
    Ref<ICMCompressionFrameOptions> options = ICMCompressionFrameOptions::Create();
    options->SetFrameType(frameType);
    return options;
}

const ICMCompressionFrameOptions* EncoderSession::FrameOptions::For(UInt32 mediaSampleFlags) const {
    // The order decides when flags combine. No flags at all means a sync sample and gives I;
    // not-sync with earlier display times allowed gives P, even if nothing depends on the frame;
    // not-sync alone gives no hint.
    if (!(mediaSampleFlags & mediaSampleNotSync) || (mediaSampleFlags & mediaSamplePartialSync)) return i.Get();
    if (mediaSampleFlags & mediaSampleEarlierDisplayTimesAllowed) return p.Get();
    if (mediaSampleFlags & mediaSampleIsNotDependedOnByOthers) return b.Get();
    return nullptr;
}

}  // namespace KEL::Unit
