/*
 * Mixes every channel of the input buses into every channel of the output buses through a matrix
 * of gains, and derives such gains from two channel layouts. Buses, formats and callbacks are set
 * first; Initialize then checks them and allocates one plane of samples per channel, and only
 * after that may Render run. Render pulls the inputs through their callbacks, scales them by their
 * volumes, sums them by crosspoint and applies the output and master volumes. Channels are
 * numbered straight through all buses of a scope, and planes, meters and levels share that
 * numbering. The level matrix has one extra column for input volumes and one extra row for output
 * volumes, with the master volume in the corner where they meet.
 */
#include "Platform/Audio/MatrixMixer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace Cairn {
namespace {

constexpr UInt32 kSampleSize = sizeof(float);
constexpr float kMinusThreeDecibels = 0.70710678F;

bool IsBigEndianHere() {
    return std::endian::native == std::endian::big;
}

// Swaps when exactly one of the two sides is big-endian. The flag is reduced to a bool first,
// since the masked bit itself need not equal 1.
bool NeedsSwap(const AudioStreamBasicDescription& format) {
    return ((format.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0) != IsBigEndianHere();
}

// Each buffer must hold one channel of packed 32-bit floats, because the mixer treats a buffer as
// a plain array of samples. Stereo with a buffer per channel has 4 bytes per frame and passes;
// interleaved stereo has 8 and fails. With a single channel both arrangements are the same, so
// either is accepted.
bool IsMixable(const AudioStreamBasicDescription& format) {
    return format.IsPCM() && (format.mFormatFlags & kAudioFormatFlagIsFloat) && format.mBitsPerChannel == 32 &&
           format.mBytesPerFrame == kSampleSize && format.mChannelsPerFrame > 0 && format.mSampleRate > 0 &&
           (format.IsNonInterleaved() || format.mChannelsPerFrame == 1);
}

// `from` may be the memory of `to` itself.
void ReadSamples(ByteSpan from, std::span<float> to, bool swap) {
    // A callback that wrote into the plane it was offered needs no copy, and memcpy must not be
    // given overlapping memory. `from` has to hold at least as many bytes as `to`.
    if (from.data() != static_cast<const void*>(to.data())) std::memcpy(to.data(), from.data(), to.size_bytes());
    if (!swap) return;
    for (float& sample : to) sample = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<UInt32>(sample)));
}

// The swapping branch also works in place, since each sample is read before its bytes are
// overwritten. The plain branch does not, because memcpy forbids overlap. `to` is bytes of any
// alignment, hence memcpy for single samples too.
void WriteSamples(std::span<const float> from, MutableByteSpan to, bool swap) {
    if (!swap) {
        std::memcpy(to.data(), from.data(), from.size_bytes());
        return;
    }
    for (std::size_t n = 0; n < from.size(); ++n) {
        const UInt32 swapped = __builtin_bswap32(std::bit_cast<UInt32>(from[n]));
        std::memcpy(to.data() + n * kSampleSize, &swapped, kSampleSize);
    }
}

// For amplitudes, hence the factor 20: 0.5 is about -6.02 dB. Zero has no finite logarithm and
// takes the floor directly; other tiny gains are raised to it.
float ToDecibels(float gain) {
    return gain > 0 ? std::max(20.0F * std::log10(gain), kMatrixMixerMeterFloor) : kMatrixMixerMeterFloor;
}

}  // namespace

Ref<MatrixMixer> MatrixMixer::Create() {
    return Adopt(new MatrixMixer());
}

// Starts with one bus each way and a single level, the master volume at 1.0. ResizeLevels adds
// rows and columns around it once formats bring in channels.
MatrixMixer::MatrixMixer() : mInputs(1), mOutputs(1), mLevels(1, 1.0F) {}

