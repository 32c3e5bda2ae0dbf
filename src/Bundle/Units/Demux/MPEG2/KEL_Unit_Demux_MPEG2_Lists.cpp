/*
 * Holds pictures and sound until the timing of a picture's group is known, then lets them out
 * merged by decode time. The next reference picture closes a group, which gives its first picture
 * the frame count that the merge waits for. Normal running drains the lists only as far as both
 * streams allow, while a flush, a long absence of one stream or trick play empties them at once.
 */
#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2.h"
#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2_Log.h"
#include "Bundle/Utility/CAHostTimeBase.h"

namespace KEL::Unit {
namespace {

// How much of one stream waits while the other is absent.
constexpr std::size_t kAudioFramesWithoutVideo = 40;
// Thirty pictures at 29.97 a second, or sixty at 59.94, last about a second, close to the 0.96 s
// of forty sound frames of 24 ms.
constexpr std::size_t kPicturesWithoutAudio = 30;
constexpr std::size_t kHighRatePicturesWithoutAudio = 60;
// How many reference pictures wait for their VAUX packs.
constexpr UInt32 kReferencePicturesAwaitingVAUX = 4;
// Closes a group at a flush, where no next picture gives its offset.
constexpr UInt32 kFlushPictureOffset = 4;

}  // namespace

// The host time and decode time of the last audio frame let out, from which pictures take their host times.
struct KELUMPEG2Demux::AudioReference {
    UInt64 hostTime = kHostTimeNever;
    bool hostTimeValid = false;
    SInt64 dts = 0;

