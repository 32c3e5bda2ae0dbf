#include <algorithm>

#include "Bundle/Units/Demux/MPEG2/PictureHeaders.h"
#include "Support/MpegVideo.h"

#include <gtest/gtest.h>

namespace Cairn::Testing {
namespace {

using KEL::Unit::PictureCodingType;
using KEL::Unit::PictureDamage;
using KEL::Unit::PictureScan;
using KEL::Unit::ScanPicture;

// A group header with closed_gop set.
const Bytes kClosedGroup = MakeBytes({0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x40});

std::size_t Find(const Bytes& bytes, std::initializer_list<int> code, std::size_t from) {
    const Bytes pattern = MakeBytes(code);
    return static_cast<std::size_t>(
        std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), pattern.begin(), pattern.end()) -
        bytes.begin());
}

struct Payload {
    Bytes bytes;
    std::size_t sequenceExtension, group, picture, pictureCodingExtension;
};

// A sequence header with its extension, a group header and a picture with its coding extension, as a camera writes
// them in front of an I picture.
Payload MakePayload(const SequenceHeaderFields& sequence, const PictureFields& picture) {
    Payload payload;
    payload.bytes = SequenceHeader(sequence);
    payload.sequenceExtension = Find(payload.bytes, {0x00, 0x00, 0x01, 0xB5}, 0);
    payload.group = payload.bytes.size();
    Append(payload.bytes, kClosedGroup);
    payload.picture = payload.bytes.size();
    Append(payload.bytes, Picture(picture));
    payload.pictureCodingExtension = Find(payload.bytes, {0x00, 0x00, 0x01, 0xB5}, payload.picture);
    return payload;
}

TEST(PictureHeaders, ReadsTheFieldsOfEachHeaderInFrontOfAPicture) {
    const SequenceHeaderFields sequence{.width = 1280,
                                        .height = 720,
                                        .frameRateCode = 7,
                                        .progressiveSequence = 1,
                                        .frameRateExtensionN = 0,
                                        .frameRateExtensionD = 1};
    const Payload payload = MakePayload(
        sequence,
        {.type = 2, .topFieldFirst = 0, .repeatFirstField = 1, .progressiveFrame = 1, .gapBeforeExtension = 3});
    const PictureScan scan = ScanPicture(payload.bytes);

    ASSERT_TRUE(scan.picture.has_value());
    ASSERT_TRUE(scan.stream.size.has_value());
    EXPECT_EQ(scan.stream.size->horizontal, 1280);
    EXPECT_EQ(scan.stream.size->vertical, 720);
    EXPECT_EQ(scan.stream.frameRateCode, 7u);
    EXPECT_EQ(scan.stream.frameRate, 59.94 / 2);  // frame_rate_extension_d of 1 halves it
    EXPECT_EQ(scan.stream.closedGOP, true);

    const auto& picture = *scan.picture;
    EXPECT_EQ(picture.sequenceHeader, 0u);
    EXPECT_EQ(picture.sequenceExtension, payload.sequenceExtension);
    EXPECT_TRUE(picture.progressiveSequence);
    EXPECT_EQ(picture.pictureOffset, payload.picture + 4);
    EXPECT_TRUE(picture.Has(PictureCodingType::P));
    EXPECT_FALSE(picture.Has(PictureCodingType::I) || picture.Has(PictureCodingType::B));
    EXPECT_EQ(picture.pictureCodingExtension, payload.pictureCodingExtension);
    EXPECT_FALSE(picture.topFieldFirst);
    EXPECT_TRUE(picture.repeatFirstField);
    EXPECT_TRUE(picture.progressiveFrame);
}

// A picture of B alone, as most pictures of a stream come, takes its rate from nothing.
TEST(PictureHeaders, APictureWithoutSequenceHeaderTellsNothingOfTheStream) {
    const PictureScan scan = ScanPicture(Picture({.type = 3, .topFieldFirst = 1}));
    ASSERT_TRUE(scan.picture.has_value());
    EXPECT_FALSE(scan.stream.size || scan.stream.frameRate || scan.stream.frameRateCode || scan.stream.closedGOP);
    EXPECT_FALSE(scan.picture->sequenceHeader.has_value());
    EXPECT_TRUE(scan.picture->Has(PictureCodingType::B));
    EXPECT_EQ(scan.picture->pictureOffset, 4u);
    EXPECT_TRUE(scan.picture->topFieldFirst);
}

