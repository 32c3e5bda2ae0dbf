#pragma once

// The encoder of a compressed output: libav's, fed with planes of samples in its own form, which hands its packets
// to the stock. Internal to the platform layer; libav's sample formats are plain numbers here.

#include <cstdint>
#include <memory>

#include "Platform/Audio/AudioConverterStock.h"
#include "Platform/Core/Status.h"
#include "Platform/Core/Value.h"

namespace Cairn::AudioConversion {

class Encoder {
public:
    struct Request {
        AudioStreamBasicDescription output;  // its rate 0 for the input's
        std::optional<UInt64> speakers;      // libav's speaker bits, or empty for the usual ones
        double inputRate = 0;
        UInt32 sourceDepth = 16;  // of integer PCM input, for a lossless output that names no depth
        const Dictionary* settings = nullptr;
    };

    // Empty when libav has no encoder for the format or refuses the settings.
    static std::unique_ptr<Encoder> Open(const Request& request);
    ~Encoder();

    // The output with what the encoder decides filled in: its rate, flags and frames per packet.
    const AudioStreamBasicDescription& GetFormat() const;
    const std::optional<UInt64>& GetSpeakers() const;
    UInt32 GetChannels() const;
    int GetSampleRate() const;
    // libav's sample format of the planes it takes.
    int GetSampleFormat() const;

    // Whole packets go to the stock as soon as there are samples for them. Answers the first failure to encode.
    Status Add(const std::uint8_t* const* planes, int frames, OutputStock& stock);
    // Encodes what is left, the last packet ending in silence where the codec takes only whole ones.
    Status Finish(OutputStock& stock);

    // The codec's configuration as a cookie of the output format, or empty.
    std::vector<std::byte> GetCookie() const;

private:
    struct State;
    explicit Encoder(std::unique_ptr<State> state);
    Status Encode(bool final, OutputStock& stock);

    std::unique_ptr<State> mState;
};

}  // namespace Cairn::AudioConversion
