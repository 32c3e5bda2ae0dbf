/*
 * Builds small MPEG video sequences and pictures in memory and checks what the parser reads from
 * them: sequence fields, picture types, delays, coding extensions and the predicted delay of the
 * next group. Most of this goes through getSequenceInformation, which takes a group of pictures,
 * each with the offset of its header, and fills in only the outputs it is given. Further tests
 * cover input cut at any length, the tables for durations and field counts, and the audio frame
 * header.
 */
#include <gtest/gtest.h>

#include "Bundle/Mpeg2Mux/VideoElementaryStream.h"
#include "Support/Files.h"
#include "Support/MpegVideo.h"

namespace KEL {
namespace {

using Cairn::Testing::Bytes;
using Cairn::Testing::Picture;
using Cairn::Testing::PictureFields;
using Cairn::Testing::SequenceHeader;
using Cairn::Testing::SequenceHeaderFields;
using Info = VideoElementaryStream::SequenceHeaderInformation;

Bytes Concatenate(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The picture with its header offset: the byte after its own picture start code.
VideoElementaryStream::Picture At(const Bytes& bytes) {
    // FindStartCode gives the offset of the code byte itself, the last of the four, so the header
    // begins one further on. Without a picture start code the offset is the size, which leaves no
    // header bytes to read.
    const std::optional<std::size_t> code = FindStartCode(bytes, StartCode::kPicture, bytes.size());
    return {bytes, code ? *code + 1 : bytes.size()};
}

TEST(VideoElementaryStream, ReadsTheSequenceHeaderBehindEitherQuantiserMatrix) {
    const struct {
        bool intra, nonIntra;
        std::size_t extensionAt;
    } cases[] = {{false, false, 12}, {true, false, 76}, {false, true, 76}, {true, true, 140}};
    for (const auto& c : cases) {
        // The bit rate and the buffer size are too large for the 18 and 10 bits that the sequence
        // header has for them. Their upper parts, 3 and 2, are in the extension, so both headers
        // must be read and joined to get them back.
        SequenceHeaderFields fields{.width = 1440,
                                    .height = 1080,
                                    .frameRateCode = 4,
                                    .bitRate = (3 << 18) | 62'500,
                                    .vbvBufferSize = (2 << 10) | 488,
                                    .intraMatrix = c.intra,
                                    .nonIntraMatrix = c.nonIntra,
                                    .progressiveSequence = 1,
                                    .frameRateExtensionN = 1,
                                    .frameRateExtensionD = 2};
        const Bytes sequence = SequenceHeader(fields);
        EXPECT_EQ(VideoElementaryStream::FindSequenceExtension(sequence), c.extensionAt);
        const Bytes picture = Concatenate({sequence, Picture({})});

        Info info;
        const VideoElementaryStream::Picture pictures[] = {At(picture)};
        VideoElementaryStream::getSequenceInformation(info, pictures, 0, {});
        EXPECT_TRUE(info.headerFound);
        EXPECT_TRUE(info.sequenceExtensionFound);
        EXPECT_EQ(info.horizontal_size, 1440);
        EXPECT_EQ(info.vertical_size, 1080);
        EXPECT_EQ(info.frame_rate_code, 4);
        EXPECT_EQ(info.bit_rate, (3u << 18) | 62'500);
        EXPECT_EQ(info.vbv_buffer_size, (2u << 10) | 488);
        EXPECT_EQ(info.profile_and_level_indication, 0x46);
        EXPECT_EQ(info.progressive_sequence, 1);
        EXPECT_EQ(info.chroma_format, 1);
        EXPECT_EQ(info.frame_rate_extension_n, 1);
        EXPECT_EQ(info.frame_rate_extension_d, 2);
        // The extension scales the rate by (1 + 1) / (2 + 1), so a frame lasts 3/2 as long:
        // 1,351,350 ticks of 27 MHz.
        EXPECT_EQ(VideoElementaryStream::getFrameDuration(info), 900'900 * 3 / 2);
    }
}

// The delay's 16 bits are spread over three bytes of the picture header; 0x8001 sets the two ends
// and 0x0FF0 the middle. 0xFFFF is handed back as it stands.
TEST(VideoElementaryStream, ReadsEachPicturesTypeDelayAndCodingExtension) {
    const Bytes pictures[] = {
        Concatenate({SequenceHeader({}), Picture({.type = 1, .vbvDelay = 0x8001, .topFieldFirst = 1})}),
        Picture({.type = 3, .vbvDelay = 0x0FF0, .topFieldFirst = 0, .repeatFirstField = 1, .progressiveFrame = 0}),
        Picture({.type = 2, .vbvDelay = 0xFFFF, .codingExtension = false}),
        // The extension that the stream puts too far behind its header is not looked for.
        Picture({.type = 2, .vbvDelay = 7, .gapBeforeExtension = 9}),
    };
    std::vector<VideoElementaryStream::Picture> group;
    for (const Bytes& picture : pictures) group.push_back(At(picture));

    Info info;
    // The output arrays have one entry for each picture of the group.
    SInt8 types[4];
    int delays[4];
    PictureCodingExtensionInformation records[4];
    VideoElementaryStream::getSequenceInformation(info, group, 0, {types, delays, records});
    EXPECT_EQ(std::vector<SInt8>(types, types + 4), (std::vector<SInt8>{1, 3, 2, 2}));
    EXPECT_EQ(std::vector<int>(delays, delays + 4), (std::vector<int>{0x8001, 0x0FF0, 0xFFFF, 7}));
    const SInt8 none = PictureCodingExtensionInformation::kNotFound;
    // Columns are top_field_first, repeat_first_field and progressive_frame. A picture whose
    // extension is not found has kNotFound in all three, so that it cannot be taken for one with
    // cleared flags.
    const SInt8 expected[4][3] = {{1, 0, 1}, {0, 1, 0}, {none, none, none}, {none, none, none}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i].top_field_first, expected[i][0]) << i;
        EXPECT_EQ(records[i].repeat_first_field, expected[i][1]) << i;
        EXPECT_EQ(records[i].progressive_frame, expected[i][2]) << i;
    }
}

TEST(VideoElementaryStream, PredictsTheNextDelayAndLeavesTheTransferOutWithoutABitRate) {
    const Bytes first =
        Concatenate({SequenceHeader({.frameRateCode = 4, .bitRate = 62'500}), Picture({.vbvDelay = 9000})});
    const Bytes last = Picture({.type = 3, .vbvDelay = 5000, .sliceBytes = 1000});
    const VideoElementaryStream::Picture group[] = {At(first), At(last)};
    // Bytes are counted from the last picture's header to the header of the picture after it. That
    // one is not in the group, so it is taken to have as many bytes before its header as the
    // group's first picture.
    const SInt64 bytes = SInt64(last.size()) - SInt64(group[1].headerOffset) + SInt64(group[0].headerOffset);

    Info info;
    std::optional<int> next;
    VideoElementaryStream::getSequenceInformation(info, group, 0, {.nextVbvDelay = &next});
    // 3003 ticks a frame at 29.97 Hz; the bytes at 25 Mb/s, rounded up.
    EXPECT_EQ(next, 5000 + 3003 - (bytes * 90'000 + 62'500 * 50 - 1) / (62'500 * 50));

    Info withoutRate;
    const Bytes unrated = Concatenate({SequenceHeader({.bitRate = 0, .extension = false}), Picture({})});
    const VideoElementaryStream::Picture alone[] = {At(unrated)};
    VideoElementaryStream::getSequenceInformation(withoutRate, alone, 0, {.nextVbvDelay = &next});
    EXPECT_TRUE(withoutRate.headerFound);
    // With a bit rate of zero there is no transfer time to subtract, so the prediction is the
    // delay plus one frame: 4660 + 3003 = 7663.
    EXPECT_EQ(next, 0x1234 + 3003);
}

TEST(VideoElementaryStream, TreatsWhatIsCutOffAsNotFound) {
    const Bytes whole =
        Concatenate({SequenceHeader({.intraMatrix = true, .nonIntraMatrix = true}), Picture({.sliceBytes = 0})});
    // From the code byte back to the first byte of the start code.
    const std::size_t pictureStart = *FindStartCode(whole, StartCode::kPicture, whole.size()) - 3;
    for (std::size_t length = 0; length <= whole.size(); ++length) {
        // A copy of exactly that length, so that the sanitizer sees every read past it.
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        Info info;
        SInt8 type;
        int delay;
        PictureCodingExtensionInformation record;
        std::optional<int> next;
        // The header offset stays that of the whole picture, so for short cuts it lies beyond the
        // end, and the parser has to accept that.
        const VideoElementaryStream::Picture group[] = {{cut, pictureStart + 4}};
        VideoElementaryStream::getSequenceInformation(info, group, 0, {{&type, 1}, {&delay, 1}, {&record, 1}, &next});
        // Each part counts as found once its last needed byte is there: 12 bytes for the sequence
        // header, 10 from offset 140 for the extension, and the start code with four header bytes
        // for the delay, which is negative until then.
        EXPECT_EQ(info.headerFound, length >= 12) << length;
        EXPECT_EQ(info.sequenceExtensionFound, length >= 140 + 10) << length;
        EXPECT_EQ(delay >= 0, length >= pictureStart + 8) << length;
    }
}

// Results are in half frames. In a progressive sequence a repeat shows the frame three times with
// the top flag set and twice without it, so 6 and 4; otherwise a repeat adds one field, so 3. A
// flag of -1, not found, falls back to the plain 2.
TEST(VideoElementaryStream, CountsFramePeriodsAndDurations) {
    const struct {
        SInt8 progressive, top, repeat;
        int expected;
    } periods[] = {{1, 1, 1, 6}, {1, 0, 1, 4}, {1, -1, 1, 2}, {1, 1, 0, 2}, {0, 0, 1, 3}, {0, 1, 0, 2}, {-1, 1, 1, 2}};
    for (const auto& p : periods)
        EXPECT_EQ(VideoElementaryStream::getTwoTimesNumDisplayTimes(p.progressive, p.top, p.repeat), p.expected);

    const struct {
        SInt8 code;
        int ticks;
        const char* text;
    } rates[] = {{1, 1'126'125, "23.976"}, {4, 900'900, "29.97"}, {8, 450'000, "60"}, {0, 0, ""}, {9, 0, ""}};
    for (const auto& r : rates) {
        // Starts out non-empty, so that codes 0 and 9, which have no rate, are seen to clear the
        // text.
        std::string text = "x";
        EXPECT_EQ(VideoElementaryStream::getFrameDuration(&text, r.code, false, 0, 0), r.ticks);
        EXPECT_EQ(text, r.text);
    }
}

TEST(AudioElementaryStream, ReadsTheBitRateAndSamplingFrequency) {
    // In the third byte, 0xC4, the upper four bits are the bit rate index, 12, and the next two
    // the sampling frequency, 1. Two bytes are therefore too few to answer from.
    const Bytes header = Cairn::Testing::MakeBytes({0xFF, 0xFD, 0xC4, 0x00});  // layer II, 384 kb/s, 48 kHz
    const auto information = AudioElementaryStream::getInformation(header);
    ASSERT_TRUE(information);
    EXPECT_EQ(information->bitrateIndex, 12);
    EXPECT_EQ(information->samplingFrequency, 1);
    EXPECT_FALSE(AudioElementaryStream::getInformation(ByteSpan(header).first(2)));
}

}  // namespace
}  // namespace KEL
