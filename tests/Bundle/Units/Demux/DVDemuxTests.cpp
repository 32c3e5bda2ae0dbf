/*
 * Runs DV streams through the demultiplexer and checks the frames, pictures and sound that reach
 * its three outputs, with their times, formats, timecodes and flags. Demultiplex sends a stream in
 * chunks through the master unit to one collector per output; other tests connect the DV unit
 * directly to set its properties or to attach packet records. Expected results come from splitting
 * the input bytes by frame size, from ffmpeg's decoding, or from a second run over the undamaged
 * stream. Damage is done to the bytes before they are chunked, by blanking packs, marking the
 * aspect or removing a block. Tests that need real recordings are skipped when the samples are not
 * at hand.
 */
#include <cmath>

#include "Bundle/Units/Helpers/FormatDescriptions/KEL_Unit_Helpers_DVFrameAccess.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Host/DemuxBuses.h"
#include "Platform/MediaCore/DIF.h"
#include "Support/DVFixtures.h"
#include "Support/Expect.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

struct Demultiplexed {
    Buffers muxed, video, audio;
    CairnDVSilencedSound silenced;  // as the master tells it after the run
};

// As a host feeds raw DV: through the master, in chunks of any whole number of blocks, under the description
// without constituents.
Demultiplexed Demultiplex(ByteSpan stream, std::size_t chunk = 80 * 333) {
    // The default chunk of 333 blocks is 26640 bytes, which does not divide a 120000-byte NTSC
    // frame, so frames run across chunk borders and must be put together again.
    Graph graph;
    CairnUnit& master = graph.Add(UnitKind::MasterDemux);
    const Ref<OrbFormatDescription> dv = OrbFormatDescription::CreateMuxed(kMuxedStreamType_DV);
    graph.Connect(graph.Make<ListProducer>(MakeChunks(stream, chunk, dv)).GetOutput(), master);
    const auto& muxed = graph.Make<Collector>(Port{master, kDemuxBus_Muxed});
    const auto& video = graph.Make<Collector>(Port{master, kDemuxBus_Video});
    const auto& audio = graph.Make<Collector>(Port{master, kDemuxBus_Audio});
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has to return one.
    EXPECT_TRUE(graph.Run());
    // The lists are copied out because the collectors were made in the graph, which ends with this
    // function. The silenced sound is read after Run, when the whole stream has been counted.
    return {muxed.buffers, video.buffers, audio.buffers,
            master.GetProperty<CairnDVSilencedSound>({kCairnUnitProperty_DVSilencedSound, Scope::Global, 0})};
}

std::vector<Bytes> Split(ByteSpan stream, std::size_t size) {
    std::vector<Bytes> pieces;
    // An incomplete piece at the end is left out. The size must not be 0, or the loop would never
    // advance.
    for (std::size_t at = 0; at + size <= stream.size(); at += size) {
        const ByteSpan piece = stream.subspan(at, size);
        pieces.emplace_back(piece.begin(), piece.end());
    }
    return pieces;
}

// Keeps one entry for each buffer, so that a comparison with Split checks where the buffers begin
// and end as well as their bytes.
std::vector<Bytes> Each(const Buffers& buffers) {
    std::vector<Bytes> bytes;
    for (const auto& buffer : buffers) bytes.push_back(BytesOf(*buffer));
    return bytes;
}

// ffmpeg 5.1 writes no sound into DVCPRO HD 1080.
constexpr DVKind kSilent1080i60{"Silent1080i60", "dvh6"_4cc, 1280, 1080, "yuv422p", "30000/1001", 480000, 0};
// The last value, the channel count, is 0 and makes the test below stop before it compares sound.
constexpr DVKind kSilent1080i50{"Silent1080i50", "dvh5"_4cc, 1440, 1080, "yuv422p", "25", 576000, 0};

class DVDemuxOfEveryKind : public testing::TestWithParam<DVKind> {};

TEST_P(DVDemuxOfEveryKind, GivesEveryFramePictureAndSampleWithItsTimes) {
    const DVKind& kind = GetParam();
    const Path file = DVFixture(kind);
    const Bytes stream = ReadFile(file);
    const Demultiplexed out = Demultiplex(stream);

    const std::vector<Bytes> frames = Split(stream, kind.frameSize);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(Each(out.muxed), frames);
    // A 720p frame holds two pictures one after the other, so its video buffers are half a frame
    // long; in the other kinds a picture is the whole frame.
    EXPECT_EQ(Each(out.video), Split(stream, kind.frameSize / kind.PicturesPerFrame()));

    const bool is50 = !kind.Is525_60();
    // The scale grows with the pictures in a frame while the duration stays: NTSC counts
    // 1001/30000 s a picture, 720p60 1001/60000 s and 720p50 1000/50000 s. Picture 3 of 720p60 is
    // thus due at 3003/60000 s.
    const SInt32 pictureScale = (is50 ? 25000 : 30000) * kind.PicturesPerFrame();
    const SInt64 pictureDuration = is50 ? 1000 : 1001;
    for (std::size_t i = 0; i < out.video.size(); ++i) {
        const OrbSampleBuffer& picture = *out.video[i];
        EXPECT_EQ(picture.GetSequenceNumber(), i);
        EXPECT_EQ(picture.GetDiscontinuityFlags(), 0u) << i;
        EXPECT_EQ(picture.GetPresentationTimeStamp(), OrbTime::Make(SInt64(i) * pictureDuration, pictureScale)) << i;
        EXPECT_EQ(picture.GetDuration(), OrbTime::Make(pictureDuration, pictureScale)) << i;
        EXPECT_EQ(picture.GetFormatDescription()->GetMediaSubType(), kind.codecType) << i;
    }
    // A 720p frame lasts both its pictures.
    const SInt64 frameDuration = pictureDuration * kind.PicturesPerFrame();
    for (std::size_t i = 0; i < out.muxed.size(); ++i) {
        const OrbSampleBuffer& frame = *out.muxed[i];
        EXPECT_EQ(frame.GetDiscontinuityFlags(), 0u) << i;
        EXPECT_EQ(frame.GetPresentationTimeStamp(), OrbTime::Make(SInt64(i) * frameDuration, pictureScale)) << i;
        EXPECT_EQ(frame.GetDuration(), OrbTime::Make(frameDuration, pictureScale)) << i;
    }

    if (kind.channels == 0) return;  // what ffmpeg leaves in the audio blocks then is its own affair
    // Compares the sound of all buffers joined together, so it does not matter here how the
    // samples are shared out among them.
    EXPECT_TRUE(SameBytes(BytesOf(out.audio), DVAudioByFFmpeg(file, kind.channels)));
    // The time expected next is the sum of the durations so far, not a multiple of a fixed step,
    // since NTSC frames do not all hold the same number of samples. A gap or an overlap shows at
    // the buffer where it begins.
    OrbTime next = OrbTime::Make(0, 48000);
    for (std::size_t i = 0; i < out.audio.size(); ++i) {
        const OrbSampleBuffer& sound = *out.audio[i];
        EXPECT_EQ(sound.GetFormatDescription()->GetStreamBasicDescription().mChannelsPerFrame, UInt32(kind.channels));
        EXPECT_EQ(sound.GetPresentationTimeStamp(), next) << i;
        EXPECT_EQ(sound.GetDiscontinuityFlags(), 0u) << i;
        next += sound.GetDuration();
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DVDemuxOfEveryKind,
                         testing::Values(kDVNTSC, kDVPAL, kDVCProPAL, kDV50NTSC, kDV50PAL, kDV720p60, kDV720p50,
                                         kSilent1080i60, kSilent1080i50));

std::string Label(const SMPTETime& time) {
    char text[40];
    // A semicolon before the frames marks drop-frame counting, as in 00:00:59;28.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d%c%02d", time.mHours, time.mMinutes, time.mSeconds,
                  time.mType == kSMPTETimeType30Drop ? ';' : ':', time.mFrames);
    return text;
}