std::vector<MatrixMixer::Bus>& MatrixMixer::BusesOf(AudioUnitScope scope) {
    // Casting the const away is sound because this overload runs only on a mixer that is not
    // const.
    return const_cast<std::vector<Bus>&>(std::as_const(*this).BusesOf(scope));
}

const std::vector<MatrixMixer::Bus>& MatrixMixer::BusesOf(AudioUnitScope scope) const {
    switch (scope) {
    case AudioUnitScope::Input: return mInputs;
    case AudioUnitScope::Output: return mOutputs;
    default: Throw(kAudioUnitErr_InvalidScope);
    }
}

const MatrixMixer::Bus& MatrixMixer::GetBus(AudioUnitScope scope, UInt32 bus) const {
    const std::vector<Bus>& buses = BusesOf(scope);
    Require(bus < buses.size(), kAudioUnitErr_InvalidElement);
    return buses[bus];
}

// Guards every setting that decides the size or use of the planes and meters. If a format changed
// between Initialize and Render, channel numbers could run past the planes. Levels and the enable
// switch are set through SetParameter, which does not ask for this, so they can change while the
// mixer is initialized.
void MatrixMixer::RequireUninitialized() const {
    Require(!mInitialized, kAudioUnitErr_CannotDoInCurrentContext);
}

UInt32 MatrixMixer::ChannelsOf(AudioUnitScope scope) const {
    UInt32 channels = 0;
    for (const Bus& bus : BusesOf(scope)) channels += bus.format.mChannelsPerFrame;
    return channels;
}

// Turns a bus into its place in the flat numbering: with buses of 2, 1 and 2 channels, bus 2
// starts at channel 3. `bus` must not exceed the number of buses.
UInt32 MatrixMixer::FirstChannelOf(AudioUnitScope scope, UInt32 bus) const {
    UInt32 first = 0;
    for (UInt32 b = 0; b < bus; ++b) first += BusesOf(scope)[b].format.mChannelsPerFrame;
    return first;
}

// Keeps every volume and crosspoint whose channels still exist; new channels get volume 1.0 and crosspoints 0.0.
void MatrixMixer::ResizeLevels() {
    const UInt32 inputs = ChannelsOf(AudioUnitScope::Input);
    const UInt32 outputs = ChannelsOf(AudioUnitScope::Output);
    const UInt32 oldInputs = mLevelRows - 1;
    const UInt32 oldOutputs = mLevelColumns - 1;
    // A new sample rate or byte order, for instance, leaves the matrix as it was.
    if (inputs == oldInputs && outputs == oldOutputs) return;

    // The new matrix is built aside because Level still reads the old one with the old dimensions.
    // Levels follow the flat channel number, not the bus: when bus 0 grows from one channel to
    // two, the level that was channel 1 stays with channel 1, which now belongs to bus 0.
    std::vector<float> levels(std::size_t{inputs + 1} * (outputs + 1), 0.0F);
    const auto at = [&](UInt32 row, UInt32 column) -> float& { return levels[row * (outputs + 1) + column]; };
    for (UInt32 i = 0; i < inputs; ++i) {
        for (UInt32 j = 0; j < outputs; ++j) at(i, j) = i < oldInputs && j < oldOutputs ? Level(i, j) : 0.0F;
        at(i, outputs) = i < oldInputs ? Level(i, oldOutputs) : 1.0F;
    }
    for (UInt32 j = 0; j < outputs; ++j) at(inputs, j) = j < oldOutputs ? Level(oldInputs, j) : 1.0F;
    // The master volume exists at any size, so it simply moves to the new corner.
    at(inputs, outputs) = Level(oldInputs, oldOutputs);

    // The levels and both dimensions describe one matrix and must change together, after the last
    // use of Level above.
    mLevels = std::move(levels);
    mLevelRows = inputs + 1;
    mLevelColumns = outputs + 1;
}

void MatrixMixer::SetBusCount(AudioUnitScope scope, UInt32 count) {
    RequireUninitialized();
    // Buses are added or dropped at the end, so the remaining ones keep their index, format and
    // callback.
    BusesOf(scope).resize(count);
    ResizeLevels();
}

