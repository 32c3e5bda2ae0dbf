/*
 * Tests the two lists, one of pictures and one of sound frames, that hold packet records until
 * they are let out by decode time. Pushing, taking and releasing records also moves the counts of
 * reference pictures and of pictures with VAUX, and the contents of the picture list decide where
 * the last group starts and when trick play begins or ends. The lists keep pointers to records
 * that the tests own, so the records must stay in place while they are listed.
 */
#include <array>
#include <vector>

#include "Bundle/Units/Demux/MPEG2/GroupLists.h"

#include <gtest/gtest.h>

namespace Cairn::Testing {
namespace {

using KEL::Unit::GroupLists;
using KEL::Unit::PESPacketInfo;

// 90000 * 1001 / 30000 = 3003.
constexpr SInt64 kPicture = 3003;     // at 29.97 pictures a second, in ticks of 90 kHz
// 1152 * 90000 / 48000 = 2160.
constexpr SInt64 kSoundFrame = 2160;  // 1152 samples at 48 kHz

PESPacketInfo Picture(SInt64 dts, bool isReference) {
    return {.dts = dts, .isVideo = true, .isReference = isReference};
}

PESPacketInfo Sound(SInt64 dts) {
    return {.dts = dts};
}

// Lets both lists out as the unit does, noting each record's decode time and kind.
std::vector<std::pair<SInt64, bool>> LetOut(GroupLists& lists) {
    std::vector<std::pair<SInt64, bool>> order;
    // The loop ends only when both lists are empty, so SoundComesFirst also has to choose rightly
    // when one of them has run out.
    while (!lists.Pictures().empty() || !lists.Sounds().empty()) {
        const PESPacketInfo& record = lists.SoundComesFirst() ? lists.TakeSound() : lists.TakePicture();
        order.emplace_back(record.dts, record.isVideo);
    }
    return order;
}

// A group in decode order: I, B, B, P, B, B; sound runs beside it, and a sound frame at a picture's own decode time
// waits for that picture.
TEST(GroupLists, RecordsLeaveInDecodeOrderAndTheCountsFollowWhatIsStillOnTheList) {
    std::array pictures = {Picture(0, true),
                           Picture(kPicture, false),
                           Picture(2 * kPicture, false),
                           Picture(3 * kPicture, true),
                           Picture(4 * kPicture, false),
                           Picture(5 * kPicture, false)};
    // The times are 0, 2160, 4320, 6006 and 6480. The fourth is off the regular step on purpose,
    // to meet the third picture at 2 * 3003 = 6006.
    std::array sounds = {Sound(0), Sound(kSoundFrame), Sound(2 * kSoundFrame), Sound(2 * kPicture),
                         Sound(3 * kSoundFrame)};
    GroupLists lists;
    for (PESPacketInfo& picture : pictures) lists.PushPicture(&picture);
    for (PESPacketInfo& sound : sounds) lists.PushSound(&sound);
    EXPECT_EQ(lists.ReferencesOnList(), 2U);

    // The records are changed after they were pushed; the lists see it because they hold pointers.
    // PackGiven is called once for each of the two pictures, and taking the first brings the count
    // from 2 to 1.
    pictures[0].hasVAUX = pictures[3].hasVAUX = true;
    lists.PackGiven();
    lists.PackGiven();
    EXPECT_EQ(lists.PicturesWithVAUX(), 2U);
    EXPECT_FALSE(lists.SoundComesFirst());  // the I picture and the first sound frame share a decode time
    EXPECT_EQ(&lists.TakePicture(), &pictures[0]);
    EXPECT_EQ(lists.ReferencesOnList(), 1U);
    EXPECT_EQ(lists.PicturesWithVAUX(), 1U);

    // The first picture is already out, so the sound frame at 0 now leads. At 6006 the picture
    // goes before the sound, and once the sounds are used up the last pictures follow on their
    // own.
    const std::vector<std::pair<SInt64, bool>> expected = {
        {0, false},           {kSoundFrame, false},  {kPicture, true},         {2 * kSoundFrame, false},
        {2 * kPicture, true}, {2 * kPicture, false}, {3 * kSoundFrame, false}, {3 * kPicture, true},
        {4 * kPicture, true}, {5 * kPicture, true}};
    EXPECT_EQ(LetOut(lists), expected);
    EXPECT_EQ(lists.ReferencesOnList(), 0U);
    EXPECT_EQ(lists.PicturesWithVAUX(), 0U);
}

TEST(GroupLists, TheLastGroupStartsAtTheLastReferencePicture) {
    const struct {
        std::vector<bool> references;
        // The index on the list of the last reference picture: with references at 0 and 2 it is 2.
        // Without a reference there is no start.
        std::optional<std::size_t> start;
    } cases[] = {
        {{}, std::nullopt}, {{false, false}, std::nullopt},  // B pictures of an open group whose reference went before
        {{true}, 0},        {{true, false, false}, 0},      {{true, false, true, false, false}, 2}, {{true, true}, 1},
    };
    for (const auto& c : cases) {
        std::vector<PESPacketInfo> records;
        for (const bool reference : c.references) records.push_back(Picture(0, reference));
        GroupLists lists;
        // Pointers are taken in a second loop, because the vector may move its records while it
        // grows.
        for (PESPacketInfo& record : records) lists.PushPicture(&record);
        EXPECT_EQ(lists.LastGroupStart(), c.start) << c.references.size();
    }
}

TEST(GroupLists, ReleaseGivesEveryRecordBackPicturesFirstAndForgetsTheCounts) {
    std::array pictures = {Picture(0, true), Picture(kPicture, false), Picture(2 * kPicture, true)};
    PESPacketInfo sound = Sound(0);
    GroupLists lists;
    for (PESPacketInfo& picture : pictures) lists.PushPicture(&picture);
    lists.PushSound(&sound);
    lists.PackGiven();

    std::vector<const PESPacketInfo*> given;
    lists.Release([&](PESPacketInfo* record) { given.push_back(record); });
    // Release does not go by decode time: the sound at 0 comes after the pictures at 3003 and
    // 6006.
    EXPECT_EQ(given, (std::vector<const PESPacketInfo*>{&pictures[0], &pictures[1], &pictures[2], &sound}));
    EXPECT_TRUE(lists.Pictures().empty());
    EXPECT_TRUE(lists.Sounds().empty());
    EXPECT_EQ(lists.ReferencesOnList(), 0U);
    EXPECT_EQ(lists.PicturesWithVAUX(), 0U);

    // What comes after starts from nothing.
    lists.PushPicture(&pictures[0]);
    // The count would be 3 if the two released reference pictures were still in it.
    EXPECT_EQ(lists.ReferencesOnList(), 1U);
}

TEST(GroupLists, IPicturesInARowBeginTrickPlayWhichGoesOnWithIPicturesAndEndsWithAnyOther) {
    using enum GroupLists::TrickPlayStep;
    enum Kind : UInt8 { I, P, B };
    const auto make = [](Kind kind, UInt32 flags = 0) {
        PESPacketInfo picture = Picture(0, kind != B);
        picture.isIPicture = kind == I;
        picture.discontinuityFlags = flags;
        return picture;
    };
    const struct {
        std::vector<Kind> onList;
        Kind next;
        UInt32 flags;
        bool inTrickPlay;
        GroupLists::TrickPlayStep step;
    } cases[] = {
        {{I}, I, 0, false, Enter},   {{I}, I, kDiscontinuity_StreamBreak, false, None},  // a break is no search
        {{I, B}, I, 0, false, None}, {{I}, P, 0, false, None},
        {{}, I, 0, false, None},  // nothing yet to follow
        {{P, B}, B, 0, false, None}, {{I}, I, 0, true, Mark},
        {{}, I, 0, true, Mark},      {{I}, P, 0, true, Mark},  // a reference picture closes the group
        {{}, P, 0, true, Leave},     {{I}, B, 0, true, Leave},
    };
    for (const auto& c : cases) {
        std::vector<PESPacketInfo> records;
        for (const Kind kind : c.onList) records.push_back(make(kind));
        GroupLists lists;
        for (PESPacketInfo& record : records) lists.PushPicture(&record);
        // The caller keeps track of trick play and passes it in. The kind is turned into an int
        // for the message, as an enum over UInt8 would print as a character.
        EXPECT_EQ(lists.TrickPlayStepFor(make(c.next, c.flags), c.inTrickPlay), c.step)
            << c.onList.size() << " on the list, next " << int{c.next} << ", in trick play " << c.inTrickPlay;
    }
}

}  // namespace
}  // namespace Cairn::Testing
