/*
 * Checks how an audio splitter unit hands one planar input to two outputs, rearranging the
 * channels by a map set for the output. Splitter opens the unit with both outputs connected and
 * feeds it through a scripted input; the tests set maps, initialize, push buffers and then render
 * a bus. TwoChannels fills the channels with different bytes, so ChannelMarks can read from a
 * rendered buffer which input channel went where. The last test chains demultiplexer, converter
 * and splitter over a DV file and compares the result with ffmpeg's samples.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Graph/Bundle.h"
#include "Platform/Audio/AudioFormat.h"
#include "Platform/Host/AudioCompressionOptions.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Host/DemuxBuses.h"
#include "Support/DVFixtures.h"
#include "Support/Expect.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

constexpr UInt32 kPlanarFloat = kAudioFormatFlagsCanonical;
// Non-interleaved, so mBytesPerFrame counts one channel alone: 2 bytes at 16 bits, however many
// channels there are.
constexpr UInt32 kPlanar16 =
    kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;

Ref<OrbFormatDescription> Stereo(UInt32 bits = 32, UInt32 flags = kPlanarFloat) {
    // The stereo layout gives the channels labels, which the mapped format must carry along with
    // the sound.
    return OrbFormatDescription::CreateAudio(AudioStreamBasicDescription::PCM(48000, 2, bits, flags),
                                             AudioFormatGetChannelLayoutForTag(kAudioChannelLayoutTag_Stereo));
}

// Two channels of `frames` samples each, every byte of channel c equal to c + 1.
Ref<OrbSampleBuffer> TwoChannels(const Ref<OrbFormatDescription>& format, std::size_t frames, UInt64 number = 7) {
    // The size of one channel, as the planar formats count a frame in one channel: 480 frames of
    // 32 bits are 1920 bytes, and the buffer holds twice that.
    const std::size_t bytes = frames * format->GetStreamBasicDescription().mBytesPerFrame;
    Bytes data(bytes, std::byte{1});
    data.insert(data.end(), bytes, std::byte{2});
    // One entry stands for every sample: 1/48000 s long, the first at 960/48000 = 0.02 s. A start
    // other than zero shows whether an output takes over the time or begins its own.
    const OrbSampleTimingInfo timing{OrbTime::Make(1, 48000), OrbTime::Make(960, 48000), kOrbTimeInvalid};
    // The default number 7 differs from the 0 with which an output starts its own count, so a
    // buffer handed on can be told from a new one.
    return OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithCopy(data),
                                    .format = format,
                                    .numSamples = frames,
                                    .timing = std::span(&timing, 1),
                                    .sequenceNumber = number});
}

struct Splitter {
    Splitter() : unit(OpenUnit(UnitKind::AudioSplitter)), input(*unit) {
        for (UInt32 bus = 0; bus < 2; ++bus) unit->SetOutputConnectionState(bus, true);
    }

    // Entry i of the map names the input channel that channel i of the output takes, so the map's
    // length sets the output's channel count. The property lives in the global scope, and its
    // element picks the output.
    void Map(UInt32 output, std::vector<SInt32> map) {
        unit->SetPropertyBytes({kCairnUnitProperty_ChannelMap, Scope::Global, output}, std::as_bytes(std::span(map)));
    }

    // Declared before input because members are built in this order and input needs *unit; on
    // destruction input goes first.
    Ref<CairnUnit> unit;
    ScriptedInput input;
};

// The first byte of each channel, and whether its memory is the input's own.
std::vector<int> ChannelMarks(const OrbSampleBuffer& buffer, std::size_t channelBytes) {
    std::vector<int> marks;
    // Asks for the pointer anew at each channel, as the channels of a mapped buffer need not
    // follow each other in memory. The number of marks is the number of channels: 9600 bytes in
    // steps of 1920 give five.
    for (std::size_t offset = 0; offset < buffer.GetDataBuffer()->GetDataLength(); offset += channelBytes) {
        marks.push_back(std::to_integer<int>(buffer.GetDataBuffer()->GetDataPointer(offset)[0]));
    }
    return marks;
}

TEST(AudioSplitter, MapsChannelsOntoOutputsWithSilenceAndSharesTheInputsMemory) {
    Splitter splitter;
    splitter.Map(0, {1, 0});
    splitter.Map(1, {0, -1, 1, 7, -5});
    splitter.unit->Initialize();
    const Ref<OrbSampleBuffer> in = TwoChannels(Stereo(), 480);
    // One push serves both outputs; the two renders below draw on the same input buffer.
    splitter.input.Push(in);

    const RenderResult swapped = splitter.unit->Render(0);
    const RenderResult wide = splitter.unit->Render(1);
    ASSERT_TRUE(swapped.buffer && wide.buffer);
    const std::size_t channelBytes = 480 * 4;
    EXPECT_EQ(ChannelMarks(*swapped.buffer, channelBytes), (std::vector<int>{2, 1}));
    // Entry by entry: 0 takes the channel filled with 1, -1 gives zeros, 1 takes the channel
    // filled with 2, and 7 and -5 name no channel of a stereo input.
    EXPECT_EQ(ChannelMarks(*wide.buffer, channelBytes), (std::vector<int>{1, 0, 2, 0, 0}))
        << "-1, a channel beyond the input and an entry below -1 are all silent";

    const std::byte* inputMemory = in->GetDataBuffer()->GetDataPointer().data();
    // The swap rearranges references to the input's memory: the first output channel starts 1920
    // bytes in, the second at the very beginning.
    EXPECT_EQ(swapped.buffer->GetDataBuffer()->GetDataPointer(0).data(), inputMemory + channelBytes) << "not copied";
    EXPECT_EQ(swapped.buffer->GetDataBuffer()->GetDataPointer(channelBytes).data(), inputMemory);

    EXPECT_EQ(swapped.buffer->GetNumSamples(), 480u);
    EXPECT_EQ(swapped.buffer->GetPresentationTimeStamp(), OrbTime::Make(960, 48000));
    EXPECT_EQ(swapped.buffer->GetSequenceNumber(), 0u) << "each output counts its own";
    std::vector<UInt32> labels;
    for (const auto& channel : wide.buffer->GetFormatDescription()->GetChannelLayout()->mChannelDescriptions) {
        labels.push_back(channel.mChannelLabel);
    }
    // A mapped channel keeps the label of its source, 1 for input channel 0 and 2 for channel 1,
    // while the three silent ones carry 3.
    EXPECT_EQ(labels, (std::vector<UInt32>{1, 3, 2, 3, 3}));
    EXPECT_EQ(wide.buffer->GetFormatDescription()->GetStreamBasicDescription().mChannelsPerFrame, 5u);
}

TEST(AudioSplitter, PassesTheInputItselfWithoutAMapOrWithTheIdentity) {
    Splitter splitter;
    splitter.Map(1, {0, 1});
    splitter.unit->Initialize();
    const Ref<OrbSampleBuffer> in = TwoChannels(Stereo(), 100);
    splitter.input.Push(in);
    // Output 0 has no map and output 1 maps the channels to their own places. Neither moves
    // anything, so both give the one input buffer, and its number must stay 7 because it is
    // shared.
    EXPECT_EQ(splitter.unit->Render(0).buffer, in);
    EXPECT_EQ(splitter.unit->Render(1).buffer, in);
    EXPECT_EQ(in->GetSequenceNumber(), 7u);
}

TEST(AudioSplitter, CountsSixteenBitFramesByTheirOwnSize) {
    Splitter splitter;
    splitter.Map(0, {1});
    splitter.unit->Initialize();
    splitter.input.Push(TwoChannels(Stereo(16, kPlanar16), 300));
    const RenderResult out = splitter.unit->Render(0);
    ASSERT_TRUE(out.buffer);
    // One channel of 300 frames at 2 bytes is 600 bytes. Counted at the 4 bytes of a float sample,
    // it would come to 150 frames.
    EXPECT_EQ(out.buffer->GetNumSamples(), 300u);
    EXPECT_EQ(out.buffer->GetDataBuffer()->GetDataLength(), 600u);
}

TEST(AudioSplitter, PassesOnAMarkerOnlyWhenItCarriesFlags) {
    Splitter splitter;
    splitter.Map(0, {1, 0});
    splitter.unit->Initialize();
    splitter.input.Push(TwoChannels(Stereo(), 10));
    splitter.input.Push(CairnSampleBufferCreateNoDataMarker(kNoDataReason_NoData, Stereo().Get(), 8, 0));
    splitter.input.Push(
        CairnSampleBufferCreateNoDataMarker(kNoDataReason_SleepWake, Stereo().Get(), 9, kDiscontinuity_SleepWake));
    ASSERT_TRUE(splitter.unit->Render(0).buffer);
    RenderResult marker;
    // The marker without flags may use up a render that returns no buffer, so a few tries are
    // allowed. The limit lets a unit that never delivers the marker fail at the assertion instead
    // of looping.
    for (int render = 0; render < 3 && !marker.buffer; ++render) marker = splitter.unit->Render(0);
    ASSERT_TRUE(marker.buffer);
    EXPECT_EQ(marker.buffer->GetDataBuffer(), nullptr);
    EXPECT_EQ(marker.buffer->GetDiscontinuityFlags(), UInt32{kDiscontinuity_SleepWake});
    EXPECT_EQ(GetNoDataReason(*marker.buffer), std::optional<SInt32>(kNoDataReason_SleepWake));
    // The sound took number 0, so the flagged marker is 1; a number spent on the first marker
    // would make it 2.
    EXPECT_EQ(marker.buffer->GetSequenceNumber(), 1u) << "the marker without flags made nothing";
}

TEST(AudioSplitter, RefusesBadMapsAndInterleavedInput) {
    Splitter splitter;
    // Six bytes are one and a half SInt32 entries, so they cannot be a map.
    const std::byte six[6] = {};
    EXPECT_STATUS(kCairnErr_InvalidValue,
                  splitter.unit->SetPropertyBytes({kCairnUnitProperty_ChannelMap, Scope::Global, 0}, six));
    EXPECT_STATUS(kCairnErr_InvalidElement,
                  splitter.unit->GetPropertyInfo({kCairnUnitProperty_ChannelMap, Scope::Global, 2}));
    EXPECT_STATUS(kCairnErr_InvalidScope,
                  splitter.unit->GetPropertyInfo({kCairnUnitProperty_ChannelMap, Scope::Output}));
    // A swap, so that the unit has to move channels and cannot simply hand on the input pushed
    // below.
    splitter.Map(0, {1, 0});
    EXPECT_EQ(splitter.unit->GetPropertyArray<SInt32>({kCairnUnitProperty_ChannelMap}), (std::vector<SInt32>{1, 0}));
    splitter.unit->Initialize();
    // Without the non-interleaved flag the samples of both channels alternate, and no single
    // stretch of memory holds one channel.
    const auto interleaved = OrbFormatDescription::CreateAudio(
        AudioStreamBasicDescription::PCM(48000, 2, 16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked));
    splitter.input.Push(TwoChannels(interleaved, 10));
    EXPECT_STATUS(kCairnErr_BadInputData, splitter.unit->Render(0));

    // Compressed audio is refused even when its flags say one buffer a channel.
    Splitter compressed;
    compressed.Map(0, {1, 0});
    compressed.unit->Initialize();
    // mBytesPerFrame is given a value so that TwoChannels makes 40 bytes a channel. With 0 the
    // buffer would be empty, and a refusal could be due to that.
    const AudioStreamBasicDescription layer2{.mSampleRate = 48000,
                                             .mFormatID = kAudioFormatMPEGLayer2,
                                             .mFormatFlags = kAudioFormatFlagIsNonInterleaved,
                                             .mFramesPerPacket = 1152,
                                             .mBytesPerFrame = 4,
                                             .mChannelsPerFrame = 2};
    compressed.input.Push(TwoChannels(OrbFormatDescription::CreateAudio(layer2), 10));
    EXPECT_STATUS(kCairnErr_BadInputData, compressed.unit->Render(0));
}

// A DV file's sound, made planar by the converter, comes out with its channels swapped, sample for sample as ffmpeg
// reads the file.
TEST(AudioSplitter, SwapsTheChannelsOfADVFilesSoundMadePlanarByTheConverter) {
    const Path file = DVFixture(kDVPAL);
    const Buffers sound =
        RunThrough(UnitKind::MasterDemux,
                   MakeChunks(ReadFile(file), kDVPAL.frameSize, OrbFormatDescription::CreateMuxed(kMuxedStreamType_DV)),
                   {}, kDemuxBus_Audio);
    // The demultiplexer's sound is interleaved, which the splitter refuses when it has to map, so
    // the converter comes between them. The format asked for has no big-endian flag, so the
    // samples can be read below as native SInt16.
    const Buffers planar = RunThrough(UnitKind::AudioConverter, sound, [](CairnUnit& converter) {
        converter.SetProperty({kCairnUnitProperty_AudioCompressionOptions, Scope::Output},
                              CairnUnitUtilityCreateAudioCompressionOptionsDictionary(
                                  {.format = AudioStreamBasicDescription::PCM(48000, 2, 16, kPlanar16)})
                                  .Get());
    });
    const Buffers swapped = RunThrough(UnitKind::AudioSplitter, planar, [](CairnUnit& splitter) {
        const std::vector<SInt32> map{1, 0};
        splitter.SetPropertyBytes({kCairnUnitProperty_ChannelMap, Scope::Global, 0}, std::as_bytes(std::span(map)));
    });

    // ffmpeg's samples are interleaved and big-endian; each planar buffer holds all of its first channel, then the
    // next.
    const Bytes expected = DVAudioByFFmpeg(file, 2);
    const auto sample = [&](std::size_t frame, std::size_t channel) {
        // Two channels of 2 bytes make 4 bytes a frame: channel 1 of frame 3 is at (3 * 2 + 1) * 2
        // = 14, high byte first. The cast to SInt16 restores the sign, so FF FE reads as -2.
        const std::size_t at = (frame * 2 + channel) * 2;
        return static_cast<SInt16>(std::to_integer<UInt16>(expected[at]) << 8 |
                                   std::to_integer<UInt16>(expected[at + 1]));
    };
    // Runs on across the buffers, while i starts anew in each, because ffmpeg's samples are one
    // unbroken stream.
    std::size_t frame = 0;
    int mismatches = 0;
    for (const Ref<OrbSampleBuffer>& buffer : swapped) {
        const std::size_t count = buffer->GetNumSamples();
        const Bytes bytes = BytesOf(*buffer);
        std::vector<SInt16> samples(count * 2);
        // Also guards the copy below, which reads bytes.size() bytes into samples.
        ASSERT_EQ(bytes.size(), samples.size() * sizeof(SInt16));
        std::memcpy(samples.data(), bytes.data(), bytes.size());
        for (std::size_t i = 0; i < count; ++i, ++frame) {
            // Keeps sample() within ffmpeg's data if the units give too many frames; the check
            // after the loop catches too few.
            ASSERT_LT(frame, expected.size() / 4);
            // Channel 0 of the output must be ffmpeg's channel 1, and the other way round.
            // Mismatches are counted so that a wrong file gives one failure, not one for every
            // sample.
            mismatches += samples[i] != sample(frame, 1);
            mismatches += samples[count + i] != sample(frame, 0);
        }
    }
    EXPECT_EQ(frame, expected.size() / 4);
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace Cairn::Testing
