#pragma once

// What the converter has made and not yet handed out: PCM in the output's form, or encoded packets with their sizes.
// Internal to the platform layer.

#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Audio/AudioConverterPCM.h"

namespace Cairn::AudioConversion {

struct EncodedPacket {
    std::vector<std::byte> bytes;
    UInt32 frames = 0;
};

class OutputStock {
public:
    OutputStock() = default;
    // PCM of this form, or packets without one.
    explicit OutputStock(const std::optional<PCMForm>& pcm);

    // Packets, or frames of PCM.
    UInt32 Count() const;

    // A vector for each of the PCM form's buffers, to append frames to.
    std::span<std::vector<std::byte>> PCMBuffers() { return mPCM; }
    void Add(EncodedPacket packet) { mPackets.push_back(std::move(packet)); }

    // Copies into `output`, behind the `produced` packets already there, as many as fit below `capacity` and, for
    // packets, in the bytes left behind `byteOffset`, which moves on; each packet gets its description, with its
    // frames when they differ from `framesPerPacket`. Answers how many were taken.
    UInt32 TakeInto(AudioBufferList& output, UInt32 produced, UInt32 capacity,
                    std::span<AudioStreamPacketDescription> descriptions, std::size_t& byteOffset,
                    UInt32 framesPerPacket);

    void Clear();

private:
    UInt32 TakePCMInto(AudioBufferList& output, UInt32 produced, UInt32 wanted);

    std::optional<PCMForm> mForm;
    std::vector<std::vector<std::byte>> mPCM;  // in the output's form, a vector for each of its buffers
    std::size_t mPCMRead = 0;                  // frames
    std::deque<EncodedPacket> mPackets;
};

}  // namespace Cairn::AudioConversion
