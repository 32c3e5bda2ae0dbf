/*
 * Checks how a stream of access units, video pictures or audio frames, gives decode times and
 * hands out its bytes. Units are added as spans into memory that the caller owns, optionally with
 * picture types and coding records; reading and consuming then move through them as one run of
 * bytes. Indices and offsets go on counting across groups and after consolidation, so the tests
 * ask for units by their place in the whole stream.
 */
#include <gtest/gtest.h>

#include "Bundle/Mpeg2Mux/AccessUnitStream.h"
#include "Support/Expect.h"
#include "Support/Files.h"

namespace KEL {
namespace {

using Cairn::Testing::Bytes;

// 900,900 ticks of 27 MHz, doubled so that half frames stay whole: three fields last 2,702,700
// ticks.
constexpr SInt64 kFrame = 2 * 900'900;  // 29.97 Hz in 54 MHz ticks

struct Units {
    std::vector<Bytes> storage;
    // Views into storage, so they hold only while this object lives and its bytes are not
    // reallocated.
    std::vector<ByteSpan> spans;

    explicit Units(std::initializer_list<std::size_t> sizes) {
        // A different seed for each unit, so that bytes taken from the wrong unit do not compare
        // equal.
        UInt32 seed = 1;
        for (const std::size_t size : sizes) storage.push_back(Cairn::Testing::RandomBytes(size, seed++));
        spans.assign(storage.begin(), storage.end());
    }
    Bytes Joined() const {
        Bytes all;
        for (const Bytes& unit : storage) all.insert(all.end(), unit.begin(), unit.end());
        return all;
    }
};

PictureCodingExtensionInformation Shown(SInt8 repeatFirstField) {
    return {.top_field_first = 1, .repeat_first_field = repeatFirstField, .progressive_frame = 0};
}

TEST(AccessUnitStream, GivesEachPictureTheDurationOfThePictureBeforeIt) {
    AccessUnitStream stream;
    stream.mFrameDuration = kFrame;
    stream.mProgressiveSequence = 0;

    // I B B P B B, then I: the anchors are repeated three fields, the B pictures shown for two.
    Units group({10, 5, 5, 8, 5, 5});
    // One type more than there are pictures: the last is that of the next group's first picture.
    const SInt8 types[] = {1, 3, 3, 2, 3, 3, 1};
    const PictureCodingExtensionInformation records[] = {Shown(1), Shown(0), Shown(0), Shown(1), Shown(0), Shown(0)};
    stream.addElementaryStream(group.spans, types, records);
    // An anchor's count is the distance to the next anchor in decode order, 3 where two B pictures
    // lie between; a B picture's is 0.
    const SInt32 reorder[] = {3, 0, 0, 3, 0, 0};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(stream.GetReorderCount(i), reorder[i]) << i;
    // The I picture's three fields go to the P picture, which follows the two B pictures in decode order; the
    // P picture's go to the next group.
    const SInt64 increments[] = {0, kFrame, kFrame, kFrame * 3 / 2, kFrame, kFrame, kFrame * 3 / 2, 0};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(stream.GetDTSIncrement(i), increments[i]) << i;

    Units next({9, 4});
    const SInt8 nextTypes[] = {1, 3, 2};
    const PictureCodingExtensionInformation nextRecords[] = {Shown(0), Shown(0)};
    stream.addElementaryStream(next.spans, nextTypes, nextRecords);
    // Unit 6 is now the first picture of the new group, and it keeps the three fields carried over
    // from the P picture.
    EXPECT_EQ(stream.GetPreviousCount(), 6u);
    EXPECT_EQ(stream.GetDTSIncrement(6), kFrame * 3 / 2);
    EXPECT_EQ(stream.GetDTSIncrement(7), kFrame);
    EXPECT_EQ(stream.GetReorderCount(6), 2);
}

TEST(AccessUnitStream, TimesAudioByItsFrameDuration) {
    AccessUnitStream stream;
    // 1152 samples last 24 ms, which is 648,000 ticks of 27 MHz.
    stream.mFrameDuration = 2 * 648'000;  // 1152 samples at 48 kHz
    Units frames({768, 768});
    stream.addElementaryStream(frames.spans);
    EXPECT_EQ(stream.GetDTSIncrement(0), 2 * 648'000);
    EXPECT_EQ(stream.GetDTSIncrement(1), 2 * 648'000);
    EXPECT_EQ(stream.GetDTSIncrement(2), 0);
    EXPECT_EQ(stream.GetReorderCount(0), 0);
}

TEST(AccessUnitStream, HandsOutBytesInPlaceOrGatheredAcrossUnits) {
    AccessUnitStream stream;
    // The empty unit makes the gathering step over a unit that adds nothing.
    Units units({100, 0, 50, 30});
    stream.addElementaryStream(units.spans);
    const Bytes all = units.Joined();

    const ByteSpan inside = stream.getUnusedElementaryStream(60);
    EXPECT_EQ(inside.data(), units.storage[0].data());  // no copy within a unit
    stream.Consume(60);
    // Gathered from 40 bytes of the first unit, 50 of the third and 10 of the last.
    const ByteSpan across = stream.getUnusedElementaryStream(100);
    EXPECT_TRUE(Cairn::Testing::SameBytes(across, ByteSpan(all).subspan(60, 100)));
    // 120 of the 180 bytes are left, and asking for one more gives nothing rather than a short
    // span.
    EXPECT_TRUE(stream.getUnusedElementaryStream(121).empty());
    EXPECT_EQ(stream.getUnusedElementaryStream(120).size(), 120u);
    stream.Consume(50);
    EXPECT_EQ(stream.GetCurrentUnit(), 2u);
}

TEST(AccessUnitStream, KeepsWhatIsUnsentWhenTheCallerLetsGoOfItsMemory) {
    AccessUnitStream stream;
    Units units({40, 40, 40});
    stream.addElementaryStream(units.spans);
    const Bytes all = units.Joined();
    stream.Consume(50);
    stream.consolidate();
    // Of 120 bytes 50 are sent, so the first unit is dropped and the second has 10 bytes consumed.
    // Offsets still count from the start of the stream.
    EXPECT_EQ(stream.GetCount(), 2u);
    EXPECT_EQ(stream.GetConsumed(), 10u);
    EXPECT_EQ(stream.GetOffset(2), 80u);

    // Overwrites the caller's bytes, so that a stream still reading through the old spans would
    // return zeros.
    for (Bytes& unit : units.storage) std::ranges::fill(unit, std::byte{0});
    EXPECT_TRUE(Cairn::Testing::SameBytes(stream.getUnusedElementaryStream(70), ByteSpan(all).subspan(50, 70)));
}

}  // namespace
}  // namespace KEL
