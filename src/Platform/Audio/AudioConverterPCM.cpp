/*
 * Moves PCM samples between the layouts a stream description can state and the four native forms,
 * one sample at a time. PCMForm::From checks a description first, and the shifts and buffer
 * offsets used later rely on what it refused. Unpack reads each sample as a left-justified 64-bit
 * integer or as a double and stores it in the native form; Pack loads both readings of a native
 * sample and writes the one that suits the form. No state is kept between calls.
 */
#include "Platform/Audio/AudioConverterPCM.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace Cairn::AudioConversion {
namespace {

// Building the number byte by byte makes the machine's own byte order and the sample's alignment
// irrelevant, and allows widths such as 3. The bytes 12 34 (hex) give 0x1234 when big-endian and
// 0x3412 otherwise.
UInt64 LoadSample(const std::byte* bytes, UInt32 width, bool bigEndian) {
    UInt64 value = 0;
    for (UInt32 i = 0; i < width; ++i) {
        const UInt32 shift = bigEndian ? 8 * (width - 1 - i) : 8 * i;
        value |= UInt64{std::to_integer<UInt8>(bytes[i])} << shift;
    }
    return value;
}

void StoreSample(std::byte* bytes, UInt32 width, bool bigEndian, UInt64 value) {
    for (UInt32 i = 0; i < width; ++i) {
        const UInt32 shift = bigEndian ? 8 * (width - 1 - i) : 8 * i;
        bytes[i] = static_cast<std::byte>(value >> shift);
    }
}

// The value, as a signed number of `form.bits` bits, left-justified in 64 bits.
SInt64 ReadInteger(const PCMForm& form, const std::byte* bytes) {
    UInt64 raw = LoadSample(bytes, form.width, form.isBigEndian);
    const UInt32 containerBits = form.width * 8;
    // An aligned-high value sits at the top of its container, so it is first brought down: 24 bits
    // in 4 bytes move by 8.
    if (form.isAlignedHigh) raw >>= containerBits - form.bits;
    // The mask drops whatever the container holds above the value. A full 64 bits is a case of its
    // own because shifting a 64-bit number by 64 is undefined.
    raw &= form.bits == 64 ? ~UInt64{0} : (UInt64{1} << form.bits) - 1;
    UInt64 justified = raw << (64 - form.bits);
    // Flipping the top bit moves the unsigned midpoint to zero: 8-bit 0x80 becomes 0, and 0x00
    // becomes the most negative number.
    if (!form.isSigned) justified ^= UInt64{1} << 63;
    return static_cast<SInt64>(justified);
}

// Undoes ReadInteger's steps in reverse order. Low bits that the form has no room for are cut off,
// without rounding.
void WriteInteger(const PCMForm& form, std::byte* bytes, SInt64 justified) {
    UInt64 value = static_cast<UInt64>(justified);
    if (!form.isSigned) value ^= UInt64{1} << 63;
    value >>= 64 - form.bits;
    if (form.isAlignedHigh) value <<= form.width * 8 - form.bits;
    StoreSample(bytes, form.width, form.isBigEndian, value);
}

double ReadFloat(const PCMForm& form, const std::byte* bytes) {
    const UInt64 raw = LoadSample(bytes, form.width, form.isBigEndian);
    if (form.width == 4) return std::bit_cast<float>(static_cast<UInt32>(raw));
    return std::bit_cast<double>(raw);
}

// Values beyond full scale are written as they are; only the integer path clips.
void WriteFloat(const PCMForm& form, std::byte* bytes, double value) {
    const UInt64 raw =
        form.width == 4 ? std::bit_cast<UInt32>(static_cast<float>(value)) : std::bit_cast<UInt64>(value);
    StoreSample(bytes, form.width, form.isBigEndian, raw);
}

// Native samples are left-justified integers or floats in the machine's own order.
void StoreNative(std::byte* out, NativeSample native, SInt64 justified, double real, bool isFloat) {
    switch (native) {
    case NativeSample::Int16: {
        // Keeps the top 16 bits, so a 24-bit 0x123456 is stored as 0x1234. The integer forms look
        // only at `justified`, which Unpack leaves 0 for float samples, so a float form needs a
        // float native form.
        const auto value = static_cast<SInt16>(justified >> 48);
        std::memcpy(out, &value, 2);
        break;
    }
    case NativeSample::Int32: {
        const auto value = static_cast<SInt32>(justified >> 32);
        std::memcpy(out, &value, 4);
        break;
    }
    case NativeSample::Float32: {
        // Dividing by 2 to the 63rd maps the left-justified range onto -1 to 1: 2 to the 62nd
        // becomes 0.5.
        const auto value = static_cast<float>(isFloat ? real : std::ldexp(double(justified), -63));
        std::memcpy(out, &value, 4);
        break;
    }
    case NativeSample::Float64: {
        const double value = isFloat ? real : std::ldexp(double(justified), -63);
        std::memcpy(out, &value, 8);
        break;
    }
    }
}

// Sets both results in every case, since Pack declares them without values and picks one
// afterwards.
void LoadNative(const std::byte* in, NativeSample native, SInt64& justified, double& real) {
    switch (native) {
    case NativeSample::Int16: {
        SInt16 value;
        std::memcpy(&value, in, 2);
        justified = SInt64{value} << 48;
        // Full scale is 32768, so -32768 gives exactly -1.0 and 16384 gives 0.5.
        real = value / 32768.0;
        break;
    }
    case NativeSample::Int32: {
        SInt32 value;
        std::memcpy(&value, in, 4);
        justified = SInt64{value} << 32;
        real = value / 2147483648.0;
        break;
    }
    case NativeSample::Float32:
    case NativeSample::Float64: {
        if (native == NativeSample::Float32) {
            float value;
            std::memcpy(&value, in, 4);
            real = value;
        } else {
            std::memcpy(&real, in, 8);
        }
        // The upper limit is the largest double below 1. Scaled by 2 to the 63rd, 1.0 itself would
        // be one more than SInt64 can hold, while -1.0 lands exactly on its minimum. `real` stays
        // unclipped for float output.
        const double clipped = std::clamp(real, -1.0, 1.0 - 1.0 / 9007199254740992.0);
        justified = static_cast<SInt64>(std::ldexp(clipped, 63));
        break;
    }
    }
}

}  // namespace

