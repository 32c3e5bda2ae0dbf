#pragma once

// Mixes the channels of several input buses onto the channels of its output buses through a matrix of gains:
//
//     out[j] = master x outVolume[j] x sum over i of (in[i] x inVolume[i] x crosspoint[i][j])
//
// Channels are counted across buses, bus 0 first. There is no ramp and no clipping. Samples are 32-bit float at one
// rate, one buffer a channel (or one channel interleaved), in the byte order that each bus's format states.
//
// Call order: SetBusCount, SetStreamFormat for every bus, SetRenderCallback for every input bus, SetMeteringMode and
// SetMaximumFramesPerSlice as wanted, Initialize, then Render again and again on one thread. Parameters may be set and
// read at any time; volumes and crosspoints survive Uninitialize and a change of formats, index by index.

#include <functional>
#include <span>

#include "Platform/Audio/AudioFormat.h"
#include "Platform/Core/Ref.h"

namespace Cairn {

enum : Status {
    kAudioUnitErr_InvalidProperty = -10879,
    kAudioUnitErr_InvalidParameter = -10878,
    kAudioUnitErr_InvalidElement = -10877,
    kAudioUnitErr_NoConnection = -10876,
    kAudioUnitErr_TooManyFramesToProcess = -10874,
    kAudioUnitErr_FormatNotSupported = -10868,
    kAudioUnitErr_Uninitialized = -10867,
    kAudioUnitErr_InvalidScope = -10866,
    kAudioUnitErr_CannotDoInCurrentContext = -10863,
};

enum class AudioUnitScope : UInt32 { Global = 0, Input = 1, Output = 2 };

enum AudioUnitParameterID : UInt32 {
    kMatrixMixerParam_Volume = 0,               // global scope; the element says which, see the element makers below
    kMatrixMixerParam_Enable = 1,               // input or output scope, element = bus; 1.0 at first
    kMatrixMixerParam_PostAveragePower = 3000,  // global scope, input or output channel element; dB, read only
    kMatrixMixerParam_PostPeakHoldLevel = 4000,
};

// Elements of the volume parameter.
constexpr UInt32 MatrixCrosspoint(UInt32 input, UInt32 output) {
    return (input << 16) | (output & 0xFFFF);
}
constexpr UInt32 MatrixInputChannel(UInt32 input) {
    return (input << 16) | 0xFFFF;
}
constexpr UInt32 MatrixOutputChannel(UInt32 output) {
    return 0xFFFF0000 | output;
}
inline constexpr UInt32 kMatrixMaster = 0xFFFFFFFF;

// The quietest level a meter shows, for silence and for a meter that has measured nothing.
inline constexpr float kMatrixMixerMeterFloor = -120.0F;

class MatrixMixer final : public Object {
public:
    // Fills one buffer a channel of the bus with `frames` samples, in the bus's format. The buffers arrive pointing at
    // the mixer's memory; a callback may point them at its own instead, which must stay valid until it returns.
    using RenderCallback = std::function<Status(UInt32& actionFlags, const AudioTimeStamp& timeStamp, UInt32 bus,
                                                UInt32 frames, AudioBufferList& buffers)>;

    struct Dimensions {
        UInt32 inputChannels = 0;
        UInt32 outputChannels = 0;
    };

    // One input bus and one output bus, without formats. Master, input and output volumes start at 1.0 and every
    // crosspoint at 0.0, so nothing is heard until crosspoints are set.
    static Ref<MatrixMixer> Create();

    // Throws kAudioUnitErr_CannotDoInCurrentContext while initialized, for each of these five.
    void SetBusCount(AudioUnitScope scope, UInt32 count);
    // kAudioUnitErr_FormatNotSupported for anything but 32-bit float PCM with one buffer a channel or one channel.
    void SetStreamFormat(AudioUnitScope scope, UInt32 bus, const AudioStreamBasicDescription& format);
    void SetRenderCallback(UInt32 bus, RenderCallback callback);
    void SetMaximumFramesPerSlice(UInt32 frames);
    // Whether the bus's channels are measured.
    void SetMeteringMode(AudioUnitScope scope, UInt32 bus, bool enabled);

