/*
 * Checks the search for data elements such as time code, video source and audio format in DV
 * frames. A search takes a frame type, a header type and the frame's bytes, and puts what it finds
 * into a single entry or a list of entries. Tests over the DV kinds fix which elements each must
 * and must not yield; others write packs into a frame by hand and check the decoded fields. The
 * outcome lies in the status and the entry's id together.
 */
#include <gtest/gtest.h>

#include "Bundle/Units/Helpers/FormatDescriptions/DVPackUtil.h"
#include "Platform/MediaCore/DIF.h"
#include "Support/DVFixtures.h"

namespace Cairn::Testing {
namespace {

using namespace KEL::Unit::Helpers;

Bytes FirstFrame(const DVKind& kind, const DVOptions& options = {}) {
    return ReadDVFrames(DVFixture(kind, options), kind.frameSize).at(0);
}

// Both are of type Status, so they can be the two arms of the conditional expressions below.
constexpr Status kFound = kNoErr;
constexpr Status kMissing = kDVPackErr_NotFound;

Status Extract(const DVKind& kind, ByteSpan frame, DVElementID id, DVElementEntry& entry) {
    return DVPackUtilExtractDataElementFromFrame(DVFrameTypeOfCodec(kind.codecType), kDVHeaderTypeOfFrame, frame, id,
                                                 entry);
}

class DVPackKinds : public testing::TestWithParam<DVKind> {};

TEST_P(DVPackKinds, ElementsOfFFmpegFramesAreFoundWhereTheirHeaderTypeAllowsThem) {
    const DVKind& kind = GetParam();
    // The size alone does not rule out an HD kind, so isHD is tested beside it.
    const bool isDV50 = kind.frameSize == 240000 || kind.frameSize == 288000;
    const bool isHD = kind.height > 576;
    for (const bool widescreen : {false, true}) {
        const Bytes frame = FirstFrame(kind, {.widescreen = widescreen, .timecode = "01:02:03:04"});
        DVElementEntry control;
        ASSERT_EQ(Extract(kind, frame, DVElementID::VAUXSourceControl, control), isHD ? kMissing : kFound);
        if (!isHD) {
            EXPECT_EQ(control.Get<DVEVAUXSourceControl>().is16x9, widescreen);
        }

        DVElementEntry source;
        // Of the SD kinds, only those with 50 Mb/s frames give the VAUX source; the others yield
        // the source control above but not this.
        ASSERT_EQ(Extract(kind, frame, DVElementID::VAUXSource, source), isDV50 && !isHD ? kFound : kMissing);
        if (isDV50 && !isHD) {
            EXPECT_EQ(source.Get<DVEVAUXSourceInfo>().signalType, 4);  // 50 Mb/s
            EXPECT_EQ(bool(source.Get<DVEVAUXSourceInfo>().flags & DVEVAUXSourceInfo::k625_50), !kind.Is525_60());
        }

        DVElementEntry timecode;
        ASSERT_EQ(Extract(kind, frame, DVElementID::Timecode, timecode), kNoErr);
        const UInt32 rate = kind.Is525_60() ? (kind.height == 720 ? 60 : 30) : (kind.height == 720 ? 50 : 25);
        EXPECT_EQ(timecode.Get<DVETimecode>().frameRate, rate);
        if (kind.height != 720) {
            // 01:02:03:04 is 3723 seconds and 4 frames: 111694 at 30 and 93079 at 25. It is not
            // drop frame, so no numbers are skipped.
            EXPECT_EQ(timecode.Get<DVETimecode>().counter, 4 + rate * (3 + 60 * 2 + 3600));
        }

        DVElementEntry audio;
        ASSERT_EQ(Extract(kind, frame, DVElementID::AudioFormat, audio), kind.channels ? kFound : kMissing);
        if (kind.channels && !isHD) {
            const auto format = audio.Get<DVEAudioFormat>();
            EXPECT_EQ(format.sampleRate, 48000);
            EXPECT_EQ(format.bits, 16);
            EXPECT_EQ(format.channels, isDV50 ? 4 : 2);
            EXPECT_EQ(audio.count, 1);
        }
        if (widescreen && isHD) break;
    }
}

TEST_P(DVPackKinds, FramesCutAtAnyLengthAreSearchedWithinThem) {
    const DVKind& kind = GetParam();
    const Bytes whole = FirstFrame(kind);
    for (std::size_t length = 0; length < whole.size(); length += length < 2000 ? 1 : 1499) {
        // Exactly as long as the cut, so that the address sanitizer notices a read past it.
        const std::vector<std::byte> cut(whole.begin(), whole.begin() + std::ptrdiff_t(length));
        // Runs over the element ids by number; an element with an id above 7 needs a higher bound
        // to be covered.
        for (UInt8 id = 1; id <= 7; ++id) {
            std::vector<DVElementEntry> entries;
            const Status status = DVPackUtilExtractDataElementFromFrame(DVFrameTypeOfCodec(kind.codecType), 0, cut,
                                                                        DVElementID(id), entries);
            ASSERT_TRUE(status == kNoErr || status == kDVPackErr_NotFound);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FFmpeg, DVPackKinds, testing::ValuesIn(kAllDVKinds));

// A shooting-rate pack in the first VAUX block of sequence 0, where the source packs of odd sequences lie.
void PutShootingRatePack(Bytes& frame, UInt8 pc1, UInt8 pc2, UInt8 pc3, bool goodCheck) {
    // The check byte is the low eight bits of the sum, xor 0x55: 0x80 + 0x24 + 0x03 = 0xA7 gives
    // 0xF2. Flipping its lowest bit spoils the check and leaves the other bytes as they were.
    const auto check = static_cast<UInt8>(((pc1 + pc2 + pc3) & 0xFF) ^ 0x55);
    const Bytes pack = MakeBytes({DIF::kShootingRatePack, pc1, pc2, pc3, goodCheck ? check : check ^ 1});
    std::ranges::copy(pack, frame.begin() + DIF::VAUXPackOffset(7));
}

TEST(DVPackUtil, ShootingRatePacksCountOnlyWithTheirCheckAndBelowHeaderType12) {
    Bytes frame = FirstFrame(kDV1080i60);
    PutShootingRatePack(frame, 0x80, 0x24, 0x03, true);
    DVElementEntry entry;
    ASSERT_EQ(Extract(kDV1080i60, frame, DVElementID::ShootingRate, entry), kNoErr);
    EXPECT_EQ(entry.id, DVElementID::ShootingRate);
    const auto rate = entry.Get<DVEShootingRate>();
    // 0x24 is read as two decimal digits, so the rate is 24 and not 36.
    EXPECT_EQ(rate.rate, 24u);
    EXPECT_EQ(rate.cadencePosition, 3u);
    EXPECT_EQ(rate.flags, DVEShootingRate::kPC1Bit7Set | DVEShootingRate::kPC1Bit5Clear | DVEShootingRate::k24Standard);

    PutShootingRatePack(frame, 0x80, 0x24, 0x03, false);
    DVElementEntry unchecked;
    // A pack with a wrong check still gives kNoErr, but the entry stays empty. The status alone
    // does not tell that an element was read; the id must be looked at.
    EXPECT_EQ(Extract(kDV1080i60, frame, DVElementID::ShootingRate, unchecked), kNoErr);
    EXPECT_EQ(unchecked.id, DVElementID::None);

    Bytes pal = FirstFrame(kDV1080i50);
    PutShootingRatePack(pal, 0x80, 0x24, 0x03, true);
    // The entry already holds a shooting rate, so it is not refused for holding another element:
    // the kind of frame rules the pack out.
    EXPECT_EQ(Extract(kDV1080i50, pal, DVElementID::ShootingRate, entry), kDVPackErr_NotFound);
}

TEST(DVPackUtil, BinaryGroupsDependOnTheHeaderTypeAndTheBlocksChannel) {
    Bytes frame = FirstFrame(kDV1080i60);
    // The first subcode pack of sequence 0 in the third channel.
    const std::size_t offset = 2 * DIF::SegmentSize(true) + DIF::SubcodePackOffset(0, 0);
    // The last two bytes form 0x1245, low byte first. The upper three digits count tens in
    // hexadecimal and the last one adds units: 0x124 is 292, so the number is 2925.
    const Bytes pack = MakeBytes({DIF::kBinaryGroupPack, 0x51, 0x30, 0x45, 0x12});
    std::ranges::copy(pack, frame.begin() + std::ptrdiff_t(offset));

    DVElementEntry entry;
    ASSERT_EQ(Extract(kDV1080i60, frame, DVElementID::DVCProHDBinaryGroup, entry), kNoErr);
    const auto group = entry.Get<DVEBinaryGroupDVCProHD>();
    EXPECT_EQ(group.rate, 30u);
    EXPECT_EQ(group.number, 0x124u * 10 + 5);  // w = 0x1245
    EXPECT_EQ(group.mode, 2u);
    EXPECT_EQ(group.flags, DVEBinaryGroupDVCProHD::kHasMarker | DVEBinaryGroupDVCProHD::kSecondPicture |
                               DVEBinaryGroupDVCProHD::kActiveFrame);
    EXPECT_EQ(Extract(kDV1080i60, frame, DVElementID::BinaryGroup, entry), kDVPackErr_NotFound);

    // A block whose ID names no channel is never searched.
    frame[offset - DIF::kSyncBlockIDSize - DIF::kBlockIDSize + 1] = std::byte{0x15};
    DVElementEntry none;
    EXPECT_EQ(Extract(kDV1080i60, frame, DVElementID::DVCProHDBinaryGroup, none), kDVPackErr_NotFound);
}

TEST(DVPackUtil, AListKeepsOneEntryAnElementAndCountsItsPacks) {
    const Bytes frame = FirstFrame(kDVPAL);
    std::vector<DVElementEntry> entries;
    // The second round finds the entries of the first and raises their counts instead of adding
    // new ones.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(DVPackUtilExtractDataElementFromFrame(DVFrameType::DVPAL, 0, frame, DVElementID::Timecode, entries),
                  kNoErr);
        ASSERT_EQ(
            DVPackUtilExtractDataElementFromFrame(DVFrameType::DVPAL, 0, frame, DVElementID::AudioFormat, entries),
            kNoErr);
    }
    // The list is longer than the two elements in it: unused entries have the id None, so its size
    // does not count the elements.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].id, DVElementID::Timecode);
    EXPECT_EQ(entries[0].count, 2);
    EXPECT_EQ(entries[1].id, DVElementID::AudioFormat);
    EXPECT_EQ(entries[1].count, 2);
    EXPECT_EQ(entries[2].id, DVElementID::None);

    // A single entry that holds another element takes nothing.
    DVElementEntry taken = entries[0];
    EXPECT_EQ(DVPackUtilExtractDataElementFromFrame(DVFrameType::DVPAL, 0, frame, DVElementID::AudioFormat, taken),
              kDVPackErr_NotFound);
    EXPECT_EQ(DVPackUtilExtractDataElementFromFrame(DVFrameType::Unknown, 0, frame, DVElementID::Timecode, taken),
              kDVPackErr_BadArgument);

    std::vector<DVElementEntry> fresh;
    EXPECT_EQ(DVPackUtilExtractDataElementFromFrame(DVFrameType::DVPAL, 0, frame, DVElementID::VAUXSource, fresh),
              kDVPackErr_NotFound);
    // A search that finds nothing must not leave unused entries behind in an empty list.
    EXPECT_TRUE(fresh.empty());
}

}  // namespace
}  // namespace Cairn::Testing