// The stream's headers before the damage still count: the pictures after it are read with them.
TEST(PictureHeaders, ACodeOfNoMeaningIsDamageThatKeepsWhatCameBefore) {
    const struct {
        UInt32 frameRateCode, pictureType;
        PictureDamage damage;
        bool rateKnown;
    } cases[] = {
        {0, 1, PictureDamage::FrameRateCode, false},    {9, 1, PictureDamage::FrameRateCode, false},
        {15, 1, PictureDamage::FrameRateCode, false},   {4, 0, PictureDamage::PictureCodingType, true},
        {4, 4, PictureDamage::PictureCodingType, true}, {4, 7, PictureDamage::PictureCodingType, true},
    };
    for (const auto& c : cases) {
        const Payload payload = MakePayload({.frameRateCode = c.frameRateCode}, {.type = c.pictureType});
        const PictureScan scan = ScanPicture(payload.bytes);
        SCOPED_TRACE(testing::Message() << "frame_rate_code " << c.frameRateCode << ", type " << c.pictureType);
        EXPECT_FALSE(scan.picture.has_value());
        EXPECT_EQ(scan.damage, c.damage);
        ASSERT_TRUE(scan.stream.size.has_value());
        EXPECT_EQ(scan.stream.size->horizontal, 1440);
        EXPECT_EQ(scan.stream.size->vertical, 1080);
        EXPECT_EQ(scan.stream.frameRate.has_value(), c.rateKnown);
        if (c.rateKnown) {
            EXPECT_EQ(scan.stream.frameRate, 29.97);
        }
        EXPECT_EQ(scan.stream.closedGOP.has_value(), c.rateKnown);  // the group header lies between the two
    }
}

// Cut at every length, a payload gives each field only once the bytes that hold it are all there.
TEST(PictureHeaders, AHeaderCutOffByTheEndOfThePayloadCountsOnlyOnceItsFieldIsWhole) {
    const Payload whole = MakePayload({.frameRateExtensionN = 1}, {.type = 1});
    for (std::size_t length = 0; length <= whole.bytes.size(); ++length) {
        const PictureScan scan = ScanPicture(ByteSpan(whole.bytes).first(length));
        SCOPED_TRACE(testing::Message() << "length " << length);
        ASSERT_TRUE(scan.picture.has_value());
        const auto has = [&](std::size_t start, std::size_t fieldEnd) { return length >= start + fieldEnd; };
        // frame_rate_code ends in the eighth byte, frame_rate_extension_d in the tenth of its extension.
        EXPECT_EQ(scan.stream.size.has_value(), has(0, 8));
        EXPECT_EQ(scan.stream.frameRate, !has(0, 8)                         ? std::nullopt
                                         : has(whole.sequenceExtension, 10) ? std::optional(29.97 * 2)
                                                                            : std::optional(29.97));
        EXPECT_EQ(scan.picture->sequenceExtension.has_value(), has(whole.sequenceExtension, 6));
        EXPECT_EQ(scan.stream.closedGOP.has_value(), has(whole.group, 8));
        EXPECT_EQ(scan.picture->pictureOffset.has_value(), has(whole.picture, 6));
        EXPECT_EQ(scan.picture->Has(PictureCodingType::I), has(whole.picture, 7));
        EXPECT_EQ(scan.picture->pictureCodingExtension.has_value(), has(whole.pictureCodingExtension, 9));
    }
}

// The scan ends once each kind of header has been met, so that a start code further on, in the slices or in a picture
// that damage joined on, is not read. A P or B picture has no group or sequence header in front of it: its scan runs
// to the end of the payload, and a second picture header there adds its coding type to the first.
TEST(PictureHeaders, TheScanEndsOnceEachKindOfHeaderIsMetAndNotBefore) {
    const Bytes damaged = Picture({.type = 0});

    Payload whole = MakePayload({}, {.type = 1});
    Append(whole.bytes, damaged);
    const PictureScan iPicture = ScanPicture(whole.bytes);
    ASSERT_TRUE(iPicture.picture.has_value());
    EXPECT_TRUE(iPicture.picture->Has(PictureCodingType::I));
    EXPECT_EQ(iPicture.picture->pictureOffset, whole.picture + 4);

    Bytes bPicture = Picture({.type = 3});
    Append(bPicture, damaged);
    EXPECT_EQ(ScanPicture(bPicture).damage, PictureDamage::PictureCodingType);

    Bytes joined = Picture({.type = 3});
    const std::size_t second = joined.size();
    Append(joined, Picture({.type = 2}));
    const PictureScan both = ScanPicture(joined);
    ASSERT_TRUE(both.picture.has_value());
    EXPECT_TRUE(both.picture->Has(PictureCodingType::B) && both.picture->Has(PictureCodingType::P));
    EXPECT_FALSE(both.picture->Has(PictureCodingType::I));
    EXPECT_EQ(both.picture->pictureOffset, second + 4);
}

}  // namespace
}  // namespace Cairn::Testing
