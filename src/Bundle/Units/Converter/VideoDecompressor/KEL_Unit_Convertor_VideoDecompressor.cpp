#include "Bundle/Units/Converter/VideoDecompressor/KEL_Unit_Convertor_VideoDecompressor.h"

#include <cmath>

#include "Bundle/Units/Converter/VideoDecompressor/DecoderSetup.h"
#include "Bundle/Units/Converter/VideoDecompressor/KEL_Unit_Convertor_VideoDecompressor_Log.h"
#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Bundle/Utility/Preferences.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {

using namespace Helpers;

namespace {

UInt32 PreferenceOf(const char* key) {
    return static_cast<UInt32>(KELPreferencesGetIntegerValue(key).value_or(0));
}

// A value as the log shows it: { key = value; ... } for a dictionary, ( a, b ) for an array.
std::string Describe(const Value& value) {
    if (value.IsNull()) return "NULL";
    if (const std::optional<bool> flag = value.AsBoolean()) return *flag ? "true" : "false";
    if (const std::optional<double> number = value.AsDouble()) {
        const std::optional<SInt64> whole = value.AsInteger();
        return whole && double(*whole) == *number ? std::to_string(*whole) : std::to_string(*number);
    }
    if (const std::optional<std::string> text = value.AsString()) return "\"" + *text + "\"";
    if (const auto* array = value.As<Array>()) {
        std::string text = "(";
        for (std::size_t i = 0; i < array->GetCount(); ++i) text += (i ? ", " : " ") + Describe(array->Get(i));
        return text + " )";
    }
    if (const auto* dictionary = value.As<Dictionary>()) {
        std::string text = "{";
        for (const Dictionary::Entry& entry : *dictionary) {
            text += " " + entry.key.GetName() + " = " + Describe(entry.value) + ";";
        }
        return text + " }";
    }
    if (const auto* data = value.As<Data>()) return "<" + std::to_string(data->GetBytes().size()) + " bytes>";
    return "<object>";
}

}  // namespace

KELUVideoDecompressor::KELUVideoDecompressor(ComponentInstance& instance)
    : KELUOneToOneBase(instance),
      mSkipper(PreferenceOf("KEL_Unit_Convertor_VideoDecompressor.DebugFrameSkipModulo")),
      mImposedLatency(PreferenceOf("KEL_Unit_Convertor_VideoDecompressor.ImposedFrameDecodingLatency")),
      mTestPatternSelector(
          static_cast<SInt32>(PreferenceOf("KEL_Unit_Convertor_VideoDecompressor.DebugTestPatternSelector"))) {
    if (mSkipper.GetSkipModulusPreference() != 0) {
        KEL_LOG(sDecompressorLog, 1,
                "if decompressing I-Frame-only content, we will be passing only 1 out of every %d frames",
                mSkipper.GetSkipModulusPreference());
    }
    if (mImposedLatency != 0) {
        KEL_LOG(sDecompressorLog, 1, "overriding default ImposedFrameDecodingLatency of 0 to be %d", mImposedLatency);
    }
    if (mTestPatternSelector != 0)
        KEL_LOG(sDecompressorLog, 1, "generating test pattern %d when possible", mTestPatternSelector);
}

KELUVideoDecompressor::~KELUVideoDecompressor() {
    _Cleanup();
}

void KELUVideoDecompressor::SetInitialElementMediaTypes() {
    GetInput(0).FixMediaType(kMediaType_Video);
    GetOutput(0).FixMediaType(kMediaType_Video);
}

void KELUVideoDecompressor::Initialize() {
    if (IsInitialized()) return;
    _Reset();
    AddWatermarkListeners();
    KELUOneToOneBase::Initialize();
}

void KELUVideoDecompressor::Reset() {
    _Reset();
    KELUOneToOneBase::Reset();
}

void KELUVideoDecompressor::_Reset() {
    mTimeline.Rewind();
    mPendingDiscontinuityFlags = 0;
    mNumbers = {};
    mSkipper.Reset();
}

