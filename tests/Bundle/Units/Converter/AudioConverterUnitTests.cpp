/*
 * Runs audio through a converter unit and judges the result by arithmetic on the sample clock, by
 * identity with the input buffers, or against FFmpeg. Bytes become timed, numbered buffers in
 * PCMBuffers or PacketBuffers, enter through the scripted input of Converter, and come back from
 * Run in the order rendered. Converter sets the rules before it initializes the unit. The unit
 * keeps its state between calls of Run, and the test that changes format and resets midway relies
 * on that by sending no end.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Graph/Bundle.h"
#include "Platform/Host/AudioCompressionOptions.h"
#include "Platform/Host/Buffers.h"
#include "Support/Expect.h"
#include "Support/Process.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

constexpr UInt32 kPCMFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
const AudioStreamBasicDescription kStereo48k = AudioStreamBasicDescription::PCM(48000, 2, 16, kPCMFlags);

// Frames of interleaved 16-bit samples, as one buffer per chunk, numbered and timed from 0.
Buffers PCMBuffers(const Bytes& samples, const AudioStreamBasicDescription& format, std::size_t framesPerBuffer) {
    const Ref<OrbFormatDescription> description = OrbFormatDescription::CreateAudio(format);
    const std::size_t frameSize = format.mBytesPerFrame;
    const SInt32 rate = static_cast<SInt32>(format.mSampleRate);
    Buffers buffers;
    // framesPerBuffer must not be 0. The last buffer may run short: 4410 frames by 1000 give four
    // buffers of 1000 and one of 410.
    for (std::size_t first = 0; first * frameSize < samples.size(); first += framesPerBuffer) {
        const std::size_t frames = std::min(framesPerBuffer, samples.size() / frameSize - first);
        // One timing entry and one size stand for the whole buffer, since its samples are alike:
        // the duration is that of a single frame, and the start is the first frame's index over
        // the rate. Frame 1920 at 48000 starts at 0.04 s.
        const OrbSampleTimingInfo timing{OrbTime::Make(1, rate), OrbTime::Make(SInt64(first), rate), {}};
        const std::size_t size = frameSize;
        buffers.push_back(OrbSampleBuffer::Create(
            {.data = OrbBlockBuffer::CreateWithCopy(ByteSpan(samples).subspan(first * frameSize, frames * frameSize)),
             .format = description,
             .numSamples = frames,
             .timing = std::span(&timing, 1),
             .sizes = std::span(&size, 1),
             .sequenceNumber = buffers.size()}));
    }
    return buffers;
}

// Fields left at zero ask for no change, so a test names just what it wants converted.
Ref<Dictionary> Rules(AudioStreamBasicDescription format) {
    return CairnUnitUtilityCreateAudioCompressionOptionsDictionary({.format = format});
}

struct Converter {
    explicit Converter(const Ref<Dictionary>& rules) : unit(OpenUnit(UnitKind::AudioConverter)), input(*unit) {
        if (rules) unit->SetProperty({kCairnUnitProperty_AudioCompressionOptions, Scope::Output}, rules.Get());
        unit->Initialize();
    }
    // Pushes the whole input, then renders until the unit is done. With an end, that is the
    // end-of-stream flag; without one, it is the moment when no input waits and the unit does not
    // ask to be pulled again, so that a later Run can go on with the same unit.
    Buffers Run(const Buffers& buffers, bool end = true) {
        for (const auto& buffer : buffers) input.Push(buffer);
        Buffers out;
        if (end) input.End();
        // The bound turns a unit that does not report its end into a failed expectation instead of
        // a hang: 250 buffers allow 1008 calls.
        for (std::size_t calls = 0; calls < buffers.size() * 4 + 8; ++calls) {
            RenderResult result = unit->Render(0);
            // The buffer is taken before the flags are looked at, so one that arrives together
            // with the end of the stream is kept.
            if (result.buffer) out.push_back(std::move(result.buffer));
            if (result.flags & kEndOfStream) break;
            if (!end && input.GetWaitingCount() == 0 && !(result.flags & kPullAgain)) break;
        }
        return out;
    }

    // Declared before the input because members are built in this order and the input is
    // constructed from the unit.
    Ref<CairnUnit> unit;
    ScriptedInput input;
};

TEST(AudioConverterUnit, Resamples10SecondsOf1kHzFrom48000To44100WithoutLosingTime) {
    const Bytes tone = FFmpeg("-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=10 -ac 2 -f s16le");
    ASSERT_EQ(tone.size(), 480000u * 4);
    Converter converter(Rules({.mSampleRate = 44100}));
    const Buffers out = converter.Run(PCMBuffers(tone, kStereo48k, 1920));

    std::size_t frames = 0;
    Bytes samples;
    // Timestamps must equal the sum of the durations before them exactly, so a frame lost between
    // two buffers fails here and not just in the total.
    OrbTime expected = OrbTime::Make(0, 44100);
    for (const auto& buffer : out) {
        const AudioStreamBasicDescription& format = buffer->GetFormatDescription()->GetStreamBasicDescription();
        ASSERT_EQ(format.mSampleRate, 44100);
        EXPECT_EQ(buffer->GetPresentationTimeStamp(), expected) << "one time line without gaps";
        expected = expected + buffer->GetDuration();
        frames += buffer->GetNumSamples();
        Append(samples, BytesOf(*buffer));
    }
    EXPECT_NEAR(double(frames), 441000.0, 2.0);

    // Still 1 kHz: rising zero crossings of the left channel over the whole length.
    int crossings = 0;
    SInt16 previous = 0;
    // A step of 4 bytes skips the right channel. One rising crossing per cycle makes 1000 a
    // second, so 10 s give 10000.
    for (std::size_t i = 0; i + 4 <= samples.size(); i += 4) {
        SInt16 left;
        std::memcpy(&left, &samples[i], 2);
        if (previous < 0 && left >= 0) ++crossings;
        previous = left;
    }
    EXPECT_NEAR(crossings, 10000, 2);
}

TEST(AudioConverterUnit, PassesTheSameBufferOnWhenTheRulesChangeNothing) {
    const Bytes silence(4 * 960, std::byte{0});
    for (const Ref<Dictionary>& rules : {Ref<Dictionary>(), Rules({.mSampleRate = 48000})}) {
        Converter converter(rules);
        const Buffers in = PCMBuffers(silence, kStereo48k, 480);
        const Buffers out = converter.Run(in);
        ASSERT_EQ(out.size(), in.size());
        for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], in[i]);
    }
}

TEST(AudioConverterUnit, AFailingSetOfItsOptionsIsWrittenWhateverTheDebugLevelAndKeepsThem) {
    Converter converter(Rules({.mSampleRate = 44100}));
    const PropertyAddress outputScope{kCairnUnitProperty_AudioCompressionOptions, Scope::Output};
    testing::internal::CaptureStderr();
    EXPECT_STATUS(kErr_Param, converter.unit->SetProperty(outputScope, Dictionary::Create().Get()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("### Err -50"), std::string::npos);
    // Reads the options back to show that the refused dictionary neither replaced nor cleared the
    // earlier ones.
    const Ref<Dictionary> kept = converter.unit->CopyProperty<Dictionary>(outputScope);
    EXPECT_EQ(CairnUnitUtilityGetAudioCompressionOptionsDictionaryFields(kept.Get()).format.mSampleRate, 44100);
}

TEST(AudioConverterUnit, AFormatThatNeedsNoConverterLeavesNoneToComeBackAtAReset) {
    Converter converter(Rules({.mSampleRate = 44100}));
    const Bytes silence(4 * 4410, std::byte{0});
    ASSERT_FALSE(converter.Run(PCMBuffers(silence, kStereo48k, 1000), false).empty());
    const Buffers at44100 = PCMBuffers(silence, AudioStreamBasicDescription::PCM(44100, 2, 16, kPCMFlags), 1000);
    Buffers out = converter.Run({at44100[0]}, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], at44100[0]);
    // The input at 44100 already fits the rules. Had the first converter merely been set aside,
    // the reset could bring it back, and the next buffer would come out resampled rather than as
    // itself.
    converter.unit->Reset();
    out = converter.Run({at44100[1]}, false);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], at44100[1]) << "passed through, not resampled by the old converter";
}

TEST(AudioConverterUnit, EveryFlagIsADiscontinuityAndTheNextGapIsStillSeen) {
    Converter converter(Rules({.mSampleRate = 44100}));
    const Bytes tone = FFmpeg("-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=0.2 -ac 2 -f s16le");
    Buffers in = PCMBuffers(tone, kStereo48k, 1920);
    ASSERT_GE(in.size(), 4u);
    // 0.2 s make five buffers, numbered 0 to 4. The second gets a soft flag; the fourth becomes
    // number 5 and is sent right after number 1, so 2 to 4 are missing. The flag must not hide
    // that gap.
    in[1]->SetDiscontinuityFlags(kDiscontinuity_Soft);
    in[3]->SetSequenceNumber(5);
    const Buffers out = converter.Run({in[0], in[1], in[3]});
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[1]->GetDiscontinuityFlags(), UInt32{kDiscontinuity_Soft});
    // 1920 frames at 48000 are 0.04 s, or 1764 at 44100; the third input starts at 5760, or 5292.
    EXPECT_EQ(out[1]->GetPresentationTimeStamp(), OrbTime::Make(1920, 48000).ConvertScale(44100))
        << "the time line starts again at the flagged input";
    EXPECT_NE(out[2]->GetDiscontinuityFlags() & kDiscontinuity_DataLost, 0u);
    EXPECT_EQ(out[2]->GetPresentationTimeStamp(), OrbTime::Make(3 * 1920, 48000).ConvertScale(44100));
}

}  // namespace
}  // namespace Cairn::Testing

#include "Platform/Audio/AudioFile.h"
#include "Platform/Core/Bytes.h"

namespace Cairn::Testing {
namespace {

constexpr UInt32 kLayerIIBitRates[] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};

// The frames of an MPEG-1 Layer II stream at 48 kHz.
std::vector<Bytes> SplitLayerIIFrames(const Bytes& stream) {
    std::vector<Bytes> frames;
    // Walks from header to header, as a frame's size follows from its bit rate. It stops where the
    // 11 sync bits are not all set or a frame would run past the end, and keeps the frames found
    // so far.
    for (std::size_t at = 0; at + 4 <= stream.size();) {
        const UInt32 header = LoadBigEndian<UInt32>(&stream[at]);
        if ((header >> 21) != 0x7FF) break;
        const UInt32 bitRate = kLayerIIBitRates[(header >> 12) & 0xF] * 1000;
        // A frame holds 1152 samples, so it takes 1152 / 8 = 144 times bit rate over sample rate
        // in bytes, plus one if the padding bit is set. At 256 kbit/s that is 144 * 256000 / 48000
        // = 768.
        const std::size_t size = 144 * bitRate / 48000 + ((header >> 9) & 1);
        if (size == 0 || at + size > stream.size()) break;
        frames.emplace_back(stream.begin() + at, stream.begin() + at + size);
        at += size;
    }
    return frames;
}

// A compressed packet is one sample, lasting as many frames as it decodes to: at 1152 frames,
// packet 2 starts at 2304/48000. The timescale is fixed, so the packets must be 48 kHz audio.
Buffers PacketBuffers(const std::vector<Bytes>& packets, const Ref<OrbFormatDescription>& format, UInt32 frames) {
    Buffers buffers;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const OrbSampleTimingInfo timing{OrbTime::Make(frames, 48000), OrbTime::Make(SInt64(i) * frames, 48000), {}};
        const std::size_t size = packets[i].size();
        buffers.push_back(OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithCopy(packets[i]),
                                                   .format = format,
                                                   .numSamples = 1,
                                                   .timing = std::span(&timing, 1),
                                                   .sizes = std::span(&size, 1),
                                                   .sequenceNumber = i}));
    }
    return buffers;
}

std::vector<SInt16> SamplesOf(const Bytes& bytes) {
    std::vector<SInt16> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

TEST(AudioConverterUnit, DecodesMP2WithinTwoStepsOfFFmpeg) {
    const Path file = Fixture("tone.mp2",
                              "-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=2 -ac 2 "
                              "-c:a mp2 -b:a 256k -f mp2");
    const std::vector<Bytes> packets = SplitLayerIIFrames(ReadFile(file));
    ASSERT_GT(packets.size(), 80u);
    const AudioStreamBasicDescription mp2{
        .mSampleRate = 48000, .mFormatID = kAudioFormatMPEGLayer2, .mFramesPerPacket = 1152, .mChannelsPerFrame = 2};
    Converter converter(Rules({.mFormatID = kAudioFormatLinearPCM, .mFormatFlags = kPCMFlags, .mBitsPerChannel = 16}));
    const Buffers out = converter.Run(PacketBuffers(packets, OrbFormatDescription::CreateAudio(mp2), 1152));
    Bytes decoded;
    for (const auto& buffer : out) Append(decoded, BytesOf(*buffer));

    const std::vector<SInt16> ours = SamplesOf(decoded);
    const std::vector<SInt16> theirs = SamplesOf(FFmpeg("-i " + Quote(file) + " -f s16le"));
    ASSERT_EQ(ours.size(), theirs.size());
    int largest = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) largest = std::max(largest, std::abs(ours[i] - theirs[i]));
    EXPECT_LE(largest, 2);
}

// Encodes two seconds of a tone, stores the packets in a file of that type, and answers what ffmpeg decodes of it.
Bytes EncodeAndDecodeByFFmpeg(FourCC codec, FourCC fileType, const Bytes& tone, const TempDir& folder) {
    Converter converter(Rules({.mFormatID = codec}));
    const Buffers out = converter.Run(PCMBuffers(tone, kStereo48k, 4096));
    EXPECT_FALSE(out.empty());
    // A fatal assertion needs a function that returns void, so the check above is followed by a
    // return of its own.
    if (out.empty()) return {};
    const OrbFormatDescription& format = *out[0]->GetFormatDescription();
    EXPECT_EQ(format.GetMediaSubType(), codec);
    const Path path = folder / (fileType == kAudioFileCAFType ? "tone.caf" : "tone.aac");
    const Ref<AudioFileWriter> writer = AudioFileWriter::Create(path, fileType, format.GetStreamBasicDescription());
    if (!format.GetMagicCookie().empty()) writer->SetMagicCookie(format.GetMagicCookie());
    for (const auto& buffer : out) {
        std::vector<AudioStreamPacketDescription> descriptions;
        // Offsets count from the start of this buffer's bytes, so they restart at 0 with it:
        // packets of 300 and 310 bytes lie at 0 and 300.
        SInt64 offset = 0;
        for (std::size_t i = 0; i < buffer->GetNumSamples(); ++i) {
            const UInt32 size = static_cast<UInt32>(buffer->GetSampleSize(i));
            descriptions.push_back({offset, 0, size});
            offset += size;
        }
        writer->WritePackets(BytesOf(*buffer), descriptions);
    }
    writer->Close();
    return FFmpeg("-i " + Quote(path) + " -f s16le -ac 2");
}

TEST(AudioConverterUnit, EncodesAACAndALACThatFFmpegPlaysAndALACLosslessly) {
    const Bytes tone = FFmpeg("-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=2 -ac 2 -f s16le");
    const TempDir folder;
    const Bytes alac = EncodeAndDecodeByFFmpeg(kAudioFormatALAC, kAudioFileCAFType, tone, folder);
    // Lossless means the same bytes and the same length, so padding left at the end would fail
    // too.
    EXPECT_TRUE(alac == tone) << alac.size() << " bytes for " << tone.size();

    const std::vector<SInt16> aac =
        SamplesOf(EncodeAndDecodeByFFmpeg(kAudioFormatAAC, kAudioFileAAC_ADTSType, tone, folder));
    EXPECT_NEAR(double(aac.size()), double(tone.size()) / 2, 2 * 2048.0);  // priming and the last frame
    // The middle second, away from the encoder's priming and padding.
    ASSERT_GE(aac.size(), 2u * 72000);
    // Frames 24000 to 72000 run from 0.5 s to 1.5 s. The index steps by 2 to stay on the left
    // channel, and one second holds 1000 cycles.
    int crossings = 0;
    for (std::size_t i = 2 * 24000; i < 2 * 72000; i += 2) crossings += aac[i - 2] < 0 && aac[i] >= 0;
    EXPECT_NEAR(crossings, 1000, 2) << "still a 1 kHz tone";
}

}  // namespace
}  // namespace Cairn::Testing
