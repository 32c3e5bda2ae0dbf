/*
 * Converts groups of coded pictures to another frame rate and checks the headers that result:
 * field flags, rate codes, scanning and VBV delays. The converter rewrites the pictures in place
 * and takes them in decode order, while the pull-down cadence follows display order. It also
 * carries the cadence and the delay from one group to the next, so the groups of a stream go
 * through one converter in their order. Most groups are built in memory; the last test converts a
 * real stream and has ffprobe and ffmpeg read the result.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Bundle/Mpeg2Mux/FrameRateConverter.h"
#include "Platform/Core/Bytes.h"
#include "Support/Files.h"
#include "Support/MpegVideo.h"
#include "Support/Process.h"

namespace KEL {
namespace {

using Cairn::Testing::Bytes;
using Cairn::Testing::PictureFields;
using Cairn::Testing::SequenceHeaderFields;

// A group of coded pictures as a stream cuts it: each from its first header to the next picture's.
struct Group {
    std::vector<Bytes> pictures;
    // Always one longer than pictures once a group is complete. The last entry closes the span of
    // the last picture, which is measured from header to header.
    std::vector<std::size_t> headerOffsets;  // one more, for the next group's first picture

    // The spans point into pictures, so the converter can change bytes but not lengths. They are
    // made anew for each conversion, since resizing a picture would leave old ones dangling.
    std::vector<MutableByteSpan> Spans() { return {pictures.begin(), pictures.end()}; }
    FrameRateConverter::Result Convert(FrameRateConverter& converter) {
        return converter.processOneGroup(Spans(), headerOffsets);
    }
};

// The picture must contain a picture start code; the result of the search is used without a check.
std::size_t HeaderOffset(const Bytes& picture) {
    return *FindStartCode(picture, StartCode::kPicture, picture.size()) + 1;
}

// Pass null for a group without a sequence header. Otherwise the header goes in front of the first
// picture only, and that picture's header offset grows by its length.
Group MakeGroup(const SequenceHeaderFields* sequence, std::initializer_list<PictureFields> pictures) {
    Group group;
    for (const PictureFields& fields : pictures) {
        Bytes picture = group.pictures.empty() && sequence ? Cairn::Testing::SequenceHeader(*sequence) : Bytes();
        const Bytes coded = Cairn::Testing::Picture(fields);
        picture.insert(picture.end(), coded.begin(), coded.end());
        group.headerOffsets.push_back(HeaderOffset(picture));
        group.pictures.push_back(std::move(picture));
    }
    // Stands for a next group whose first picture has nothing but its four-byte start code before
    // the header.
    group.headerOffsets.push_back(4);
    return group;
}

struct Flags {
    int topFieldFirst, repeatFirstField;
    bool operator==(const Flags&) const = default;
};

// Both flags are in one byte of the picture coding extension, top_field_first in bit 7 and
// repeat_first_field in bit 1: 0x82 gives {1, 1}. The picture must have that extension.
Flags FlagsOf(const Bytes& picture) {
    const ByteSpan header = ByteSpan(picture).subspan(HeaderOffset(picture));
    const std::size_t x = *VideoElementaryStream::FindPictureCodingExtension(header);
    const UInt8 byte = ToUInt8(header[x + 4]);
    return {byte >> 7, byte >> 1 & 1};
}

int VbvDelayOf(const Bytes& picture) {
    const ByteSpan h = ByteSpan(picture).subspan(HeaderOffset(picture));
    // The 16 bits are spread as 3, 8 and 5: for 0xFFFF that is 57344 + 8160 + 31 = 65535.
    return (ToUInt8(h[1]) & 7) << 13 | ToUInt8(h[2]) << 5 | ToUInt8(h[3]) >> 3;
}

// 23.976 Hz, progressive: the source for pull-down.
const SequenceHeaderFields kFilm{.frameRateCode = 1, .progressiveSequence = 1};

TEST(FrameRateConverter, GivesFilmTheTwoThreeCycleInDisplayOrder) {
    Group group = MakeGroup(&kFilm, {{.type = 1}, {.type = 3}, {.type = 3}, {.type = 2}, {.type = 3}, {.type = 3}});
    FrameRateConverter converter(30, false);
    ASSERT_EQ(group.Convert(converter), FrameRateConverter::kConverted);

    // Decode order I B B P B B is shown as B B I B B P.
    const int displayOrder[] = {1, 2, 0, 4, 5, 3};
    // The cycle is three fields from the top, two from the bottom, three from the bottom, two from
    // the top. Three fields turn the parity over for the next picture and two keep it. Four
    // pictures thus fill ten fields, five frames, which takes 23.976 Hz to 29.97 Hz.
    const Flags expected[] = {{1, 1}, {0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 0}};
    for (int shown = 0; shown < 6; ++shown)
        EXPECT_EQ(FlagsOf(group.pictures[displayOrder[shown]]), expected[shown]) << shown;

    const ByteSpan sequence = group.pictures[0];
    EXPECT_EQ(ToUInt8(sequence[7]) & 0xF, 4) << "29.97";
    const std::size_t extension = *VideoElementaryStream::FindSequenceExtension(sequence);
    // This has to be cleared: in a progressive sequence repeat_first_field repeats whole frames,
    // not a field.
    EXPECT_EQ(ToUInt8(sequence[extension + 5]) >> 3 & 1, 0) << "progressive_sequence";
    EXPECT_EQ(ToUInt8(sequence[extension + 9]) & 0x7F, 0) << "frame-rate extension";

    // The cadence runs on into a group without a sequence header, which stays without one.
    Group next = MakeGroup(nullptr, {{.type = 2}, {.type = 3}, {.type = 3}});
    const Bytes before = next.pictures[0];
    ASSERT_EQ(next.Convert(converter), FrameRateConverter::kConverted);
    EXPECT_EQ(next.pictures[0].size(), before.size());
    // The two B pictures are shown before the P picture that precedes them in the stream, so they
    // take places seven and eight, the third and fourth of the cycle, and the P picture starts the
    // next cycle.
    EXPECT_EQ(FlagsOf(next.pictures[1]), (Flags{0, 1}));  // shown seventh
    EXPECT_EQ(FlagsOf(next.pictures[2]), (Flags{1, 0}));
    EXPECT_EQ(FlagsOf(next.pictures[0]), (Flags{1, 1}));
}

TEST(FrameRateConverter, ChoosesAConversionOnlyForAPairOfRatesThatHasOne) {
    const SequenceHeaderFields interlaced30{.frameRateCode = 4, .progressiveSequence = 0};
    const SequenceHeaderFields progressive25{.frameRateCode = 3, .progressiveSequence = 1};
    const struct {
        SequenceHeaderFields sequence;
        int target;
        bool progressive;
        bool converts;
        UInt8 code;
    } cases[] = {
        {interlaced30, 24, true, true, 1},  // 24 becomes 23.976 for a 29.97 source
        {interlaced30, 24, false, false, 0}, {progressive25, 50, true, true, 6}, {progressive25, 25, true, false, 0},
        {progressive25, 25, false, true, 3}, {kFilm, 60, true, true, 7},
    };
    for (const auto& c : cases) {
        Group group = MakeGroup(&c.sequence, {{.type = 1}, {.type = 3}});
        const std::vector<Bytes> before = group.pictures;
        FrameRateConverter converter(c.target, c.progressive);
        // The second call gets a group whose sequence header the first may already have rewritten
        // to the target rate, and must still give the same answer.
        for (int call = 0; call < 2; ++call) {
            EXPECT_EQ(group.Convert(converter),
                      c.converts ? FrameRateConverter::kConverted : FrameRateConverter::kNothingDone);
            if (!c.converts) {
                // When nothing is converted, not a byte may differ.
                EXPECT_EQ(group.pictures, before);
            }
        }
        if (c.converts) {
            EXPECT_EQ(ToUInt8(group.pictures[0][7]) & 0xF, c.code) << c.target;
        }
    }

    // Without a sequence extension nothing is known of the source's scanning.
    SequenceHeaderFields plain = kFilm;
    plain.extension = false;
    Group group = MakeGroup(&plain, {{.type = 1}});
    FrameRateConverter converter(30, false);
    EXPECT_EQ(group.Convert(converter), FrameRateConverter::kNothingDone);
}

TEST(FrameRateConverter, ChainsTheVbvDelayAcrossGroupsThatGrow) {
    // 29.97i to 23.976p at 25 Mb/s: each picture adds a frame of 23.976 Hz less its transfer time.
    const SequenceHeaderFields sequence{.frameRateCode = 4, .bitRate = 62'500, .vbvBufferSize = 488};
    Group first = MakeGroup(&sequence, {{.type = 1, .vbvDelay = 20'000, .sliceBytes = 30'000}});
    Group second = MakeGroup(nullptr, {{.type = 2, .sliceBytes = 20'000},
                                       {.type = 3, .sliceBytes = 9000},
                                       {.type = 3, .vbvDelay = 0xFFFF, .sliceBytes = 9000}});
    // The first group's last picture is measured up to the header of the second group's first
    // picture, so its closing offset has to be that picture's own.
    first.headerOffsets.back() = second.headerOffsets[0];
    FrameRateConverter converter(24, true);
    ASSERT_EQ(first.Convert(converter), FrameRateConverter::kConverted);
    ASSERT_EQ(second.Convert(converter), FrameRateConverter::kConverted);

    // The first picture starts a quarter frame of 29.97 Hz early: 751 ticks.
    const SInt64 start = 20'000 - 751;
    EXPECT_EQ(VbvDelayOf(first.pictures[0]), start);
    // No delay exceeds the time that fills the buffer, less that of the bytes before the first picture header.
    const double ceiling = (488 * 16'384 - first.headerOffsets[0] * 8.0) / 25e6 * 90'000;
    // A picture of 30,000 bytes takes 864 ticks to send, so after 19,249 the next delay is 19,249
    // + 3753.75 - 864, rounded down to 22,138.
    const auto next = [&](SInt64 delay, SInt64 bytes) {
        // 1126125 / 300 ticks a frame, less bytes × 8 / 25e6 s, in 90 kHz ticks, rounded down.
        const double exact = delay + 1'126'125 / 300.0 - bytes * 8.0 * 90'000 / 25e6;
        return static_cast<SInt64>(std::floor(std::min(exact, ceiling)));
    };
    // The bytes from one picture header to the next, including any headers in front of the next
    // picture.
    const auto span = [](const Group& g, std::size_t i, std::size_t nextOffset) {
        return SInt64(g.pictures[i].size() - g.headerOffsets[i] + nextOffset);
    };
    const SInt64 second0 = next(start, span(first, 0, second.headerOffsets[0]));
    EXPECT_EQ(VbvDelayOf(second.pictures[0]), second0);
    // Each delay follows from the one computed before it, not from the delay that the source
    // picture had.
    const SInt64 second1 = next(second0, span(second, 0, second.headerOffsets[1]));
    EXPECT_EQ(VbvDelayOf(second.pictures[1]), second1);
    // A variable-rate mark is not kept when converting to film: the chain goes on through it.
    EXPECT_EQ(VbvDelayOf(second.pictures[2]), next(second1, span(second, 1, second.headerOffsets[2])));
}

// A delay of 0xFFFF marks a variable bit rate. Pull-down leaves it alone, unlike the conversion to
// film, which replaces it by a computed delay.
TEST(FrameRateConverter, KeepsTheVariableRateMarkWhenAddingPullDown) {
    Group group = MakeGroup(&kFilm, {{.type = 1, .vbvDelay = 0xFFFF}, {.type = 3, .vbvDelay = 0xFFFF}});
    FrameRateConverter converter(30, false);
    ASSERT_EQ(group.Convert(converter), FrameRateConverter::kConverted);
    EXPECT_EQ(VbvDelayOf(group.pictures[0]), 0xFFFF);
    EXPECT_EQ(VbvDelayOf(group.pictures[1]), 0xFFFF);
}

// Nothing is expected of the result here; the conversion only has to keep to the bytes there are.
// The header offsets remain those of the whole pictures, so they can point past the end of the cut
// one.
TEST(FrameRateConverter, StaysInsidePicturesCutAtAnyLength) {
    const Group whole = MakeGroup(&kFilm, {{.type = 1}, {.type = 3}});
    for (std::size_t picture = 0; picture < 2; ++picture) {
        for (std::size_t length = 0; length <= whole.pictures[picture].size(); ++length) {
            Group cut = whole;
            cut.pictures[picture].resize(length);
            // Gives back the spare capacity, so that an access past the end can show as one
            // outside the allocation.
            cut.pictures[picture].shrink_to_fit();
            FrameRateConverter converter(30, false);
            cut.Convert(converter);
        }
    }
}

// A 29.97i group without a bit rate, converted to a rate of 0, whose second picture has no coding extension.
void ConvertWithWarnings() {
    const SequenceHeaderFields sequence{.frameRateCode = 4, .bitRate = 0, .progressiveSequence = 0};
    Group group = MakeGroup(&sequence, {{.type = 1}, {.type = 3, .codingExtension = false}});
    FrameRateConverter converter(0, true);
    EXPECT_EQ(group.Convert(converter), FrameRateConverter::kConverted);
}

TEST(FrameRateConverter, TracesWarningsOnlyAtTheHostProgramsMuxerLevel) {
    // The test program runs itself again with the preference set. That run gets no result here and
    // goes straight to the conversion at the end, where it writes its warnings. The first run
    // searches that output for them, then converts without the preference and expects silence.
    if (const auto run = Cairn::Testing::RerunWithPreferences("[Host]\nMuxerDebugLevel = 1")) {
        for (const char* line : {"Muxer Warning: output frame rate not set correctly\n",
                                 "Muxer Warning: sequence bit rate not available\n",
                                 "Muxer Warning: picture_coding_extension is not found.\n"})
            EXPECT_NE(run->err.find(line), std::string::npos) << line << run->err;
        testing::internal::CaptureStderr();
        ConvertWithWarnings();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        return;
    }
    ConvertWithWarnings();
}

// Cuts an elementary stream into groups of pictures at its sequence and group headers.
std::vector<Group> SplitIntoGroups(const Bytes& stream) {
    std::vector<Group> groups;
    std::size_t unitStart = 0;
    bool inPicture = false, startsGroup = false;
    // Ends the open picture at the given offset, and does nothing if no picture start code has
    // been seen since the last cut. The next unit starts at the same offset, so headers found
    // there go with the picture that follows them.
    const auto close = [&](std::size_t end) {
        if (!inPicture) return;
        Bytes picture(stream.begin() + static_cast<std::ptrdiff_t>(unitStart),
                      stream.begin() + static_cast<std::ptrdiff_t>(end));
        // startsGroup was set by a header in front of this picture, so the picture opens a new
        // group. The first picture opens one in any case.
        if (startsGroup || groups.empty()) groups.emplace_back();
        groups.back().headerOffsets.push_back(HeaderOffset(picture));
        groups.back().pictures.push_back(std::move(picture));
        unitStart = end;
        inPicture = startsGroup = false;
    };
    for (std::size_t i = 0; i + 4 <= stream.size(); ++i) {
        // The upper three of four bytes must be 00 00 01, the prefix of a start code.
        if (LoadBigEndian<UInt32>(&stream[i]) >> 8 != 1) continue;
        const UInt8 code = ToUInt8(stream[i + 3]);
        if (code == 0xB3 || code == 0xB8 || code == 0x00) {
            // The open picture is closed before the flags are set, because close clears both. The
            // other way round, a sequence header's mark would go to the picture before it. In a
            // run of picture, sequence header, group header, picture, the cut falls at the
            // sequence header, and the group header finds nothing open.
            if (inPicture) close(i);
            if (code != 0x00) startsGroup = true;
            if (code == 0x00) inPicture = true;
        }
    }
    close(stream.size());
    // The closing offsets can be filled in only now that the following group is known. The last
    // group has none after it and gets 0.
    for (std::size_t g = 0; g < groups.size(); ++g)
        groups[g].headerOffsets.push_back(g + 1 < groups.size() ? groups[g + 1].headerOffsets[0] : 0);
    return groups;
}

TEST(FrameRateConverter, TurnsFilmIntoPullDownThatDecodesToTheSamePictures) {
    const Cairn::Testing::Path film = Cairn::Testing::Fixture(
        "film.m2v",
        "-f lavfi -i testsrc=size=320x240:rate=24000/1001 -frames:v 48 -c:v mpeg2video -g 12 -bf 2 "
        "-b:v 2M -minrate 2M -maxrate 2M -bufsize 1M -f mpeg2video");
    std::vector<Group> groups = SplitIntoGroups(Cairn::Testing::ReadFile(film));
    ASSERT_GE(groups.size(), 4u);

    // One converter for the whole stream, as the cadence has to run on across the group
    // boundaries.
    FrameRateConverter converter(30, false);
    Bytes converted;
    for (Group& group : groups) {
        ASSERT_EQ(group.Convert(converter), FrameRateConverter::kConverted);
        for (const Bytes& picture : group.pictures) converted.insert(converted.end(), picture.begin(), picture.end());
    }
    Cairn::Testing::TempDir folder;
    Cairn::Testing::WriteFile(folder / "pulldown.m2v", converted);

    const std::vector<std::string> rate =
        Cairn::Testing::FFprobe("-show_entries stream=avg_frame_rate", folder / "pulldown.m2v");
    ASSERT_EQ(rate.size(), 1u);
    EXPECT_TRUE(rate[0].starts_with("30000/1001")) << rate[0];
    const std::vector<std::string> flags = Cairn::Testing::FFprobe(
        "-show_entries frame=top_field_first,repeat_pict:frame_side_data=", folder / "pulldown.m2v");
    ASSERT_EQ(flags.size(), 48u);
    // Three fields from the top, two from the bottom, three from the bottom, two from the top.
    const char* cycle[] = {"1,1,", "0,0,", "0,1,", "1,0,"};
    for (std::size_t i = 0; i < flags.size(); ++i) EXPECT_EQ(flags[i], cycle[i % 4]) << i;

    // Keeps only the sixth column, the checksum of each decoded picture; the columns before it
    // hold times and durations, which differ between the two rates. Passthrough stops ffmpeg from
    // repeating or dropping pictures to even out the rate.
    const auto pictures = [](const Cairn::Testing::Path& file) {
        return Cairn::Testing::OutputOf("ffmpeg -nostdin -v error -i " + Cairn::Testing::Quote(file) +
                                        " -fps_mode passthrough -f framemd5 - | grep -v '^#' | cut -d, -f6");
    };
    const std::string expected = pictures(film);
    // Makes sure that there are checksums to compare, since two empty outputs would be equal too.
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 48);
    EXPECT_EQ(pictures(folder / "pulldown.m2v"), expected);
}

}  // namespace
}  // namespace KEL