void KELUVideoDecompressor::Cleanup() {
    if (!IsInitialized()) return;
    _Cleanup();
    KELUOneToOneBase::Cleanup();
}

void KELUVideoDecompressor::_Cleanup() {
    mSession = nullptr;
    mDecoderState = DecoderState::kStale;
    mInputFormatDescription = mLastOutputFormatDescription = nullptr;
    mDescriptions = {};
    mTestPattern.Cleanup();
    mSkipper.ForgetHeldFrame();
    mPendingOutputs.clear();
    mTimeline.Cleanup();
    RemoveWatermarkListeners();
}

PropertyInfo KELUVideoDecompressor::GetPropertyInfo(const PropertyAddress& address) {
    switch (address.id) {
    case kCairnUnitProperty_ImposedFrameDecodingLatency:
        RequireScope(address, Scope::Global);
        return Writable<UInt32>();
    case kCairnUnitProperty_ICMDecompressionOptions:
        RequireScope(address, Scope::Global);
        return Writable<ICMDecompressionSessionOptions*>();
    case kCairnUnitProperty_PixelBufferAttributes: RequireScope(address, Scope::Global); return Writable<Dictionary*>();
    case kCairnUnitProperty_MaintainSourcePixelAspectRatio:
        RequireScope(address, Scope::Global);
        return Writable<UInt8>();
    default: return KELUOneToOneBase::GetPropertyInfo(address);
    }
}

void KELUVideoDecompressor::GetProperty(const PropertyAddress& address, PropertyResult result) {
    switch (address.id) {
    case kCairnUnitProperty_ImposedFrameDecodingLatency: return result.Set(mImposedLatency);
    case kCairnUnitProperty_ICMDecompressionOptions:
        return result.Set(mDecompressionOptions ? mDecompressionOptions->CreateCopy() : nullptr);
    case kCairnUnitProperty_PixelBufferAttributes:
        return result.Set(mPixelBufferAttributes ? mPixelBufferAttributes->Copy() : nullptr);
    case kCairnUnitProperty_MaintainSourcePixelAspectRatio:
        return result.Set(static_cast<UInt8>(mMaintainSourcePixelAspectRatio));
    default: return KELUOneToOneBase::GetProperty(address, result);
    }
}

void KELUVideoDecompressor::SetProperty(const PropertyAddress& address, PropertyValue value) {
    const auto change = [&](auto&& apply) {
        RequireScope(address, Scope::Global);
        CAMutex::Locker lock(mStateMutex);
        if (!apply()) return;
        mDecoderState = DecoderState::kStale;
        PropertyChanged(address);
    };
    switch (address.id) {
    case kCairnUnitProperty_ImposedFrameDecodingLatency:
        return change([&] {
            const UInt32 latency = value.As<UInt32>();
            if (latency == mImposedLatency) return false;
            mImposedLatency = latency;
            KEL_LOG(sDecompressorLog, 1, "kCairnUnitProperty_ImposedFrameDecodingLatency: value now %d", latency);
            return true;
        });
    case kCairnUnitProperty_ICMDecompressionOptions:
        return change([&] {
            auto* options = value.As<ICMDecompressionSessionOptions*>();
            if (options == mDecompressionOptions.Get()) return false;
            mDecompressionOptions = options ? options->CreateCopy() : nullptr;
            KEL_LOG(sDecompressorLog, 1, "kCairnUnitProperty_ICMDecompressionOptions: new options:%s",
                    options ? "" : " NULL");
            return true;
        });
    case kCairnUnitProperty_PixelBufferAttributes:
        return change([&] {
            auto* attributes = value.As<Dictionary*>();
            if (attributes == mPixelBufferAttributes.Get()) return false;
            mPixelBufferAttributes = attributes ? attributes->Copy() : nullptr;
            KEL_LOG(sDecompressorLog, 1, "kCairnUnitProperty_PixelBufferAttributes: new attributes: %s",
                    attributes ? Describe(Ref<Dictionary>(Retain(attributes))).c_str() : "NULL");
            return true;
        });
    case kCairnUnitProperty_MaintainSourcePixelAspectRatio:
        return change([&] {
            const bool maintain = value.AsFlag();
            if (maintain == mMaintainSourcePixelAspectRatio) return false;
            mMaintainSourcePixelAspectRatio = maintain;
            KEL_LOG(sDecompressorLog, 1, "kCairnUnitProperty_MaintainSourcePixelAspectRatio: value now %c",
                    TF(maintain));
            return true;
        });
    default: return KELUOneToOneBase::SetProperty(address, value);
    }
}

