/*
 * Checks the matrix mixer from end to end: known constants go in through render callbacks, and the
 * mixed samples, meter levels, status codes and printed text are compared with values worked out
 * by hand. Source sets up the input buses and feeds them, SetVolume writes input, crosspoint,
 * output and master volumes through one Global parameter, and Render pulls a slice and reads back
 * its last frame. The tests settle bus counts and formats before Initialize, because a
 * disagreement between buses is reported there. Two tests render nothing: one checks the speaker
 * map between channel layouts, the other the text dump.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Platform/Audio/MatrixMixer.h"
#include "Platform/Audio/MatrixMixerDump.h"
#include "Support/Expect.h"

namespace Cairn {
namespace {

constexpr UInt32 kNative = kAudioFormatFlagsCanonical;
constexpr UInt32 kBigEndian = kAudioFormatFlagsCanonical | kAudioFormatFlagIsBigEndian;

// Samples are 32 bits wide to match the 4-byte steps in Source and Render, which also expect one
// buffer per channel.
AudioStreamBasicDescription Float(UInt32 channels, UInt32 flags = kNative, double rate = 48000) {
    return AudioStreamBasicDescription::PCM(rate, channels, 32, flags);
}

// The swapped pattern stays an integer, since read as a float it could be a NaN, whose bits need
// not survive a copy. For example 0.5F is 0x3F000000 and comes back as 0x0000003F.
UInt32 Swapped(float value) {
    UInt32 bits;
    std::memcpy(&bits, &value, 4);
    return __builtin_bswap32(bits);
}

// Input bus b gives channel c the value inputs[b][c] at every frame, in the bus's byte order, and counts its calls.
struct Source {
    std::vector<std::vector<float>> inputs;
    std::vector<AudioStreamBasicDescription> formats;
    // Indexed by bus. Attach sizes it, so the tests list just the inputs and formats.
    std::vector<int> calls;

    // The callback keeps `this`, so the Source must stay alive and in place for as long as the
    // mixer renders. The bus count goes first, so that bus b exists by the time its format and
    // callback are set.
    void Attach(MatrixMixer& mixer) {
        calls.assign(inputs.size(), 0);
        mixer.SetBusCount(AudioUnitScope::Input, static_cast<UInt32>(inputs.size()));
        for (UInt32 b = 0; b < inputs.size(); ++b) {
            mixer.SetStreamFormat(AudioUnitScope::Input, b, formats[b]);
            mixer.SetRenderCallback(
                b, [this](UInt32&, const AudioTimeStamp&, UInt32 bus, UInt32 frames, AudioBufferList& buffers) {
                    ++calls[bus];
                    const bool big = formats[bus].mFormatFlags & kAudioFormatFlagIsBigEndian;
                    // Channel c has a buffer to itself, with its samples 4 bytes apart.
                    // inputs[bus] must hold a value for each channel of the bus's format.
                    for (std::size_t c = 0; c < buffers.size(); ++c) {
                        for (UInt32 n = 0; n < frames; ++n) {
                            const float value = inputs[bus][c];
                            if (big) {
                                const UInt32 bits = Swapped(value);
                                std::memcpy(buffers[c].mData.data() + n * 4, &bits, 4);
                            } else {
                                std::memcpy(buffers[c].mData.data() + n * 4, &value, 4);
                            }
                        }
                    }
                    return kNoErr;
                });
        }
    }
};

// The element alone decides which volume is meant: an input channel, an output channel, a
// crosspoint or the master.
void SetVolume(MatrixMixer& mixer, UInt32 element, float value) {
    mixer.SetParameter(kMatrixMixerParam_Volume, AudioUnitScope::Global, element, value);
}

// One frame per channel is enough, because Source gives the same value at every frame. The last
// one is at (frames - 1) * 4, so frames must be at least 1, and it is read in native byte order,
// so the output format must be native too.
std::vector<float> Render(MatrixMixer& mixer, UInt32 channels, UInt32 frames = 64) {
    AudioBufferList output(channels);
    UInt32 flags = 0;
    mixer.Render(flags, AudioTimeStamp{.mFlags = kAudioTimeStampSampleTimeValid}, 0, frames, output);
    std::vector<float> last;
    for (const AudioBuffer& buffer : output) {
        float value;
        std::memcpy(&value, buffer.mData.data() + (frames - 1) * 4, 4);
        last.push_back(value);
    }
    return last;
}

TEST(MatrixMixer, MixesEveryInputChannelThroughItsVolumesAndCrosspointsWithoutClipping) {
    const Ref<MatrixMixer> mixer = MatrixMixer::Create();
    Source source{{{0.5F, -0.25F}, {0.75F}}, {Float(2), Float(1)}};
    source.Attach(*mixer);
    mixer->SetStreamFormat(AudioUnitScope::Output, 0, Float(2));
    mixer->Initialize();

    // Input channels 0, 1 (bus 0) and 2 (bus 1); outputs 0 and 1.
    const float crosspoints[3][2] = {{1.0F, 0.5F}, {0.0F, 2.0F}, {1.0F, 1.0F}};
    // Input channels are numbered across the buses, so bus 1's single channel is row 2, after the
    // two of bus 0.
    for (UInt32 i = 0; i < 3; ++i) {
        for (UInt32 j = 0; j < 2; ++j) SetVolume(*mixer, MatrixCrosspoint(i, j), crosspoints[i][j]);
    }
    const float inVolume[3] = {2.0F, 1.0F, 1.0F};
    const float outVolume[2] = {1.0F, 0.5F};
    for (UInt32 i = 0; i < 3; ++i) SetVolume(*mixer, MatrixInputChannel(i), inVolume[i]);
    for (UInt32 j = 0; j < 2; ++j) SetVolume(*mixer, MatrixOutputChannel(j), outVolume[j]);
    SetVolume(*mixer, kMatrixMaster, 0.8F);

    const float in[3] = {0.5F, -0.25F, 0.75F};
    const std::vector<float> out = Render(*mixer, 2);
    for (UInt32 j = 0; j < 2; ++j) {
        // Output 0 is 0.8 * 1 * (0.5 * 2 * 1 - 0.25 * 0 + 0.75 * 1) = 1.4, and output 1 is 0.8 *
        // 0.5 * (0.5 - 0.5 + 0.75) = 0.3.
        float sum = 0;
        for (UInt32 i = 0; i < 3; ++i) sum += in[i] * inVolume[i] * crosspoints[i][j];
        EXPECT_FLOAT_EQ(out[j], 0.8F * outVolume[j] * sum) << "output " << j;
    }
    EXPECT_GT(std::fabs(out[0]), 1.0F) << "1.4 is not clipped";
}

// Bus 0 is big-endian and bus 1 native, so a mixer that used one byte order for both would misread
// one of them. With bus 1 muted, the output must be exactly bus 0's 0.5.
TEST(MatrixMixer, PullsAMutedBusEveryRenderAndHonoursEachBusByteOrder) {
    const Ref<MatrixMixer> mixer = MatrixMixer::Create();
    Source source{{{0.5F}, {0.25F}}, {Float(1, kBigEndian), Float(1)}};
    source.Attach(*mixer);
    mixer->SetStreamFormat(AudioUnitScope::Output, 0, Float(1, kBigEndian));
    mixer->Initialize();
    SetVolume(*mixer, MatrixCrosspoint(0, 0), 1.0F);
    SetVolume(*mixer, MatrixCrosspoint(1, 0), 1.0F);
    SetVolume(*mixer, MatrixInputChannel(1), 0.0F);

    AudioBufferList output(1);
    UInt32 flags = 0;
    // A volume of zero must not become a reason to skip the pull: a source that moves forward as
    // it is read would then fall behind the other buses while muted.
    for (int render = 0; render < 3; ++render) mixer->Render(flags, {}, 0, 16, output);
    EXPECT_EQ(source.calls, (std::vector<int>{3, 3})) << "the muted bus is pulled too";
    UInt32 bits;
    // Compared as raw bits, because the output is big-endian and a native float read would give
    // another number.
    std::memcpy(&bits, output[0].mData.data(), 4);
    EXPECT_EQ(bits, Swapped(0.5F)) << "big-endian in, big-endian out";

    // The format is set again between Uninitialize and Initialize, so the volume has to outlast
    // both the teardown and a reconfigured bus.
    mixer->Uninitialize();
    mixer->SetStreamFormat(AudioUnitScope::Input, 1, Float(1));
    mixer->Initialize();
    EXPECT_EQ(mixer->GetParameter(kMatrixMixerParam_Volume, AudioUnitScope::Global, MatrixInputChannel(1)), 0.0F)
        << "volumes survive Uninitialize";
}

// The input is a constant 1.0, so its peak and its average power are the same, and what the meters
// show comes from the volumes alone.
TEST(MatrixMixer, MetersInDecibelsAfterTheVolumes) {
    const Ref<MatrixMixer> mixer = MatrixMixer::Create();
    Source source{{{1.0F, 1.0F}}, {Float(2)}};
    source.Attach(*mixer);
    mixer->SetStreamFormat(AudioUnitScope::Output, 0, Float(2));
    mixer->SetMeteringMode(AudioUnitScope::Output, 0, true);
    mixer->Initialize();
    // Before the first render a meter reads the floor, not 0 dB, which would mean full scale.
    EXPECT_EQ(mixer->GetParameter(kMatrixMixerParam_PostPeakHoldLevel, AudioUnitScope::Global, MatrixOutputChannel(0)),
              kMatrixMixerMeterFloor);
    SetVolume(*mixer, MatrixCrosspoint(0, 0), 1.0F);
    SetVolume(*mixer, MatrixCrosspoint(1, 1), 1.0F);
    // The master halves output 0, and 20 * log10(0.5) = -6.0206 dB. Output 1 has a volume of zero,
    // whose logarithm would be minus infinity, so the floor must stand in for it.
    SetVolume(*mixer, kMatrixMaster, 0.5F);
    SetVolume(*mixer, MatrixOutputChannel(1), 0.0F);
    Render(*mixer, 2);
    const auto meter = [&](UInt32 id, UInt32 channel) {
        return mixer->GetParameter(id, AudioUnitScope::Global, MatrixOutputChannel(channel));
    };
    EXPECT_NEAR(meter(kMatrixMixerParam_PostPeakHoldLevel, 0), -6.0206F, 1e-3F);
    EXPECT_NEAR(meter(kMatrixMixerParam_PostAveragePower, 0), -6.0206F, 1e-3F);
    EXPECT_EQ(meter(kMatrixMixerParam_PostPeakHoldLevel, 1), kMatrixMixerMeterFloor) << "silence";
}

TEST(MatrixMixer, RefusesWhatItCannotMix) {
    const Ref<MatrixMixer> mixer = MatrixMixer::Create();
    EXPECT_STATUS(kAudioUnitErr_FormatNotSupported,
                  mixer->SetStreamFormat(AudioUnitScope::Input, 0, AudioStreamBasicDescription::PCM(48000, 2, 16, 0)));
    EXPECT_STATUS(
        kAudioUnitErr_FormatNotSupported,
        mixer->SetStreamFormat(AudioUnitScope::Input, 0, Float(2, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked)))
        << "two interleaved channels";
    // Either rate is accepted when it is set; the conflict shows only when Initialize compares the
    // two buses. The same mixer then initializes once the input is back at 48000, so the failure
    // leaves it usable.
    mixer->SetStreamFormat(AudioUnitScope::Input, 0, Float(2, kNative, 44100));
    mixer->SetStreamFormat(AudioUnitScope::Output, 0, Float(2, kNative, 48000));
    EXPECT_STATUS(kAudioUnitErr_FormatNotSupported, mixer->Initialize()) << "two rates";
    mixer->SetStreamFormat(AudioUnitScope::Input, 0, Float(2));
    mixer->Initialize();
    AudioBufferList output(2);
    UInt32 flags = 0;
    // No callback was set on the input bus, so there is nothing to pull from.
    EXPECT_STATUS(kAudioUnitErr_NoConnection, mixer->Render(flags, {}, 0, 16, output));
    // The input is still unconnected here, so the frame limit has to be checked before the
    // connection for this status to come back.
    EXPECT_STATUS(kAudioUnitErr_TooManyFramesToProcess, mixer->Render(flags, {}, 0, 4097, output));
    // The input has channels 0 and 1, which makes row 2 the first one out of range.
    EXPECT_STATUS(kAudioUnitErr_InvalidElement, SetVolume(*mixer, MatrixCrosspoint(2, 0), 1.0F));
}

TEST(MatrixMixer, MixMapTakesChannelsToTheSameSpeakersAndCentreToBoth) {
    const AudioChannelLayout stereo = AudioFormatGetChannelLayoutForTag(kAudioChannelLayoutTag_Stereo);
    const AudioChannelLayout mono = AudioFormatGetChannelLayoutForTag(kAudioChannelLayoutTag_Mono);
    // Builds a layout of a single speaker, so that a label can be tried by itself.
    const auto one = [](UInt32 label) {
        AudioChannelLayout layout;
        layout.mChannelDescriptions.push_back({.mChannelLabel = label});
        return layout;
    };
    // This is 0.7071, not 0.5: a centre sent to both sides at this gain keeps its power, as
    // 0.7071² + 0.7071² = 1.
    const float half = std::sqrt(0.5F);
    // `in` is held by value because one() returns a temporary, while `out` can refer to the named
    // layouts above, which outlive the table. A known speaker with no place in stereo, such as
    // LFEScreen, gives zeros; labels that name no speaker are refused further down.
    const struct {
        AudioChannelLayout in;
        const AudioChannelLayout& out;
        std::vector<float> map;
    } cases[] = {
        {stereo, stereo, {1, 0, 0, 1}},
        {one(kAudioChannelLabel_Center), stereo, {half, half}},
        {one(kAudioChannelLabel_Right), stereo, {0, 1}},
        {one(kAudioChannelLabel_LeftSurround), stereo, {half, 0}},
        {stereo, mono, {half, half}},
        {one(kAudioChannelLabel_LFEScreen), stereo, {0, 0}},
    };
    for (const auto& c : cases) {
        const std::vector<float> map = AudioFormatGetMatrixMixMap(c.in, c.out);
        ASSERT_EQ(map.size(), c.map.size());
        for (std::size_t k = 0; k < map.size(); ++k) EXPECT_NEAR(map[k], c.map[k], 1e-6F) << k;
    }
    EXPECT_STATUS(kAudioErr_UnknownChannelLayout, AudioFormatGetMatrixMixMap(one(kAudioChannelLabel_Unknown), stereo));
    EXPECT_STATUS(kAudioErr_UnknownChannelLayout,
                  AudioFormatGetMatrixMixMap(one(kAudioChannelLabel_Discrete_0 + 3), stereo));
}

// Only the two crosspoints are set, so the rest of the table shows the defaults: 1.000 for input,
// output and master volumes and 0.000 for the other crosspoints. A row holds an input's volume and
// then its crosspoints in parentheses, and the last row holds the output volumes.
TEST(MatrixMixer, PrintsItsBusesAndVolumes) {
    const Ref<MatrixMixer> mixer = MatrixMixer::Create();
    mixer->SetStreamFormat(AudioUnitScope::Input, 0, Float(2));
    mixer->SetStreamFormat(AudioUnitScope::Output, 0, Float(2));
    SetVolume(*mixer, MatrixCrosspoint(0, 0), 1.0F);
    SetVolume(*mixer, MatrixCrosspoint(1, 1), 1.0F);
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&text, &size);
    PrintMatrixMixerVolumes(stream, *mixer);
    // Disabled after the first dump, so the T there turns into F in the second.
    mixer->SetParameter(kMatrixMixerParam_Enable, AudioUnitScope::Input, 0, 0.0F);
    PrintBuses(stream, "Input", *mixer, AudioUnitScope::Input);
    // open_memstream brings text and size up to date on a flush or close, so the stream is closed
    // before they are read. The buffer then belongs to the caller, hence the free.
    std::fclose(stream);
    const std::string printed(text, size);
    std::free(text);
    EXPECT_EQ(printed,
              "\tInput Channels = 2, Output Channels = 2\n"
              "\tInput Elements:\n\t\t0:[2, T]  \n"
              "\tOutput Elements:\n\t\t0:[2, T]  \n"
              "\tGlobal Volume: 1.000\n"
              "\t1.000   (1.000) (0.000) \n"
              "\t1.000   (0.000) (1.000) \n"
              "\t         1.000   1.000  \n"
              "\tInput Elements:\n\t\t0:{2, F}  \n");
}

}  // namespace
}  // namespace Cairn