void MatrixMixer::SetStreamFormat(AudioUnitScope scope, UInt32 bus, const AudioStreamBasicDescription& format) {
    RequireUninitialized();
    std::vector<Bus>& buses = BusesOf(scope);
    Require(bus < buses.size(), kAudioUnitErr_InvalidElement);
    Require(IsMixable(format), kAudioUnitErr_FormatNotSupported);
    buses[bus].format = format;
    ResizeLevels();
}

// An empty callback is accepted here; it is refused in PullInputs, and only if its bus is enabled
// then.
void MatrixMixer::SetRenderCallback(UInt32 bus, RenderCallback callback) {
    RequireUninitialized();
    Require(bus < mInputs.size(), kAudioUnitErr_InvalidElement);
    mInputs[bus].callback = std::move(callback);
}

void MatrixMixer::SetMaximumFramesPerSlice(UInt32 frames) {
    RequireUninitialized();
    Require(frames > 0, kErr_Param);
    mMaximumFramesPerSlice = frames;
}

void MatrixMixer::SetMeteringMode(AudioUnitScope scope, UInt32 bus, bool enabled) {
    RequireUninitialized();
    std::vector<Bus>& buses = BusesOf(scope);
    Require(bus < buses.size(), kAudioUnitErr_InvalidElement);
    buses[bus].metering = enabled;
}

UInt32 MatrixMixer::GetBusCount(AudioUnitScope scope) const {
    return static_cast<UInt32>(BusesOf(scope).size());
}

AudioStreamBasicDescription MatrixMixer::GetStreamFormat(AudioUnitScope scope, UInt32 bus) const {
    return GetBus(scope, bus).format;
}

// Counts channels only, while GetMatrixLevels also returns the volumes: dimensions of 2 by 2 go
// with 3 * 3 = 9 levels.
MatrixMixer::Dimensions MatrixMixer::GetMatrixDimensions() const {
    return {mLevelRows - 1, mLevelColumns - 1};
}

std::vector<float> MatrixMixer::GetMatrixLevels() const {
    return mLevels;
}

void MatrixMixer::Initialize() {
    if (mInitialized) return;
    double rate = 0;
    for (const std::vector<Bus>* buses : {&mInputs, &mOutputs}) {
        for (const Bus& bus : *buses) {
            Require(bus.format.mChannelsPerFrame > 0, kAudioUnitErr_FormatNotSupported);
            // Nothing here converts rates, so all buses must share one. The first bus visited sets
            // it: 44100 followed by 48000 is refused, on either side of the mixer.
            Require(rate == 0 || bus.format.mSampleRate == rate, kAudioUnitErr_FormatNotSupported);
            rate = bus.format.mSampleRate;
        }
    }
    // Planes are allocated at the largest slice, so Render can take the first `frames` samples of
    // each without allocating.
    const auto planes = [&](UInt32 channels) {
        return std::vector<std::vector<float>>(channels, std::vector<float>(mMaximumFramesPerSlice));
    };
    mInputPlanes = planes(ChannelsOf(AudioUnitScope::Input));
    mOutputPlanes = planes(ChannelsOf(AudioUnitScope::Output));
    // Assigning fresh meters is what resets held peaks; nothing else lowers them.
    mInputMeters.assign(mInputPlanes.size(), {});
    mOutputMeters.assign(mOutputPlanes.size(), {});
    // Set last, so that a refused format or a failed allocation above leaves the mixer
    // uninitialized.
    mInitialized = true;
}

// Frees the planes but leaves levels and meters in place, so the last readings can still be
// fetched.
void MatrixMixer::Uninitialize() {
    mInitialized = false;
    mInputPlanes.clear();
    mOutputPlanes.clear();
}