std::vector<std::string> Timecodes(const Buffers& buffers) {
    std::vector<std::string> labels;
    for (const auto& buffer : buffers) {
        const auto time = GetAttachedSMPTETime(*buffer);
        // A buffer without a timecode keeps its place in the list, so that a missing one shows at
        // its own position.
        labels.push_back(time ? Label(*time) : "none");
    }
    return labels;
}

TEST(DVDemux, TimecodeRunsAcrossADropFrameMinute) {
    const Demultiplexed ntsc = Demultiplex(ReadFile(DVFixture(kDVNTSC, {.timecode = "00:00:59;28"})));
    // Drop-frame counting leaves out the labels ;00 and ;01 at the start of this minute, so
    // 00:00:59;29 is followed by 00:01:00;02.
    const std::vector<std::string> expected{"00:00:59;28", "00:00:59;29", "00:01:00;02", "00:01:00;03", "00:01:00;04"};
    EXPECT_EQ(Timecodes(ntsc.muxed), expected);
    EXPECT_EQ(Timecodes(ntsc.video), expected);

    // Each picture of 720p60 counts at 60 without dropping: a frame's count is doubled.
    const Demultiplexed hd = Demultiplex(ReadFile(DVFixture(kDV720p60, {.timecode = "00:00:59;28"})));
    ASSERT_EQ(hd.video.size(), 10u);
    for (std::size_t i = 0; i < hd.video.size(); ++i) {
        // Pictures 2k and 2k + 1 come from frame k.
        const auto frame = GetAttachedSMPTETime(*hd.muxed.at(i / 2));
        const auto picture = GetAttachedSMPTETime(*hd.video[i]);
        ASSERT_TRUE(frame && picture) << i;
        EXPECT_EQ(picture->mType, kSMPTETimeType60);
        // A frame that counts 1798 has pictures that count 3596 and 3597. Without dropped labels,
        // 3596 reads as second 59, frame 56, which the two checks below work out from the counter.
        EXPECT_EQ(picture->mCounter, 2 * frame->mCounter + i % 2) << i;
        SMPTETime label = *picture;
        EXPECT_EQ(label.mFrames, SInt16(label.mCounter % 60)) << i;
        EXPECT_EQ(label.mSeconds, SInt16(label.mCounter / 60 % 60)) << i;
    }
}

std::vector<UInt32> SampleCounts(const Buffers& buffers) {
    std::vector<UInt32> counts;
    for (const auto& buffer : buffers) counts.push_back(static_cast<UInt32>(buffer->GetNumSamples()));
    return counts;
}

TEST(DVDemux, ARealRecordingGivesAllItsPicturesAndSound) {
    const auto file = Sample("sony_good_quality.dv");
    if (!file) GTEST_SKIP() << "CAIRN_SAMPLES is not set";
    const Demultiplexed out = Demultiplex(ReadFile(*file));
    EXPECT_EQ(out.video.size(), 5u);
    UInt32 samples = 0;
    // Only the sum is checked, so the test does not depend on how the recording spreads its
    // samples over the frames.
    for (const UInt32 count : SampleCounts(out.audio)) samples += count;
    EXPECT_EQ(samples, 5339u);
}

// The first frame lacks the second half's source pack, the middle one every audio pack; only the last tells the layout.
TEST(DVDemux, AFrameWithoutItsAudioPackGivesAFrameOfSilence) {
    const auto file = Sample("snowball_missing_audio_pack.dv");
    if (!file) GTEST_SKIP() << "CAIRN_SAMPLES is not set";
    const Demultiplexed out = Demultiplex(ReadFile(*file));
    EXPECT_EQ(out.video.size(), 3u);
    EXPECT_EQ(out.muxed.size(), 3u);
    ASSERT_EQ(out.audio.size(), 3u);
    EXPECT_EQ(out.audio[0]->GetNumSamples(), 1602u);
    EXPECT_EQ(out.audio[2]->GetNumSamples(), 1601u);
    // The middle frame still yields a buffer, filled with zeros, so the sound keeps pace with the
    // pictures.
    const Bytes silence = BytesOf(*out.audio[1]);
    EXPECT_TRUE(std::ranges::all_of(silence, [](std::byte b) { return b == std::byte{0}; }));
    for (const Buffers* buffers : {&out.muxed, &out.video, &out.audio}) {
        for (const auto& buffer : *buffers) {
            EXPECT_EQ(buffer->GetDiscontinuityFlags(), 0u);
            // Compares with the first buffer of the same output: what the first frame lacks must
            // not give it a description of its own, nor may the silent frame change it.
            EXPECT_EQ(buffer->GetFormatDescription(), buffers->front()->GetFormatDescription());
        }
    }
}

struct BlankPacksCase {
    const char* name;
    DVKind kind;
    // A set of bits, one or more kinds of pack to blank, handed to BlankDVPacks as it is.
    unsigned areas;
    // With 1, frames 1 to 3 are blank between two whole ones; with 0, frames 0 to 2 are, and the
    // format has to come from frame 3.
    std::size_t first = 1;  // of the three frames with blank packs
    // GoogleTest finds this by the argument's type and prints the name; without it a failure would
    // show the raw bytes of the case.
    friend void PrintTo(const BlankPacksCase& test, std::ostream* stream) { *stream << test.name; }
};

class DVDemuxOfBlankPacks : public testing::TestWithParam<BlankPacksCase> {};

