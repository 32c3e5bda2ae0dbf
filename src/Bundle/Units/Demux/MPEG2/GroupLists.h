#pragma once

// The pictures and audio frames that wait until the timing of their group is known, each list in decode order, and
// what the pictures on it hold: how many are reference pictures, each of which begins a group in decode order, and how
// many carry a VAUX pack.
//
//     PushPicture, PushSound                   as a packet is taken
//     LastGroupStart                           when the next reference picture or a flush closes the last group
//     PackGiven                                as a picture on the list takes a VAUX pack
//     TrickPlayStepFor                         before a picture comes onto the list
//     SoundComesFirst, TakePicture, TakeSound  as the lists are let out, in decode order
//     Release                                  at a reset, which gives every record back
//
// It orders the records and does not own them: they come from the unit's pool and go back there. It is used from one
// thread.

#include <optional>
#include <span>
#include <vector>

#include "Bundle/Units/Demux/MPEG2/PESPacketInfo.h"

namespace KEL::Unit {

class GroupLists {
public:
    // What a picture does to trick play as it comes: I pictures in a row are a search, which each further I picture
    // goes on with, and any other picture ends.
    enum class TrickPlayStep : UInt8 {
        None,
        Enter,  // an I picture after an I picture, each beginning a group of its own
        Mark,   // goes on with the search
        Leave,
    };

    explicit GroupLists(std::size_t capacity = 0);

    void PushPicture(PESPacketInfo* picture);
    void PushSound(PESPacketInfo* sound) { mSounds.push_back(sound); }

    std::span<PESPacketInfo* const> Pictures() const { return mPictures; }
    std::span<PESPacketInfo* const> Sounds() const { return mSounds; }
    UInt32 ReferencesOnList() const { return mCounts.references; }
    UInt32 PicturesWithVAUX() const { return mCounts.withVAUX; }
    // Where on the picture list the last reference picture stands, none without one.
    std::optional<std::size_t> LastGroupStart() const;
    void PackGiven() { ++mCounts.withVAUX; }
    TrickPlayStep TrickPlayStepFor(const PESPacketInfo& picture, bool inTrickPlay) const;

    // The sound goes out before a picture only if it is decoded earlier; with no picture, whenever there is sound.
    bool SoundComesFirst() const;
    PESPacketInfo& TakePicture();
    PESPacketInfo& TakeSound();

    // Gives each record back, the pictures first, and forgets them.
    template <typename GiveBack>
    void Release(GiveBack giveBack) {
        for (PESPacketInfo* record : mPictures) giveBack(record);
        for (PESPacketInfo* record : mSounds) giveBack(record);
        mPictures.clear();
        mSounds.clear();
        mCounts = {};
    }

private:
    struct Counts {
        UInt32 references = 0;
        UInt32 withVAUX = 0;
    };
    std::vector<PESPacketInfo*> mPictures;
    std::vector<PESPacketInfo*> mSounds;
    Counts mCounts;
};

}  // namespace KEL::Unit