void MatrixMixer::SetParameter(UInt32 id, AudioUnitScope scope, UInt32 element, float value) {
    if (id == kMatrixMixerParam_Enable) {
        std::vector<Bus>& buses = BusesOf(scope);
        Require(element < buses.size(), kAudioUnitErr_InvalidElement);
        // Kept as a float: exactly 0 turns the bus off and any other value turns it on.
        buses[element].enabled = value;
        return;
    }
    Require(id == kMatrixMixerParam_Volume, kAudioUnitErr_InvalidParameter);
    Require(scope == AudioUnitScope::Global, kAudioUnitErr_InvalidScope);
    const UInt32 inputs = mLevelRows - 1;
    const UInt32 outputs = mLevelColumns - 1;
    // The element packs an input channel in its upper half and an output channel in its lower
    // half, and 0xFFFF in a half selects the volumes. With 2 inputs and 2 outputs, 0x00010000 is
    // the crosspoint from input 1 to output 0, 0x0001FFFF is row 1, column 2, the volume of input
    // 1, and 0xFFFFFFFF is the master volume.
    const UInt32 high = element >> 16;
    const UInt32 low = element & 0xFFFF;
    const UInt32 row = high == 0xFFFF ? inputs : high;
    const UInt32 column = low == 0xFFFF ? outputs : low;
    Require((high == 0xFFFF || high < inputs) && (low == 0xFFFF || low < outputs), kAudioUnitErr_InvalidElement);
    Level(row, column) = value;
}

float MatrixMixer::GetParameter(UInt32 id, AudioUnitScope scope, UInt32 element) const {
    if (id == kMatrixMixerParam_Enable) {
        const std::vector<Bus>& buses = BusesOf(scope);
        Require(element < buses.size(), kAudioUnitErr_InvalidElement);
        return buses[element].enabled;
    }
    if (id == kMatrixMixerParam_PostAveragePower || id == kMatrixMixerParam_PostPeakHoldLevel) {
        Require(scope == AudioUnitScope::Global, kAudioUnitErr_InvalidScope);
        return ReadMeter(id, element);
    }
    Require(id == kMatrixMixerParam_Volume, kAudioUnitErr_InvalidParameter);
    Require(scope == AudioUnitScope::Global, kAudioUnitErr_InvalidScope);
    const UInt32 high = element >> 16;
    const UInt32 low = element & 0xFFFF;
    Require((high == 0xFFFF || high < mLevelRows - 1) && (low == 0xFFFF || low < mLevelColumns - 1),
            kAudioUnitErr_InvalidElement);
    return Level(high == 0xFFFF ? mLevelRows - 1 : high, low == 0xFFFF ? mLevelColumns - 1 : low);
}

// A meter that is off, or has not run since initialization, reads the floor.
float MatrixMixer::ReadMeter(UInt32 id, UInt32 element) const {
    const UInt32 high = element >> 16;
    const UInt32 low = element & 0xFFFF;
    const Meter* meter = nullptr;
    // Takes the same element as a volume, but only single channels have meters: a crosspoint or
    // the master volume is refused.
    if (high == 0xFFFF && low != 0xFFFF) {
        Require(low < mLevelColumns - 1, kAudioUnitErr_InvalidElement);
        // The check above follows the formats, while meters are sized by Initialize. Before that a
        // valid channel may have no meter yet, and reads the floor instead of failing.
        if (low < mOutputMeters.size()) meter = &mOutputMeters[low];
    } else if (low == 0xFFFF && high != 0xFFFF) {
        Require(high < mLevelRows - 1, kAudioUnitErr_InvalidElement);
        if (high < mInputMeters.size()) meter = &mInputMeters[high];
    } else {
        Throw(kAudioUnitErr_InvalidElement);
    }
    if (!meter || !meter->measured) return kMatrixMixerMeterFloor;
    if (id == kMatrixMixerParam_PostPeakHoldLevel) return ToDecibels(meter->peakHold);
    // A mean square is already a power, so the factor is 10 where a peak takes 20. A steady 0.5
    // has a mean square of 0.25, and both come to about -6.02 dB.
    return meter->meanSquare > 0 ? std::max(10.0F * std::log10(meter->meanSquare), kMatrixMixerMeterFloor)
                                 : kMatrixMixerMeterFloor;
}

