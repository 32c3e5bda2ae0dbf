#include "Bundle/Units/Converter/VideoDecompressor/DecoderSetup.h"

#include "Bundle/KELUPublic/KELUBase.h"
#include "Bundle/Units/Converter/VideoDecompressor/KEL_Unit_Convertor_VideoDecompressor_Log.h"
#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Platform/Video/PixelBuffer.h"

namespace KEL::Unit {

using namespace Helpers;

namespace {

const Key kClipperQuarterFrameHack{"ClipperQuarterFrameHack"};
const Key kThreadedAVCHDHack{"threadedAVCHDHack"};

// A switch is on when its key maps to its own name.
bool SwitchIsOn(const Dictionary& attributes, Key key) {
    return attributes.Get(key).AsString() == key.GetName();
}

struct AttributeReading {
    std::size_t count = 0;
    bool haveWidthAndHeight = false;
    bool dimensionsMatch = true;
    VideoDimensions requested;
    bool havePixelFormat = false;
    bool pixelFormatAcceptable = true;
};

std::optional<FourCC> FourByteNumber(const Value& value) {
    const std::optional<SInt64> number = value.AsInteger();
    if (!number || *number < 0 || *number > SInt64{UINT32_MAX}) return std::nullopt;
    return static_cast<FourCC>(*number);
}

AttributeReading ReadAttributes(const Dictionary& attributes, const ImageDescription& input) {
    AttributeReading reading{.count = attributes.GetCount()};
    const Value& width = attributes.Get(kCVPixelBufferWidthKey);
    const Value& height = attributes.Get(kCVPixelBufferHeightKey);
    if (!width.IsNull() || !height.IsNull()) {
        reading.dimensionsMatch = false;
        const auto w = width.AsInteger(), h = height.AsInteger();
        if (w && h && *w >= INT32_MIN && *w <= INT32_MAX && *h >= INT32_MIN && *h <= INT32_MAX) {
            reading.haveWidthAndHeight = true;
            reading.requested = {static_cast<SInt32>(*w), static_cast<SInt32>(*h)};
            reading.dimensionsMatch = reading.requested == input.GetDimensions();
        }
    }
    const Value& format = attributes.Get(kCVPixelBufferPixelFormatTypeKey);
    if (!format.IsNull()) {
        reading.havePixelFormat = true;
        const FourCC source = input.GetPixelFormatType();
        if (const Array* list = format.As<Array>()) {
            reading.pixelFormatAcceptable = false;
            for (const Value& element : *list) {
                if (FourByteNumber(element) == source) {
                    reading.pixelFormatAcceptable = true;
                    break;
                }
            }
        } else {
            reading.pixelFormatAcceptable = FourByteNumber(format) == source;
        }
    }
    return reading;
}

bool AttributesHoldNothingElse(const AttributeReading& r) {
    return r.count == 0 || (r.count == 1 && r.havePixelFormat) || (r.count == 2 && r.haveWidthAndHeight) ||
           (r.count == 3 && r.havePixelFormat && r.haveWidthAndHeight);
}

}  // namespace

DecoderSetup PlanDecoder(const DecoderRequest& request) {
    DecoderSetup setup;
    if (!request.options && !request.pixelBufferAttributes) {
        KEL_LOG(sDecompressorLog, 1,
                "no Decompression Session because no options or pixel attributes or frame options");
        return setup;
    }

    AttributeReading reading;
    if (request.pixelBufferAttributes) {
        setup.quarterFrameRequested = SwitchIsOn(*request.pixelBufferAttributes, kClipperQuarterFrameHack);
        setup.threaded = SwitchIsOn(*request.pixelBufferAttributes, kThreadedAVCHDHack);
        if (!request.pixelBufferAttributes->Get(kClipperQuarterFrameHack).IsNull())
            KEL_LOG(sDecompressorLog, 1, "mClipperQuarterFrameHackRequested = %c", TF(setup.quarterFrameRequested));
        if (!request.pixelBufferAttributes->Get(kThreadedAVCHDHack).IsNull())
            KEL_LOG(sDecompressorLog, 1, "threadedAVCHDHackRequested = %c", TF(setup.threaded));
        reading = ReadAttributes(*request.pixelBufferAttributes, request.input);
    } else {
        KEL_LOG(sDecompressorLog, 1, "no Decompression Pixel Buffer Attributes");
    }

    const SInt32 fieldCount = request.fieldCount;
    KEL_LOG(sDecompressorLog, 1, "fieldCount = %d", fieldCount);
    FourCC apertureMode = kICMApertureMode_CleanAperture;
    UInt32 fieldMode = kICMFieldMode_BothFields;
    if (request.options) {
        apertureMode = request.options->apertureMode;
        if (fieldCount != 1) fieldMode = request.options->fieldMode;
    }

    bool updateSize = false;
    VideoDimensions size = reading.requested;
    if (reading.haveWidthAndHeight && apertureMode == kICMApertureMode_CleanAperture && !reading.dimensionsMatch &&
        request.maintainSourcePixelAspectRatio) {
        size = ICMUtilities::FixDimensionsToObeyPASP(request.input, size);
        if (size == request.input.GetDimensions()) {
            reading.dimensionsMatch = true;
        } else {
            updateSize = true;
            KEL_LOG(sDecompressorLog, 1, "new width and height to be %d x %d", size.width, size.height);
        }
    }
    KEL_LOG(sDecompressorLog, 1, "aperture mode = '%.4s', field mode = %d", FourCCString(apertureMode).c_str(),
            fieldMode);
    KEL_LOG(sDecompressorLog, 1, "output dim match input dim = %c, source pixel format acceptable = %c",
            TF(reading.dimensionsMatch), TF(reading.pixelFormatAcceptable));
    KEL_LOG(sDecompressorLog, 1,
            "num pixel buffer attributes = %d, have pixel format = %c, have width and height = %c, update width and "
            "height = %c",
            static_cast<int>(reading.count), TF(reading.havePixelFormat), TF(reading.haveWidthAndHeight),
            TF(updateSize));

    if (apertureMode == kICMApertureMode_CleanAperture && fieldMode == kICMFieldMode_BothFields &&
        reading.dimensionsMatch && reading.pixelFormatAcceptable && AttributesHoldNothingElse(reading)) {
        return setup;
    }

    setup.kind = DecoderSetup::Kind::kDecode;
    Ref<Dictionary>& attributes = setup.sessionAttributes;
    if (request.pixelBufferAttributes) {
        attributes = request.pixelBufferAttributes->Copy();
        if (reading.haveWidthAndHeight && apertureMode == kICMApertureMode_CleanAperture && reading.dimensionsMatch) {
            attributes->Remove(kCVPixelBufferWidthKey);
            attributes->Remove(kCVPixelBufferHeightKey);
            if (attributes->GetCount() == 0) attributes = nullptr;
        } else if (updateSize) {
            attributes->Set(kCVPixelBufferWidthKey, size.width);
            attributes->Set(kCVPixelBufferHeightKey, size.height);
        }
    }

    return setup;
}

}  // namespace KEL::Unit
