#pragma once

// The forms of linear PCM that the converter reads and writes, and the plain native forms that its codecs and
// resampler work in. Integers travel in the native forms left-justified, so that no bit is lost on the way.

#include <optional>
#include <span>
#include <vector>

#include "Platform/MediaCore/AudioTypes.h"

namespace Cairn::AudioConversion {

enum class NativeSample { Int16, Int32, Float32, Float64 };

constexpr std::size_t SizeOf(NativeSample sample) {
    return sample == NativeSample::Int16 ? 2 : sample == NativeSample::Float64 ? 8 : 4;
}

struct PCMForm {
    bool isFloat = false;
    bool isSigned = true;
    bool isBigEndian = false;
    bool isAlignedHigh = false;
    bool isNonInterleaved = false;
    UInt32 width = 0;  // bytes of one sample
    UInt32 bits = 0;   // that hold the value
    UInt32 channels = 0;

    // Empty for a description that is not PCM or that no sample layout fits.
    static std::optional<PCMForm> From(const AudioStreamBasicDescription& format);

    UInt32 BufferCount() const { return isNonInterleaved ? channels : 1; }
    UInt32 BytesPerBufferFrame() const { return width * (isNonInterleaved ? 1 : channels); }
    // The native form that holds these samples without loss.
    NativeSample Native() const;
};

// Reads `frames` frames from the buffers, each of which holds that many, into interleaved native samples.
void Unpack(const PCMForm& form, std::span<const ByteSpan> buffers, std::size_t frames, NativeSample native,
            std::byte* interleaved);

// Appends `frames` frames of interleaved native samples to the buffers, one for each of the form's.
void Pack(const PCMForm& form, NativeSample native, const std::byte* interleaved, std::size_t frames,
          std::span<std::vector<std::byte>> buffers);

}  // namespace Cairn::AudioConversion