// Fills every input plane with native floats that already carry their input volume, so Render only
// has to sum. `channel` is the flat number of the current bus's first channel and must move past
// every bus, disabled ones included. A failing callback ends the whole render.
void MatrixMixer::PullInputs(UInt32& actionFlags, const AudioTimeStamp& timeStamp, UInt32 frames) {
    const std::size_t bytes = std::size_t{frames} * kSampleSize;
    UInt32 channel = 0;
    for (UInt32 b = 0; b < mInputs.size(); ++b) {
        const Bus& bus = mInputs[b];
        const UInt32 channels = bus.format.mChannelsPerFrame;
        // A disabled bus is silent, needs no callback and leaves its meters alone. Its planes
        // still have to be cleared, since Render sums them like the others and would otherwise
        // repeat the previous slice.
        if (bus.enabled == 0.0F) {
            for (UInt32 c = 0; c < channels; ++c) std::fill_n(mInputPlanes[channel + c].begin(), frames, 0.0F);
            channel += channels;
            continue;
        }
        Require(static_cast<bool>(bus.callback), kAudioUnitErr_NoConnection);

        // The callback writes straight into the planes, or points the buffers at memory of its own.
        AudioBufferList buffers(channels);
        for (UInt32 c = 0; c < channels; ++c) {
            buffers[c] = {1, std::as_writable_bytes(std::span(mInputPlanes[channel + c]).first(frames))};
        }
        Check(bus.callback(actionFlags, timeStamp, b, frames, buffers));
        // The callback gets the list by reference and could change its length, which the indexing
        // below depends on.
        Require(buffers.size() == channels, kErr_Param);

        const bool swap = NeedsSwap(bus.format);
        for (UInt32 c = 0; c < channels; ++c) {
            const MutableByteSpan given = buffers[c].mData;
            // A buffer that the callback replaced or shortened must still cover the whole slice. A
            // longer one is cut to the slice.
            Require(given.size() >= bytes, kErr_Param);
            std::span<float> plane = std::span(mInputPlanes[channel + c]).first(frames);
            ReadSamples(given.first(bytes), plane, swap);
        }

        // This loop advances `channel` itself, leaving it at the first channel of the next bus.
        for (UInt32 c = 0; c < channels; ++c, ++channel) {
            const float volume = Level(channel, mLevelColumns - 1);
            std::span<float> plane = std::span(mInputPlanes[channel]).first(frames);
            for (float& sample : plane) sample *= volume;
            if (!bus.metering) continue;
            Meter& meter = mInputMeters[channel];
            double sum = 0;
            for (const float sample : plane) {
                // Meters read after the volume. Samples of 0.5 and -1.0 give a peak of 1.0 and a
                // mean square of (0.25 + 1) / 2 = 0.625. The peak carries over from slice to
                // slice, the mean square covers this slice alone, and a slice of no frames counts
                // as 0 to avoid dividing by zero.
                meter.peakHold = std::max(meter.peakHold, std::fabs(sample));
                sum += double{sample} * sample;
            }
            meter.meanSquare = frames > 0 ? static_cast<float>(sum / frames) : 0.0F;
            meter.measured = true;
        }
    }
}