void KELUVideoDecompressor::rebuildVideoDecompressor(OrbSampleBuffer& input) {
    flushDecompressionSession();

    mDescriptions = {};
    mSkipper.ForgetHeldFrame();
    mIntraOnlyInput = false;

    if (!mInputFormatDescription || !input.GetDataBuffer()) return;

    const ImageDescription inputDescription = ICMUtilities::CreateImageDescriptionHandle(mInputFormatDescription.Get());
    mDescriptions.input = inputDescription;
    mIntraOnlyInput = ICMUtilities::CodecOnlyHasIFrames(inputDescription.GetCodecType());

    const DecoderSetup setup = PlanDecoder({
        .input = inputDescription,
        .fieldCount = static_cast<SInt32>(
            mInputFormatDescription->GetExtension(kCVImageBufferFieldCountKey).AsInteger().value_or(0)),
        .options = mDecompressionOptions.Get(),
        .pixelBufferAttributes = mPixelBufferAttributes.Get(),
        .maintainSourcePixelAspectRatio = mMaintainSourcePixelAspectRatio,
    });
    mDescriptions.quarterFrame.Request(setup.quarterFrameRequested);
    if (setup.kind == DecoderSetup::Kind::kPassThrough) {
        mDecoderState = DecoderState::kConfigured;
        return;
    }

    mSession = ICMDecompressionSession::Create(
        inputDescription, mDecompressionOptions.Get(), setup.sessionAttributes.Get(),
        [this](const ICMDecompressionSession::TrackingInfo& info) { decompressionTrackingHandler(info); });
    if (setup.threaded) {
        mFrameOptions = ICMDecompressionFrameOptions::Create();
        mFrameOptions->SetProperty("h264"_4cc, "usag"_4cc, 100);
    }

    mTimeline.Restart(ICMUtilities::CodecOnlyHasIFrames(input.GetFormatDescription()->GetMediaSubType()));
    mDecoderState = DecoderState::kConfigured;
}

