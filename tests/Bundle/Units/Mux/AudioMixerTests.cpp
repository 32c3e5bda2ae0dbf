/*
 * Drives the audio mixer unit through scripted inputs and checks the mixed samples, timestamps,
 * flags and error codes that come out. A test sets properties, calls Initialize, pushes buffers
 * onto the inputs and then calls Render, which returns a buffer, flags or both, or fails with a
 * status. Input buffers mostly hold one constant per channel, so that an expected sample can be
 * worked out by hand from the volumes and the routing. Start times and sequence numbers are chosen
 * by hand too, because the mixer uses them to line inputs up and to notice loss. Queued audio
 * lives in the unit from one Render to the next, so the steps within a test depend on their order.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "Graph/Bundle.h"
#include "Platform/Audio/AudioFormat.h"
#include "Platform/Host/AudioCompressionOptions.h"
#include "Platform/Host/Buffers.h"
#include "Support/Expect.h"
#include "Support/Files.h"
#include "Support/Process.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

constexpr UInt32 kFloatFlags = kAudioFormatFlagsCanonical;
constexpr SInt32 kRate = 48000;

// The sample size is fixed at 32 bits, which SampleOf relies on when it reads four bytes per
// sample. A test that needs another size or an interleaved layout builds its description directly.
Ref<OrbFormatDescription> FloatFormat(UInt32 channels, double rate = kRate, UInt32 flags = kFloatFlags) {
    return OrbFormatDescription::CreateAudio(AudioStreamBasicDescription::PCM(rate, channels, 32, flags));
}

// Non-interleaved float frames, each channel holding one value throughout.
Ref<OrbSampleBuffer> Constant(const Ref<OrbFormatDescription>& format, const std::vector<float>& values,
                              std::size_t frames, SInt64 start, UInt64 sequenceNumber, UInt32 flags = 0) {
    // The channels are laid out one after the other: values {0.25, 0.5} with 1000 frames give 2000
    // floats, the first 1000 of them 0.25. Nothing compares the number of values with the format's
    // channel count, so the caller has to keep the two in step.
    std::vector<float> samples;
    for (const float value : values) samples.insert(samples.end(), frames, value);
    // The rate serves as the timescale, so that start counts frames. At 48000 a start of 24000
    // means half a second, and each sample lasts 1/48000 s.
    const auto rate = static_cast<SInt32>(format->GetStreamBasicDescription().mSampleRate);
    const OrbSampleTimingInfo timing{OrbTime::Make(1, rate), OrbTime::Make(start, rate), kOrbTimeInvalid};
    return OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithCopy(std::as_bytes(std::span(samples))),
                                    .format = format,
                                    .numSamples = frames,
                                    .timing = std::span(&timing, 1),
                                    .sequenceNumber = sequenceNumber,
                                    .discontinuityFlags = flags});
}

// Sample `frame` of channel `channel` of a mixed buffer, in its own byte order.
float SampleOf(const OrbSampleBuffer& buffer, UInt32 channel, std::size_t frame) {
    // The format is read from the buffer, not taken from the test, because the channel count and
    // byte order of a mix are the unit's choice.
    const AudioStreamBasicDescription& format = buffer.GetFormatDescription()->GetStreamBasicDescription();
    UInt32 bits = 0;
    // A whole channel comes before the next, so the offset is channel times frames per buffer plus
    // frame, in four-byte steps. Channel 1, frame 999 of a 1000-frame buffer is at (1000 + 999) *
    // 4 = 7996.
    buffer.GetDataBuffer()->CopyDataBytes((channel * buffer.GetNumSamples() + frame) * 4,
                                          std::as_writable_bytes(std::span(&bits, 1)));
    // The bytes are swapped while they are still an integer. Only afterwards are they copied into
    // a float, since a float with its bytes in the wrong order would be a different number.
    if (format.mFormatFlags & kAudioFormatFlagIsBigEndian) bits = __builtin_bswap32(bits);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

UInt32 ChannelsOf(const OrbSampleBuffer& buffer) {
    return buffer.GetFormatDescription()->GetStreamBasicDescription().mChannelsPerFrame;
}

// Opens a mixer and attaches one scripted input to each input element. Initialize is left to the
// test, because several properties have to be set before it. The unit is declared ahead of the
// scripts, which refer to it, so that it is created first and destroyed last.
struct Mixer {
    explicit Mixer(UInt32 inputs = 2) : unit(OpenUnit(UnitKind::AudioMixer)) {
        // The element count is set before the scripts attach to elements 0 to inputs - 1. It also
        // has to come before Initialize, after which the unit answers kCairnErr_WrongState to a
        // new count.
        unit->SetProperty<UInt32>({kCairnUnitProperty_ElementCount, Scope::Input}, inputs);
        for (UInt32 i = 0; i < inputs; ++i) scripts.push_back(std::make_unique<ScriptedInput>(*unit, i));
    }

    // Gives both a channel count and a layout. The layout is what makes the mixer send left to
    // left and right to right; with the count alone everything lands in the first channel, as a
    // test further down shows.
    void AskForStereo() {
        const AudioCompressionOptions options{
            .format = {.mChannelsPerFrame = 2},
            .layout = AudioFormatGetChannelLayoutForTag(kAudioChannelLayoutTag_Stereo)};
        unit->SetProperty({kCairnUnitProperty_AudioCompressionOptions, Scope::Output},
                          CairnUnitUtilityCreateAudioCompressionOptionsDictionary(options));
    }

    // There is no range check, so input must be below the count given to the constructor.
    ScriptedInput& operator[](UInt32 input) { return *scripts[input]; }

    Ref<CairnUnit> unit;
    std::vector<std::unique_ptr<ScriptedInput>> scripts;
};

// Left is (0.25 + 0.25) * 0.5 = 0.25 and right is (0.5 + 0.5) * 0.5 = 0.5. The two channels hold
// different values so that a swap of sides would show.
TEST(AudioMixer, SumsTwoStereoInputsIntoAStereoLayoutAndTheMeterReadsTheMasterVolume) {
    Mixer mixer;
    mixer.AskForStereo();
    mixer.unit->SetProperty<float>({kCairnUnitProperty_MasterVolume}, 0.5F);
    // Metering has to be switched on before the render, or the levels stay at the -120 dB that a
    // later test reads.
    mixer.unit->SetProperty<UInt8>({kCairnUnitProperty_LevelMetersEnabled, Scope::Output}, 1);
    mixer.unit->Initialize();
    mixer[0].Push(Constant(FloatFormat(2), {0.25F, 0.5F}, 1000, 0, 0));
    mixer[1].Push(Constant(FloatFormat(2), {0.25F, 0.5F}, 1000, 0, 0));

    const RenderResult result = mixer.unit->Render();
    ASSERT_TRUE(result.buffer);
    ASSERT_EQ(ChannelsOf(*result.buffer), 2u);
    EXPECT_EQ(result.buffer->GetNumSamples(), 1000u);
    EXPECT_EQ(result.buffer->GetPresentationTimeStamp(), OrbTime::Make(0, kRate));
    EXPECT_FLOAT_EQ(SampleOf(*result.buffer, 0, 500), 0.25F) << "left to left, halved";
    EXPECT_FLOAT_EQ(SampleOf(*result.buffer, 1, 999), 0.5F) << "right to right, halved";

    // The levels are in decibels of the mix after the master volume: 20 * log10(0.5) is -6.02 and
    // 20 * log10(0.25) is -12.04. Measured before the volume, the right channel would read 0 dB,
    // the level of a sum of 1.0.
    const auto peaks = mixer.unit->GetPropertyArray<float>({kCairnUnitProperty_PeakHoldLevels, Scope::Output});
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_NEAR(peaks[1], -6.02F, 0.01F) << "0.5 of full scale";
    EXPECT_NEAR(peaks[0], -12.04F, 0.01F);
}

TEST(AudioMixer, WithoutPropertiesPutsTheInputsSideBySide) {
    Mixer mixer;
    mixer.unit->Initialize();
    mixer[0].Push(Constant(FloatFormat(2), {0.1F, 0.2F}, 100, 0, 0));
    mixer[1].Push(Constant(FloatFormat(2), {0.3F, 0.4F}, 100, 0, 0));
    const RenderResult result = mixer.unit->Render();
    ASSERT_TRUE(result.buffer);
    ASSERT_EQ(ChannelsOf(*result.buffer), 4u);
    // The four input channels hold 0.1, 0.2, 0.3 and 0.4 in input order, so output channel c has
    // to read 0.1 * (c + 1). Any summing or reordering would break the series.
    for (UInt32 c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(SampleOf(*result.buffer, c, 50), 0.1F * float(c + 1));
    const auto& layout = result.buffer->GetFormatDescription()->GetChannelLayout();
    ASSERT_TRUE(layout);
    std::vector<UInt32> labels;
    for (const auto& channel : layout->mChannelDescriptions) labels.push_back(channel.mChannelLabel);
    // Labels 1 and 2 are left and right. Each input keeps its own pair, so the labels repeat
    // instead of running on to 3 and 4.
    EXPECT_EQ(labels, (std::vector<UInt32>{1, 2, 1, 2}));
}

// Without a layout the mixer has no positions to route by. All four channels add up in channel 0,
// 0.1 + 0.2 + 0.3 + 0.4 = 1.0, and channel 1 stays silent.
TEST(AudioMixer, AsksForTwoChannelsWithoutALayoutSendsEverythingToTheFirst) {
    Mixer mixer;
    mixer.unit->SetProperty(
        {kCairnUnitProperty_AudioCompressionOptions, Scope::Output},
        CairnUnitUtilityCreateAudioCompressionOptionsDictionary({.format = {.mChannelsPerFrame = 2}}));
    mixer.unit->Initialize();
    mixer[0].Push(Constant(FloatFormat(2), {0.1F, 0.2F}, 100, 0, 0));
    mixer[1].Push(Constant(FloatFormat(2), {0.3F, 0.4F}, 100, 0, 0));
    const RenderResult result = mixer.unit->Render();
    ASSERT_TRUE(result.buffer);
    EXPECT_FLOAT_EQ(SampleOf(*result.buffer, 0, 0), 1.0F);
    EXPECT_FLOAT_EQ(SampleOf(*result.buffer, 1, 0), 0.0F);
}

TEST(AudioMixer, ALaterInputIsLinedUpWithSilenceAndInputsFiveSecondsApartFail) {
    Mixer mixer;
    mixer.AskForStereo();
    mixer.unit->Initialize();
    // At 48 kHz the two starts are 10.0 s and 10.5 s. The mix begins at the earlier one, so input
    // 1 contributes silence for 504000 - 480000 = 24000 frames and then adds its 0.25 to the 0.5
    // of input 0.
    mixer[0].Push(Constant(FloatFormat(2), {0.5F, 0.5F}, 48000, 480000, 0));
    mixer[1].Push(Constant(FloatFormat(2), {0.25F, 0.25F}, 48000, 504000, 0));
    const RenderResult first = mixer.unit->Render();
    ASSERT_TRUE(first.buffer);
    EXPECT_EQ(first.buffer->GetPresentationTimeStamp(), OrbTime::Make(480000, kRate)) << "10.0 s";
    ASSERT_EQ(first.buffer->GetNumSamples(), 48000u);
    EXPECT_FLOAT_EQ(SampleOf(*first.buffer, 0, 23999), 0.5F) << "the later input is silent for 24000 frames";
    EXPECT_FLOAT_EQ(SampleOf(*first.buffer, 0, 24000), 0.75F);

    Mixer apart;
    apart.unit->Initialize();
    apart[0].Push(Constant(FloatFormat(2), {0.5F, 0.5F}, 480, 0, 0));
    // The starts are 240000 frames apart. Lining the inputs up would take five seconds of silence
    // on input 0, and the render fails instead.
    apart[1].Push(Constant(FloatFormat(2), {0.5F, 0.5F}, 480, 5 * kRate, 0));
    EXPECT_STATUS(kCairnErr_PoolExhausted, apart.unit->Render());
    // The failed render leaves the unit usable. Both inputs now start at frame 480, so they line
    // up, and the first mix after the failure carries the error flag.
    apart[0].Push(Constant(FloatFormat(2), {0.5F, 0.5F}, 480, 480, 1));
    apart[1].Push(Constant(FloatFormat(2), {0.5F, 0.5F}, 480, 480, 1));
    const RenderResult after = apart.unit->Render();
    ASSERT_TRUE(after.buffer);
    // Only the error bit is compared, so other discontinuity flags on this buffer do not matter to
    // the test.
    EXPECT_EQ(after.buffer->GetDiscontinuityFlags() & kDiscontinuity_Error, UInt32{kDiscontinuity_Error});
}

TEST(AudioMixer, ADiscontinuityFlushesWhatIsQueuedAndTheFlaggedBuffersStartTheNextRound) {
    Mixer mixer;
    mixer.unit->Initialize();
    const auto format = FloatFormat(1);
    // Input 0 gives more than input 1, so that audio is queued when the discontinuity comes.
    mixer[0].Push(Constant(format, {0.5F}, 300, 0, 0));
    mixer[1].Push(Constant(format, {0.25F}, 100, 0, 0));
    // A mix is as long as the shortest queue: min(300, 100) = 100 frames. Input 0 keeps 200
    // frames, those from 100 to 300, for the next round.
    ASSERT_EQ(mixer.unit->Render().buffer->GetNumSamples(), 100u);

    // The flagged buffer is not joined to the 200 frames still queued on input 0. Those are mixed
    // first against input 1's 100 new frames, which gives 100 frames, and the 100 that are left
    // over on input 0 are dropped.
    mixer[0].Push(Constant(format, {0.5F}, 100, 300, 1, kDiscontinuity_TimecodeJump));
    mixer[1].Push(Constant(format, {0.25F}, 100, 100, 1));
    const RenderResult flushed = mixer.unit->Render();
    ASSERT_TRUE(flushed.buffer) << "0x2 counts as a discontinuity too";
    EXPECT_EQ(flushed.buffer->GetNumSamples(), 100u) << "as much as every queue holds";
    EXPECT_FLOAT_EQ(SampleOf(*flushed.buffer, 1, 50), 0.25F) << "side by side";

    // Input 0's flagged buffer starts at 300 and is kept; input 1 starts again at 200.
    mixer[0].Push(Constant(format, {0.5F}, 100, 400, 2));
    mixer[1].Push(Constant(format, {0.25F}, 300, 200, 2));
    const RenderResult next = mixer.unit->Render();
    ASSERT_TRUE(next.buffer);
    EXPECT_EQ(next.buffer->GetPresentationTimeStamp(), OrbTime::Make(200, kRate));
    ASSERT_EQ(next.buffer->GetNumSamples(), 300u);
    EXPECT_FLOAT_EQ(SampleOf(*next.buffer, 0, 99), 0.0F) << "silence before the flagged buffer";
    EXPECT_FLOAT_EQ(SampleOf(*next.buffer, 0, 100), 0.5F) << "the flagged buffer itself";
    // Sequence numbers run on through the flush and do not start again with the new round.
    EXPECT_EQ(next.buffer->GetSequenceNumber(), flushed.buffer->GetSequenceNumber() + 1);
}

TEST(AudioMixer, ADataLessBufferFlushesWithPullAgainAndTheMarkerFollowsWithoutLosingAudio) {
    Mixer mixer;
    mixer.unit->Initialize();
    const auto format = FloatFormat(1);
    mixer[0].Push(Constant(format, {0.5F}, 300, 0, 0));
    mixer[1].Push(Constant(format, {0.25F}, 100, 0, 0));
    ASSERT_TRUE(mixer.unit->Render().buffer);

    // The marker has a format but no data. It must not overtake audio taken earlier, so the render
    // first hands out the 100 frames both queues can fill and returns kPullAgain, because the
    // marker is still waiting.
    mixer[0].Push(CairnSampleBufferCreateNoDataMarker(kNoDataReason_NoData, format.Get(), 1, 0));
    mixer[1].Push(Constant(format, {0.25F}, 100, 100, 1));
    const RenderResult flushed = mixer.unit->Render();
    ASSERT_TRUE(flushed.buffer);
    EXPECT_EQ(flushed.flags, UInt32{kPullAgain});
    EXPECT_EQ(flushed.buffer->GetNumSamples(), 100u);

    // Asked to be pulled again, input 1 gives audio with the call that hands out the marker.
    mixer[0].Push(Constant(format, {0.5F}, 100, 300, 2));
    mixer[1].Push(Constant(format, {0.25F}, 100, 200, 2), kPullAgain);
    const RenderResult marker = mixer.unit->Render();
    ASSERT_TRUE(marker.buffer);
    // The marker goes downstream as a buffer without a data block, with the reason it came in
    // with.
    EXPECT_EQ(marker.buffer->GetDataBuffer(), nullptr);
    EXPECT_EQ(GetNoDataReason(*marker.buffer), std::optional<SInt32>(kNoDataReason_NoData));

    // Nothing is pushed before this render, so its audio can come only from the buffers the
    // marker's call took in. Input 1's starts at 200 and input 0's at 300, which leaves channel 0
    // silent for the 100 frames of the mix.
    const RenderResult resumed = mixer.unit->Render();
    ASSERT_TRUE(resumed.buffer) << "the buffers that came with the marker's call were kept";
    EXPECT_EQ(resumed.buffer->GetPresentationTimeStamp(), OrbTime::Make(200, kRate)) << "input 1's kept buffer";
    EXPECT_FLOAT_EQ(SampleOf(*resumed.buffer, 0, 50), 0.0F) << "input 0 starts 100 frames later";
    EXPECT_FLOAT_EQ(SampleOf(*resumed.buffer, 1, 50), 0.25F);
}

TEST(AudioMixer, AFormatChangeFlushesAndRebuildsTheOutputEvenWithADiscontinuity) {
    // Runs once with a plain format change and once with a discontinuity flag on the same buffer.
    // Both ask for a flush, and the flag must not keep the mixer from taking up the new format.
    for (const UInt32 flags : {0u, UInt32{kDiscontinuity_StreamBreak}}) {
        Mixer mixer;
        mixer.unit->Initialize();
        mixer[0].Push(Constant(FloatFormat(2), {0.5F, 0.5F}, 200, 0, 0));
        mixer[1].Push(Constant(FloatFormat(2), {0.5F, 0.5F}, 100, 0, 0));
        ASSERT_EQ(ChannelsOf(*mixer.unit->Render().buffer), 4u);

        // Input 0 still has 100 stereo frames queued when its mono buffer arrives. They are mixed
        // in the old arrangement of 2 + 2 channels, and only the next round has 1 + 2 = 3.
        mixer[0].Push(Constant(FloatFormat(1), {0.5F}, 100, 200, 1, flags));
        mixer[1].Push(Constant(FloatFormat(2), {0.5F, 0.5F}, 100, 100, 1));
        const RenderResult flushed = mixer.unit->Render();
        ASSERT_TRUE(flushed.buffer);
        EXPECT_EQ(ChannelsOf(*flushed.buffer), 4u) << "the old audio in the old format";

        mixer[0].Push(Constant(FloatFormat(1), {0.5F}, 100, 300, 2));
        mixer[1].Push(Constant(FloatFormat(2), {0.5F, 0.5F}, 100, 200, 2));
        const RenderResult next = mixer.unit->Render();
        ASSERT_TRUE(next.buffer) << flags;
        EXPECT_EQ(ChannelsOf(*next.buffer), 3u) << "flags " << flags << ": the new format, not the old";
    }
}

TEST(AudioMixer, AudioLostOnTheWayOrDroppedFromAFullQueueMarksTheNextMix) {
    const auto format = FloatFormat(1);
    {
        Mixer mixer;
        mixer.unit->Initialize();
        mixer[0].Push(Constant(format, {0.5F}, 100, 0, 0));
        mixer[1].Push(Constant(format, {0.25F}, 100, 0, 0));
        EXPECT_EQ(mixer.unit->Render().buffer->GetDiscontinuityFlags(), 0u);
        // The time stamps run on without a gap from 100, and only the sequence number jumps from 0
        // to 2. The loss is therefore detected from the numbers, not from the times.
        mixer[0].Push(Constant(format, {0.5F}, 100, 100, 2));
        mixer[1].Push(Constant(format, {0.25F}, 100, 100, 1));
        const RenderResult gap = mixer.unit->Render();
        ASSERT_TRUE(gap.buffer);
        EXPECT_EQ(gap.buffer->GetDiscontinuityFlags(), UInt32{kDiscontinuity_DataLost}) << "number 1 never came";
    }
    {
        Mixer mixer;
        mixer.unit->Initialize();
        mixer[0].Push(Constant(format, {0.5F}, 100, 0, 0));
        mixer[1].Push(Constant(format, {0.25F}, 100, 0, 0));
        ASSERT_TRUE(mixer.unit->Render().buffer);
        // Input 0 runs five seconds ahead of input 1.
        mixer[0].Push(Constant(format, {0.5F}, 5 * kRate + 100, 100, 1));
        mixer[1].Push(Constant(format, {0.25F}, 100, 100, 1));
        EXPECT_EQ(mixer.unit->Render().buffer->GetDiscontinuityFlags(), 0u);
        // The time and number follow on correctly, so the flag below can come only from the
        // emptied queue. The value 0.75 tells the new buffer from the queued 0.5, and it is heard
        // from frame 0, with no silence put in for the audio that was dropped.
        mixer[0].Push(Constant(format, {0.75F}, 100, 5 * kRate + 200, 2));
        mixer[1].Push(Constant(format, {0.25F}, 100, 200, 2));
        const RenderResult dropped = mixer.unit->Render();
        ASSERT_TRUE(dropped.buffer);
        EXPECT_EQ(dropped.buffer->GetDiscontinuityFlags(), UInt32{kDiscontinuity_DataLost});
        EXPECT_FLOAT_EQ(SampleOf(*dropped.buffer, 0, 0), 0.75F) << "the full queue was emptied before this call's";
    }
}

TEST(AudioMixer, EndsOnceEveryInputHasUsedUpItsLastBuffer) {
    Mixer mixer;
    mixer.unit->Initialize();
    mixer[0].Push(Constant(FloatFormat(1), {0.5F}, 100, 0, 0), kEndOfStream);
    mixer[1].Push(Constant(FloatFormat(1), {0.5F}, 100, 0, 0), kEndOfStream);
    const RenderResult last = mixer.unit->Render();
    ASSERT_TRUE(last.buffer);
    EXPECT_EQ(last.buffer->GetNumSamples(), 100u);
    EXPECT_EQ(last.flags, UInt32{kEndOfStream}) << "what the inputs said";
    mixer[0].End();
    mixer[1].End();
    // Asking twice checks that the end is a lasting state: each further render returns the flag
    // and no buffer.
    for (int call = 0; call < 2; ++call) {
        const RenderResult after = mixer.unit->Render();
        EXPECT_FALSE(after.buffer);
        EXPECT_EQ(after.flags, UInt32{kEndOfStream});
    }
}

TEST(AudioMixer, AnInputThatEndsFirstIsSilentUntilTheLastOneHasBeenMixed) {
    Mixer mixer;
    mixer.unit->Initialize();
    const auto format = FloatFormat(1);
    mixer[0].Push(Constant(format, {0.5F}, 100, 0, 0));
    // The end comes after the last buffer as a separate pull, not as a flag on the buffer, so the
    // mixer finds out only when it asks input 0 for more during the second render.
    mixer[0].End();
    mixer[1].Push(Constant(format, {0.25F}, 100, 0, 0));
    mixer[1].Push(Constant(format, {0.25F}, 300, 100, 1));
    // The flag on this buffer lets the mixer report the end together with the last 200 frames,
    // because input 0 has already finished.
    mixer[1].Push(Constant(format, {0.25F}, 200, 400, 2), kEndOfStream);
    mixer[1].End();

    ASSERT_EQ(mixer.unit->Render().buffer->GetNumSamples(), 100u);
    // Input 0 has ended without a buffer: the mix goes on, and says nothing of the end.
    const RenderResult alone = mixer.unit->Render();
    ASSERT_TRUE(alone.buffer);
    EXPECT_EQ(alone.flags, 0u);
    EXPECT_EQ(alone.buffer->GetPresentationTimeStamp(), OrbTime::Make(100, kRate));
    ASSERT_EQ(alone.buffer->GetNumSamples(), 300u);
    EXPECT_FLOAT_EQ(SampleOf(*alone.buffer, 0, 299), 0.0F) << "the ended input is silent";
    EXPECT_FLOAT_EQ(SampleOf(*alone.buffer, 1, 299), 0.25F);

    const RenderResult last = mixer.unit->Render();
    ASSERT_TRUE(last.buffer);
    EXPECT_EQ(last.buffer->GetNumSamples(), 200u);
    EXPECT_EQ(last.buffer->GetPresentationTimeStamp(), OrbTime::Make(400, kRate));
    EXPECT_EQ(last.flags, UInt32{kEndOfStream}) << "nothing is left on any input";
    for (int call = 0; call < 2; ++call) {
        const RenderResult after = mixer.unit->Render();
        EXPECT_FALSE(after.buffer);
        EXPECT_EQ(after.flags, UInt32{kEndOfStream});
    }
    // The first pull gave the buffer and the second found the end. The later renders, two of them
    // past the end of the stream, add none.
    EXPECT_EQ(mixer[0].GetPullCount(), 2) << "an ended input is not pulled again";

    // A reset pulls every input again.
    mixer.unit->Reset();
    mixer[0].Push(Constant(format, {0.5F}, 100, 0, 0));
    mixer[1].Push(Constant(format, {0.25F}, 100, 0, 0));
    EXPECT_TRUE(mixer.unit->Render().buffer);
}

// Mono float samples, as sox writes them.
std::vector<float> SoxFloats(const std::string& arguments) {
    // The -D option turns dithering off. Dither adds noise, which would spoil a comparison of
    // samples to within 1e-6.
    const std::string raw = OutputOf("sox -D " + arguments + " -t f32 -");
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    return samples;
}

TEST(AudioMixer, TwoFilesOfDifferentLengthsMixToTheEndOfTheLongerAsSoxMixesThem) {
    const TempDir folder;
    const Path shorter = folder / "short.wav";
    const Path longer = folder / "long.wav";
    // The files hold 0.5 * 48000 = 24000 and 1.3 * 48000 = 62400 frames. At a volume of 0.4 each,
    // the sum stays below 0.8, so neither mixer can reach full scale and clip.
    ASSERT_EQ(
        RunShell("sox -n -r 48000 -c 1 -e float -b 32 " + Quote(shorter) + " synth 0.5 sine 440 vol 0.4").exitCode, 0);
    ASSERT_EQ(RunShell("sox -n -r 48000 -c 1 -e float -b 32 " + Quote(longer) + " synth 1.3 sine 660 vol 0.4").exitCode,
              0);
    // Giving each file a volume of 1 matters: when none is given, sox scales every input of a mix
    // by one over the number of inputs, and its result would be half of a plain sum.
    const std::vector<float> expected = SoxFloats("-m -v 1 " + Quote(shorter) + " -v 1 " + Quote(longer));
    ASSERT_EQ(expected.size(), 62400u) << "sox mixes to the end of the longer";

    // One channel without a layout: the inputs are summed into it.
    Mixer mixer;
    mixer.unit->SetProperty(
        {kCairnUnitProperty_AudioCompressionOptions, Scope::Output},
        CairnUnitUtilityCreateAudioCompressionOptionsDictionary({.format = {.mChannelsPerFrame = 1}}));
    mixer.unit->Initialize();
    const auto format = FloatFormat(1);
    constexpr std::size_t kFrames = 4800;
    for (UInt32 input = 0; input < 2; ++input) {
        const std::vector<float> samples = SoxFloats(Quote(input == 0 ? shorter : longer));
        // Cuts each file into 4800-frame buffers, 5 for the shorter and 13 for the longer. As
        // start is a multiple of 4800, start / kFrames numbers them 0, 1, 2 and so on without a
        // gap, which keeps the mixer from reporting lost data.
        for (std::size_t start = 0; start < samples.size(); start += kFrames) {
            const std::size_t frames = std::min(kFrames, samples.size() - start);
            const std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(start),
                                          samples.begin() + static_cast<std::ptrdiff_t>(start + frames));
            const OrbSampleTimingInfo timing{OrbTime::Make(1, kRate), OrbTime::Make(static_cast<SInt64>(start), kRate),
                                             kOrbTimeInvalid};
            mixer[input].Push(
                OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithCopy(std::as_bytes(std::span(part))),
                                         .format = format,
                                         .numSamples = frames,
                                         .timing = std::span(&timing, 1),
                                         .sequenceNumber = start / kFrames}));
        }
        mixer[input].End();
    }

    std::vector<float> mixed;
    // The limit only stops the loop if the end is never reported. Thirteen buffers of audio need
    // far fewer than 100 renders.
    for (int render = 0; render < 100; ++render) {
        const RenderResult result = mixer.unit->Render();
        if (result.buffer) {
            ASSERT_EQ(ChannelsOf(*result.buffer), 1u);
            // Each mix has to start at the frame where the last one stopped. This catches a gap or
            // an overlap even where the samples happen to agree.
            ASSERT_EQ(result.buffer->GetPresentationTimeStamp(), OrbTime::Make(SInt64(mixed.size()), kRate));
            for (std::size_t i = 0; i < result.buffer->GetNumSamples(); ++i)
                mixed.push_back(SampleOf(*result.buffer, 0, i));
        }
        if (result.flags & kEndOfStream) break;
    }
    ASSERT_EQ(mixed.size(), expected.size()) << "the tail of the longer input is mixed too";
    float worst = 0;
    for (std::size_t i = 0; i < mixed.size(); ++i) worst = std::max(worst, std::abs(mixed[i] - expected[i]));
    EXPECT_LE(worst, 1e-6F);
}

// An ended input queues nothing more: it keeps its place and format across a start-over, and one that never gave audio
// cannot be mixed.
TEST(AudioMixer, AnInputThatHasEndedKeepsItsFormatThroughAFlushAndOneWithoutAudioFails) {
    const auto format = FloatFormat(1);
    {
        Mixer mixer;
        mixer.unit->Initialize();
        mixer[0].Push(Constant(format, {0.5F}, 100, 0, 0));
        mixer[0].End();
        mixer[1].Push(Constant(format, {0.25F}, 100, 0, 0));
        mixer[1].Push(Constant(format, {0.25F}, 100, 100, 1));
        // The marker makes the mix start over after frame 200, when input 0 has long ended. The
        // new round must not wait for audio from it, yet it still needs a format for that input to
        // lay out two channels.
        mixer[1].Push(CairnSampleBufferCreateNoDataMarker(kNoDataReason_NoData, format.Get(), 2, 0));
        mixer[1].Push(Constant(format, {0.25F}, 100, 300, 3));
        ASSERT_TRUE(mixer.unit->Render().buffer);
        ASSERT_TRUE(mixer.unit->Render().buffer);
        const RenderResult marker = mixer.unit->Render();
        ASSERT_TRUE(marker.buffer);
        EXPECT_EQ(marker.buffer->GetDataBuffer(), nullptr);
        const RenderResult resumed = mixer.unit->Render();
        ASSERT_TRUE(resumed.buffer) << "the mix starts over without the ended input";
        EXPECT_EQ(resumed.buffer->GetPresentationTimeStamp(), OrbTime::Make(300, kRate));
        EXPECT_EQ(ChannelsOf(*resumed.buffer), 2u) << "the ended input keeps its channel";
    }
    {
        Mixer mixer;
        mixer.unit->Initialize();
        // Ending before any buffer leaves the mixer without a format for input 0, so it cannot
        // tell how many output channels that input needs. The render fails although input 1 has
        // audio.
        mixer[0].End();
        mixer[1].Push(Constant(format, {0.25F}, 100, 0, 0));
        EXPECT_STATUS(kCairnErr_BadInputData, mixer.unit->Render()) << "an input that had no audio has no channels";
    }
}

TEST(AudioMixer, RefusesWhatItCannotMixAndAddressesThatDoNotExist) {
    Mixer mixer;
    EXPECT_STATUS(kCairnErr_InvalidElement,
                  mixer.unit->GetProperty<float>({kCairnUnitProperty_MasterVolume, Scope::Global, 1}));
    EXPECT_STATUS(kCairnErr_InvalidScope,
                  mixer.unit->GetProperty<float>({kCairnUnitProperty_MasterVolume, Scope::Input}));
    // The meters are asked for before Initialize, when there is no output format and so no number
    // of channels to report.
    EXPECT_STATUS(kCairnErr_NotConfigured,
                  mixer.unit->GetPropertyInfo({kCairnUnitProperty_PeakHoldLevels, Scope::Output}));
    EXPECT_STATUS(kCairnErr_InvalidValue,
                  mixer.unit->SetProperty<UInt32>({kCairnUnitProperty_ElementCount, Scope::Input}, 0));
    EXPECT_STATUS(kCairnErr_NotWritable,
                  mixer.unit->SetProperty<UInt32>({kCairnUnitProperty_ElementCount, Scope::Output}, 2));
    // The same kind of count that was accepted in the constructor is refused from here on, because
    // the inputs are fixed once the unit is initialized.
    mixer.unit->Initialize();
    EXPECT_STATUS(kCairnErr_WrongState,
                  mixer.unit->SetProperty<UInt32>({kCairnUnitProperty_ElementCount, Scope::Input}, 3));

    // Two interleaved channels are not canonical; nor is 64-bit float.
    const auto interleaved = OrbFormatDescription::CreateAudio(
        AudioStreamBasicDescription::PCM(kRate, 2, 32, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked));
    const auto doubles = OrbFormatDescription::CreateAudio(AudioStreamBasicDescription::PCM(kRate, 1, 64, kFloatFlags));
    for (const auto& format : {interleaved, doubles}) {
        // Four values of 10 frames make 160 bytes, while ten frames of either format take 80. The
        // refusal is thus about the format and not about missing data.
        mixer[0].Push(Constant(format, {0.0F, 0.0F, 0.0F, 0.0F}, 10, 0, 0));
        mixer[1].Push(Constant(FloatFormat(1), {0.0F}, 10, 0, 0));
        EXPECT_STATUS(kCairnErr_BadInputData, mixer.unit->Render());
    }
}

TEST(AudioMixer, KeepsVolumesAndMapAcrossSetUpAndReportsMetersOnlyWhenReady) {
    Mixer mixer(1);
    // The map has one entry per output channel, so this single number also makes the output mono:
    // 0.8 comes through and 0.1 is left out.
    mixer.unit->SetProperty<SInt32>({kCairnUnitProperty_ChannelMap}, 1);  // output 0 takes input channel 1
    mixer.unit->Initialize();
    EXPECT_STATUS(kCairnErr_NotConfigured,
                  mixer.unit->GetPropertyArray<float>({kCairnUnitProperty_AveragePowerLevels, Scope::Input}))
        << "no channels known yet";
    mixer[0].Push(Constant(FloatFormat(2), {0.1F, 0.8F}, 100, 0, 0));
    const RenderResult result = mixer.unit->Render();
    ASSERT_TRUE(result.buffer);
    ASSERT_EQ(ChannelsOf(*result.buffer), 1u);
    EXPECT_FLOAT_EQ(SampleOf(*result.buffer, 0, 10), 0.8F);

    const auto levels = mixer.unit->GetPropertyArray<float>({kCairnUnitProperty_PeakHoldLevels, Scope::Input});
    ASSERT_EQ(levels.size(), 2u);
    // Channels are known now, so the levels can be read, but with metering off they stay at the
    // floor of -120. That differs from -FLT_MAX, which below stands for a mixer that is not set
    // up.
    EXPECT_EQ(levels[0], -120.0F) << "metering is off";

    const std::vector<float> halves{0.5F, 0.5F};
    // One volume for each of the two input channels. They take effect without a new set-up: 0.8 *
    // 0.5 = 0.4 in the next mix.
    mixer.unit->SetPropertyBytes({kCairnUnitProperty_ChannelVolumes, Scope::Input}, std::as_bytes(std::span(halves)));
    mixer[0].Push(Constant(FloatFormat(2), {0.1F, 0.8F}, 100, 100, 1));
    EXPECT_FLOAT_EQ(SampleOf(*mixer.unit->Render().buffer, 0, 10), 0.4F);

    // Changing the map undoes the set-up until the next render, which then takes input channel 0.
    // The result 0.1 * 0.5 = 0.05 proves both the new map and the volumes set before it.
    mixer.unit->SetProperty<SInt32>({kCairnUnitProperty_ChannelMap}, 0);
    const auto unready = mixer.unit->GetPropertyArray<float>({kCairnUnitProperty_PeakHoldLevels, Scope::Input});
    EXPECT_EQ(unready, (std::vector<float>{-FLT_MAX, -FLT_MAX})) << "a new map waits for the next mix";
    mixer[0].Push(Constant(FloatFormat(2), {0.1F, 0.8F}, 100, 200, 2));
    EXPECT_FLOAT_EQ(SampleOf(*mixer.unit->Render().buffer, 0, 10), 0.05F) << "the volumes survive the new set-up";
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

TEST(AudioMixer, ALayoutShorterThanItsFormatLabelsTheRestAsIfThereWereNone) {
    Mixer mixer(1);
    mixer.AskForStereo();
    mixer.unit->Initialize();
    // The layout describes one channel of a two-channel format. Channel 0 is the centre by its
    // label, and channel 1 falls back to the position it would have without a layout, the right.
    AudioChannelLayout centreOnly;
    centreOnly.mChannelDescriptions.push_back({.mChannelLabel = kAudioChannelLabel_Center});
    const auto format =
        OrbFormatDescription::CreateAudio(AudioStreamBasicDescription::PCM(kRate, 2, 32, kFloatFlags), centreOnly);
    mixer[0].Push(Constant(format, {0.5F, 0.25F}, 100, 0, 0));
    const RenderResult result = mixer.unit->Render();
    ASSERT_TRUE(result.buffer);
    // The centre goes to both sides at the square root of one half, 0.5 * 0.7071 = 0.3536. The
    // right side adds the second channel in full and reaches 0.6036.
    const float centre = 0.5F * std::sqrt(0.5F);
    EXPECT_NEAR(SampleOf(*result.buffer, 0, 0), centre, 1e-6F) << "the centre to both sides";
    EXPECT_NEAR(SampleOf(*result.buffer, 1, 0), centre + 0.25F, 1e-6F) << "the second channel taken as the right";
}

}  // namespace
}  // namespace Cairn::Testing