// Renders one output bus, but pulls all enabled input buses for it. A buffer that arrives empty is
// pointed at the mixer's own plane, whose contents last until that bus is rendered again or the
// mixer is uninitialized; a buffer with memory is filled and trimmed to the slice.
void MatrixMixer::Render(UInt32& actionFlags, const AudioTimeStamp& timeStamp, UInt32 bus, UInt32 frames,
                         AudioBufferList& output) {
    Require(mInitialized, kAudioUnitErr_Uninitialized);
    Require(bus < mOutputs.size(), kAudioUnitErr_InvalidElement);
    Require(frames <= mMaximumFramesPerSlice, kAudioUnitErr_TooManyFramesToProcess);
    const Bus& outputBus = mOutputs[bus];
    const UInt32 channels = outputBus.format.mChannelsPerFrame;
    Require(output.size() == channels, kErr_Param);
    const std::size_t bytes = std::size_t{frames} * kSampleSize;
    // Checked before any input is pulled, so a refused call does not use up samples from the
    // callbacks.
    for (AudioBuffer& buffer : output) Require(buffer.mData.empty() || buffer.mData.size() >= bytes, kErr_Param);

    PullInputs(actionFlags, timeStamp, frames);

    const UInt32 first = FirstChannelOf(AudioUnitScope::Output, bus);
    const UInt32 inputs = mLevelRows - 1;
    const float master = Level(inputs, mLevelColumns - 1);
    const bool swap = NeedsSwap(outputBus.format);
    for (UInt32 c = 0; c < channels; ++c) {
        const UInt32 j = first + c;
        std::span<float> mix = std::span(mOutputPlanes[j]).first(frames);
        std::fill(mix.begin(), mix.end(), 0.0F);
        if (outputBus.enabled != 0.0F) {
            for (UInt32 i = 0; i < inputs; ++i) {
                const float crosspoint = Level(i, j);
                // Besides saving work, this keeps an infinity or NaN in an unconnected input out
                // of the mix; multiplied by 0 it would become NaN.
                if (crosspoint == 0.0F) continue;
                const std::span<const float> in = std::span(mInputPlanes[i]).first(frames);
                for (UInt32 n = 0; n < frames; ++n) mix[n] += in[n] * crosspoint;
            }
            // Applied once to the finished sum. A sample of 0.8 with input volume 0.5 lies in the
            // plane as 0.4; a crosspoint of 0.5 makes it 0.2, and an output volume of 1.0 with a
            // master of 0.5 leaves 0.1.
            const float gain = master * Level(inputs, j);
            for (float& sample : mix) sample *= gain;
        }

        // Has to come before the samples are handed over, because the swap below may reverse the
        // bytes of this very plane. A disabled bus is still measured, as silence.
        if (outputBus.metering) {
            Meter& meter = mOutputMeters[j];
            double sum = 0;
            for (const float sample : mix) {
                meter.peakHold = std::max(meter.peakHold, std::fabs(sample));
                sum += double{sample} * sample;
            }
            meter.meanSquare = frames > 0 ? static_cast<float>(sum / frames) : 0.0F;
            meter.measured = true;
        }

        AudioBuffer& buffer = output[c];
        if (buffer.mData.empty()) {
            buffer.mData = std::as_writable_bytes(mix);
            // Source and destination are the same memory here, so WriteSamples is called only for
            // the swap, which works in place.
            if (swap) WriteSamples(mix, buffer.mData, true);
        } else {
            buffer.mData = buffer.mData.first(bytes);
            WriteSamples(mix, buffer.mData, swap);
        }
        buffer.mNumberChannels = 1;
    }
}