namespace {

constexpr double kFixedTolerance = 1.525879e-05;
constexpr double kGamma22 = 0x23333 / 65536.0;
constexpr double kGamma2222 = 0x238E4 / 65536.0;

double icmGammaLevelIgnoringYCbCrMatrix(double gamma) {
    return std::abs(gamma - kGamma2222) <= kFixedTolerance ? kGamma22 : gamma;
}

void LogSynthesis(ColorInfo color, const char* source) {
    KEL_LOG(sDecompressorLog, 1, "No NCLC found in output Image Description, synthesizing %d-%d-%d for %s",
            color.primaries, color.transferFunction, color.matrix, source);
}

// Tags for a picture whose description has none, from what its pixel buffer says of its colours.
std::optional<ColorInfo> SynthesizeColorTags(const CVPixelBuffer& buffer, SInt32 inputHeight) {
    const auto found = [](ColorInfo color, const std::string& source) {
        LogSynthesis(color, source.c_str());
        return std::optional(color);
    };
    if (const std::optional<std::string> space = buffer.GetColorSpace()) {
        const std::string described = "CGColor Description '" + *space + "'";
        if (*space == "HDTV") return found(kColorInfo_HD, described);
        if (*space == "Composite NTSC") return found(kColorInfo_NTSC, described);
        if (*space == "Composite PAL") return found(kColorInfo_PAL, described);
        if (*space == "HDTV Interim Color Implementation") return found(kColorInfo_SMPTE240M, described);
        const std::string_view prefix = "QuickTime 'nclc' Video (";
        if (space->size() >= 30 && space->starts_with(prefix)) {
            const std::string_view code = std::string_view(*space).substr(24, 6);
            const auto digit = [](char c) { return c >= '0' && c <= '9'; };
            if (digit(code[0]) && code[1] == ',' && digit(code[2]) && code[3] == ',' && digit(code[4]) &&
                code[5] == ')') {
                return found(ColorInfo{UInt16(code[0] - '0'), UInt16(code[2] - '0'), UInt16(code[4] - '0')},
                             "CGColor Description " + *space);
            }
        }
        return std::nullopt;
    }
    const std::optional<double> gamma = buffer.GetAttachment(kCVImageBufferGammaLevelKey).AsDouble();
    const std::optional<std::string> matrix = buffer.GetAttachment(kCVImageBufferYCbCrMatrixKey).AsString();
    if (!gamma || !matrix || std::abs(icmGammaLevelIgnoringYCbCrMatrix(*gamma) - kGamma22) > kFixedTolerance) {
        return std::nullopt;
    }
    if (*matrix == kCVImageBufferYCbCrMatrix_ITU_R_709_2)
        return found(kColorInfo_HD, "kCVImageBufferYCbCrMatrix_ITU_R_709_2");
    if (*matrix == kCVImageBufferYCbCrMatrix_ITU_R_601_4) {
        return found(inputHeight == 576 ? kColorInfo_PAL : kColorInfo_NTSC,
                     "kCVImageBufferYCbCrMatrix_ITU_R_601_4 and input height " + std::to_string(inputHeight));
    }
    if (*matrix == kCVImageBufferYCbCrMatrix_SMPTE_240M_1995)
        return found(kColorInfo_SMPTE240M, "kCVImageBufferYCbCrMatrix_SMPTE_240M_1995");
    return std::nullopt;
}

}  // namespace

void KELUVideoDecompressor::MakeOutputDescriptions(const CVPixelBuffer& pixelBuffer) {
    ImageDescription description = ImageDescription::FromPixelBuffer(pixelBuffer);
    if (std::optional<ImageDescription> quarter = mDescriptions.quarterFrame.Describe(description, pixelBuffer)) {
        description = *quarter;
    }
    if (!description.GetRowBytes()) {
        const UInt32 rowBytes = mDescriptions.quarterFrame.GetOutputRowBytes();
        description.SetRowBytes(rowBytes != 0 ? rowBytes : static_cast<UInt32>(pixelBuffer.GetBytesPerRow()));
    }
    if (!description.GetTags().color) {
        if (const auto color = SynthesizeColorTags(pixelBuffer, mDescriptions.input->GetHeight())) {
            ImageTags tags;
            tags.color = color;
            description.SetTags(tags);
        }
    }
    mDescriptions.output = description;
    if (mDescriptions.outputFormat) return;

    Ref<OrbFormatDescription> format = ICMUtilities::CreateVideoFormatDescription(description);
    if (ICMUtilities::CodecOnlyHasIFrames(description.GetCodecType())) {
        Ref<Dictionary> extensions = format->GetExtensions().Copy();
        extensions->Set(kCairnFormatDescriptionExtensionKey_OnlyHasIFrames, true);
        format =
            OrbFormatDescription::CreateVideo(format->GetMediaSubType(), format->GetDimensions(), extensions.Get());
    }
    KEL_LOG(sDecompressorLog, 1, "new output format description: '%.4s' %d x %d",
            FourCCString(format->GetMediaSubType()).c_str(), format->GetDimensions().width,
            format->GetDimensions().height);
    mDescriptions.outputFormat = format;
    mLastOutputFormatDescription = format;
}

KEL_UNIT_ENTRY(CairnUnitVideoDecompressorEntry, KELUVideoDecompressor)

}  // namespace KEL::Unit
