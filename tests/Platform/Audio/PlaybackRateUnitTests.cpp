/*
 * Drives the Varispeed and TimePitch units with a one-channel 48 kHz source and checks what comes
 * out, how much input they take and what they refuse. MakeUnit configures a unit, ties its
 * callback to a Source and initializes it; Render then pulls a slice, which makes the unit call
 * Source::Fill for the input it needs. Since a Source computes a sample from its running index,
 * the expected output can be computed directly for a given input position. Pitch is measured by
 * Frequency, and continuity by comparison with an ideal sine or a second unit.
 */
#include "Platform/Audio/PlaybackRateUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace Cairn {
namespace {

constexpr double kSampleRate = 48000;
// The status a refusing Source returns; the unit has to hand on this very code in its StatusError.
constexpr Status kNotEnough = "LESS"_4cc;

// A source of one channel that counts what it is asked, and can refuse.
struct Source {
    // Depends on the index alone, so a test can call it for an expected value without moving the
    // source.
    std::function<float(std::size_t)> sample;
    // Index of the next sample to hand out, and so also the total handed out so far.
    std::size_t given = 0;
    std::vector<UInt32> requests;
    bool refuse = false;

    // A refusal returns before anything is recorded or advanced, so the source resumes at the same
    // sample afterwards.
    Status Fill(UInt32 frames, AudioBufferList& buffers) {
        if (refuse) return kNotEnough;
        requests.push_back(frames);
        auto* samples = reinterpret_cast<float*>(buffers[0].mData.data());
        for (UInt32 k = 0; k < frames; ++k) samples[k] = sample(given++);
        return kNoErr;
    }
};

// The callback refers to the source, which must outlive the unit; the tests declare it first for
// that reason. The limit of 8192 frames is what a later test exceeds by one.
Ref<PlaybackRateUnit> MakeUnit(FourCC subType, Source& source) {
    Ref<PlaybackRateUnit> unit = PlaybackRateUnit::Create(subType);
    const auto format = AudioStreamBasicDescription::PCM(kSampleRate, 1, 32, kAudioFormatFlagsCanonical);
    unit->SetStreamFormat(AudioUnitScope::Input, format);
    unit->SetStreamFormat(AudioUnitScope::Output, format);
    unit->SetMaximumFramesPerSlice(8192);
    unit->SetRenderCallback([&source](UInt32&, const AudioTimeStamp&, UInt32, UInt32 frames, AudioBufferList& list) {
        return source.Fill(frames, list);
    });
    unit->Initialize();
    return unit;
}

// The list points at the vector's own bytes, so what the unit writes is already in place on
// return. A failed render leaves as a StatusError and yields no samples.
std::vector<float> Render(PlaybackRateUnit& unit, UInt32 frames) {
    std::vector<float> samples(frames);
    AudioBufferList list{{1, std::as_writable_bytes(std::span(samples))}};
    UInt32 flags = 0;
    unit.Render(flags, {}, frames, list);
    return samples;
}

// The phase is computed afresh from k, not summed step by step, so no rounding error builds up
// over a long run.
std::function<float(std::size_t)> Sine(double hertz) {
    return [=](std::size_t k) { return static_cast<float>(std::sin(2 * std::numbers::pi * hertz * k / kSampleRate)); };
}

// From the zero crossings upward, after the first `skip` samples.
double Frequency(const std::vector<float>& samples, std::size_t skip) {
    std::vector<double> crossings;
    for (std::size_t k = skip + 1; k < samples.size(); ++k) {
        if (samples[k - 1] < 0 && samples[k] >= 0) {
            crossings.push_back(k - 1 + samples[k - 1] / (samples[k - 1] - samples[k]));
        }
    }
    // One crossing spans no period. The 0 returned then fails the caller's comparison and avoids a
    // division by zero.
    if (crossings.size() < 2) return 0;
    return (crossings.size() - 1) * kSampleRate / (crossings.back() - crossings.front());
}

TEST(Varispeed, AtRateOnePassesTheInputThroughLateByItsLatencyAskingExactlyWhatItRenders) {
    // A sawtooth from -125 to 125 whose neighbours differ by at least 1, so a shift of a single
    // sample stands out against the tolerance of 1e-4.
    Source source{[](std::size_t k) { return static_cast<float>(k % 251) - 125; }};
    const Ref<PlaybackRateUnit> unit = MakeUnit(kAudioUnitSubType_Varispeed, source);
    const auto latency = static_cast<std::size_t>(std::lround(unit->GetLatency() * kSampleRate));
    ASSERT_GT(latency, 0U);
    EXPECT_EQ(unit->GetTailTime(), unit->GetLatency());

    std::vector<float> out;
    // Sizes from 1 to 4096 put slice boundaries at odd places. The latency shows up as leading
    // zeros, not as extra input, so even the first request equals the frames rendered.
    for (const UInt32 frames : {37U, 1000U, 4096U, 1U, 517U}) {
        const std::vector<float> chunk = Render(*unit, frames);
        out.insert(out.end(), chunk.begin(), chunk.end());
        EXPECT_EQ(source.requests.back(), frames);
    }
    for (std::size_t k = 0; k < out.size(); ++k) {
        const float expected = k < latency ? 0.0F : source.sample(k - latency);
        ASSERT_NEAR(out[k], expected, 1e-4) << k;
    }
}

// Each render takes its own rate, and the output is the input read at the position that all the rates before it have
// reached: no step in phase at any boundary.
TEST(Varispeed, FollowsANewRateEveryRenderWithContinuousPhase) {
    constexpr double kHertz = 441;
    Source source{Sine(kHertz)};
    const Ref<PlaybackRateUnit> unit = MakeUnit(kAudioUnitSubType_Varispeed, source);
    const double latency = unit->GetLatency() * kSampleRate;

    double position = 0;  // of the next output frame, in the stream that the latency's silence begins
    double worst = 0;
    const struct {
        float rate;
        UInt32 frames;
    } renders[] = {{1.0F, 600}, {1.001F, 333}, {0.999F, 1024}, {1.25F, 700}, {0.8F, 99}, {1.0F, 2000}, {0.5F, 512}};
    for (const auto& render : renders) {
        unit->SetParameter(kPlaybackRateParam_Rate, render.rate);
        const std::size_t given = source.given;
        const std::vector<float> out = Render(*unit, render.frames);
        // 333 frames at 1.001 need 333.333 of input, so whole requests can only come close to the
        // product.
        EXPECT_NEAR(source.given - given, render.frames * render.rate, 2.0) << render.rate;
        for (const float sample : out) {
            const double input = position - latency;
            // The first samples after the latency are left out, where the silence gives way to the
            // sine.
            if (input > 2) {
                worst =
                    std::max(worst, std::abs(sample - std::sin(2 * std::numbers::pi * kHertz * input / kSampleRate)));
            }
            // Adds the same float the unit was given, so that rounding 1.001 to a float causes no
            // drift between the two.
            position += render.rate;
        }
    }
    // At 441 Hz one sample is 0.0577 radians, so at the sine's steepest this allows an error of
    // about 0.035 of a sample. A jump at a boundary would go well past it.
    EXPECT_LT(worst, 2e-3);
}

TEST(PlaybackRateUnit, VarispeedMovesThePitchAndTimePitchKeepsIt) {
    constexpr double kHertz = 1000;
    const struct {
        FourCC subType;
        float rate;
        double heard;
    } cases[] = {{kAudioUnitSubType_Varispeed, 1.25F, 1250},
                 {kAudioUnitSubType_TimePitch, 1.25F, 1000},
                 {kAudioUnitSubType_TimePitch, 0.8F, 1000}};
    for (const auto& each : cases) {
        Source source{Sine(kHertz)};
        const Ref<PlaybackRateUnit> unit = MakeUnit(each.subType, source);
        unit->SetParameter(kPlaybackRateParam_Rate, each.rate);
        const auto latency = static_cast<std::size_t>(unit->GetLatency() * kSampleRate);
        std::vector<float> out;
        // 40 slices of 1200 frames make one second, in which a rate of 1.25 takes about 60000
        // input samples and 0.8 about 38400.
        for (int i = 0; i < 40; ++i) {
            const std::vector<float> chunk = Render(*unit, 1200);
            out.insert(out.end(), chunk.begin(), chunk.end());
        }
        // Skips the latency and a further 0.1 s, so that the onset does not disturb the
        // measurement.
        EXPECT_NEAR(Frequency(out, latency + 4800), each.heard, each.heard * 0.01) << FourCCString(each.subType);
        // The input it has taken keeps pace with the rate, beyond what it holds.
        EXPECT_NEAR(static_cast<double>(source.given), out.size() * each.rate, latency * 2.0 + 2400)
            << FourCCString(each.subType);
    }
}

// The reference unit sees the same input and rate but no refusal. Had the refused render moved the
// other unit's position or dropped held input, the renders that follow it would differ.
TEST(PlaybackRateUnit, ARefusedRenderTakesNothingAndTheNextGoesOnSeamlessly) {
    Source plain{Sine(700)};
    Source refusing{Sine(700)};
    const Ref<PlaybackRateUnit> reference = MakeUnit(kAudioUnitSubType_Varispeed, plain);
    const Ref<PlaybackRateUnit> unit = MakeUnit(kAudioUnitSubType_Varispeed, refusing);
    for (PlaybackRateUnit* each : {reference.Get(), unit.Get()}) each->SetParameter(kPlaybackRateParam_Rate, 1.01F);

    const std::vector<float> first = Render(*reference, 1000);
    EXPECT_EQ(Render(*unit, 1000), first);
    refusing.refuse = true;
    try {
        Render(*unit, 500);
        // Reached only if Render did not throw.
        ADD_FAILURE() << "the refusal was not passed on";
    } catch (const StatusError& error) {
        EXPECT_EQ(error.GetStatus(), kNotEnough);
    }
    refusing.refuse = false;
    // The two calls may run in either order, which does not matter as the units share no source.
    EXPECT_EQ(Render(*unit, 800), Render(*reference, 800));
}

TEST(PlaybackRateUnit, RefusesWhatItCannotDo) {
    EXPECT_THROW(
        {
            try {
                PlaybackRateUnit::Create("nope"_4cc);
            } catch (const StatusError& error) {
                EXPECT_EQ(error.GetStatus(), kComponentErr_NotFound);
                // Thrown again so that EXPECT_THROW sees it too; the inner catch is there to check
                // the status.
                throw;
            }
        },
        StatusError);

    Source source{Sine(100)};
    const Ref<PlaybackRateUnit> unit = MakeUnit(kAudioUnitSubType_Varispeed, source);
    // NaN is in the list because it compares false with any bound, so a check written as "below
    // the minimum or above the maximum" would let it through. The rate read back afterwards shows
    // that a refused value changes nothing.
    for (const float rate : {0.0F, -1.0F, std::nanf(""), 0.2F, 4.5F}) {
        EXPECT_THROW(unit->SetParameter(kPlaybackRateParam_Rate, rate), StatusError) << rate;
    }
    EXPECT_EQ(unit->GetParameter(kPlaybackRateParam_Rate), 1.0F);
    EXPECT_THROW(unit->SetParameter(1, 1.0F), StatusError);
    EXPECT_THROW(Render(*unit, 8193), StatusError);

    // Both formats agree and a callback is set, which leaves the 16-bit integer samples as the
    // reason for Initialize to fail.
    const Ref<PlaybackRateUnit> integer = PlaybackRateUnit::Create(kAudioUnitSubType_TimePitch);
    const auto pcm16 = AudioStreamBasicDescription::PCM(kSampleRate, 2, 16, kAudioFormatFlagIsSignedInteger);
    integer->SetStreamFormat(AudioUnitScope::Input, pcm16);
    integer->SetStreamFormat(AudioUnitScope::Output, pcm16);
    integer->SetRenderCallback([](UInt32&, const AudioTimeStamp&, UInt32, UInt32, AudioBufferList&) { return 0; });
    EXPECT_THROW(integer->Initialize(), StatusError);
}

}  // namespace
}  // namespace Cairn