std::optional<PCMForm> PCMForm::From(const AudioStreamBasicDescription& format) {
    // The check for zero channels has to come before the division by the channel count below. A
    // frames-per-packet of 0 passes as well as 1.
    if (!format.IsPCM() || format.mChannelsPerFrame == 0 || format.mFramesPerPacket > 1) return std::nullopt;
    PCMForm form;
    form.isFloat = format.mFormatFlags & kAudioFormatFlagIsFloat;
    form.isSigned = form.isFloat || (format.mFormatFlags & kAudioFormatFlagIsSignedInteger);
    form.isBigEndian = format.mFormatFlags & kAudioFormatFlagIsBigEndian;
    form.isAlignedHigh = format.mFormatFlags & kAudioFormatFlagIsAlignedHigh;
    form.isNonInterleaved = format.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    form.channels = format.mChannelsPerFrame;
    form.bits = format.mBitsPerChannel;
    const UInt32 frameBytes = format.mBytesPerFrame;
    // A non-interleaved description counts one channel's bytes per frame, an interleaved one those
    // of all channels. Stereo with 6 bytes per frame has 3-byte samples; with 7 it is refused on
    // the next line.
    form.width = form.isNonInterleaved ? frameBytes : frameBytes / form.channels;
    if (!form.isNonInterleaved && frameBytes % form.channels != 0) return std::nullopt;
    // These limits keep the shifts valid: a sample fits in 64 bits, and neither `64 - bits` nor
    // the container's spare bits can reach 64 or fall below 0.
    if (form.bits == 0 || form.width == 0 || form.width > 8 || form.bits > form.width * 8) return std::nullopt;
    // ReadFloat and WriteFloat tell float from double by the width alone, so no other float size
    // may get through.
    if (form.isFloat && !((form.width == 4 && form.bits == 32) || (form.width == 8 && form.bits == 64)))
        return std::nullopt;
    // A packed form fills its samples.
    if ((format.mFormatFlags & kAudioFormatFlagIsPacked) && form.bits != form.width * 8) return std::nullopt;
    return form;
}

// 24-bit integers travel as Int32. Those over 32 bits travel as doubles, which are exact up to 53
// bits.
NativeSample PCMForm::Native() const {
    if (isFloat) return width == 8 ? NativeSample::Float64 : NativeSample::Float32;
    if (bits <= 16) return NativeSample::Int16;
    if (bits <= 32) return NativeSample::Int32;
    return NativeSample::Float64;
}

void Unpack(const PCMForm& form, std::span<const ByteSpan> buffers, std::size_t frames, NativeSample native,
            std::byte* interleaved) {
    const std::size_t nativeSize = SizeOf(native);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        for (UInt32 channel = 0; channel < form.channels; ++channel) {
            // For 16-bit stereo, channel 1 of frame 3 is at byte (3 * 2 + 1) * 2 = 14 of the one
            // buffer, or at byte 6 of the second when non-interleaved. Sizes are not checked here.
            const std::byte* sample = form.isNonInterleaved
                                          ? buffers[channel].data() + frame * form.width
                                          : buffers[0].data() + (frame * form.channels + channel) * form.width;
            const bool isFloat = form.isFloat;
            const double real = isFloat ? ReadFloat(form, sample) : 0;
            const SInt64 justified = isFloat ? 0 : ReadInteger(form, sample);
            StoreNative(interleaved + (frame * form.channels + channel) * nativeSize, native, justified, real, isFloat);
        }
    }
}

void Pack(const PCMForm& form, NativeSample native, const std::byte* interleaved, std::size_t frames,
          std::span<std::vector<std::byte>> buffers) {
    const std::size_t nativeSize = SizeOf(native);
    std::vector<std::byte*> starts;
    for (std::vector<std::byte>& buffer : buffers) {
        const std::size_t size = buffer.size();
        buffer.resize(size + frames * form.BytesPerBufferFrame());
        // Taken only after the resize, which may move the buffer's bytes. What was there before
        // stays in front of the new frames.
        starts.push_back(buffer.data() + size);
    }
    for (std::size_t frame = 0; frame < frames; ++frame) {
        for (UInt32 channel = 0; channel < form.channels; ++channel) {
            std::byte* sample = form.isNonInterleaved ? starts[channel] + frame * form.width
                                                      : starts[0] + (frame * form.channels + channel) * form.width;
            SInt64 justified;
            double real;
            LoadNative(interleaved + (frame * form.channels + channel) * nativeSize, native, justified, real);
            if (form.isFloat) {
                WriteFloat(form, sample, real);
            } else {
                WriteInteger(form, sample, justified);
            }
        }
    }
}

}  // namespace Cairn::AudioConversion
