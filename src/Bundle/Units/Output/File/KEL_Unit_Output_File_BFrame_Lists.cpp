// The GOPs and sound lists of the movie file output: what is posted, and what is kept for a file that starts in the
// middle of a GOP. When a frame is ready for its callback is the GopList's to say.

#include <algorithm>

#include "Bundle/Units/Output/File/KEL_Unit_Output_File_BFrame.h"
#include "Bundle/Utility/Logging.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_File_BFrame.Debug"};

}  // namespace

// Adds the picture on input 0 to the newest GOP, opening a new one first when post.startsGOP is
// set, and has the GopList index it by presentation time. A picture that finds no GOP or repeats
// an indexed time is counted as left out and gives false.
bool KELUBFrameFileOutput::postVideoToLists(const DeferredOutputRecord& record, const VideoPost& post) {
    const LastOnInput& last = GetLastOnInputs()[0];
    UInt32 frameFlags = post.flags;
    if (post.startsGOP) {
        KEL_LOG(sLog, 1, "adding new GOP, first video discontinuity flags = 0x%x, video frame duration = %" PRId64,
                post.flags, last.timing.duration.value);
        // The old GOP is closed while it is still the last one. An empty reach leaves its
        // processing list to be built by the caller.
        mGOPList.noteCurrentGOPAsComplete(post.buildClosedGOP ? std::optional(post.reach) : std::nullopt,
                                          mLatestAudioPTS);
        mGOPList.BeginGOP(post.flags, last.timing.duration.value);
        // The GOP carries the flags from here, so its first frame gets none. Clearing
        // mDiscontinuityFlagsForGOPStart ends the break and lets postAudioToLists take sound
        // again.
        frameFlags = 0;
        mDiscontinuityFlagsForGOPStart = 0;
        mBreakAwaitingSound = post.flags;
    }
    if (mGOPList.empty()) {
        KEL_LOG(sLog, 1, "dropping video buffer due to no GOP list");
        NoteLeftOut(record.buffers[0].Get());
        return false;
    }
    GOP& gop = mGOPList.back();
    gop.mBuffers.push_back({.mSampleBuffer = record.buffers[0],
                            .mDiscontinuityFlags = frameFlags,
                            .mMediaSampleFlags = last.mediaSampleFlags,
                            .mTimingInfo = last.timing,
                            .mSMPTETime = last.smpteTime});
    // Takes no argument and works on what was just appended, so the push has to come first.
    const GopList::Indexed indexed = mGOPList.buildVideoIndexList();
    if (indexed == GopList::Indexed::Duplicate) {
        KEL_LOG(sLog, 1, "removing last entry put on the list");
        NoteLeftOut(gop.mBuffers.back().mSampleBuffer.Get());
        gop.mBuffers.pop_back();
        // A repeated presentation time counts as a break in the stream: the frame is taken back
        // off, the GOPs are closed, and sound is refused until a sync frame begins a new GOP.
        mDiscontinuityFlagsForGOPStart = kDiscontinuity_StreamBreak;
        updateGOPsForDiscontinuity();
        return false;
    }
    // The 60th frame in waiting stays in the list but forces a break, which closes the GOPs so
    // that their frames can be reported and the lists stop growing.
    if (++mNumberOfUnprocessedVideoFrames >= kMaximumUnprocessedVideoFrames) {
        mForcedDiscontinuity = true;
        mDiscontinuityFlagsForGOPStart = kDiscontinuity_Error;
        KEL_LOG(sLog, 1, "too many unprocessed video frames (%d), forcing discontinuity",
                mNumberOfUnprocessedVideoFrames);
        updateGOPsForDiscontinuity();
    }
    return indexed == GopList::Indexed::Contiguous;
}

void KELUBFrameFileOutput::updateGOPsForEndOfData() {
    mGOPList.noteCurrentGOPAsComplete(Reach::Contiguous, mLatestAudioPTS);
    mGOPList.BuildUnprocessedProcessingLists(Reach::Contiguous, mLatestAudioPTS);
}

void KELUBFrameFileOutput::updateGOPsForDiscontinuity() {
    // Closed without a reach, since the next call builds the lists of all unprocessed GOPs, this
    // one included.
    mGOPList.noteCurrentGOPAsComplete(std::nullopt, mLatestAudioPTS);
    mGOPList.BuildUnprocessedProcessingLists(Reach::Contiguous, mLatestAudioPTS);
}

