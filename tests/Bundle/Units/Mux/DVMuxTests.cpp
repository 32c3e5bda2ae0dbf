/*
 * Feeds DV frames and PCM sound to the DV multiplexer and checks that the sound can be read back
 * out of the frames while the pictures stay as they were. Frames come from fixtures made with
 * ffmpeg and sound from a random generator, and both are pushed onto scripted inputs before the
 * first Render. The results are judged by ffmpeg, by the frame parser or by the project's own
 * demultiplexer, depending on which of them can read the format. Other tests cover refused input,
 * the flags and numbering after a refusal, frames of random bytes and property announcements.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "Bundle/Units/Helpers/FormatDescriptions/KEL_Unit_Helpers_DVFrameAccess.h"
#include "Graph/Bundle.h"
#include "Graph/Graph.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Host/DemuxBuses.h"
#include "Support/Expect.h"
#include "Support/Files.h"
#include "Support/Process.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

// Describes one DV flavour: the fixture's file name, the ffmpeg source and pixel format it is made
// from, the bytes in a frame, and the system the mux must be set to. The frame size has to match
// what ffmpeg writes, since Frames cuts the file by it alone.
struct DVKind {
    const char* name;
    const char* source;
    const char* pixels;
    std::size_t frameSize;
    bool isNTSC;
};

const DVKind kNTSC{"ntsc.dv", "testsrc=s=720x480:r=30000/1001", "yuv411p", 120'000, true};
const DVKind kPAL{"pal.dv", "testsrc=s=720x576:r=25", "yuv420p", 144'000, false};
const DVKind kDV50{"dv50.dv", "testsrc=s=720x480:r=30000/1001", "yuv422p", 240'000, true};
const DVKind kHD1080{"hd1080.dv", "testsrc=s=1280x1080:r=30000/1001", "yuv422p", 480'000, true};

Buffers Frames(const DVKind& kind) {
    const Bytes file = ReadFile(Fixture(
        kind.name, std::string("-f lavfi -i ") + kind.source + " -t 0.5 -pix_fmt " + kind.pixels + " -an -f dv"));
    Buffers frames;
    // Steps through the file one frame at a time and leaves out a partial frame at the end.
    for (std::size_t at = 0; at + kind.frameSize <= file.size(); at += kind.frameSize) {
        // Every frame gets the same time, 0, and the same 720x480 description, even for PAL and
        // HD. Rising time stamps in the output are therefore worked out by the unit and not copied
        // from here.
        frames.push_back(MakeBuffer(ByteSpan(file).subspan(at, kind.frameSize),
                                    OrbFormatDescription::CreateVideo("dvc "_4cc, {720, 480}), frames.size(),
                                    {OrbTime::Make(1001, 30'000), OrbTime::Make(0, 30'000), kOrbTimeInvalid}));
    }
    return frames;
}

// Interleaved little-endian samples that DV can carry: -32768 is its error code.
std::vector<SInt16> RandomSamples(std::size_t count) {
    // The seed is fixed, so repeated calls return the same samples and a failure can be
    // reproduced.
    std::mt19937 random(5);
    std::uniform_int_distribution<int> value(-32767, 32767);
    std::vector<SInt16> samples(count);
    for (SInt16& sample : samples) sample = SInt16(value(random));
    return samples;
}

// Buffers of 1920 sample frames in the byte order asked for.
Buffers AudioBuffers(const std::vector<SInt16>& samples, UInt32 channels, double rate, bool bigEndian) {
    const AudioStreamBasicDescription format =
        AudioStreamBasicDescription::PCM(rate, channels, 16,
                                         kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked |
                                             (bigEndian ? UInt32{kAudioFormatFlagIsBigEndian} : 0u));
    const Ref<OrbFormatDescription> description = OrbFormatDescription::CreateAudio(format);
    Buffers buffers;
    // Counts single samples, not sample frames: 3840 for stereo. Samples that do not fill a last
    // buffer are left out, and at / channels turns the position back into a frame number for the
    // time stamp.
    const std::size_t perBuffer = 1920 * channels;
    for (std::size_t at = 0; at + perBuffer <= samples.size(); at += perBuffer) {
        Bytes bytes;
        for (std::size_t i = at; i < at + perBuffer; ++i) {
            const UInt16 v = UInt16(samples[i]);
            // Writes the high byte first for big-endian and the low byte first otherwise: 0x1234
            // becomes 12 34 or 34 12.
            bytes.push_back(ToByte(bigEndian ? v >> 8 : v));
            bytes.push_back(ToByte(bigEndian ? v : v >> 8));
        }
        buffers.push_back(MakeBuffer(
            bytes, description, buffers.size(),
            {OrbTime::Make(1920, SInt32(rate)), OrbTime::Make(SInt64(at / channels), SInt32(rate)), kOrbTimeInvalid}));
    }
    return buffers;
}

// Opens a mux, configures and initializes it, and attaches video to input 0 and audio to input 1.
// The unit must stay declared before the two inputs, because members are initialized in that order
// and both inputs are built from it.
struct DVMux {
    DVMux(bool isNTSC, UInt32 rate) : unit(OpenUnit(UnitKind::DVMux)), video(*unit, 0), audio(*unit, 1) {
        unit->SetProperty<UInt8>({kCairnUnitProperty_DVIsNTSC, Scope::Global}, isNTSC);
        unit->SetProperty<UInt32>({kCairnUnitProperty_DVAudioSampleRate, Scope::Global}, rate);
        unit->Initialize();
    }

    // Renders until the end flag appears and keeps the buffers that came out, including one that
    // arrives with the flag. The limit of 1000 keeps a mux that never ends from hanging the test;
    // the caller then notices from the number of frames.
    Buffers RunToEnd() {
        Buffers out;
        for (int i = 0; i < 1000; ++i) {
            const RenderResult result = unit->Render(0);
            if (result.buffer) out.push_back(result.buffer);
            if (result.flags & kEndOfStream) break;
        }
        return out;
    }

    const Ref<CairnUnit> unit;
    ScriptedInput video;
    ScriptedInput audio;
};

// What ffmpeg decodes of each picture.
std::vector<std::string> PictureHashes(const Path& file) {
    std::vector<std::string> hashes;
    // Mapping only the video stream keeps the sound, which the mux is meant to change, out of the
    // hashes.
    const std::string md5 = OutputOf("ffmpeg -nostdin -v error -i " + Quote(file) + " -map 0:v -f framemd5 -");
    std::istringstream lines(md5);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
    return hashes;
}

TEST(DVMux, FFmpegReadsBackTheAudioBitForBitAndEveryPictureUnchanged) {
    const struct {
        DVKind kind;
        UInt32 rate;
        UInt32 channels;
    } cases[] = {{kNTSC, 48'000, 2}, {kNTSC, 44'100, 2}, {kNTSC, 32'000, 2},
                 {kPAL, 48'000, 2},  {kDV50, 48'000, 4}, {kHD1080, 48'000, 8}};
    for (const auto& c : cases) {
        // The sound goes in with either byte order and has to come back the same, which shows that
        // the mux reads the order from the format.
        for (const bool bigEndian : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.kind.name << " " << c.rate << " Hz, " << c.channels << " channels"
                                            << (bigEndian ? " big-endian" : " little-endian"));
            const Buffers frames = Frames(c.kind);
            // Two buffers more than there are frames. A PAL frame takes 48000 / 25 = 1920 sample
            // frames at 48 kHz and an NTSC frame about 1602, so the sound outlasts the pictures
            // and the end is set by the video.
            const std::vector<SInt16> samples = RandomSamples(1920 * c.channels * (frames.size() + 2));
            DVMux mux(c.kind.isNTSC, c.rate);
            for (const auto& frame : frames) mux.video.Push(frame);
            mux.video.End();
            for (const auto& buffer : AudioBuffers(samples, c.channels, c.rate, bigEndian)) mux.audio.Push(buffer);
            const Buffers out = mux.RunToEnd();
            ASSERT_EQ(out.size(), frames.size());
            for (std::size_t i = 0; i < out.size(); ++i) {
                EXPECT_EQ(out[i]->GetSequenceNumber(), i);
                // Times are in units of 1/90000 s: an NTSC frame lasts 90000 * 1001 / 30000 = 3003
                // of them and a PAL frame 90000 / 25 = 3600.
                EXPECT_EQ(out[i]->GetPresentationTimeStamp(),
                          OrbTime::Make(SInt64(i) * (c.kind.isNTSC ? 3003 : 3600), 90'000));
            }

            TempDir dir;
            WriteFile(dir / "out.dv", BytesOf(out));
            WriteFile(dir / "in.dv", BytesOf(frames));
            EXPECT_EQ(PictureHashes(dir / "out.dv"), PictureHashes(dir / "in.dv"));
            // ffmpeg presents the channels of a DV file as separate stereo streams, so eight
            // channels are read back as four streams.
            for (UInt32 pair = 0; pair < c.channels / 2; ++pair) {
                SCOPED_TRACE(pair);
                const Bytes back =
                    FFmpeg("-i " + Quote(dir / "out.dv") + " -map 0:a:" + std::to_string(pair) + " -f s16le");
                ASSERT_FALSE(back.empty());
                ASSERT_EQ(back.size() % 4, 0u);
                const std::size_t count = back.size() / 4;
                std::size_t differences = 0;
                for (std::size_t i = 0; i < count; ++i) {
                    for (UInt32 channel = 0; channel < 2; ++channel) {
                        const SInt16 read =
                            SInt16(ToUInt8(back[4 * i + 2 * channel]) | ToUInt8(back[4 * i + 2 * channel + 1]) << 8);
                        // The stream holds two channels but the source holds all of them
                        // interleaved. For pair 1 of four channels, left sample 10 is at 10 * 4 +
                        // 2 * 1 + 0 = 42.
                        differences += read != samples[i * c.channels + 2 * pair + channel];
                    }
                }
                EXPECT_EQ(differences, 0u) << count << " sample frames";
                // The comparison above covers only the samples that came back, so a short stream
                // would pass it. This asks for at least as much sound as the pictures last, with a
                // little room for rounding.
                EXPECT_GE(double(count) / c.rate,
                          double(frames.size()) * (c.kind.isNTSC ? 1001.0 / 30'000 : 0.04) - 1e-9);
            }
        }
    }
}

// A refused buffer fails its render and is given up: the next render goes on without it.
TEST(DVMux, RefusesFramesAndAudioItCannotPackOnce) {
    const Buffers frames = Frames(kNTSC);
    // The unit sees a frame only with audio beside it.
    const Buffers someAudio = AudioBuffers(RandomSamples(2 * 1920 * 2), 2, 48'000, true);
    {
        SCOPED_TRACE("a PAL frame for an NTSC mux");
        DVMux mux(true, 48'000);
        mux.video.Push(Frames(kPAL)[0]);
        mux.video.Push(frames[0]);
        // Only one buffer of sound is pushed for two frames. The second render can succeed only if
        // the sound outlives the refusal of the frame beside it.
        mux.audio.Push(someAudio[0]);
        EXPECT_STATUS(kCairnErr_WrongState, mux.unit->Render(0));
        const RenderResult next = mux.unit->Render(0);
        ASSERT_TRUE(next.buffer);
        EXPECT_EQ(next.buffer->GetDataBuffer()->GetDataLength(), kNTSC.frameSize);
    }
    {
        SCOPED_TRACE("one picture of a 720p pair");
        DVMux mux(true, 48'000);
        const Bytes file = ReadFile(Fixture("dvcprohd720.dv",
                                            "-f lavfi -i testsrc=s=960x720:r=60000/1001 -t 0.1 "
                                            "-pix_fmt yuv422p -an -f dv"));
        // Half of the 480,000 bytes that a pair of 720p pictures takes. The size matches a 50
        // Mbit/s frame, so the mux has to look into the data to refuse it.
        mux.video.Push(MakeBuffer(ByteSpan(file).first(240'000)));
        mux.audio.Push(someAudio[0]);
        EXPECT_STATUS(kCairnErr_BadInputData, mux.unit->Render(0));
    }
    // Each format differs from an accepted one in a single respect. The status tells the reasons
    // apart: a sample layout that cannot be read, a rate other than the one configured, or a
    // channel count that does not fit the frame.
    const struct {
        const char* what;
        AudioStreamBasicDescription format;
        Status status;
    } audio[] = {
        {"non-interleaved",
         AudioStreamBasicDescription::PCM(48'000, 2, 16,
                                          kAudioFormatFlagIsNonInterleaved | kAudioFormatFlagIsSignedInteger),
         kCairnErr_BadInputData},
        {"24-bit", AudioStreamBasicDescription::PCM(48'000, 2, 24, kAudioFormatFlagIsSignedInteger),
         kCairnErr_BadInputData},
        {"44.1 kHz for a 48 kHz mux", AudioStreamBasicDescription::PCM(44'100, 2, 16, kAudioFormatFlagIsSignedInteger),
         kCairnErr_WrongState},
        {"three channels", AudioStreamBasicDescription::PCM(48'000, 3, 16, kAudioFormatFlagIsSignedInteger),
         kErr_Param},
        // 25 Mbit/s holds four channels only as 12 bits at 32 kHz.
        {"four channels at 48 kHz", AudioStreamBasicDescription::PCM(48'000, 4, 16, kAudioFormatFlagIsSignedInteger),
         kErr_Param},
    };
    for (const auto& a : audio) {
        SCOPED_TRACE(a.what);
        DVMux mux(true, 48'000);
        mux.video.Push(frames[0]);
        mux.video.Push(frames[1]);  // so that the unit is called again, with the frame it holds
        // Makes 1920 sample frames in the given format. The content is random because only the
        // format decides whether the mux accepts it.
        const auto sound = [&](const AudioStreamBasicDescription& format, UInt64 sequence) {
            return MakeBuffer(RandomBytes(format.mBytesPerFrame * 1920), OrbFormatDescription::CreateAudio(format),
                              sequence, {OrbTime::Make(1920, 48'000), OrbTime::Make(0, 48'000), kOrbTimeInvalid});
        };
        mux.audio.Push(sound(a.format, 0));
        // The accepted format of the same mux, pushed second, so that the render after the refusal
        // has sound to go with the frame that was kept.
        mux.audio.Push(sound(AudioStreamBasicDescription::PCM(48'000, 2, 16, kAudioFormatFlagIsSignedInteger), 1));
        EXPECT_STATUS(a.status, mux.unit->Render(0));
        // The frame that waited takes the next sound, and carries the error flag.
        const RenderResult next = mux.unit->Render(0);
        ASSERT_TRUE(next.buffer);
        EXPECT_EQ(next.buffer->GetDiscontinuityFlags(), UInt32{kDiscontinuity_Error});
    }
}

// Four channels at 32 kHz into 25 Mbit/s are written as 12 bits: the frames say so, and hold every channel.
TEST(DVMux, FourChannelsAt32kHzFitA25MbitFrameAsTwelveBits) {
    using KEL::Unit::Helpers::DVFrameMinder;
    const Buffers frames = Frames(kNTSC);
    const std::vector<SInt16> samples = RandomSamples(1920 * 4 * (frames.size() + 2));
    DVMux mux(true, 32'000);
    for (const auto& frame : frames) mux.video.Push(frame);
    mux.video.End();
    for (const auto& buffer : AudioBuffers(samples, 4, 32'000, true)) mux.audio.Push(buffer);
    const Buffers out = mux.RunToEnd();
    ASSERT_EQ(out.size(), frames.size());

    // The position runs on across frames and is not reset, so one sample lost or repeated at a
    // frame boundary would shift everything after it and show up as differences.
    std::size_t at = 0, differences = 0;
    for (const auto& frame : out) {
        // The parser works on a copy of the frame's bytes, which has to stay alive as long as the
        // parser is used.
        Bytes bytes = BytesOf(*frame);
        DVFrameMinder minder(bytes);
        const auto audio = minder.GetAudioParameters();
        ASSERT_TRUE(audio);
        EXPECT_EQ(audio->bits, 12u);
        EXPECT_EQ(audio->channels, 4u);
        EXPECT_EQ(audio->rate, DVFrameMinder::DVSampleRate::k32kHz);
        // Four channels of two bytes each make 8 bytes per sample frame. The count is taken from
        // each frame, since at 32 kHz an NTSC frame lasts about 1067.7 samples and cannot hold the
        // same whole number every time.
        Bytes pcm(std::size_t{audio->samples} * 8);
        minder.ExtractAudio(pcm, 12, 4, audio->samples);
        for (std::size_t i = 0; i < std::size_t{audio->samples} * 4; ++i, ++at) {
            // Twelve bits cannot hold the samples exactly, so the expected value is the source
            // converted down and up again. The lowest code, -2048, is raised to -2047, which is
            // 0x801 after the mask, because DV keeps 0x800 for errors.
            const SInt16 code = std::max<SInt16>(DVFrameMinder::ConvertTo12Bit(samples[at]), -2047);
            differences += LoadBigEndian<SInt16>(&pcm[2 * i]) != DVFrameMinder::ConvertFrom12Bit(UInt16(code) & 0xFFF);
        }
    }
    EXPECT_EQ(differences, 0u);
}

TEST(DVMux, TheFrameAfterARefusalCarriesTheErrorFlagAndAResetNumbersAfresh) {
    const Buffers frames = Frames(kPAL);
    const Buffers audio = AudioBuffers(RandomSamples(4 * 1920 * 2), 2, 48'000, true);
    ASSERT_GE(frames.size(), 4u);
    DVMux mux(true, 48'000);
    // One buffer of 1920 sample frames per picture is exactly what a PAL frame takes at 48 kHz.
    for (int i = 0; i < 4; ++i) {
        mux.video.Push(frames[i]);
        mux.audio.Push(audio[i]);
    }
    EXPECT_STATUS(kCairnErr_WrongState, mux.unit->Render(0));  // a PAL frame for an NTSC mux, which is given up
    // The setting is changed on an initialized unit and applies to the three frames that are left.
    mux.unit->SetProperty<UInt8>({kCairnUnitProperty_DVIsNTSC, Scope::Global}, 0);

    // The refused frame used up no number and no time, so the first good one is number 0 at time
    // 0. It carries the error flag, the next one does not, and the reset sends numbers and times
    // back to 0.
    const struct {
        UInt32 flags;
        UInt64 sequenceNumber;
        SInt64 presentationTime;  // 1/90000 s
    } expected[] = {{kDiscontinuity_Error, 0, 0}, {0, 1, 3600}, {0, 0, 0}};
    for (const auto& e : expected) {
        // The reset comes just before the third case. The test compares addresses, so the loop
        // variable has to remain a reference; a copy would never match.
        if (&e == &expected[2]) mux.unit->Reset();
        const RenderResult result = mux.unit->Render(0);
        ASSERT_TRUE(result.buffer);
        EXPECT_EQ(result.buffer->GetDiscontinuityFlags(), e.flags);
        EXPECT_EQ(result.buffer->GetSequenceNumber(), e.sequenceNumber);
        EXPECT_EQ(result.buffer->GetPresentationTimeStamp(), OrbTime::Make(e.presentationTime, 90'000));
    }
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

// ffmpeg misreads the sound of DVCPRO HD 720p: our own demultiplexer judges it.
TEST(DVMux, OurDemultiplexerReadsBack720pSoundBitForBit) {
    // Each 480,000-byte buffer holds a pair of pictures, so 60000/1001 pictures per second make
    // 30000/1001 buffers per second, the pace of an NTSC mux.
    const DVKind k720p{"hd720.dv", "testsrc=s=960x720:r=60000/1001", "yuv422p", 480'000, true};
    const Buffers frames = Frames(k720p);
    ASSERT_GE(frames.size(), 10u);
    for (const UInt32 channels : {2u, 4u, 8u}) {
        SCOPED_TRACE(channels);
        const std::vector<SInt16> samples = RandomSamples(1920 * channels * (frames.size() + 2));
        DVMux mux(true, 48'000);
        for (const auto& frame : frames) mux.video.Push(frame);
        mux.video.End();
        for (const auto& buffer : AudioBuffers(samples, channels, 48'000, false)) mux.audio.Push(buffer);
        const Buffers out = mux.RunToEnd();
        ASSERT_EQ(out.size(), frames.size());

        Graph graph;
        CairnUnit& demux = graph.Add(UnitKind::MasterDemux);
        const Ref<OrbFormatDescription> dv = OrbFormatDescription::CreateMuxed(kMuxedStreamType_DV);
        // A chunk is 333 DIF blocks of 80 bytes, 26,640 bytes. As 480,000 is not a multiple of
        // that, frames begin in the middle of chunks and the demultiplexer has to put them
        // together again.
        graph.Connect(graph.Make<ListProducer>(MakeChunks(BytesOf(out), 80 * 333, dv)).GetOutput(), demux);
        const auto& audio = graph.Make<Collector>(Port{demux, kDemuxBus_Audio});
        ASSERT_TRUE(graph.Run());
        ASSERT_FALSE(audio.buffers.empty());

        const AudioStreamBasicDescription format =
            audio.buffers.front()->GetFormatDescription()->GetStreamBasicDescription();
        ASSERT_EQ(format.mBitsPerChannel, 16u);
        // The demultiplexer may report more channels than were written. Only those that were
        // written are compared, and the step from one sample frame to the next uses its own frame
        // size.
        ASSERT_GE(format.mChannelsPerFrame, channels);
        const bool bigEndian = format.mFormatFlags & kAudioFormatFlagIsBigEndian;
        const Bytes back = BytesOf(audio.buffers);
        const std::size_t count = back.size() / format.mBytesPerFrame;
        // An NTSC frame at 48 kHz holds 1601.6 samples on average, so this lower limit leaves a
        // little room at the ends while still catching lost sound.
        EXPECT_GE(count, 1600 * frames.size() - 10);
        std::size_t differences = 0;
        for (std::size_t i = 0; i < count; ++i) {
            for (UInt32 channel = 0; channel < channels; ++channel) {
                const std::size_t at = i * format.mBytesPerFrame + 2 * channel;
                // Picks the two bytes by the order the demultiplexer reports. The source was
                // written little-endian, but the comparison is between values and does not depend
                // on that.
                const UInt8 high = ToUInt8(back[bigEndian ? at : at + 1]), low = ToUInt8(back[bigEndian ? at + 1 : at]);
                differences += SInt16(high << 8 | low) != samples[i * channels + channel];
            }
        }
        EXPECT_EQ(differences, 0u) << count << " sample frames";
    }
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

TEST(DVMux, FramesOfAnyBytesAreFilledWithinThemselves) {
    for (const std::size_t size : {120'000u, 144'000u, 240'000u, 288'000u, 480'000u, 576'000u}) {
        SCOPED_TRACE(size);
        // Sizes that are a multiple of 120,000 are NTSC. The others are multiples of 144,000 and
        // leave a remainder, for example 288,000 % 120,000 = 48,000.
        const bool isNTSC = size % 120'000 == 0;
        DVMux mux(isNTSC, 48'000);
        // The bytes have the size of a real frame but random content, so whatever the mux reads
        // from a frame's headers can hold any value.
        for (UInt32 i = 0; i < 3; ++i) mux.video.Push(MakeBuffer(RandomBytes(size, i + 1), nullptr, i));
        mux.video.End();
        for (const auto& buffer : AudioBuffers(RandomSamples(1920 * 2 * 5), 2, 48'000, true)) mux.audio.Push(buffer);
        // Ten renders for three frames, so the loop also runs past the end of the video. A frame
        // may be filled or refused as bad data; any other status fails the test.
        for (int i = 0; i < 10; ++i) {
            const Status status = CatchStatus([&] { mux.unit->Render(0); });
            EXPECT_THAT(status, testing::AnyOf(kNoErr, kCairnErr_BadInputData));
        }
    }
}

// A change is heard twice, from the unit and from the dispatcher; a set that changes nothing is not heard at all.
TEST(DVMux, ASetThatChangesNothingIsNotAnnounced) {
    const auto ntsc = [](UInt8 on) { return SetTo<UInt8>({kCairnUnitProperty_DVIsNTSC}, on); };
    const auto rate = [](UInt32 hertz) { return SetTo<UInt32>({kCairnUnitProperty_DVAudioSampleRate}, hertz); };
    // Each row names a property, a setting to make beforehand, the setting under test and the
    // number of announcements expected from it. The last row first sets 32 kHz so that setting it
    // again changes nothing, while the rows expecting 0 without a first step rely on the unit
    // starting as NTSC at 48 kHz.
    ExpectAnnouncements(
        UnitKind::DVMux,
        {
            {"NTSC: the stored true", kCairnUnitProperty_DVIsNTSC, kNoSetting, ntsc(1), 0},
            {"NTSC: false", kCairnUnitProperty_DVIsNTSC, kNoSetting, ntsc(0), 2},
            {"sound rate: the stored 48 kHz", kCairnUnitProperty_DVAudioSampleRate, kNoSetting, rate(48'000), 0},
            {"sound rate: 32 kHz", kCairnUnitProperty_DVAudioSampleRate, kNoSetting, rate(32'000), 2},
            {"sound rate: 32 kHz, again", kCairnUnitProperty_DVAudioSampleRate, rate(32'000), rate(32'000), 0},
        });
}

}  // namespace
}  // namespace Cairn::Testing