namespace {

// The front left label is absent because MapChannel tests for it separately: side channels fold in
// at a lower gain.
bool IsLeftSide(UInt32 label) {
    return label == kAudioChannelLabel_LeftCenter || label == kAudioChannelLabel_LeftSurround ||
           label == kAudioChannelLabel_LeftSurroundDirect || label == 33;  // rear surround left
}

bool IsRightSide(UInt32 label) {
    return label == kAudioChannelLabel_RightCenter || label == kAudioChannelLabel_RightSurround ||
           label == kAudioChannelLabel_RightSurroundDirect || label == 34;  // rear surround right
}

bool IsCentre(UInt32 label) {
    return label == kAudioChannelLabel_Center || label == kAudioChannelLabel_Mono;
}

// One input channel's gains; false when it reaches nothing.
bool MapChannel(UInt32 label, std::span<const AudioChannelDescription> outputs, std::span<float> row) {
    // Refused before the search for equal labels, which would otherwise pair one unknown channel
    // with another.
    if (label == kAudioChannelLabel_Unused || label == kAudioChannelLabel_Unknown) return false;
    const auto give = [&](auto matches, float gain) {
        bool any = false;
        for (std::size_t j = 0; j < outputs.size(); ++j) {
            if (!matches(outputs[j].mChannelLabel)) continue;
            row[j] += gain;
            any = true;
        }
        return any;
    };
    const auto is = [](UInt32 wanted) { return [wanted](UInt32 label) { return label == wanted; }; };

    if (give(is(label), 1.0F)) return true;
    if (IsCentre(label) && give(IsCentre, 1.0F)) return true;
    if (label == kAudioChannelLabel_LFEScreen) return true;  // a stereo or mono mix leaves it out

    const bool left = label == kAudioChannelLabel_Left || IsLeftSide(label);
    const bool right = label == kAudioChannelLabel_Right || IsRightSide(label);
    const bool side = IsLeftSide(label) || IsRightSide(label);
    if (left && give(is(kAudioChannelLabel_Left), side ? kMinusThreeDecibels : 1.0F)) return true;
    if (right && give(is(kAudioChannelLabel_Right), side ? kMinusThreeDecibels : 1.0F)) return true;
    if (left || right) return give(IsCentre, kMinusThreeDecibels);

    // A centre at 0.7071 on both sides keeps its power, as 0.5 + 0.5 = 1; centre surround at 0.5
    // keeps half, 0.25 + 0.25.
    const float gain = label == kAudioChannelLabel_CenterSurround ? 0.5F : kMinusThreeDecibels;
    if (IsCentre(label) || label == kAudioChannelLabel_CenterSurround) {
        // Both sides are given their gain before the results are combined; calling give inside the
        // || would skip the right once the left succeeded.
        const bool l = give(is(kAudioChannelLabel_Left), gain);
        const bool r = give(is(kAudioChannelLabel_Right), gain);
        return l || r;
    }
    return false;
}

}  // namespace

// Returns one row per input channel and one column per output channel, without the volume row and
// column of the mixer's own matrix. MPEG 5.1 A into stereo gives 6 * 2 = 12 gains: left {1, 0},
// centre {0.7071, 0.7071}, LFE {0, 0}, left surround {0.7071, 0}. Rows are not normalized: the
// left column adds up to about 2.41, so a loud mix can pass 1.0.
std::vector<float> AudioFormatGetMatrixMixMap(const AudioChannelLayout& input, const AudioChannelLayout& output) {
    AudioChannelLayout in;
    AudioChannelLayout out;
    // Whatever goes wrong while expanding either layout reaches the caller as this one status.
    Require(CatchStatus([&] {
                in = AudioFormatExpandChannelLayout(input);
                out = AudioFormatExpandChannelLayout(output);
            }) == kNoErr,
            kAudioErr_UnknownChannelLayout);
    const std::size_t columns = out.mChannelDescriptions.size();
    std::vector<float> map(in.mChannelDescriptions.size() * columns, 0.0F);
    for (std::size_t i = 0; i < in.mChannelDescriptions.size(); ++i) {
        const std::span<float> row = std::span(map).subspan(i * columns, columns);
        // A single input channel with nowhere to go fails the whole map, so no channel is lost
        // unnoticed; only LFE may end with a row of zeros.
        Require(MapChannel(in.mChannelDescriptions[i].mChannelLabel, out.mChannelDescriptions, row),
                kAudioErr_UnknownChannelLayout);
    }
    return map;
}

}  // namespace Cairn