bool KELUBFrameFileOutput::postAudioToLists(const DeferredOutputRecord& record, UInt32 audioFlags) {
    if (mDiscontinuityFlagsForGOPStart != 0) {
        KEL_LOG(sLog, 1, "dropping audio buffer(s) due to being in a state of discontinuity");
        for (std::size_t input = 1; input < record.buffers.size(); ++input) NoteLeftOut(record.buffers[input].Get());
        return false;
    }
    bool posted = false;
    const std::vector<LastOnInput>& last = GetLastOnInputs();
    for (UInt32 a = 0; a < mAudioBufferLists.size(); ++a) {
        const Ref<OrbSampleBuffer>& buffer = record.buffers.at(1 + a);
        if (!buffer) continue;
        if (mAudioBufferLists[a].empty()) KEL_LOG(sLog, 1, "first audio discontinuity flags = 0x%x", audioFlags);
        const LastOnInput& input = last[1 + a];
        if (!posted) {
            // The first input that brought sound sets the time for all of them: with nothing on
            // input 1 and a PTS of 480 on input 2, it becomes 480.
            mLatestAudioPTS = input.timing.presentationTimeStamp;
            posted = true;
        }
        mAudioBufferLists[a].push_back({.mSampleBuffer = buffer,
                                        .mDiscontinuityFlags = audioFlags,
                                        .mTimingInfo = input.timing,
                                        .mSMPTETime = input.smpteTime});
    }
    return posted;
}

void KELUBFrameFileOutput::postAudioAndVideoToLists(const DeferredOutputRecord& record, UInt32 audioFlags,
                                                    UInt32 videoFlags, bool haveAudio, bool haveVideo,
                                                    bool isGOPStart) {
    bool contiguous = false;
    // The sound that comes with the sync frame that ends a discontinuity belongs to the GOP that the frame begins.
    const bool videoFirst = mDiscontinuityFlagsForGOPStart != 0 && haveVideo && isGOPStart;
    VideoPost post{.flags = videoFlags, .startsGOP = isGOPStart, .reach = Reach::Sound};
    // Posting the picture first clears the discontinuity flags; in the other order
    // postAudioToLists would still see the break and drop this sound.
    if (videoFirst) contiguous = postVideoToLists(record, post);
    const bool posted = haveAudio && postAudioToLists(record, audioFlags);
    // When sound came, every unprocessed list is built below, that of the GOP the sync frame closes among them.
    post.buildClosedGOP = !posted;
    // In the usual order sound goes first, so that mLatestAudioPTS is up to date when the picture
    // closes a GOP or joins one.
    if (!videoFirst && haveVideo) contiguous = postVideoToLists(record, post);
    if (posted) {
        mGOPList.BuildUnprocessedProcessingLists(Reach::Sound, mLatestAudioPTS);
    } else if (contiguous && !mGOPList.empty()) {
        // Without new sound just the newest GOP can have gained something to report, and only if
        // the picture met a neighbour.
        mGOPList.buildVideoIndexProcessingList(mGOPList.back(), Reach::Sound, mLatestAudioPTS);
    }
}

// One handled GOP is kept besides the unprocessed ones, and the sound from the earliest frame that is kept on.
void KELUBFrameFileOutput::pruneBufferLists(bool keepAllGOPs, SInt32 numberOfUnprocessedGOPs) {
    if (mGOPList.empty() || mGOPList.front().mBuffers.empty()) return;
    // The earliest time comes from the presentation index, not from the first frame in decode
    // order, which may be shown later than others of its GOP.
    const auto reference = [&] {
        const GOP& first = mGOPList.front();
        return OrbTime::Make(first.mPTSIndeces.empty() ? 0 : first.mPTSIndeces[0].mPTS, first.mEndPTS.timescale);
    };
    OrbTime earliest = reference();
    if (!keepAllGOPs) {
        // The extra one is the retained GOP: four GOPs with two unprocessed remove one and leave
        // three, while three with two unprocessed remove none.
        const auto remove = static_cast<SInt32>(mGOPList.size()) - numberOfUnprocessedGOPs - 1;
        if (remove < 1) {
            KEL_LOG(sLog, 1,
                    "not removing any GOPs yet (size = %zu, unprocessed = %d, needed to retain = 1, number to remove = "
                    "%d)",
                    mGOPList.size(), numberOfUnprocessedGOPs, remove);
        } else if (remove > 1) {
            KEL_LOG(sLog, 1, "removing %d GOPs", remove);
        }
        for (SInt32 i = 0; i < remove; ++i) {
            KEL_LOG(sLog, 1, "releasing GOP");
            // The unreported frames are counted before the GOP goes, as nothing refers to them
            // afterwards.
            std::ranges::for_each(mGOPList.front().mBuffers, [&](auto& r) { NoteLeftOutUnlessReported(r); });
            mGOPList.pop_front();
        }
        // The front GOP may have changed, so the limit for the sound moves on with it.
        if (!mGOPList.empty() && !mGOPList.front().mBuffers.empty()) earliest = reference();
    }
    // A file that starts keeps the sound before its first picture that no file holds: its edit list hides it.
    const auto heldElsewhere = [&](const TimeStampedBuffer& record) {
        return !keepAllGOPs || record.mInFinishedFile || (record.mCallbackDone && !record.mLeftOutAtReport);
    };
    for (AudioList& list : mAudioBufferLists) {
        // A record goes only if the next one begins by the limit, so the sound that spans it
        // stays. With a limit of 100 and sound at 80, 95 and 110, 80 goes and 95 stays. The last
        // record of a list is kept in any case.
        while (list.size() > 1 && list[0].mTimingInfo.presentationTimeStamp < earliest &&
               list[1].mTimingInfo.presentationTimeStamp <= earliest && heldElsewhere(list[0])) {
            NoteLeftOutUnlessReported(list.front());
            list.pop_front();
        }
    }
    // The callback cursors are positions in these lists, and removing records from the front
    // shifts them.
    mAudioCursorsValid = false;
}

