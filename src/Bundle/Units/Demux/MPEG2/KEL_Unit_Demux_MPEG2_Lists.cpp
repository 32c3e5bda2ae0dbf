#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2.h"
#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2_Log.h"
#include "Bundle/Utility/CAHostTimeBase.h"

namespace KEL::Unit {
namespace {

// How much of one stream waits while the other is absent.
constexpr std::size_t kAudioFramesWithoutVideo = 40;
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
    bool mark = false;
    const bool listHasReference = mStream.referenceFramesOnList > 0;
    if (record->isReference && listHasReference) {
        calculateNumberOfFramesInPreviousGroup(record->pictureOffset);
        if (mStream.trickPlay) {
            mark = true;
        } else if (record->isIPicture && record->discontinuityFlags == 0 && !mVideoList.empty() &&
                   mVideoList.back()->isIPicture) {
            KEL_LOG(sMPEG2DemuxLog, 1, "\ngoing into trick play mode\n");
            discontinuityReset(true);
            mStream.trickPlay = mark = true;
        }
    } else if (mStream.trickPlay) {
        if (!record->isIPicture) {
            if (record->discontinuityFlags == 0) mStream.pendingFlags |= kDiscontinuity_GOPMark;
            discontinuityReset(true);
        } else {
            mark = true;
        }
    }
    if (mark) record->discontinuityFlags = kDiscontinuity_TrickPlay;

    mVideoList.push_back(record);
    if (record->isReference) {
        ++mStream.referenceFramesOnList;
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
    const auto last =
        std::find_if(mVideoList.rbegin(), mVideoList.rend(), [](auto* entry) { return entry->isReference; });
    if (last == mVideoList.rend()) return;
    const auto first = static_cast<std::size_t>(std::distance(mVideoList.begin(), last.base()) - 1);
    (*last)->framesInGroup = static_cast<UInt32>(mVideoList.size() - first);
    fixupGroupFor_3_2_Cadence(first);
    fixupVideoES(first, nextPictureOffset);
}

void KELUMPEG2Demux::processLists() {
    if (mVideoList.empty()) {
        if (mAudioList.size() >= kAudioFramesWithoutVideo) flushLists();
        return;
    }
    if (mAudioList.empty()) {
        const bool highRate = mVideoList.front()->isHighFrameRate;
        if (mVideoList.size() >= (highRate ? kHighRatePicturesWithoutAudio : kPicturesWithoutAudio)) flushLists();
        return;
    }

    AudioReference audio = AudioReference::Of(*mAudioList.front());
    while (!mVideoList.empty() && !mAudioList.empty()) {
        if (mStream.mCheckForVAUX && mStream.videoEntriesWithVAUX == 0 &&
            mStream.referenceFramesOnList <= kReferencePicturesAwaitingVAUX) {
            return;
        }
        if (mAudioList.front()->dts < mVideoList.front()->dts) {
            PESPacketInfo* frame = mAudioList.front();
            mAudioList.erase(mAudioList.begin());
            audio = AudioReference::Of(*frame);
            makePESPacketAvailable(*frame);
            continue;
        }
        const PESPacketInfo& picture = *mVideoList.front();
        if (picture.isReference && picture.framesInGroup == 0) return;
        makePESPacketAvailable(TakeVideoOffList(audio));
    }
}

KELUMPEG2Demux::PESPacketInfo& KELUMPEG2Demux::TakeVideoOffList(const AudioReference& audio) {
    PESPacketInfo& picture = *mVideoList.front();
    mVideoList.erase(mVideoList.begin());
    if (picture.isReference) --mStream.referenceFramesOnList;
    if (picture.hasVAUX) --mStream.videoEntriesWithVAUX;
    addVAUXDataToBFrames(picture);
    addHDV1PackDataToBFrames(picture);

    if (audio.hostTimeValid && picture.hostTimeValid) {
        const auto nanos = static_cast<SInt64>(CAHostTimeBase::ConvertToNanos(audio.hostTime)) +
                           (picture.dts - audio.dts) * 1'000'000'000 / 90000;
        picture.hostTime = CAHostTimeBase::ConvertFromNanos(static_cast<UInt64>(nanos));
    }
    return picture;
}

void KELUMPEG2Demux::flushLists() {
    if (mStream.referenceFramesOnList > 0) calculateNumberOfFramesInPreviousGroup(kFlushPictureOffset);

    AudioReference audio;
    if (!mAudioList.empty()) audio = AudioReference::Of(*mAudioList.front());
    UInt32 carried = 0;
    while (!mVideoList.empty() || !mAudioList.empty()) {
        const bool audioFirst =
            !mAudioList.empty() && (mVideoList.empty() || mAudioList.front()->dts < mVideoList.front()->dts);
        PESPacketInfo* record = nullptr;
        if (audioFirst) {
            record = mAudioList.front();
            mAudioList.erase(mAudioList.begin());
            audio = AudioReference::Of(*record);
        } else {
            record = &TakeVideoOffList(audio);
        }
        record->discontinuityFlags |= std::exchange(carried, 0);
        const UInt32 flags = record->discontinuityFlags;
        if (makePESPacketAvailable(*record) != kNoErr) carried = flags | kDiscontinuity_InputDropped;
    }
    mStream.pendingFlags |= carried;
}

void KELUMPEG2Demux::releaseBuffersOnLists() {
    for (PESPacketInfo* record : mVideoList) ReturnRecord(record);
    for (PESPacketInfo* record : mAudioList) ReturnRecord(record);
    mVideoList.clear();
    mAudioList.clear();
    mStream.referenceFramesOnList = mStream.mIOrPToVAUXCounter = mStream.videoEntriesWithVAUX = 0;
}

}  // namespace KEL::Unit