// Three frames of 5 have blank packs, as a clogged head leaves them: they keep the stream's format and every picture,
// break nothing, and give the sound that they still hold, or a frame of silence where their source packs are gone.
// Blank frames at the start take the 16:9 and the sound of the first frame that tells them.
TEST_P(DVDemuxOfBlankPacks, KeepEveryFrameInTheStreamsFormat) {
    const auto& [name, kind, areas, first] = GetParam();
    const auto isBlank = [first](std::size_t frame) { return frame >= first && frame < first + 3; };
    // Widescreen, so that a blank frame taken for 4:3 would show as a different description.
    const Path file = DVFixture(kind, {.widescreen = true});
    const Bytes clean = ReadFile(file);
    Bytes damaged = clean;
    for (std::size_t frame = first; frame < first + 3; ++frame) {
        BlankDVPacks(std::span(damaged).subspan(frame * kind.frameSize, kind.frameSize), areas);
    }
    const Demultiplexed expected = Demultiplex(clean);
    const Demultiplexed out = Demultiplex(damaged);

    // The damaged bytes must come out as they went in: the format is carried in the description,
    // and the blank packs are not filled in. EXPECT_TRUE on the comparison keeps whole frames out
    // of a failure's message.
    EXPECT_TRUE(Each(out.muxed) == Split(damaged, kind.frameSize));
    EXPECT_TRUE(Each(out.video) == Split(damaged, kind.frameSize / kind.PicturesPerFrame()));
    for (const auto& [outputs, expectedOutputs] :
         {std::pair{&out.muxed, &expected.muxed}, std::pair{&out.video, &expected.video},
          std::pair{&out.audio, &expected.audio}}) {
        // Stops before the indexing below if a damaged frame was lost, since both lists are read
        // with the same index.
        ASSERT_EQ(outputs->size(), expectedOutputs->size());
        for (std::size_t i = 0; i < outputs->size(); ++i) {
            const OrbSampleBuffer& buffer = *(*outputs)[i];
            const OrbSampleBuffer& clean = *(*expectedOutputs)[i];
            EXPECT_EQ(buffer.GetFormatDescription(), clean.GetFormatDescription()) << i;
            EXPECT_EQ(buffer.GetPresentationTimeStamp(), clean.GetPresentationTimeStamp()) << i;
            // Silence must be as long as the sound it stands for, or the later sound would drift
            // from the pictures.
            EXPECT_EQ(buffer.GetNumSamples(), clean.GetNumSamples()) << i;
            EXPECT_EQ(buffer.GetDiscontinuityFlags(), 0u) << i;
        }
    }
    // The frames given silence are counted, and how long their sound lasts.
    CairnDVSilencedSound silenced;
    for (std::size_t frame = 0; frame < out.audio.size(); ++frame) {
        const Bytes sound = BytesOf(*out.audio[frame]);
        const bool silent = std::ranges::all_of(sound, [](std::byte b) { return b == std::byte{0}; });
        // A frame should be silent only if it is one of the three blanked and the case touches an
        // audio pack in kDVAAUXPacks; blanking VAUX alone leaves the sound whole.
        EXPECT_EQ(silent, isBlank(frame) && (areas & kDVAAUXPacks)) << frame;
        if (!silent) {
            EXPECT_TRUE(sound == BytesOf(*expected.audio[frame])) << frame;
        } else {
            ++silenced.frames;
            // The length at the buffer's own rate: 1602 samples at 48000 are 0.033375 s.
            silenced.seconds += double(out.audio[frame]->GetNumSamples()) /
                                out.audio[frame]->GetFormatDescription()->GetStreamBasicDescription().mSampleRate;
        }
    }
    EXPECT_EQ(out.silenced.frames, silenced.frames);
    // Sums of fractions, so compared with a tolerance and not for equality.
    EXPECT_NEAR(out.silenced.seconds, silenced.seconds, 1e-6);
    const auto timecodes = [](const Buffers& buffers) {
        std::vector<bool> present;
        for (const auto& buffer : buffers) present.push_back(GetAttachedSMPTETime(*buffer).has_value());
        return present;
    };
    std::vector<bool> expectedTimecodes;
    // A blank frame loses its timecode only when its subcode packs were blanked too. None is made
    // up for it from the frames around it.
    for (std::size_t frame = 0; frame < 5; ++frame)
        expectedTimecodes.push_back(!isBlank(frame) || !(areas & kDVSubcodePacks));
    EXPECT_EQ(timecodes(out.muxed), expectedTimecodes);
}

