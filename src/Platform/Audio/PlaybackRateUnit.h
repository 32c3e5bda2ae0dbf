#pragma once

// Plays float PCM at a playback rate: rate r takes r input frames for each output frame. Two kinds:
//
//     'vari'  varispeed: resamples, so pitch follows the rate. Band-limited interpolation whose phase runs on across
//             renders and rate changes; each render asks its callback once, for about frames x rate.
//     'tmpt'  time-pitch: keeps the pitch and changes only the tempo (overlap-add, through SoundTouch). It asks as
//     often
//             as it must to fill the render, each time for what is still missing x rate.
//
// Call order: Create, SetStreamFormat on the input and the output (the same format: native float, one buffer a
// channel, or one channel), SetRenderCallback, SetRenderQuality and SetMaximumFramesPerSlice as wanted, Initialize,
// then SetParameter and Render again and again on one thread. Reset forgets every frame held.
//
// Latency: output frame k of a varispeed at rate 1 is input frame k - latency frames, exactly; a time-pitch's output
// begins with about that much silence. Tail: what still sounds after the last input frame has gone in.

#include <memory>

#include "Platform/Audio/MatrixMixer.h"

namespace Cairn {

inline constexpr FourCC kAudioUnitType_FormatConverter = "aufc"_4cc;
inline constexpr FourCC kAudioUnitSubType_Varispeed = "vari"_4cc;
inline constexpr FourCC kAudioUnitSubType_TimePitch = "tmpt"_4cc;

enum : Status { kComponentErr_NotFound = -2005 };

enum : UInt32 { kPlaybackRateParam_Rate = 0 };  // global scope

inline constexpr float kPlaybackRateMinimum = 0.25F;
inline constexpr float kPlaybackRateMaximum = 4.0F;

inline constexpr UInt32 kRenderQuality_Low = 32;
inline constexpr UInt32 kRenderQuality_Medium = 64;
inline constexpr UInt32 kRenderQuality_High = 96;

class PlaybackRateUnit : public Object {
public:
    using RenderCallback = MatrixMixer::RenderCallback;

    // kComponentErr_NotFound for a subtype other than the two.
    static Ref<PlaybackRateUnit> Create(FourCC subType);
    ~PlaybackRateUnit() override;

    // Each throws kAudioUnitErr_CannotDoInCurrentContext while initialized.
    void SetStreamFormat(AudioUnitScope scope, const AudioStreamBasicDescription& format);
    void SetRenderCallback(RenderCallback callback);
    void SetRenderQuality(UInt32 quality);
    void SetMaximumFramesPerSlice(UInt32 frames);

    AudioStreamBasicDescription GetStreamFormat(AudioUnitScope scope) const;
    UInt32 GetMaximumFramesPerSlice() const { return mMaximumFramesPerSlice; }

    // kAudioUnitErr_FormatNotSupported unless both formats are the same float PCM; kAudioUnitErr_NoConnection
    // without a callback.
    void Initialize();
    void Uninitialize();
    void Reset();

    // kAudioUnitErr_InvalidParameter for another parameter, or a rate outside [minimum, maximum] or not a number.
    void SetParameter(UInt32 id, float value);
    float GetParameter(UInt32 id) const;

    double GetLatency() const;  // seconds
    double GetTailTime() const;

    // Fills `frames` frames of one buffer a channel; a buffer without memory is pointed at the unit's own, valid until
    // the next render. kAudioUnitErr_Uninitialized before Initialize, kAudioUnitErr_TooManyFramesToProcess past the
    // maximum. A callback's failure is thrown as it is; that call took nothing, and what earlier calls of the render
    // gave stays held.
    void Render(UInt32& actionFlags, const AudioTimeStamp& timeStamp, UInt32 frames, AudioBufferList& output);

    // What does the work for one kind.
    class Engine;

private:
    explicit PlaybackRateUnit(FourCC subType);

    const FourCC mSubType;
    AudioStreamBasicDescription mInputFormat;
    AudioStreamBasicDescription mOutputFormat;
    RenderCallback mCallback;
    UInt32 mQuality = kRenderQuality_Medium;
    UInt32 mMaximumFramesPerSlice = 4096;
    float mRate = 1.0F;
    std::unique_ptr<Engine> mEngine;  // while initialized
    std::vector<std::vector<float>> mOwnOutput;
    // What a render asks its callback for, one a channel.
    std::vector<std::vector<float>> mInputScratch;
    std::vector<std::span<const float>> mInputPlanes;
    AudioBufferList mRequest;
};

}  // namespace Cairn
