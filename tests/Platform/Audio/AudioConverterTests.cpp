/*
 * Feeds generated sines through AudioConverter and checks the frame counts, the tone and the
 * samples that come out. Sine makes native 16-bit samples, ToBytes gives them a byte order, and
 * PCMSource hands them over in chunks whenever the converter calls back. Drain keeps filling until
 * a fill brings no packets, after which FromBytes or Floats turns the bytes into numbers again. A
 * source gives its data out once, as its position only moves forward, and the callback and its
 * spans point into the source, so it has to live as long as the conversion.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "Platform/Audio/AudioConverter.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Host/AudioCompressionOptions.h"
#include "Support/Expect.h"
#include "Support/Files.h"
#include "Support/Process.h"

namespace Cairn {
namespace {

using Testing::Bytes;

// Returned by a source that has run dry while its stream goes on. The tests expect
// FillComplexBuffer to pass this same value on to its caller.
constexpr Status kNoMoreNow = "NOMO"_4cc;

const AudioStreamBasicDescription kStereo16BigEndian =
    AudioStreamBasicDescription::PCM(48000, 2, 16, kAudioFormatFlagsBigEndianInteger);
const AudioStreamBasicDescription kStereo16Native =
    AudioStreamBasicDescription::PCM(48000, 2, 16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);

// All channels of a frame get the same value. The default amplitude peaks at about 16384; anything
// above 1 would no longer fit SInt16 after rounding.
std::vector<SInt16> Sine(double frequency, double rate, std::size_t frames, UInt32 channels, double amplitude = 0.5) {
    std::vector<SInt16> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const double value = amplitude * 32767 * std::sin(2 * std::numbers::pi * frequency * double(i) / rate);
        for (UInt32 c = 0; c < channels; ++c) samples[i * channels + c] = static_cast<SInt16>(std::lround(value));
    }
    return samples;
}

// The cast to UInt16 keeps the bit pattern, so negative samples split like any other: -2 is 0xFFFE
// and becomes FF FE big-endian or FE FF little-endian.
Bytes ToBytes(const std::vector<SInt16>& samples, bool bigEndian) {
    Bytes bytes(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto value = static_cast<UInt16>(samples[i]);
        bytes[2 * i + (bigEndian ? 0 : 1)] = std::byte(value >> 8);
        bytes[2 * i + (bigEndian ? 1 : 0)] = std::byte(value & 0xFF);
    }
    return bytes;
}

// Undoes ToBytes. The shifted value is an int of up to 0xFFFF, and the cast to SInt16 brings the
// sign back: 0xFFFE becomes -2. An odd byte at the end is dropped.
std::vector<SInt16> FromBytes(ByteSpan bytes, bool bigEndian) {
    std::vector<SInt16> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const UInt8 high = ToUInt8(bytes[2 * i + (bigEndian ? 0 : 1)]),
                    low = ToUInt8(bytes[2 * i + (bigEndian ? 1 : 0)]);
        samples[i] = static_cast<SInt16>(high << 8 | low);
    }
    return samples;
}

// Hands out interleaved PCM in chunks, then says that the stream ends.
class PCMSource {
public:
    PCMSource(Bytes bytes, UInt32 bytesPerFrame, UInt32 chunkFrames)
        : mBytes(std::move(bytes)), mBytesPerFrame(bytesPerFrame), mChunkFrames(chunkFrames) {}

    // The callback captures this, so the source must neither move nor go away while it is in use.
    // Position and call count live in the source, not in the callback: a test may ask for a new
    // Proc on each fill and still continue where the last one stopped.
    AudioConverter::InputProc Proc() {
        return [this](AudioConverterInput& input) -> Status {
            ++calls;
            const std::size_t left = (mBytes.size() - mPosition) / mBytesPerFrame;
            // Zero packets mean two things, told apart by the status: with kNoMoreNow the stream
            // only pauses, while with ends set the code below returns zero packets and kNoErr,
            // which is the end.
            if (left == 0 && !ends) {
                input.packetCount = 0;
                return kNoMoreNow;
            }
            // The last chunk is cut to what is left: 480,000 frames in chunks of 4096 make 117
            // full chunks and one of 768.
            const std::size_t frames = std::min<std::size_t>(left, mChunkFrames);
            input.packetCount = UInt32(frames);
            // A view into mBytes, not a copy. Only the first buffer is set, so this source can
            // serve interleaved input but not planes.
            input.buffers.at(0).mData = MutableByteSpan(mBytes).subspan(mPosition, frames * mBytesPerFrame);
            mPosition += frames * mBytesPerFrame;
            return kNoErr;
        };
    }

    int calls = 0;
    bool ends = true;

private:
    Bytes mBytes;
    std::size_t mPosition = 0;
    UInt32 mBytesPerFrame;
    UInt32 mChunkFrames;
};

// Every buffer of output until the stream ends, appended per buffer.
std::vector<Bytes> Drain(AudioConverter& converter, const AudioConverter::InputProc& proc,
                         UInt32 framesPerFill = 1000) {
    const AudioStreamBasicDescription& output = converter.GetCurrentOutputStreamDescription();
    // Interleaved output has one buffer; planar output has one for each channel.
    std::vector<Bytes> all(output.GetBufferCount());
    // The bound lets a converter that never reports the end fail a test instead of hanging it.
    for (int fills = 0; fills < 100'000; ++fills) {
        // For planes mBytesPerFrame covers one channel only, so 1500 frames of 32-bit floats take
        // 6000 bytes in each buffer.
        std::vector<Bytes> storage(all.size(), Bytes(framesPerFill * output.mBytesPerFrame));
        AudioBufferList list;
        for (Bytes& buffer : storage)
            list.push_back({output.GetBufferCount() > 1 ? 1 : output.mChannelsPerFrame, buffer});
        const AudioConverter::FillResult result = converter.FillComplexBuffer(proc, framesPerFill, list);
        // A pause counts as a failure here, so a source must have ends set before it is drained.
        EXPECT_EQ(result.status, kNoErr);
        // The span in the list is appended, not the whole storage: its length after the fill tells
        // how many bytes were written, which matters for a short last fill.
        for (std::size_t i = 0; i < all.size(); ++i) Testing::Append(all[i], list[i].mData);
        if (result.packetCount == 0) break;
    }
    return all;
}

// From the swings of one channel between -0.05 and +0.05, so that quiet noise counts for nothing.
double Frequency(std::span<const float> samples, double rate) {
    int swings = 0, side = 0;
    std::size_t first = 0, last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const int now = samples[i] > 0.05f ? 1 : samples[i] < -0.05f ? -1 : 0;
        // Samples inside the band, or still on the side last seen, are passed over. A swing counts
        // only when the signal comes out on the opposite side.
        if (now == 0 || now == side) continue;
        if (side != 0) ++swings;
        // The first crossing into a side merely sets where the signal starts; the measured span
        // opens at the first real swing, so a partial half period before it is left out.
        if (swings == 1) first = i;
        last = i;
        side = now;
    }
    // The span from first to last holds one half period fewer than there are swings. At 48 kHz, 21
    // swings of a 1000 Hz tone lie 20 × 24 = 480 samples apart, which is 10 periods in 0.01 s. At
    // least two swings are needed for a result.
    return (swings - 1) / 2.0 / (double(last - first) / rate);
}

// Copied with memcpy because a byte buffer promises no alignment for floats. The bytes must be in
// native order.
std::vector<float> Floats(ByteSpan bytes) {
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

TEST(AudioConverter, ResamplesTenSecondsToTheExactCountAtTheSameTone) {
    PCMSource source(ToBytes(Sine(1000, 48000, 480'000, 2), true), 4, 4096);
    const auto output = AudioStreamBasicDescription::PCM(44100, 2, 32, kAudioFormatFlagsCanonical);
    const Ref<AudioConverter> converter = AudioConverter::Create(kStereo16BigEndian, output);
    // Fills of 1500 frames and chunks of 4096 do not line up, so the seams between them fall at
    // changing places in the stream.
    const std::vector<Bytes> planes = Drain(*converter, source.Proc(), 1500);
    ASSERT_EQ(planes.size(), 2u);
    EXPECT_NEAR(double(planes[0].size()) / 4, 441'000, 2);
    EXPECT_EQ(planes[1].size(), planes[0].size());
    EXPECT_NEAR(Frequency(Floats(planes[0]), 44100), 1000, 1);
    EXPECT_NEAR(Frequency(Floats(planes[1]), 44100), 1000, 1);
}

TEST(AudioConverter, TakesFractionalRates) {
    // A rate measured on a recording, held in a float, played at 48 kHz.
    const double measured = double(48'032.4f);
    auto input = kStereo16BigEndian;
    input.mSampleRate = measured;
    PCMSource source(ToBytes(Sine(1000, measured, 96'064, 2), true), 4, 1601);
    const auto output = AudioStreamBasicDescription::PCM(48000, 2, 32, kAudioFormatFlagsCanonical);
    const Ref<AudioConverter> converter = AudioConverter::Create(input, output);
    const std::vector<Bytes> planes = Drain(*converter, source.Proc());
    // About 95,999 frames are due. A converter that took the input for 48,000 Hz would give 96,064
    // and fail here, whereas its tone of 999.3 Hz would still pass the check below.
    EXPECT_NEAR(double(planes[0].size()) / 4, 96'064.0 * 48'000 / measured, 2);
    EXPECT_NEAR(Frequency(Floats(planes[0]), 48000), 1000, 1);
}

TEST(AudioConverter, AsksForInputOnEveryFillAndKeepsItsStateWhenThereIsNoneNow) {
    PCMSource source(ToBytes(Sine(1000, 48000, 48'000, 2), true), 4, 4000);
    source.ends = false;
    const auto output = AudioStreamBasicDescription::PCM(44100, 2, 16, kAudioFormatFlagsBigEndianInteger);
    const Ref<AudioConverter> converter = AudioConverter::Create(kStereo16BigEndian, output);

    std::size_t frames = 0;
    Bytes storage(100 * 4);
    // The input is enough for at most 441 full fills, so the loop is meant to end at the break, on
    // the first short fill.
    for (int fill = 0; fill < 2000; ++fill) {
        const int before = source.calls;
        AudioBufferList list{{2, storage}};
        const AudioConverter::FillResult result = converter->FillComplexBuffer(source.Proc(), 100, list);
        // A fill of 100 frames is met from stock most times, and still asks for input.
        EXPECT_GE(source.calls, before + 1);
        frames += result.packetCount;
        if (result.packetCount < 100) {
            EXPECT_EQ(result.status, kNoMoreNow);
            break;
        }
        EXPECT_EQ(result.status, kNoErr);
    }
    // Nothing was lost to the answers of "no more now"; the resampler still holds its last few frames.
    EXPECT_NEAR(double(frames), 44'100, 64);

    // The same source and converter go on: the next callback now reports the end, and the frames
    // held back so far must come out. Together with those counted above they make the whole
    // second.
    source.ends = true;
    frames += Drain(*converter, source.Proc())[0].size() / 4;
    EXPECT_NEAR(double(frames), 44'100, 2);
}

TEST(AudioConverter, ReadsAndWritesEveryFormOfPCM) {
    // 997 shares no factor with 48000, so the wave does not repeat within the 4800 frames and the
    // samples take many different values.
    const std::vector<SInt16> original = Sine(997, 48000, 4800, 2, 0.9);
    const struct {
        const char* name;
        AudioStreamBasicDescription form;
    } forms[] = {
        {"s16 big-endian", kStereo16BigEndian},
        {"u8", AudioStreamBasicDescription::PCM(48000, 2, 8, kAudioFormatFlagIsPacked)},
        {"s24 little-endian",
         AudioStreamBasicDescription::PCM(48000, 2, 24, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked)},
        {"s24 big-endian planes",
         AudioStreamBasicDescription::PCM(48000, 2, 24,
                                          kAudioFormatFlagsBigEndianInteger | kAudioFormatFlagIsNonInterleaved)},
        {"s20 high in 32",
         {48000, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsAlignedHigh, 8, 1, 8, 2,
          20}},
        {"s20 low in 24, big-endian",
         {48000, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian, 6, 1, 6, 2, 20}},
        {"f32 big-endian",
         AudioStreamBasicDescription::PCM(
             48000, 2, 32, kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsPacked)},
        {"f64 planes",
         AudioStreamBasicDescription::PCM(
             48000, 2, 64, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved)},
    };
    // Each form is written from native 16 bits and then read back. A layout wrong in the same way
    // in both directions would cancel out, which is why the bytes of one form are checked after
    // the loop.
    for (const auto& f : forms) {
        SCOPED_TRACE(f.name);
        PCMSource there(ToBytes(original, false), 4, 1000);
        const Ref<AudioConverter> out = AudioConverter::Create(kStereo16Native, f.form);
        const std::vector<Bytes> converted = Drain(*out, there.Proc());

        // Back through a converter that reads the form, the buffers one after the other.
        const Ref<AudioConverter> back = AudioConverter::Create(f.form, kStereo16Native);
        std::size_t position = 0;
        // The input buffers take mutable spans, so the planes are copied from the const result.
        std::vector<Bytes> planes = converted;
        // The position counts frames and is shared by all planes, which keeps the channels in
        // step. Once it reaches the end, zero frames with kNoErr end the stream.
        const AudioConverter::InputProc proc = [&](AudioConverterInput& input) -> Status {
            const std::size_t frames = std::min<std::size_t>(planes[0].size() / f.form.mBytesPerFrame - position, 500);
            input.packetCount = UInt32(frames);
            for (std::size_t i = 0; i < planes.size(); ++i) {
                input.buffers.at(i).mData = MutableByteSpan(planes[i]).subspan(position * f.form.mBytesPerFrame,
                                                                               frames * f.form.mBytesPerFrame);
            }
            position += frames;
            return kNoErr;
        };
        const std::vector<SInt16> result = FromBytes(Drain(*back, proc)[0], false);
        ASSERT_EQ(result.size(), original.size());
        // Eight bits keep only the high byte.
        const int tolerance = f.form.mBitsPerChannel == 8 ? 256 : 0;
        // The step is odd, so the samples looked at alternate between left and right.
        for (std::size_t i = 0; i < original.size(); i += 7) ASSERT_NEAR(result[i], original[i], tolerance) << i;
    }

    // Where the bytes go: 0x1234 as 24 bits, little-endian.
    PCMSource one(ToBytes({0x1234, -2}, false), 4, 1);
    const auto s24 =
        AudioStreamBasicDescription::PCM(48000, 2, 24, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);
    const Ref<AudioConverter> converter = AudioConverter::Create(kStereo16Native, s24);
    // The 16 bits land in the upper two bytes above a zero low byte: 0x1234 becomes 00 34 12, and
    // -2, or 0xFFFE, becomes 00 FE FF.
    EXPECT_TRUE(
        Testing::SameBytes(Drain(*converter, one.Proc())[0], Testing::MakeBytes({0, 0x34, 0x12, 0, 0xFE, 0xFF})));
}

TEST(AudioConverter, MixesStereoDownToMono) {
    PCMSource source(ToBytes(Sine(1000, 48000, 4800, 2), false), 4, 1000);
    const auto mono =
        AudioStreamBasicDescription::PCM(48000, 1, 16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);
    const Ref<AudioConverter> converter = AudioConverter::Create(kStereo16Native, mono);
    const std::vector<SInt16> result = FromBytes(Drain(*converter, source.Proc())[0], false);
    const std::vector<SInt16> expected = Sine(1000, 48000, 4800, 1);
    ASSERT_EQ(result.size(), expected.size());
    // Both channels carry the tone, so the mix is as loud as either.
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(result[i], expected[i], 0.3 * 16384) << i;
    // The band per sample is wide, so the power over the whole tone narrows it. A mix scaled by
    // 0.707 has half the power and passes, as does one at full level; a mix at half level has a
    // quarter and fails.
    double power = 0, expectedPower = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        power += double(result[i]) * result[i];
        expectedPower += double(expected[i]) * expected[i];
    }
    EXPECT_GT(power, 0.45 * expectedPower);
    EXPECT_LT(power, 1.05 * expectedPower);
}

}  // namespace
}  // namespace Cairn
