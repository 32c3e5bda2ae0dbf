/*
 * Holds the settings of a playback-rate unit and feeds one of two engines that do the signal work.
 * The engine's existence is the initialized state: the setters for format, callback, quality and
 * slice size refuse while there is one, so buffers sized at initialization keep fitting. A render
 * lays out the output planes, then hands the engine a pull function that turns requests for input
 * into calls of the client's callback. The rate is kept outside the engine and passed in with each
 * render.
 */
#include "Platform/Audio/PlaybackRateUnit.h"

#include <cmath>
#include <cstring>

#include "Platform/Audio/PlaybackRateEngines.h"

namespace Cairn {
namespace {

// With one channel, interleaved and planar memory look the same, so that flag matters only from
// two channels up.
bool IsNativeFloat(const AudioStreamBasicDescription& format) {
    return format.IsPCM() && (format.mFormatFlags & kAudioFormatFlagIsFloat) &&
           !(format.mFormatFlags & kAudioFormatFlagIsBigEndian) && format.mBitsPerChannel == 32 &&
           format.mChannelsPerFrame > 0 && format.mSampleRate > 0 &&
           (format.IsNonInterleaved() || format.mChannelsPerFrame == 1);
}

}  // namespace

PlaybackRateUnit::PlaybackRateUnit(FourCC subType) : mSubType(subType) {}

PlaybackRateUnit::~PlaybackRateUnit() = default;

Ref<PlaybackRateUnit> PlaybackRateUnit::Create(FourCC subType) {
    Require(subType == kAudioUnitSubType_Varispeed || subType == kAudioUnitSubType_TimePitch, kComponentErr_NotFound);
    return Adopt(new PlaybackRateUnit(subType));
}

void PlaybackRateUnit::SetStreamFormat(AudioUnitScope scope, const AudioStreamBasicDescription& format) {
    Require(!mEngine, kAudioUnitErr_CannotDoInCurrentContext);
    Require(scope != AudioUnitScope::Global, kAudioUnitErr_InvalidScope);
    (scope == AudioUnitScope::Input ? mInputFormat : mOutputFormat) = format;
}

AudioStreamBasicDescription PlaybackRateUnit::GetStreamFormat(AudioUnitScope scope) const {
    Require(scope != AudioUnitScope::Global, kAudioUnitErr_InvalidScope);
    return scope == AudioUnitScope::Input ? mInputFormat : mOutputFormat;
}

void PlaybackRateUnit::SetRenderCallback(RenderCallback callback) {
    Require(!mEngine, kAudioUnitErr_CannotDoInCurrentContext);
    mCallback = std::move(callback);
}

void PlaybackRateUnit::SetRenderQuality(UInt32 quality) {
    Require(!mEngine, kAudioUnitErr_CannotDoInCurrentContext);
    mQuality = quality;
}

void PlaybackRateUnit::SetMaximumFramesPerSlice(UInt32 frames) {
    Require(!mEngine, kAudioUnitErr_CannotDoInCurrentContext);
    Require(frames > 0, kErr_Param);
    mMaximumFramesPerSlice = frames;
}

void PlaybackRateUnit::Initialize() {
    if (mEngine) return;
    Require(IsNativeFloat(mInputFormat) && mInputFormat == mOutputFormat, kAudioUnitErr_FormatNotSupported);
    Require(mCallback != nullptr, kAudioUnitErr_NoConnection);
    const UInt32 channels = mInputFormat.mChannelsPerFrame;
    // A factory that throws leaves mEngine null, so the unit still counts as uninitialized and its
    // settings can be changed.
    mEngine = mSubType == kAudioUnitSubType_Varispeed
                  ? MakeVarispeedEngine(channels, mQuality)
                  : MakeTimePitchEngine(channels, mInputFormat.mSampleRate, mQuality);
    // Output is sized for the largest slice now; input scratch is sized in each pull, when the
    // engine says how much it wants.
    mOwnOutput.assign(channels, std::vector<float>(mMaximumFramesPerSlice));
    mInputScratch.assign(channels, {});
    mInputPlanes.assign(channels, {});
    mRequest.assign(channels, {});
}

void PlaybackRateUnit::Uninitialize() {
    mEngine = nullptr;
}

void PlaybackRateUnit::Reset() {
    if (mEngine) mEngine->Reset();
}

void PlaybackRateUnit::SetParameter(UInt32 id, float value) {
    Require(id == kPlaybackRateParam_Rate, kAudioUnitErr_InvalidParameter);
    // Written as what must hold because every ordered comparison with NaN is false: testing for
    // too small or too large instead would let NaN through.
    Require(value >= kPlaybackRateMinimum && value <= kPlaybackRateMaximum, kAudioUnitErr_InvalidParameter);
    mRate = value;
}

float PlaybackRateUnit::GetParameter(UInt32 id) const {
    Require(id == kPlaybackRateParam_Rate, kAudioUnitErr_InvalidParameter);
    return mRate;
}

double PlaybackRateUnit::GetLatency() const {
    Require(mEngine != nullptr, kAudioUnitErr_Uninitialized);
    // Engines count in frames: 480 of them at 48000 Hz are 0.01 s.
    return mEngine->GetLatencyFrames() / mInputFormat.mSampleRate;
}

double PlaybackRateUnit::GetTailTime() const {
    Require(mEngine != nullptr, kAudioUnitErr_Uninitialized);
    return mEngine->GetTailFrames() / mInputFormat.mSampleRate;
}

void PlaybackRateUnit::Render(UInt32& actionFlags, const AudioTimeStamp& timeStamp, UInt32 frames,
                              AudioBufferList& output) {
    Require(mEngine != nullptr, kAudioUnitErr_Uninitialized);
    Require(frames <= mMaximumFramesPerSlice, kAudioUnitErr_TooManyFramesToProcess);
    const UInt32 channels = mInputFormat.mChannelsPerFrame;
    Require(output.size() == channels, kErr_Param);

    std::vector<std::span<float>> out;
    for (UInt32 channel = 0; channel < channels; ++channel) {
        AudioBuffer& buffer = output[channel];
        if (buffer.mData.empty()) {
            buffer.mData = std::as_writable_bytes(std::span(mOwnOutput[channel]));
            buffer.mNumberChannels = 1;
        }
        Require(buffer.mData.size() >= frames * sizeof(float), kErr_Param);
        out.emplace_back(reinterpret_cast<float*>(buffer.mData.data()), frames);
        // Trimmed to what gets filled. A list reused for a longer render needs its buffers emptied
        // or replaced first: after 256 frames they span 1024 bytes, too few for the 2048 that 512
        // frames take.
        buffer.mData = buffer.mData.first(frames * sizeof(float));
    }

    // The callback fills memory of ours, or points the buffers at its own; either way the planes are read from it.
    const PullInput pull = [&](UInt32 wanted) -> const std::vector<std::span<const float>>& {
        // Set up afresh for each pull, because the callback may have pointed the buffers elsewhere
        // last time.
        for (UInt32 channel = 0; channel < channels; ++channel) {
            mInputScratch[channel].resize(wanted);
            mRequest[channel] = {1, std::as_writable_bytes(std::span(mInputScratch[channel]))};
        }
        // An engine may pull several times in one render; each pull passes the same time stamp,
        // that of the render.
        Check(mCallback(actionFlags, timeStamp, 0, wanted, mRequest));
        Require(mRequest.size() == channels, kErr_Param);
        for (UInt32 channel = 0; channel < channels; ++channel) {
            const MutableByteSpan bytes = mRequest[channel].mData;
            Require(bytes.size() >= wanted * sizeof(float), kErr_Param);
            mInputPlanes[channel] = {reinterpret_cast<const float*>(bytes.data()), wanted};
        }
        // The planes are members that the next pull overwrites, so an engine must finish with them
        // before it asks again.
        return mInputPlanes;
    };
    mEngine->Render(frames, mRate, pull, out);
}

}  // namespace Cairn