// Empties the lists but keeps one for each sound input, so posting can go on after a Reset.
// Records are counted before they are released, and the frame count returns to zero with the GOPs
// it describes.
void KELUBFrameFileOutput::cleanUpBufferLists() {
    if (!mGOPList.empty()) KEL_LOG(sLog, 1, "releasing %zu GOPs", mGOPList.size());
    for (GOP& gop : mGOPList) std::ranges::for_each(gop.mBuffers, [&](auto& r) { NoteLeftOutUnlessReported(r); });
    mGOPList.Clear();
    mNumberOfUnprocessedVideoFrames = 0;
    mForcedDiscontinuity = false;
    mFirstVideoPTS = kOrbTimeInvalid;
    for (AudioList& list : mAudioBufferLists) {
        std::ranges::for_each(list, [&](auto& r) { NoteLeftOutUnlessReported(r); });
        list.clear();
    }
    // Earlier than any sound, so that no frame appears to have its sound until some is posted.
    mLatestAudioPTS = kOrbTimeNegativeInfinity;
}

// What was reported is counted by the token, as written or left out; what a finished file holds is written.
void KELUBFrameFileOutput::NoteLeftOutUnlessReported(const TimeStampedBuffer& record) {
    if (!record.mCallbackDone && !record.mInFinishedFile) NoteLeftOut(record.mSampleBuffer.Get());
}

void KELUBFrameFileOutput::initializeAudioStorage() {
    mAudioBufferLists.assign(GetNumAudioInputs(), {});
    mAudioCallbackCursors.assign(GetNumAudioInputs(), 0);
}

OrbTime KELUBFrameFileOutput::GetUntrimmedFileDurationForBusAndMediaType(UInt32 bus, FourCC mediaType) const {
    // Stays invalid when there is no writer, which the overflow check takes as room enough.
    OrbTime total;
    for (const auto& writer : GetFileWriterChain(FileIndexOfBus(bus))) {
        const OrbTime d = writer->GetUntrimmedQTFileDurationForMediaType(mediaType);
        total = total.IsValid() ? total + d : d;
    }
    return total;
}

// A movie's track durations are 32-bit: a file keeps a minute of headroom, and the next buffer goes to a new one.
bool KELUBFrameFileOutput::sampleBufferOverflowsQTTrackDuration(UInt32 bus, const OrbSampleBuffer* buffer) const {
    if (!buffer || !buffer->GetFormatDescription()) return false;
    const OrbTime d = GetUntrimmedFileDurationForBusAndMediaType(bus, buffer->GetFormatDescription()->GetMediaType());
    // A length that is not known cannot be added, so such a buffer does not ask for a new file.
    if (!d.IsValid() || !buffer->GetDuration().IsNumeric()) return false;
    const OrbTime total = (d + buffer->GetDuration()).ConvertScale(d.timescale);
    // The headroom is counted in the track's own units. At timescale 600 it is 36000, so the limit
    // is 2147483647 - 36000 = 2147447647, and a total of exactly that still fits.
    const auto limit = static_cast<SInt64>(static_cast<SInt32>(0x7FFFFFFF - 60 * static_cast<UInt32>(total.timescale)));
    return total.value > limit;
}

}  // namespace KEL::Unit