    static AudioReference Of(const PESPacketInfo& record) {
        return {record.hostTime, record.hostTimeValid, record.dts};
    }
};

void KELUMPEG2Demux::pushVideoFrameOnList(PESPacketInfo* record) {
    using enum GroupLists::TrickPlayStep;
    // The group before is closed ahead of the push, so that the new reference picture is not
    // counted in it.
    if (record->isReference && mLists.ReferencesOnList() > 0) {
        calculateNumberOfFramesInPreviousGroup(record->pictureOffset);
    }
    switch (mLists.TrickPlayStepFor(*record, mStream.trickPlay)) {
    case None: break;
    case Enter:
        KEL_LOG(sMPEG2DemuxLog, 1, "\ngoing into trick play mode\n");
        discontinuityReset(true);
        // Set after the reset, which puts the stream's state back. The record is not on a list
        // yet, so the flush does not take it.
        mStream.trickPlay = true;
        record->discontinuityFlags = kDiscontinuity_TrickPlay;
        break;
    case Mark: record->discontinuityFlags = kDiscontinuity_TrickPlay; break;
    case Leave:
        if (record->discontinuityFlags == 0) mStream.pendingFlags |= kDiscontinuity_GOPMark;
        discontinuityReset(true);
        break;
    }

    mLists.PushPicture(record);
    if (record->isReference) {
        ++mStream.mIOrPToVAUXCounter;
        matchVAUXDTSToVideoDTS();
    }
    if (mStream.trickPlay) {
        KEL_LOG(sMPEG2DemuxLog, 1, "V - trick play DTS = %lld, PTS = %lld, discontinityFlags = 0x%lx",
                static_cast<long long>(record->dts), static_cast<long long>(record->pts),
                static_cast<unsigned long>(record->discontinuityFlags));
        flushLists();
    }
}

void KELUMPEG2Demux::calculateNumberOfFramesInPreviousGroup(UInt32 nextPictureOffset) {
    const std::optional<std::size_t> first = mLists.LastGroupStart();
    if (!first) return;
    const auto pictures = mLists.Pictures();
    // With five pictures on the list and the last group starting at index 2, its first picture
    // gets 3. A count of 0 tells processLists that the group is still open.
    pictures[*first]->framesInGroup = static_cast<UInt32>(pictures.size() - *first);
    fixupGroupFor_3_2_Cadence(*first);
    fixupVideoES(*first, nextPictureOffset);
}

void KELUMPEG2Demux::processLists() {
    if (mLists.Pictures().empty()) {
        if (mLists.Sounds().size() >= kAudioFramesWithoutVideo) flushLists();
        return;
    }
    if (mLists.Sounds().empty()) {
        const bool highRate = mLists.Pictures().front()->isHighFrameRate;
        if (mLists.Pictures().size() >= (highRate ? kHighRatePicturesWithoutAudio : kPicturesWithoutAudio))
            flushLists();
        return;
    }

    AudioReference audio = AudioReference::Of(*mLists.Sounds().front());
    while (!mLists.Pictures().empty() && !mLists.Sounds().empty()) {
        // Nothing leaves while the first VAUX packs may still come; a fifth reference picture
        // without any ends the wait.
        if (mStream.mCheckForVAUX && mLists.PicturesWithVAUX() == 0 &&
            mLists.ReferencesOnList() <= kReferencePicturesAwaitingVAUX) {
            return;
        }
        if (mLists.SoundComesFirst()) {
            PESPacketInfo& frame = mLists.TakeSound();
            audio = AudioReference::Of(frame);
            makePESPacketAvailable(frame);
            continue;
        }
        const PESPacketInfo& picture = *mLists.Pictures().front();
        // An open group holds back its first picture and everything behind it until the next
        // reference picture closes it.
        if (picture.isReference && picture.framesInGroup == 0) return;
        makePESPacketAvailable(TakeVideoOffList(audio));
    }
}

KELUMPEG2Demux::PESPacketInfo& KELUMPEG2Demux::TakeVideoOffList(const AudioReference& audio) {
    PESPacketInfo& picture = mLists.TakePicture();
    addVAUXDataToBFrames(picture);
    addHDV1PackDataToBFrames(picture);

    // The picture's host time is the sound's, moved by the difference in decode time: 9000 ticks
    // later adds 100,000,000 ns, or 100 ms, and an older picture gets an earlier time. Unless both
    // are valid, the picture keeps its own.
    if (audio.hostTimeValid && picture.hostTimeValid) {
        const auto nanos = static_cast<SInt64>(CAHostTimeBase::ConvertToNanos(audio.hostTime)) +
                           (picture.dts - audio.dts) * 1'000'000'000 / 90000;
        picture.hostTime = CAHostTimeBase::ConvertFromNanos(static_cast<UInt64>(nanos));
    }
    return picture;
}

void KELUMPEG2Demux::flushLists() {
    if (mLists.ReferencesOnList() > 0) calculateNumberOfFramesInPreviousGroup(kFlushPictureOffset);

    AudioReference audio;
    if (!mLists.Sounds().empty()) audio = AudioReference::Of(*mLists.Sounds().front());
    UInt32 carried = 0;
    while (!mLists.Pictures().empty() || !mLists.Sounds().empty()) {
        PESPacketInfo* record = nullptr;
        if (mLists.SoundComesFirst()) {
            record = &mLists.TakeSound();
            audio = AudioReference::Of(*record);
        } else {
            record = &TakeVideoOffList(audio);
        }
        record->discontinuityFlags |= std::exchange(carried, 0);
        const UInt32 flags = record->discontinuityFlags;
        // A record that fails hands its flags to the next one of either kind. If two fail in a
        // row, the third gets the flags of both; what is left after the last record waits in
        // pendingFlags.
        if (makePESPacketAvailable(*record) != kNoErr) carried = flags | kDiscontinuity_InputDropped;
    }
    mStream.pendingFlags |= carried;
}

void KELUMPEG2Demux::releaseBuffersOnLists() {
    mLists.Release([this](PESPacketInfo* record) { ReturnRecord(record); });
    mStream.mIOrPToVAUXCounter = 0;
}

}  // namespace KEL::Unit
