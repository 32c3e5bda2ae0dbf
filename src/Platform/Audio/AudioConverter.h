#pragma once

// Decodes, mixes, resamples, reformats and encodes one audio stream, on one thread at a time.
//
//     in:  any PCM, MPEG audio of any layer, 'ac-3', 'aac ', 'alac', 'samr'
//     out: any PCM, '.mp2', 'aac ', 'alac'
//
// Call order: Create, the setters, then FillComplexBuffer again and again. A setter resets the converter.

#include <functional>
#include <memory>

#include "Platform/Audio/AudioFormat.h"
#include "Platform/Core/Value.h"

namespace Cairn {

// How an AC-3 stream is folded down to two channels.
enum AC3StereoMode : UInt32 { kAC3StereoMode_Plain = 0, kAC3StereoMode_MatrixSurround = 1 };

// What an input procedure fills in. The memory is read before the procedure is called again or the fill returns.
struct AudioConverterInput {
    UInt32 packetCount = 0;   // in: how many would do; out: how many are given, which may be more or fewer
    AudioBufferList buffers;  // arrives with as many empty buffers as the input format has
    std::span<const AudioStreamPacketDescription> packetDescriptions;  // of packets that vary in size
    // Of the frames that these packets decode to, how many at the start and at the end are no sound: an encoder's
    // delay and padding. They are left out of the output. PCM input ignores them.
    UInt32 trimFramesAtStart = 0;
    UInt32 trimFramesAtEnd = 0;
};

class AudioConverter final : public Object {
public:
    // A status other than 0 means "no more for now": nothing is taken and all state is kept. 0 with no packets ends
    // the stream, so that the converter gives up all it holds; input after that begins a new one.
    using InputProc = std::function<Status(AudioConverterInput&)>;

    struct FillResult {
        UInt32 packetCount = 0;
        // The first failure to decode or encode. Without one, the input procedure's answer if that cut the fill short.
        Status status = kNoErr;
    };

    // Rates may be fractional. An output rate of 0 is the input's, or the nearest that the encoder has.
    // kAudioErr_FormatNotSupported when the conversion cannot be made.
    static Ref<AudioConverter> Create(const AudioStreamBasicDescription& input,
                                      const AudioStreamBasicDescription& output);

    // Without layouts, channels keep their order and a change of their number assumes the usual speakers.
    void SetInputChannelLayout(const AudioChannelLayout& layout);
    void SetOutputChannelLayout(const AudioChannelLayout& layout);
    void SetDecompressionMagicCookie(ByteSpan cookie);
    void SetCompressionMagicCookie(ByteSpan cookie);
    // See kCairnAudioSettingsKey_BitRate. Settings that the encoder refuses leave the earlier ones in force.
    void SetSettings(const Dictionary& settings);
    void SetAC3StereoMode(UInt32 mode);

    // The formats with the fields that the codecs decide filled in.
    const AudioStreamBasicDescription& GetCurrentInputStreamDescription() const;
    const AudioStreamBasicDescription& GetCurrentOutputStreamDescription() const;
    std::vector<std::byte> GetCompressionMagicCookie() const;
    UInt32 GetMaximumInputPacketSize() const;
    UInt32 GetMaximumOutputPacketSize() const;

    // Makes up to `packetCount` packets, as far as the buffers and descriptions have room, and shortens each buffer to
    // what was written. The input procedure is called at least once, even with enough output in stock.
    // kErr_Param is thrown for a wrong number of buffers, in or out, and kCairnErr_NoPacketDescriptions for encoded
    // output without descriptions to fill in, unless its frame headers mark its packets (MPEG audio, AC-3, AMR).
    FillResult FillComplexBuffer(const InputProc& inputProc, UInt32 packetCount, AudioBufferList& output,
                                 std::span<AudioStreamPacketDescription> packetDescriptions = {});

    // Forgets all samples that are under way.
    void Reset();

private:
    class Pipeline;
    AudioConverter(const AudioStreamBasicDescription& input, const AudioStreamBasicDescription& output);
    ~AudioConverter() override;

    std::unique_ptr<Pipeline> mPipeline;
};

}  // namespace Cairn
