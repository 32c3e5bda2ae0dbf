/*
 * Cuts an MPEG-2 stream into coded pictures, wraps frames in timed buffers, and reads results back
 * from decoded pictures. The numbered clip ties these together: each picture's brightness encodes
 * its display index, so after a trip through a codec NumberIn can tell which picture came out. The
 * splitter works on start codes alone and decodes no picture data.
 */
#include "Support/VideoCodecFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Platform/Core/Bytes.h"
#include "Platform/Video/PixelBuffer.h"

namespace Cairn::Testing {

std::vector<CodedPicture> SplitMPEG2Pictures(ByteSpan stream) {
    std::vector<std::size_t> starts;
    // Adding to i, rather than subtracting from the size, keeps streams shorter than 4 bytes from
    // wrapping around.
    for (std::size_t i = 0; i + 4 <= stream.size(); ++i) {
        if (stream[i] == std::byte{0} && stream[i + 1] == std::byte{0} && stream[i + 2] == std::byte{1})
            starts.push_back(i);
    }
    std::vector<CodedPicture> pictures;
    std::size_t unitStart = 0;
    bool unitHasPicture = false;
    SInt64 gopBase = 0, gopCount = 0;
    for (std::size_t n = 0; n < starts.size(); ++n) {
        const UInt8 code = ToUInt8(stream[starts[n] + 3]);
        const bool opensUnit = code == 0xB3 || code == 0xB8 || code == 0x00;
        // A sequence, group or picture header ends the unit only if the unit already holds a
        // picture, so a run of headers stays with the picture that follows it. This must come
        // before the push below, while back() is still the picture being closed. Headers with no
        // picture after them are dropped.
        if (opensUnit && unitHasPicture) {
            pictures.back().bytes.assign(stream.begin() + unitStart, stream.begin() + starts[n]);
            unitStart = starts[n];
            unitHasPicture = false;
        }
        if (code == 0xB8) {
            // Temporal references restart in each group, so the pictures of earlier groups are
            // added: after a first group of 12, reference 2 becomes display index 14.
            gopBase += gopCount;
            gopCount = 0;
        }
        if (code == 0x00) {
            const std::size_t at = starts[n];
            // The reference is 10 bits across two bytes, and the type is the next 3 bits. Bytes
            // 0x01 0x50 give reference 4 + 1 = 5 and type 2, a P picture.
            const int reference = ToUInt8(stream[at + 4]) << 2 | ToUInt8(stream[at + 5]) >> 6;
            const int type = ToUInt8(stream[at + 5]) >> 3 & 7;
            pictures.push_back({{}, gopBase + reference, type == 1 ? 'I' : type == 2 ? 'P' : 'B'});
            ++gopCount;
            unitHasPicture = true;
        }
    }
    if (unitHasPicture) pictures.back().bytes.assign(stream.begin() + unitStart, stream.end());
    return pictures;
}

namespace {

Ref<OrbSampleBuffer> TimedBuffer(ByteSpan bytes, const Ref<OrbFormatDescription>& format, UInt64 number, SInt64 display,
                                 SInt64 decode, SInt64 ticks, SInt32 timescale) {
    const OrbSampleTimingInfo timing{OrbTime::Make(ticks, timescale), OrbTime::Make(display * ticks, timescale),
                                     OrbTime::Make(decode * ticks, timescale)};
    Ref<OrbSampleBuffer> buffer = MakeBuffer(bytes, format, number, timing);
    SMPTETime time{};
    time.mCounter = static_cast<UInt32>(display);
    time.mType = kSMPTETimeType2997;
    time.mFlags = kSMPTETimeValid;
    time.mFrames = static_cast<SInt16>(display % 30);
    time.mSeconds = static_cast<SInt16>(display / 30);
    AttachSMPTETime(*buffer, time);
    return buffer;
}

}  // namespace

// For the coded order I0 P3 B1 B2, decoding falls at frames 1, 2, 3, 4 and display at 2, 5, 3, 4,
// so no picture is due before it is decoded. The timecode is built from the same shifted display
// number.
Buffers MPEG2Buffers(const std::vector<CodedPicture>& pictures, const Ref<OrbFormatDescription>& format) {
    Buffers buffers;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        // Shown one frame after decoding starts, as a stream with B pictures is.
        buffers.push_back(TimedBuffer(pictures[i].bytes, format, i, pictures[i].displayIndex + 2, SInt64(i) + 1,
                                      kFrameTicks, kTimescale));
    }
    return buffers;
}