// The function given last names the tests after the cases; GoogleTest wants these names unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DVDemuxOfBlankPacks,
    testing::Values(BlankPacksCase{"NTSCVAUX", kDVNTSC, kDVVAUXPacks},
                    BlankPacksCase{"NTSCEvery", kDVNTSC, kDVEveryPack},
                    BlankPacksCase{"PALEvery", kDVPAL, kDVEveryPack},
                    BlankPacksCase{"PALSecondHalfAAUX", kDVPAL, kDVSecondHalfAAUXSourcePacks},
                    BlankPacksCase{"NTSCAAUXSourceControl", kDVNTSC, kDVAAUXSourceControlPacks},
                    BlankPacksCase{"DVCProPALVAUX", kDVCProPAL, kDVVAUXPacks},
                    BlankPacksCase{"DV50NTSCEvery", kDV50NTSC, kDVEveryPack},
                    BlankPacksCase{"DV50PALSecondHalfAAUX", kDV50PAL, kDVSecondHalfAAUXSourcePacks},
                    BlankPacksCase{"HD720p50VAUX", kDV720p50, kDVVAUXPacks},
                    BlankPacksCase{"HD1080i60Every", kSilent1080i60, kDVEveryPack},
                    BlankPacksCase{"NTSCFirstVAUX", kDVNTSC, kDVVAUXPacks, 0},
                    BlankPacksCase{"NTSCFirstEvery", kDVNTSC, kDVEveryPack, 0},
                    BlankPacksCase{"PALFirstVAUXAndSubcode", kDVPAL, kDVVAUXPacks | kDVSubcodePacks, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A 4:3 recording followed by a 16:9 one, each with blank packs in its last frames: the pictures and frames change
// format at the first 16:9 frame and nowhere else, and the sound never.
TEST(DVDemux, AChangeOfAspectIsFlaggedAtItsFirstFrameAlone) {
    Bytes stream = ReadFile(DVFixture(kDVNTSC));
    // Frames 0 to 4 are 4:3 and frames 5 to 9 are 16:9.
    Append(stream, ReadFile(DVFixture(kDVNTSC, {.widescreen = true})));
    // Frames 3 and 9 lose their VAUX packs, 4 and 8 every pack. Frame 4 stands right before the
    // change, so it must hold on to 4:3 and not take the aspect that follows.
    for (const std::size_t frame : {3, 4, 8, 9}) {
        BlankDVPacks(std::span(stream).subspan(frame * kDVNTSC.frameSize, kDVNTSC.frameSize),
                     frame % 2 ? kDVVAUXPacks : kDVEveryPack);
    }
    const Demultiplexed out = Demultiplex(stream);
    for (const Buffers* buffers : {&out.muxed, &out.video, &out.audio}) {
        ASSERT_EQ(buffers->size(), 10u);
        for (std::size_t i = 0; i < buffers->size(); ++i) {
            // The flag belongs on the first buffer of the new format, number 5; the sound has no
            // aspect and is never flagged.
            const bool changes = i == 5 && buffers != &out.audio;
            EXPECT_EQ((*buffers)[i]->GetDiscontinuityFlags(), changes ? UInt32{kDiscontinuity_FormatChanged} : 0u) << i;
            const bool wide = i >= 5 && buffers != &out.audio;
            // Measured against buffer 5: pictures and frames share its description from there on
            // and differ before it, while the sound shares one throughout.
            EXPECT_EQ((*buffers)[i]->GetFormatDescription() == (*buffers)[5]->GetFormatDescription(),
                      wide || buffers == &out.audio)
                << i;
        }
    }
}

// One frame of a 4:3 recording that reads as 16:9, alone or before frames whose VAUX is blank, at the start, inside
// or at the end, keeps the recording's aspect: it changes no description and flags nothing. Two such frames are a
// recording of their own.
TEST(DVDemux, OneFrameThatTellsAnotherAspectKeepsTheStreams) {
    const struct {
        const char* name;
        // Frames marked as 16:9, and frames that tell no aspect. After a lone wide frame, blank
        // ones must not count as a second frame that confirms it.
        std::vector<std::size_t> wide, blankVAUX;
        std::vector<std::size_t> changes;  // the frames flagged as a change of format
    } cases[] = {
        {"inside", {3}, {}, {}}, {"before blank VAUX", {3}, {4, 5}, {}},
        {"first", {0}, {}, {}},  {"first, before blank VAUX", {0}, {1}, {}},
        {"last", {7}, {}, {}},   {"two", {3, 4}, {}, {3, 5}},
    };
    // In the case "two", frames 3 and 4 are wide, so the format changes at 3 and back at 5. In
    // "first", the wide frame opens the stream and must still take the aspect of those after it,
    // so the first frame alone cannot settle the format.
    const Bytes clean = ReadFile(DVFixture(kDVNTSC, {.frames = 8}));
    const Demultiplexed expected = Demultiplex(clean);
    for (const auto& test : cases) {
        Bytes stream = clean;
        // Refers to the copy made for this case, so that no damage carries over into the next.
        const auto frame = [&](std::size_t i) {
            return std::span(stream).subspan(i * kDVNTSC.frameSize, kDVNTSC.frameSize);
        };
        for (const std::size_t i : test.wide) MarkDVWidescreen(frame(i));
        for (const std::size_t i : test.blankVAUX) BlankDVPacks(frame(i), kDVVAUXPacks);
        const Demultiplexed out = Demultiplex(stream);

        EXPECT_TRUE(Each(out.muxed) == Split(stream, kDVNTSC.frameSize)) << test.name;
        for (const auto& [buffers, clean] :
             {std::pair{&out.muxed, &expected.muxed}, std::pair{&out.video, &expected.video},
              std::pair{&out.audio, &expected.audio}}) {
            ASSERT_EQ(buffers->size(), 8u) << test.name;
            for (std::size_t i = 0; i < buffers->size(); ++i) {
                const bool changes = std::ranges::count(test.changes, i) && buffers != &out.audio;
                // A wide frame gets a description of its own only in a case that expects changes.
                // A lone one is listed in wide but must keep the description of the undamaged run.
                const bool wide = std::ranges::count(test.wide, i) && !test.changes.empty() && buffers != &out.audio;
                EXPECT_EQ((*buffers)[i]->GetDiscontinuityFlags(), changes ? UInt32{kDiscontinuity_FormatChanged} : 0u)
                    << test.name << " " << i;
                // The undamaged run is 4:3 throughout, so differing from it means being described
                // as 16:9.
                EXPECT_EQ((*buffers)[i]->GetFormatDescription() == (*clean)[i]->GetFormatDescription(), !wide)
                    << test.name << " " << i;
                EXPECT_EQ((*buffers)[i]->GetPresentationTimeStamp(), (*clean)[i]->GetPresentationTimeStamp())
                    << test.name << " " << i;
            }
        }
    }
}

// No frame tells both the aspect and the sound, as where a head clogs from the start: one frame tells the aspect and
// the next the sound, and the frames begin in that aspect, the sound under the first of them.
TEST(DVDemux, TheStartsAspectAndSoundMayComeFromTwoFrames) {
    const Path file = DVFixture(kDVNTSC, {.widescreen = true});
    const Bytes clean = ReadFile(file);
    Bytes stream = clean;
    const auto frame = [&](std::size_t i) {
        return std::span(stream).subspan(i * kDVNTSC.frameSize, kDVNTSC.frameSize);
    };
    // Frame 0 tells neither the aspect nor the sound.
    BlankDVPacks(frame(0), kDVVAUXPacks | kDVAAUXPacks);
    // Frames 1 and 3 lose their audio packs and tell the aspect, 2 and 4 lose VAUX and tell the
    // sound. The start therefore has to wait for frame 1 for the one and frame 2 for the other.
    for (std::size_t i = 1; i < 5; ++i) BlankDVPacks(frame(i), i % 2 ? kDVAAUXPacks : kDVVAUXPacks);
    const Demultiplexed expected = Demultiplex(clean);
    const Demultiplexed out = Demultiplex(stream);

    EXPECT_TRUE(Each(out.muxed) == Split(stream, kDVNTSC.frameSize));
    for (const auto& [buffers, clean] : {std::pair{&out.muxed, &expected.muxed}, std::pair{&out.video, &expected.video},
                                         std::pair{&out.audio, &expected.audio}}) {
        ASSERT_EQ(buffers->size(), 5u);
        for (std::size_t i = 0; i < buffers->size(); ++i) {
            // Even frame 0 must carry the 16:9 description and the sound format of the undamaged
            // run, though both are told only later.
            EXPECT_EQ((*buffers)[i]->GetFormatDescription(), (*clean)[i]->GetFormatDescription()) << i;
            EXPECT_EQ((*buffers)[i]->GetPresentationTimeStamp(), (*clean)[i]->GetPresentationTimeStamp()) << i;
            EXPECT_EQ((*buffers)[i]->GetDiscontinuityFlags(), 0u) << i;
        }
    }
    // Frames 0, 1 and 3 have no audio packs; 2 and 4 keep their own sound, which is checked next.
    EXPECT_EQ(out.silenced.frames, 3u);
    for (const std::size_t i : {2, 4}) EXPECT_TRUE(BytesOf(*out.audio[i]) == BytesOf(*expected.audio[i])) << i;
}

// Sound whose source-control pack marks it as played at a speed that gives none is silence, counted apart from sound
// that the tape lost.
TEST(DVDemux, CountsSoundPlayedAtNoSoundSpeedApartFromSoundLost) {
    const Bytes clean = ReadFile(DVFixture(kDVNTSC));
    Bytes stream = clean;
    const auto frame = [&](std::size_t i) {
        return std::span(stream).subspan(i * kDVNTSC.frameSize, kDVNTSC.frameSize);
    };
    // The pack follows the three bytes of the block's ID, and the speed is in the pack's fourth
    // byte, so it is byte 6 of the block.
    constexpr std::size_t kPackStart = 3, kSpeedByte = kPackStart + 3;
    constexpr UInt8 kNoSoundSpeed = 0x7F;
    for (const std::size_t i : {1, 2}) {
        const std::span<std::byte> bytes = frame(i);
        for (std::size_t block = 0; block < bytes.size(); block += DIF::kBlockSize) {
            // The section type is in the masked bits of a block's first byte. Audio blocks carry
            // different packs in turn, so only those with a source-control pack are changed.
            if ((ToUInt8(bytes[block]) & DIF::kSectionMask) != DIF::kAudio ||
                ToUInt8(bytes[block + kPackStart]) != DIF::kAAUXSourceControlPack)
                continue;
            // Sets the low seven bits and leaves the highest as the recording has it.
            bytes[block + kSpeedByte] |= std::byte{kNoSoundSpeed};
        }
    }
    // Frame 3 loses its audio packs, so its sound counts as lost, unlike that of frames 1 and 2,
    // whose packs are there and tell the speed.
    BlankDVPacks(frame(3), kDVAAUXPacks);
    const Demultiplexed expected = Demultiplex(clean);
    const Demultiplexed out = Demultiplex(stream);

    ASSERT_EQ(out.audio.size(), 5u);
    double seconds = 0, secondsAtSpeed = 0;
    for (std::size_t i = 0; i < 5; ++i) {
        const Bytes sound = BytesOf(*out.audio[i]);
        const bool silent = std::ranges::all_of(sound, [](std::byte b) { return b == std::byte{0}; });
        // Frames 1 to 3 are silent whatever the reason; only the counts below tell the two reasons
        // apart.
        EXPECT_EQ(silent, i >= 1 && i <= 3) << i;
        if (!silent) {
            EXPECT_TRUE(sound == BytesOf(*expected.audio[i])) << i;
        }
        const double length = double(out.audio[i]->GetNumSamples()) / 48000;
        if (silent) seconds += length;
        if (i == 1 || i == 2) secondsAtSpeed += length;
    }
    // This total covers both reasons: two frames at the speed without sound and one that was lost.
    // The counts at no-sound speed are a part of it, not an addition.
    EXPECT_EQ(out.silenced.frames, 3u);
    EXPECT_NEAR(out.silenced.seconds, seconds, 1e-6);
    EXPECT_EQ(out.silenced.framesAtNoSoundSpeed, 2u);
    EXPECT_NEAR(out.silenced.secondsAtNoSoundSpeed, secondsAtSpeed, 1e-6);
}

TEST(DVDemux, AFrameWhosePacksAreAllBlankTakesItsFormatFromItsHeader) {
    for (const char* name : {"sony_good_quality.dv", "sony_head_clog.dv"}) {
        const auto file = Sample(name);
        // Skipping returns from the whole test, so one missing recording also leaves out those
        // after it in the list.
        if (!file) GTEST_SKIP() << "CAIRN_SAMPLES is not set";
        Bytes stream = ReadFile(*file);
        const std::size_t frames = stream.size() / kDVNTSC.frameSize;
        for (std::size_t frame = 0; frame < frames; ++frame) {
            BlankDVPacks(std::span(stream).subspan(frame * kDVNTSC.frameSize, kDVNTSC.frameSize), kDVEveryPack);
        }
        const Demultiplexed out = Demultiplex(stream);
        ASSERT_EQ(out.video.size(), frames) << name;
        EXPECT_EQ(out.muxed.size(), frames) << name;
        // No frame tells the layout of the sound, so there is nothing to give silence a format,
        // and the output stays empty.
        EXPECT_TRUE(out.audio.empty()) << name;
        for (const auto& picture : out.video) {
            // With every pack blank the type still has to be that of NTSC DV, and no frame may be
            // flagged as a change.
            EXPECT_EQ(picture->GetFormatDescription()->GetMediaSubType(), kDVNTSC.codecType);
            EXPECT_EQ(picture->GetDiscontinuityFlags(), 0u);
        }
    }
}

TEST(DVDemux, MissingBlocksFlagTheNextFrameOfEveryOutput) {
    Bytes stream = ReadFile(DVFixture(kDVPAL));
    // Block 700 of the third frame, well inside it, as a PAL frame has 1800 blocks. Removing it
    // shifts all that follows by 80 bytes, so the unit has to find the start of the next frame.
    const auto at = static_cast<std::ptrdiff_t>(2 * kDVPAL.frameSize + 80 * 700);
    stream.erase(stream.begin() + at, stream.begin() + at + 80);
    const Demultiplexed out = Demultiplex(stream);
    // The frame that lacks a block is dropped on every output, not given short, which leaves four
    // of five.
    ASSERT_EQ(out.muxed.size(), 4u);
    ASSERT_EQ(out.video.size(), 4u);
    ASSERT_EQ(out.audio.size(), 4u);
    for (const Buffers* buffers : {&out.muxed, &out.video, &out.audio}) {
        for (std::size_t i = 0; i < 4; ++i) {
            // Frames 0 and 1 come before the gap. Buffer 2 is the stream's fourth frame, the first
            // after the break, and it alone carries the flag.
            EXPECT_EQ((*buffers)[i]->GetDiscontinuityFlags(), i == 2 ? UInt32{kDiscontinuity_StreamBreak} : 0u) << i;
        }
    }
}

TEST(DVDemux, PicturesAloneAreAllDelivered) {
    const Bytes stream = ReadFile(DVFixture(kDVNTSC));
    Graph graph;
    CairnUnit& demux = graph.Add(UnitKind::DVDemux);
    graph.Connect(graph.Make<ListProducer>(MakeChunks(stream, 80 * 100)).GetOutput(), demux);
    // Only the picture output is connected; the unit must not wait for anyone to take its frames
    // or sound.
    const auto& video = graph.Make<Collector>(Port{demux, kDemuxBus_Video});
    ASSERT_TRUE(graph.Run());
    EXPECT_EQ(video.buffers.size(), 5u);
}

TEST(DVDemux, TheDVModeIsSetBeforeInitialize) {
    const Ref<CairnUnit> demux = OpenUnit(UnitKind::DVDemux);
    AnnouncementCounter announcements(*demux, kCairnUnitProperty_DVMode);
    // Until Initialize the mode may be set again and again, and the last value is read back.
    demux->SetProperty<UInt8>(kCairnUnitProperty_DVMode, 0x80);
    demux->SetProperty<UInt8>(kCairnUnitProperty_DVMode, 0x00);
    EXPECT_EQ(demux->GetProperty<UInt8>(kCairnUnitProperty_DVMode), 0x00);
    // The value 0 would do, but two bytes are not the size of this property.
    EXPECT_STATUS(kCairnErr_InvalidValue, demux->SetProperty<UInt16>(kCairnUnitProperty_DVMode, 0));
    ScriptedInput input(*demux);
    demux->Initialize();
    // The mode is settled once the unit is initialized; a host has to choose it before.
    EXPECT_STATUS(kCairnErr_NotWritable, demux->SetProperty<UInt8>(kCairnUnitProperty_DVMode, 0x80));
    demux->Uninitialize();
    demux->Close();
}

TEST(DVDemux, QueueLimitsOfPicturesAndSoundLeaveRoomForAPullDown) {
    const Ref<CairnUnit> demux = OpenUnit(UnitKind::DVDemux);
    demux->SetProperty({kCairnUnitProperty_SuggestedQueueLimit, Scope::Output, kDemuxBus_Video},
                       CairnUnitQueueLimit{OrbTime::Make(1, 2), 10});
    const auto limit =
        demux->GetProperty<CairnUnitQueueLimit>({kCairnUnitProperty_QueueLimit, Scope::Output, kDemuxBus_Video});
    // The limit that holds is the suggested one plus room: 0.5 s grows by 0.1668 s, and 10 buffers
    // by 4.
    EXPECT_NEAR(limit.maximumDuration.GetSeconds(), 0.6668, 0.0001);
    EXPECT_EQ(limit.maximumCount, 14u);
    demux->Close();
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

using KEL::Unit::Helpers::DVFrameMinder;
using KEL::Unit::Helpers::MutableDVFrameMinder;

// A tone that runs on across frames, packed as unlocked audio of 1602 samples a frame: a rate of about 48012 Hz.
Bytes UnlockedTone(std::size_t frames) {
    // A frame lasts 1001/30000 s, so 1602 samples in each make 1602 * 30000 / 1001, about 48012 a
    // second.
    constexpr unsigned kSamples = 1602;
    const Bytes source = ReadFile(DVFixture(kDVNTSC));
    // Every frame is a copy of the fixture's first; only its sound and the packs that describe it
    // are changed.
    const ByteSpan first = ByteSpan(source).first(kDVNTSC.frameSize);
    Bytes stream;
    // Not reset between frames, so that the sine goes on without a jump. The click check below
    // relies on it.
    std::size_t sample = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        Bytes frame(first.begin(), first.end());
        MutableDVFrameMinder minder(frame);
        minder.SetupAudioParameters(DVFrameMinder::DVSampleRate::k48kHz, 16, 2, kSamples);
        // The bit is set after SetupAudioParameters, so that nothing it writes can undo it. The
        // place of the source pack depends on the sequence, and what is found there is checked
        // before it is changed.
        for (std::size_t s = 0; s < DIF::SequencesPerSegment(true); ++s) {
            std::byte* pack = &frame[s * DIF::kSequenceSize + DIF::AAUXSourcePackOffset(s)];
            if (pack[0] == std::byte{DIF::kAAUXSourcePack}) pack[1] |= std::byte{0x80};  // unlocked
        }
        // Two channels of 2 bytes make 4 bytes a sample; both channels get the same value, high
        // byte first.
        Bytes pcm(kSamples * 4);
        for (unsigned i = 0; i < kSamples; ++i, ++sample) {
            const auto value =
                static_cast<SInt16>(10000 * std::sin(2 * M_PI * 440 * static_cast<double>(sample) / 48012));
            for (int channel = 0; channel < 2; ++channel) StoreBigEndian<SInt16>(&pcm[i * 4 + channel * 2], value);
        }
        MutableDVFrameMinder(frame).PackAudio(pcm, 16, 2, kSamples);
        Append(stream, frame);
    }
    return stream;
}

TEST(DVDemux, UnlockedAudioThatRunsFastIsTunedToItsRateFromThe120thFrame) {
    const Bytes stream = UnlockedTone(140);
    Graph graph;
    CairnUnit& demux = graph.Add(UnitKind::DVDemux);
    graph.Connect(graph.Make<ListProducer>(MakeChunks(stream, 80 * 1500)).GetOutput(), demux);
    const auto& audio = graph.Make<Collector>(Port{demux, kDemuxBus_Audio});
    ASSERT_TRUE(graph.Run());

    const std::vector<UInt32> counts = SampleCounts(audio.buffers);
    ASSERT_GE(counts.size(), 140u);
    // Until the rate has been measured the samples pass as they are, 1602 a frame.
    for (std::size_t i = 0; i < 119; ++i) EXPECT_EQ(counts[i], 1602u) << i;
    // Five frames last 5 * 1001 / 30000 s, which is 8008 samples at 48000, and 1600 + 4 * 1602 is
    // 8008. The frames as recorded hold 8010, so two samples go in every five frames.
    const UInt32 cycle[] = {1600, 1602, 1602, 1602, 1602};
    // The cycle is counted from frame 119: frame 125 is place 1 and has 1602, frame 129 is place 0
    // and has 1600. Frames 119 to 124 are left unchecked around the change.
    for (std::size_t i = 125; i < 140; ++i) EXPECT_EQ(counts[i], cycle[(i - 119) % 5]) << i;

    // A click is a jump that the tone never makes: at most 2 pi 440 / 48000 of its amplitude between two samples.
    const Bytes pcm = BytesOf(audio.buffers);
    SInt32 largestStep = 0;
    // Steps by whole samples of 4 bytes, so only the first channel is compared with itself.
    for (std::size_t at = 4; at + 4 <= pcm.size(); at += 4) {
        const SInt32 step = LoadBigEndian<SInt16>(&pcm[at]) - LoadBigEndian<SInt16>(&pcm[at - 4]);
        largestStep = std::max(largestStep, std::abs(step));
    }
    // With an amplitude of 10000 the steepest step is 10000 * 2 pi * 440 / 48000, about 576. More
    // than 620 would be a click where samples were taken out; less than 560 would mean that the
    // tone itself is gone or flattened.
    EXPECT_LT(largestStep, 620);
    EXPECT_GT(largestStep, 560);
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

// 720p60 shot at 30: each frame's binary group packs say which of its two pictures is new. The second picture's blocks
// are numbered as channels 2 and 3, as a deck numbers them.
Bytes ShotAt30(ByteSpan stream, bool firstIsNew) {
    Bytes patched(stream.begin(), stream.end());
    const std::size_t sequences = kDV720p60.frameSize / DIF::kSequenceSize;
    for (std::size_t frame = 0; frame + kDV720p60.frameSize <= patched.size(); frame += kDV720p60.frameSize) {
        for (std::size_t at = 0; at < kDV720p60.frameSize; at += DIF::kBlockSize) {
            std::byte& id = patched[frame + at + 1];
            // The high four bits of the ID's second byte stay, and the low four take the channel
            // code of the segment that the block lies in.
            id = (id & std::byte{0xF0}) | static_cast<std::byte>(DIF::kChannelCodes[at / DIF::SegmentSize(true)]);
        }
        for (std::size_t s = 0; s < sequences; ++s) {
            const bool second = s >= sequences / 2;
            // The picture that is new gets a mark, 0x02 in the first half of the frame or 0x01 in
            // the second; the repeated one gets 0.
            const UInt8 active = second ? (firstIsNew ? 0 : 0x01) : (firstIsNew ? 0x02 : 0);
            for (std::size_t block = 0; block < DIF::kSubcodeBlocks; ++block) {
                for (std::size_t sync = 0; sync < DIF::kSyncBlocksPerSubcodeBlock; ++sync) {
                    std::byte* pack = &patched[frame + s * DIF::kSequenceSize + DIF::SubcodePackOffset(block, sync)];
                    // Timecode packs stay, so the frames keep their labels; every other subcode
                    // pack becomes the binary group that says which picture is new.
                    if (pack[0] == std::byte{DIF::kTimecodePack}) continue;
                    const Bytes group = MakeBytes({DIF::kBinaryGroupPack, 0x50 | active, 0x30, 0, 0});
                    std::ranges::copy(group, pack);
                }
            }
        }
    }
    return patched;
}

TEST(DVDemux, RemovesPullDownAndTimesThePicturesThatAreLeftAtTheirShootingRate) {
    const Bytes stream = ReadFile(DVFixture(kDV720p60));
    for (const bool firstIsNew : {true, false}) {
        SCOPED_TRACE(firstIsNew);
        const Bytes patched = ShotAt30(stream, firstIsNew);
        // Ten pictures, two for each frame, from which the unit should keep five.
        const std::vector<Bytes> pictures = Split(patched, kDV720p60.frameSize / 2);
        const Demultiplexed out = Demultiplex(patched);
        ASSERT_EQ(out.video.size(), 5u);
        // Half a picture period of 59.94 late when the new picture is the second of each pair.
        const SInt64 phase = firstIsNew ? 0 : 501;
        for (std::size_t i = 0; i < out.video.size(); ++i) {
            // Picture i of the output is number 2i of the stream when the first of each pair is
            // new, and 2i + 1 when the second is.
            EXPECT_EQ(BytesOf(*out.video[i]), pictures[2 * i + (firstIsNew ? 0 : 1)]) << i;
            EXPECT_EQ(out.video[i]->GetPresentationTimeStamp(), OrbTime::Make(phase + SInt64(i) * 1001, 30000)) << i;
            // Each picture left lasts as long as the pair it came from, so no gap remains where
            // its repeat was taken out.
            EXPECT_EQ(out.video[i]->GetDuration(), OrbTime::Make(1001, 30000)) << i;
        }
    }
}

}  // namespace
}  // namespace Cairn::Testing

#include "Platform/AVC/DVFramer.h"
#include "Platform/Host/PacketAttachments.h"

namespace Cairn::Testing {
namespace {

// Buffers of 250 source packets of 480 bytes, with a record for each.
Buffers WithPacketRecords(ByteSpan stream, UInt8 flags, UInt32 claimedLength, UInt64 firstHostTime, UInt8 dvMode = 0) {
    // 250 packets of 480 bytes are 120000 bytes, exactly one NTSC frame of 25 Mbit/s, so there a
    // buffer begins with a frame. The last buffer may be shorter.
    constexpr std::size_t kPacket = 480, kPackets = 250;
    Buffers buffers;
    for (std::size_t at = 0; at < stream.size(); at += kPacket * kPackets) {
        const ByteSpan chunk = stream.subspan(at, std::min(kPacket * kPackets, stream.size() - at));
        std::vector<SkeinlinkPacketInformation> records(chunk.size() / kPacket);
        for (std::size_t i = 0; i < records.size(); ++i) {
            // The packets are numbered through the whole stream, so the host times go on from one
            // buffer to the next. The length claimed may differ from the 480 bytes that are there,
            // which is what one test needs.
            records[i] = {.hostTime = firstHostTime + (at / kPacket + i) * 133'466,
                          .packetLength = claimedLength,
                          .dvMode = dvMode,
                          .flags = flags};
        }
        Ref<OrbSampleBuffer> buffer = OrbSampleBuffer::Create(
            {.data = OrbBlockBuffer::CreateWithCopy(chunk), .numSamples = 1, .sizes = One(kPacket)});
        // The records go along as plain bytes, one for each packet and in the packets' order.
        buffer->SetAttachment(kCairnSampleBufferAttachmentKey_SkeinlinkPacketInformation,
                              Data::Create(std::as_bytes(std::span(records))));
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

Buffers VideoOf(Buffers input, UInt8 dvMode = kDVMode_625_50) {
    Graph graph;
    CairnUnit& demux = graph.Add(UnitKind::DVDemux);
    // Set before the graph runs, as the mode cannot be written once the unit is initialized.
    demux.SetProperty<UInt8>(kCairnUnitProperty_DVMode, dvMode);
    graph.Connect(graph.Make<ListProducer>(std::move(input)).GetOutput(), demux);
    const auto& video = graph.Make<Collector>(Port{demux, kDemuxBus_Video});
    EXPECT_TRUE(graph.Run());
    return video.buffers;
}

TEST(DVDemux, TakesHostTimesFromTheDevicesRecordsAndIgnoresLengthsThatOverrunTheData) {
    const Bytes stream = ReadFile(DVFixture(kDVNTSC));
    using Flag = SkeinlinkPacketInformation::Flag;
    const UInt8 all = Flag::kRecordValid | Flag::kHostTimeValid | Flag::kPacketLengthValid;

    const Buffers timed = VideoOf(WithPacketRecords(stream, all, 480, 1'000'000'000));
    ASSERT_EQ(timed.size(), 5u);
    for (std::size_t i = 0; i < timed.size(); ++i) {
        // A frame takes the time of the packet it begins in. Frame 1 begins with packet 250 and so
        // is 250 * 133466 = 33366500 later than frame 0.
        EXPECT_EQ(GetAttachedHostTime(*timed[i]), 1'000'000'000 + i * 250 * 133'466) << i;
        EXPECT_EQ(timed[i]->GetDiscontinuityFlags(), 0u) << i;
    }

    // Each record claims ten times the bytes that its packet has, together 1200000 in a buffer of
    // 120000. The claim has to be ignored and all five frames still found.
    const Buffers overrun = VideoOf(WithPacketRecords(stream, all, 4800, 1'000'000'000));
    EXPECT_EQ(overrun.size(), 5u);
    // Without kRecordValid the rest of the record does not count, not even a host time whose own
    // flag is set.
    const Buffers untrusted = VideoOf(WithPacketRecords(stream, Flag::kHostTimeValid, 480, 1'000'000'000));
    ASSERT_EQ(untrusted.size(), 5u);
    EXPECT_FALSE(GetAttachedHostTime(*untrusted[0]));
}

// DVCPRO50 whose packs are all blank from the first frame on, in packets of 480 bytes: only the unit's DV mode or the
// device's tells the size of a frame.
TEST(DVDemux, TheDVModeOfTheUnitOrOfThePacketsSaysWhatABlankFrameIs) {
    Bytes stream = ReadFile(DVFixture(kDV50NTSC));
    // Blanks every frame, so that no earlier or later one can tell the format either.
    for (std::size_t at = 0; at < stream.size(); at += kDV50NTSC.frameSize) {
        BlankDVPacks(std::span(stream).subspan(at, kDV50NTSC.frameSize), kDVEveryPack);
    }
    using Flag = SkeinlinkPacketInformation::Flag;
    const UInt8 lengths = Flag::kRecordValid | Flag::kPacketLengthValid;
    // The packets name DVCPRO50 in both cases, but in the first their flag is absent and the
    // unit's property has to tell it. In the second the unit is left at another mode, and the
    // packets' valid one has to win.
    const struct {
        const char* name;
        UInt8 unitMode;
        UInt8 flags;
    } cases[] = {{"the unit's", kDVMode_DVCPro50, lengths},
                 {"the packets'", kDVMode_625_50, lengths | Flag::kDVModeValid}};
    const auto wholeFrames = [](const Buffers& video) {
        return std::ranges::count_if(video, [](const auto& picture) {
            // A frame counts as whole when its size, type and flags are all right. A DVCPRO50
            // frame cut in two at the wrong size would still give buffers, so their number alone
            // proves little.
            return picture->GetDataBuffer()->GetDataLength() == kDV50NTSC.frameSize &&
                   picture->GetFormatDescription()->GetMediaSubType() == kDV50NTSC.codecType &&
                   picture->GetDiscontinuityFlags() == 0;
        });
    };
    for (const auto& c : cases) {
        const Buffers video = VideoOf(WithPacketRecords(stream, c.flags, 480, 0, kDVMode_DVCPro50), c.unitMode);
        EXPECT_EQ(video.size(), 5u) << c.name;
        EXPECT_EQ(wholeFrames(video), 5) << c.name;
    }
    // With neither, the frames are taken for 25 Mbit/s.
    EXPECT_EQ(wholeFrames(VideoOf(WithPacketRecords(stream, lengths, 480, 0, kDVMode_DVCPro50))), 0);
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

TEST(DVDemux, ANoDataMarkerGivesOneOnEveryOutputUnderItsLastDescription) {
    const Bytes stream = ReadFile(DVFixture(kDVPAL));
    Buffers input = MakeChunks(stream, 80 * 900);
    // The marker has no description of its own and comes last, numbered after the chunks. The
    // chunks are half a PAL frame long, so it arrives after a completed frame.
    input.push_back(CairnSampleBufferCreateNoDataMarker(1, nullptr, input.size(), 0));
    Graph graph;
    CairnUnit& demux = graph.Add(UnitKind::DVDemux);
    graph.Connect(graph.Make<ListProducer>(std::move(input)).GetOutput(), demux);
    const Collector* outputs[] = {&graph.Make<Collector>(Port{demux, kDemuxBus_Muxed}),
                                  &graph.Make<Collector>(Port{demux, kDemuxBus_Video}),
                                  &graph.Make<Collector>(Port{demux, kDemuxBus_Audio})};
    ASSERT_TRUE(graph.Run());
    for (const Collector* output : outputs) {
        // Five frames and the marker. Waiting for six on every output shows that the marker is
        // passed on to all three.
        ASSERT_EQ(output->buffers.size(), 6u);
        const OrbSampleBuffer& last = *output->buffers.back();
        EXPECT_EQ(GetNoDataReason(last), 1);
        // The marker counts on in the output's own numbers, after 0 to 4, and not in the input's.
        EXPECT_EQ(last.GetSequenceNumber(), 5u);
        // Having been given none, the marker takes the description of the last buffer before it,
        // and so each output's marker has its own.
        EXPECT_EQ(last.GetFormatDescription(), output->buffers[4]->GetFormatDescription());
    }
}

}  // namespace
}  // namespace Cairn::Testing

namespace Cairn::Testing {
namespace {

TEST(DVDemux, AGraphResetAfterItsEndGivesTheSameBytesAgain) {
    const Path file = DVFixture(kDVPAL);
    const Bytes stream = ReadFile(file);
    Graph graph;
    CairnUnit& master = graph.Add(UnitKind::MasterDemux);
    graph.Connect(
        graph.Make<ListProducer>(MakeChunks(stream, 80 * 777, OrbFormatDescription::CreateMuxed(kMuxedStreamType_DV)))
            .GetOutput(),
        master);
    auto& video = graph.Make<Collector>(Port{master, kDemuxBus_Video});
    auto& audio = graph.Make<Collector>(Port{master, kDemuxBus_Audio});
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(graph.Run()) << run;
        // In PAL DV a picture is the whole frame, so the pictures joined together are the stream
        // itself.
        EXPECT_TRUE(SameBytes(BytesOf(video.buffers), stream)) << run;
        EXPECT_TRUE(SameBytes(BytesOf(audio.buffers), DVAudioByFFmpeg(file, 2))) << run;
        // The second run has to begin at zero again; a unit that kept its clock through the reset
        // would go on from the end of the first.
        EXPECT_EQ(audio.buffers.at(0)->GetPresentationTimeStamp(), OrbTime::Make(0, 48000)) << run;
        // The lists are emptied by hand between the runs, so that the second comparison sees the
        // second run's buffers alone.
        video.buffers.clear();
        audio.buffers.clear();
        graph.Reset();
    }
}

}  // namespace
}  // namespace Cairn::Testing