    UInt32 GetBusCount(AudioUnitScope scope) const;
    AudioStreamBasicDescription GetStreamFormat(AudioUnitScope scope, UInt32 bus) const;
    UInt32 GetMaximumFramesPerSlice() const { return mMaximumFramesPerSlice; }
    Dimensions GetMatrixDimensions() const;
    // (inputs + 1) rows of (outputs + 1) values: row i holds the crosspoints of input channel i and then its volume;
    // the last row holds the output volumes and then the master volume.
    std::vector<float> GetMatrixLevels() const;

    // kAudioUnitErr_FormatNotSupported when a bus has no format or the rates differ.
    void Initialize();
    void Uninitialize();
    bool IsInitialized() const { return mInitialized; }

    // kAudioUnitErr_InvalidElement for a channel that does not exist, kAudioUnitErr_InvalidParameter for an unknown
    // parameter or a set of a meter.
    void SetParameter(UInt32 id, AudioUnitScope scope, UInt32 element, float value);
    float GetParameter(UInt32 id, AudioUnitScope scope, UInt32 element) const;

    // Pulls every enabled input bus once, whatever its volumes, and mixes `frames` samples into one buffer a channel
    // of the output bus. An output buffer without memory is pointed at the mixer's own, valid until the next render.
    // A callback's failure is thrown as it is.
    void Render(UInt32& actionFlags, const AudioTimeStamp& timeStamp, UInt32 bus, UInt32 frames,
                AudioBufferList& output);

private:
    struct Bus {
        AudioStreamBasicDescription format;
        RenderCallback callback;
        bool metering = false;
        float enabled = 1.0F;
    };

    struct Meter {
        float peakHold = 0;    // the largest magnitude since initialization, as a gain
        float meanSquare = 0;  // of the last render
        bool measured = false;
    };

    MatrixMixer();
    std::vector<Bus>& BusesOf(AudioUnitScope scope);
    const std::vector<Bus>& BusesOf(AudioUnitScope scope) const;
    const Bus& GetBus(AudioUnitScope scope, UInt32 bus) const;
    void RequireUninitialized() const;
    UInt32 ChannelsOf(AudioUnitScope scope) const;
    UInt32 FirstChannelOf(AudioUnitScope scope, UInt32 bus) const;
    void ResizeLevels();
    float& Level(UInt32 row, UInt32 column) { return mLevels[row * (mLevelColumns) + column]; }
    float Level(UInt32 row, UInt32 column) const { return mLevels[row * (mLevelColumns) + column]; }
    float ReadMeter(UInt32 id, UInt32 element) const;
    void PullInputs(UInt32& actionFlags, const AudioTimeStamp& timeStamp, UInt32 frames);

    std::vector<Bus> mInputs;
    std::vector<Bus> mOutputs;
    UInt32 mMaximumFramesPerSlice = 4096;
    bool mInitialized = false;

    // (input channels + 1) x (output channels + 1), as GetMatrixLevels gives them.
    std::vector<float> mLevels;
    UInt32 mLevelRows = 1;
    UInt32 mLevelColumns = 1;

    std::vector<Meter> mInputMeters;
    std::vector<Meter> mOutputMeters;
    // One plane of native floats an input channel, filled by the last render.
    std::vector<std::vector<float>> mInputPlanes;
    std::vector<std::vector<float>> mOutputPlanes;
};

// The gains from each channel of `input` to each channel of `output`, input channel by input channel: left to left,
// right to right, centre or mono to both sides of a stereo pair at -3 dB, a surround channel to its side at -3 dB, a
// side to a centre-only output at -3 dB, and every label to the same label. kAudioErr_UnknownChannelLayout when a
// channel of `input` reaches no channel of `output`, or a layout cannot be expanded.
std::vector<float> AudioFormatGetMatrixMixMap(const AudioChannelLayout& input, const AudioChannelLayout& output);

}  // namespace Cairn