// Decode and display times are equal and start at 0, since the frames are shown in the order
// given.
Buffers IntraBuffers(const std::vector<Bytes>& frames, const Ref<OrbFormatDescription>& format, SInt64 ticks,
                     SInt32 timescale) {
    Buffers buffers;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        buffers.push_back(TimedBuffer(frames[i], format, i, SInt64(i), SInt64(i), ticks, timescale));
    }
    return buffers;
}

Buffers RenderUntilEnd(CairnUnit& unit) {
    Buffers out;
    // The limit turns a unit that never ends into a test failure instead of a hang.
    for (int calls = 0; calls < 100000; ++calls) {
        RenderResult result = unit.Render(0);
        // Kept before the flags are looked at, because the last buffer may arrive together with
        // the end.
        if (result.buffer) out.push_back(std::move(result.buffer));
        if ((result.flags & kEndOfStream) && !(result.flags & kPullAgain)) return out;
    }
    ADD_FAILURE() << "the unit never ended";
    return out;
}

Bytes LumaOf(const OrbSampleBuffer& buffer, int width, int height, bool uyvy) {
    const Bytes bytes = BytesOf(buffer);
    // Taken from the buffer's size, so padded rows work if all are equally long. With 128 bytes a
    // row, the luma of row 1, x 3 in UYVY order is byte 128 + 6 + 1 = 135.
    const std::size_t rowBytes = bytes.size() / std::size_t(height);
    Bytes luma;
    luma.reserve(std::size_t(width) * std::size_t(height));
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x)
            luma.push_back(bytes[std::size_t(row) * rowBytes + 2 * std::size_t(x) + (uyvy ? 1 : 0)]);
    }
    return luma;
}

const std::vector<CodedPicture>& NumberedClip() {
    static const std::vector<CodedPicture> pictures = SplitMPEG2Pictures(
        ReadFile(Fixture("numbered.m2v",
                         "-f lavfi -i color=c=black:size=64x48:rate=30000/1001 -vf "
                         "\"geq=lum='if(lt(X,32),16+4*mod(N,50),16+4*floor(N/50))':cb=128:cr=128\" -frames:v 660 "
                         "-c:v mpeg2video -bf 2 -g 12 -sc_threshold 1000000000 -q:v 2 -f mpeg2video")));
    return pictures;
}

namespace {

double MeanLuma(const CVPixelBuffer& picture, int fromX, int toX) {
    const std::byte* bytes = picture.GetBaseAddress();
    double sum = 0;
    for (int row = 0; row < picture.GetHeight(); ++row) {
        for (int x = fromX; x < toX; ++x) sum += double(ToUInt8(bytes[row * picture.GetBytesPerRow() + 2 * x + 1]));
    }
    return sum / (double(picture.GetHeight()) * (toX - fromX));
}

}  // namespace

// Averaging each half and rounding to steps of 4 absorbs coding errors of less than 2 in the mean.
// Picture 137 has luma 164 on the left and 24 on the right, which give 37 + 50 x 2 = 137.
int NumberIn(const CVPixelBuffer& picture) {
    const int half = picture.GetWidth() / 2;
    const auto code = [](double luma) { return int(std::lround((luma - 16) / 4)); };
    return code(MeanLuma(picture, 0, half)) + 50 * code(MeanLuma(picture, half, picture.GetWidth()));
}

Ref<Dictionary> PixelFormatAttributes(FourCC format, std::optional<VideoDimensions> size) {
    Ref<Dictionary> attributes = Dictionary::Create({{kCVPixelBufferPixelFormatTypeKey, format}});
    // Without a size, the width and height keys are left out altogether.
    if (size) {
        attributes->Set(kCVPixelBufferWidthKey, size->width);
        attributes->Set(kCVPixelBufferHeightKey, size->height);
    }
    return attributes;
}

}  // namespace Cairn::Testing
