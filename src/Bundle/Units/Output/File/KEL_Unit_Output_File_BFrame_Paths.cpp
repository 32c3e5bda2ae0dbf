// What the movie file output does with one queued record on its writer thread: intake, posting, and the control
// callbacks in presentation order.

#include <algorithm>

#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Bundle/Units/Output/File/KEL_Unit_Output_File_BFrame.h"
#include "Bundle/Utility/Logging.h"

namespace KEL::Unit {
namespace {

// Takes one queued record through the writer thread's steps while holding the writer mutex.
// Buffers are first checked and their flags and times noted, then put on GOP and sound lists, then
// reported frame by frame through the control callbacks in presentation order, after which the
// current file writer is given the data. Input 0 is the picture and input 1 + a feeds sound list
// a. The shared mDiscontinuityFlagsForGOPStart steers the order: while it is zero a call is posted
// before the callbacks, otherwise the queued GOPs are finished and cleared first and the call is
// posted after them.
constinit LogModule sLog{"KEL_Unit_Output_File_BFrame.Debug"};

// Bits that do not count as a break when they come alone. The tests below drop the flags just when
// no other bit is set, so kDiscontinuity_Soft by itself becomes 0, while kDiscontinuity_Soft |
// kDiscontinuity_Error keeps both bits.
constexpr UInt32 kSoftDiscontinuities = kDiscontinuity_TimecodeJump | kDiscontinuity_Soft;
// Stands for "no time" in the merge loops: it sorts after real times, so a side that has run out
// never wins a comparison.
constexpr SInt64 kLargest = std::numeric_limits<SInt64>::max();

// A GOP starts at a full sync frame (mediaSampleNotSync clear) or at a partial sync frame, which
// has both bits set. mediaSampleNotSync alone is an ordinary dependent frame and gives false.
bool IsGOPStart(UInt32 mediaSampleFlags) {
    return !(mediaSampleFlags & mediaSampleNotSync) ||
           (mediaSampleFlags & (mediaSampleNotSync | mediaSamplePartialSync)) ==
               (mediaSampleNotSync | mediaSamplePartialSync);
}

// Times completed as the writer expects them: a decode time, and the others in its timescale.
OrbSampleTimingInfo CompleteTiming(const OrbSampleBuffer& buffer) {
    OrbTime duration = buffer.GetDuration();
    OrbTime pts = buffer.GetPresentationTimeStamp();
    OrbTime dts = buffer.GetDecodeTimeStamp();
    if (!duration.IsNumeric() || (!dts.IsNumeric() && !pts.IsNumeric())) {
        KEL_LOG(sLog, 1, "do not have a valid duration, or pts or dts time for %p", static_cast<const void*>(&buffer));
        Throw(kCairnErr_BadInputData);
    }
    // One missing time is replaced by the other, so the two come out equal: with no decode time, a
    // presentation time of 90:30 also becomes the decode time.
    if (!dts.IsNumeric()) dts = pts;
    if (!pts.IsNumeric()) pts = dts;
    // The decode time's scale wins. A presentation time of 1:30 beside a decode time of 1000:30000
    // becomes 1000:30000, so later code may compare or add the bare values of one buffer's times.
    if (pts.timescale != dts.timescale) pts = pts.ConvertScale(dts.timescale);
    if (duration.timescale != dts.timescale) duration = duration.ConvertScale(dts.timescale);
    return {duration, pts, dts};
}

// Sound from an audio device carries its timecode in its time stamp, when the device has one.
SMPTETime TimecodeOfSound(const OrbSampleBuffer& buffer) {
    // A timecode attached to the buffer itself goes before the device's time stamp. The stamp
    // counts only when its flag marks the SMPTE field as valid; otherwise the result is an empty
    // SMPTETime.
    if (GetAttachedSMPTETime(buffer)) return GetValidSMPTETime(buffer);
    const auto stamp =
        buffer.GetAttachment(kCairnSampleBufferAttachmentKey_CAAudioTimeStamp).AsRecord<AudioTimeStamp>();
    return stamp && (stamp->mFlags & kAudioTimeStampSMPTETimeValid) ? stamp->mSMPTETime : SMPTETime{};
}

}  // namespace

void KELUBFrameFileOutput::DoDeferredOutput(const DeferredOutputRecord& record) {
    if (mHasAudio && mHasVideo) return RenderToOutput(record, Path::AudioVideo);
    if (mHasVideo) return RenderToOutput(record, Path::VideoOnly);
    if (mHasAudio) return RenderToOutput(record, Path::AudioOnly);
    KEL_LOG(sLog, 1, "HEY!  We weren't expecting any input and we gots called!");
}

// A failure anywhere clears the lists, and the next GOP begins at a sync frame with the error flag.
void KELUBFrameFileOutput::RenderToOutput(const DeferredOutputRecord& record, Path path) {
    const CAMutex::Locker lock(mFileWriterMutex);
    // Stands outside CatchStatus, so a call made before initialization throws without touching the
    // lists or the discontinuity flags.
    Require(IsInitialized(), kCairnErr_Uninitialized);
    Intake intake{.endOfData = (record.ioFlags & kEndOfStream) != 0};
    const Status status = CatchStatus([&] {
        if (path == Path::AudioOnly) {
            TakeInAudioOnly(record, intake);
            if (intake.gotAudio) {
                // Sound alone has no GOP to wait for: what was taken in is reported and written
                // within this same call, so the lists can be emptied straight after.
                doAudioOnlyFileWritingControlCallbacks(true);
                for (AudioList& list : mAudioBufferLists) list.clear();
            }
            // The flags were already copied into each queued entry by TakeInAudioOnly, so the next
            // call starts without them.
            mDiscontinuityFlagsForGOPStart = 0;
            return;
        }
        TakeIn(record, path, intake);
        if (!intake.gotVideo && !intake.gotAudio && !intake.endOfData && !intake.gotMarker) return;
        if (path == Path::VideoOnly && !intake.gotVideo && !intake.endOfData && !intake.gotMarker) return;

        // Without a break the new buffers join the lists before the callbacks. With one they must
        // stay out until the queued GOPs are finished and cleared, or frames from both sides of
        // the break would share a list.
        if (mDiscontinuityFlagsForGOPStart == 0) {
            PostCallBuffers(record, path, intake);
            if (intake.endOfData) updateGOPsForEndOfData();
        } else {
            updateGOPsForDiscontinuity();
        }
        // True means the data has ended and no GOP is left to process; clean-up, markers and late
        // posting are then skipped. If a break had held back posting, the call's buffers stay
        // unposted and are noted as left out below.
        if (DoCallbackRounds(path, intake)) return;

        if (mDiscontinuityFlagsForGOPStart != 0) {
            KEL_LOG(sLog, 1, "clearing out buffer lists due to a discontinuity");
            cleanUpBufferLists();
        }
        // Markers are reported after the callback rounds, so they follow the frames queued before
        // them. Buffers of the same record that do have data are skipped here, as they go through
        // the lists.
        if (intake.gotMarker) {
            for (UInt32 input = 0; input < record.buffers.size(); ++input) {
                OrbSampleBuffer* buffer = record.buffers[input].Get();
                if (!buffer || buffer->GetDataBuffer()) continue;
                if (input == 0) {
                    TriggerVideoCallback(0, *buffer, kDiscontinuity_NoDataMarker, false, true);
                } else if (path == Path::AudioVideo) {
                    TriggerAudioCallback(input, *buffer, kDiscontinuity_NoDataMarker, false, true);
                }
            }
        }
        // Reached unposted when a break delayed the buffers; the lists now hold nothing from
        // before it. The posted flag keeps a call from being posted twice.
        if (!intake.posted) PostCallBuffers(record, path, intake);
    });
    // What the call did not post, its failure or the end of the data left out; the path tosses what it never takes.
    for (UInt32 input = 0; input < record.buffers.size(); ++input) {
        const bool tossed = path == Path::VideoOnly ? input != 0 : path == Path::AudioOnly && input == 0;
        if (!intake.posted || tossed) NoteLeftOut(record.buffers[input].Get());
    }
    // The status was held until here so that the buffers could be noted and the lists cleared
    // under the lock before the error goes on to the caller. The error flag makes the next call
    // with picture take the discontinuity branch.
    if (status != kNoErr) {
        KEL_LOG(sLog, 1, "caught error %d", status);
        KEL_LOG(sLog, 1, "clearing out buffer lists due to an exception");
        cleanUpBufferLists();
        mDiscontinuityFlagsForGOPStart |= kDiscontinuity_Error;
        Throw(status);
    }
}

void KELUBFrameFileOutput::PostCallBuffers(const DeferredOutputRecord& record, Path path, Intake& intake) {
    // The stored sample flags belong to this call only if it brought a picture; otherwise they are
    // left from an earlier one, hence the gotVideo test first.
    const bool isGOPStart = intake.gotVideo && IsGOPStart(GetLastOnInputs()[0].mediaSampleFlags);
    // A break that the sound of the call tells of is the picture's too, though it was taken in first.
    const UInt32 videoFlags = intake.videoFlags | mDiscontinuityFlagsForGOPStart;
    if (path == Path::AudioVideo) {
        postAudioAndVideoToLists(record, intake.audioFlags | mDiscontinuityFlagsForGOPStart, videoFlags,
                                 intake.gotAudio, intake.gotVideo, isGOPStart);
    } else {
        const bool contiguous =
            intake.gotVideo && postVideoToLists(record, {.flags = videoFlags, .startsGOP = isGOPStart});
        if (contiguous && !mGOPList.empty())
            mGOPList.buildVideoIndexProcessingList(mGOPList.back(), Reach::Contiguous, mLatestAudioPTS);
    }
    if (intake.gotAudio) mBreakAwaitingSound = 0;  // the break's sound came with its sync frame
    // Set last: if posting throws, RenderToOutput still sees the call as unposted and notes all
    // its buffers as left out.
    intake.posted = true;
}

void KELUBFrameFileOutput::LogIntake(Path path, UInt32 input, const OrbSampleBuffer& buffer,
                                     const OrbSampleTimingInfo& timing, UInt32 flags) {
    const char kind = input == 0 ? 'V' : 'A';
    const auto sequenceNumber = static_cast<long long>(buffer.GetSequenceNumber());
    const auto dts = static_cast<long long>(timing.decodeTimeStamp.value);
    const auto pts = static_cast<long long>(timing.presentationTimeStamp.value);
    const auto duration = static_cast<long long>(timing.duration.value);
    char flagged[128] = "";
    if (flags != 0 || mDiscontinuityFlagsForGOPStart != 0) {
        std::snprintf(flagged, sizeof flagged,
                      ", discontinuityFlags = 0x%x, mDiscontinuityFlagsForGOPStart = 0x%x <<<<<<<<<", flags,
                      mDiscontinuityFlagsForGOPStart);
    }
    if (path == Path::AudioVideo) {
        OrbSampleTimingInfo& mine = input == 0 ? mLoggedVideoTiming : mLoggedAudioTiming;
        const OrbSampleTimingInfo& other = input == 0 ? mLoggedAudioTiming : mLoggedVideoTiming;
        // Time of this buffer minus the last logged one of the other kind, in seconds: sound at
        // 1.00 after a picture at 1.04 gives -0.04. Until the other kind has been logged the delta
        // is 0. The sound inputs share one stored timing, and both timings advance only while
        // logging is on.
        const double delta = timing.presentationTimeStamp.IsNumeric() && other.presentationTimeStamp.IsNumeric()
                                 ? (timing.presentationTimeStamp - other.presentationTimeStamp).GetSeconds()
                                 : 0.0;
        mine = timing;
        KEL_LOG_ERROR("[%lu] %c%lu - %p (%d - %lld) - DTS = %lld, PTS = %lld, duration = %lld : %d, A/V delta = %lf%s",
                      static_cast<unsigned long>(++mCallCounter), kind, static_cast<unsigned long>(input),
                      static_cast<const void*>(&buffer), buffer.GetRetainCount(), sequenceNumber, dts, pts, duration,
                      timing.duration.timescale, delta, flagged);
    } else {
        KEL_LOG_ERROR("%c - %p (%d - %lld) - DTS = %lld, PTS = %lld, duration = %lld%s", kind,
                      static_cast<const void*>(&buffer), buffer.GetRetainCount(), sequenceNumber, dts, pts, duration,
                      flagged);
    }
    if (input == 0) {
        KEL_LOG_ERROR("mediaSampleFlags = 0x%08x", Helpers::ICMUtilities::GetMediaSampleFlagsFromSampleBuffer(buffer));
    }
}

// Notes what each buffer carries but posts nothing, because a flag on a later input can still turn
// the whole call into a break. Inputs run in order, so the picture's flags are known when the
// sound is looked at, but not the other way round.
void KELUBFrameFileOutput::TakeIn(const DeferredOutputRecord& record, Path path, Intake& intake) {
    std::vector<LastOnInput>& last = GetLastOnInputs();
    bool sawAudioPTS = false;
    bool sawSound = false;
    OrbTime firstAudioPTS;
    for (UInt32 input = 0; input < record.buffers.size(); ++input) {
        const OrbSampleBuffer* buffer = record.buffers[input].Get();
        if (!buffer) continue;
        UInt32 flags = buffer->GetDiscontinuityFlags();
        // Unlike other breaks, which let the queued GOPs go through their callbacks first, this
        // one clears the lists at once.
        if (flags & kDiscontinuity_ForcedClientSync) {
            KEL_LOG(sLog, 1, "client sync discontinuity;  clearing out buffer lists");
            cleanUpBufferLists();
        }
        if (flags != 0 && (flags & ~kSoftDiscontinuities) == 0) {
            KEL_LOG(sLog, 1, "soft discontinuity 0x%08x detected, resetting discontinuity flags to 0", flags);
            flags = 0;
        }
        // A buffer without data is a marker. It skips the timing check, which would throw if it
        // has no duration, and its flag alone is enough to send the call down the discontinuity
        // branch.
        if (!buffer->GetDataBuffer()) {
            KEL_LOG(sLog, 1, "no data proxy buffer, flags = 0x%08x", flags);
            intake.gotMarker = true;
            mDiscontinuityFlagsForGOPStart |= flags | kDiscontinuity_NoDataMarker;
            continue;
        }
        const bool video = input == 0;
        // A list entry holds one set of times and one callback state, so a picture buffer must
        // hold exactly one sample.
        if (video) Require(buffer->GetSampleSizeArray().size() == 1, kCairnErr_BadInputData);
        // Comes after the soft flags were reset, so whatever the sequence check adds still counts
        // as a break on a buffer whose own flags were only soft.
        flags |= NoteSequenceNumber(input, *buffer);
        const OrbSampleTimingInfo timing = CompleteTiming(*buffer);
        // The first sound after a break that a sync frame has begun again tells of that break too.
        mDiscontinuityFlagsForGOPStart |= video ? flags : flags & ~mBreakAwaitingSound;
        // Set before the path is looked at, so sound that the video-only path tosses also ends the
        // wait for the break's sound.
        sawSound |= !video;
        if (sLog.IsOn(1)) LogIntake(path, input, *buffer, timing, flags);
        if (video) {
            intake.gotVideo = true;
            intake.videoFlags = flags | mDiscontinuityFlagsForGOPStart;
            last[0].mediaSampleFlags = Helpers::ICMUtilities::GetMediaSampleFlagsFromSampleBuffer(*buffer);
            last[0].smpteTime = GetValidSMPTETime(*buffer);
        } else if (path == Path::VideoOnly) {
            KEL_LOG(sLog, 1, "we got audio that we weren't expecting to ever see, so we're tossing it!");
            continue;
        } else {
            intake.gotAudio = true;
            intake.audioFlags = flags | mDiscontinuityFlagsForGOPStart;
            if (mDiscontinuityFlagsForGOPStart == 0) {
                // Every sound input carries the same times.
                if (sawAudioPTS) Require(timing.presentationTimeStamp == firstAudioPTS, kCairnErr_BadInputData);
                sawAudioPTS = true;
                firstAudioPTS = timing.presentationTimeStamp;
            } else {
                mLatestAudioPTS = kOrbTimeNegativeInfinity;
            }
            last[input].smpteTime = GetValidSMPTETime(*buffer);
        }
        last[input].timing = timing;
    }
    // Cleared after the loop and not at the first sound buffer, so that the flags are masked on
    // all sound inputs of this call: with two inputs telling of the same break, neither starts it
    // again.
    if (sawSound) mBreakAwaitingSound = 0;
}

// Works in two passes. The first gathers flags and times from all inputs, the second queues the
// sound, so each queued entry carries a break that was seen on a later input too.
void KELUBFrameFileOutput::TakeInAudioOnly(const DeferredOutputRecord& record, Intake& intake) {
    std::vector<LastOnInput>& last = GetLastOnInputs();
    std::optional<OrbTime> callPTS;
    for (UInt32 input = 0; input < record.buffers.size(); ++input) {
        const OrbSampleBuffer* buffer = record.buffers[input].Get();
        if (!buffer) continue;
        UInt32 flags = buffer->GetDiscontinuityFlags();
        if (flags & kDiscontinuity_ForcedClientSync) cleanUpBufferLists();
        if (flags != 0 && (flags & ~kSoftDiscontinuities) == 0) flags = 0;
        flags |= NoteSequenceNumber(input, *buffer);
        const OrbSampleTimingInfo timing = CompleteTiming(*buffer);
        mDiscontinuityFlagsForGOPStart |= flags;
        // The toss comes after the picture's flags were merged, so a break told of by the unwanted
        // picture still reaches the sound entries.
        if (input == 0) {
            KEL_LOG(sLog, 1, "we got video that we weren't expecting to ever see, so we're tossing it!");
            continue;
        }
        if (mDiscontinuityFlagsForGOPStart == 0) {
            if (callPTS) Require(timing.presentationTimeStamp == *callPTS, kCairnErr_BadInputData);
            callPTS = timing.presentationTimeStamp;
            mLatestAudioPTS = timing.presentationTimeStamp;
        } else {
            mLatestAudioPTS = kOrbTimeNegativeInfinity;
        }
        last[input].timing = timing;
        last[input].smpteTime = TimecodeOfSound(*buffer);
    }
    for (UInt32 a = 0; a < mAudioBufferLists.size(); ++a) {
        const Ref<OrbSampleBuffer>& buffer = record.buffers.at(1 + a);
        // A buffer without data has given its flags in the first pass but gets no entry. If no
        // input has data, gotAudio stays false and no callbacks are made.
        if (!buffer || !buffer->GetDataBuffer()) continue;
        intake.gotAudio = true;
        mAudioBufferLists[a].push_back({.mSampleBuffer = buffer,
                                        .mDiscontinuityFlags = mDiscontinuityFlagsForGOPStart,
                                        .mTimingInfo = last[1 + a].timing,
                                        .mSMPTETime = last[1 + a].smpteTime});
    }
    // The entries are on the lists already, so RenderToOutput must not note them as left out; only
    // input 0 is noted there.
    intake.posted = true;
}

bool KELUBFrameFileOutput::DoCallbackRounds(Path path, const Intake& intake) {
    while (mGOPList.GetNumberOfUnprocessedGOPs() >= 1) {
        // Processed GOPs come first in the list, so the oldest unprocessed one follows them: 5
        // GOPs with 2 unprocessed give index 3. It is worked out anew in each round because
        // pruning shifts the places.
        const auto gopIndex = static_cast<UInt32>(mGOPList.size() - mGOPList.GetNumberOfUnprocessedGOPs());
        GOP& gop = mGOPList[gopIndex];
        // With nothing ready, an ordinary call waits for more frames. A break, a marker or the end
        // of the data goes on even so, since the GOP may still have to be closed and its sound
        // reported.
        if (mDiscontinuityFlagsForGOPStart == 0 && gop.mProcessingList.empty() && !intake.endOfData &&
            !intake.gotMarker) {
            return false;
        }
        // This and the next value feed only the log; they do not steer the round.
        const bool relatedToDiscontinuity =
            (mGOPList.GetNumberOfUnprocessedGOPs() == 1 && mDiscontinuityFlagsForGOPStart != 0) || mForcedDiscontinuity;
        const bool startedAtDiscontinuity = gop.mDiscontinuityFlags != 0;
        // A GOP that a break cut short is whole as far as it came, and ends the file it belongs to; the GOP that
        // begins after a break begins the next. Which of their frames a file can begin with is the frames' matter.
        const bool haveEnoughDataToWrite = path != Path::AudioVideo || HaveEnoughAudio(gop, gopIndex);
        KEL_LOG(sLog, 1,
                "doing callbacks, mGOPList.size() = %zu, mNumberOfUnprocessedGOPs = %d, gopIndex = %u, gopIsDone = %c",
                mGOPList.size(), mGOPList.GetNumberOfUnprocessedGOPs(), gopIndex, gop.mIsDone ? 'T' : 'F');
        KEL_LOG(sLog, 1,
                "    gopRelatedToDiscontinuity = %d, gopStartedAtDiscontinuity = %d, haveEnoughDataToWrite = %d",
                relatedToDiscontinuity, startedAtDiscontinuity, haveEnoughDataToWrite);
        if (path == Path::AudioVideo) {
            KEL_LOG(sLog, 1, "    mNumberOfUnprocessedVideoFrames = %d, number of queued audio buffers = %zu",
                    mNumberOfUnprocessedVideoFrames, mAudioBufferLists.empty() ? 0 : mAudioBufferLists[0].size());
        } else {
            KEL_LOG(sLog, 1, "    mNumberOfUnprocessedVideoFrames = %d", mNumberOfUnprocessedVideoFrames);
        }
        KEL_LOG(sLog, 1,
                "    number of buffers in current GOP = %zu, number of buffers in current processing group = %zu",
                gop.mBuffers.size(), gop.mProcessingList.size());
        bool fully = false;
        if (path == Path::AudioVideo) {
            // Fixed once, while still invalid, as the lower limit for sound. For an open GOP at
            // index 0 it is the time of the sync frame; for others it is the smallest SInt64,
            // which sets no real limit.
            if (!mFirstVideoPTS.IsValid() && !gop.mPTSIndeces.empty()) {
                mFirstVideoPTS = OrbTime::Make(FirstDecodablePTS(gop, gopIndex), gop.mEndPTS.timescale);
            }
            fully = doAudioVideoFileWritingControlCallbacks(gop, gopIndex, mFirstVideoPTS, haveEnoughDataToWrite);
        } else {
            fully = doVideoOnlyFileWritingControlCallbacks(gop, gopIndex, haveEnoughDataToWrite);
        }
        // A failing callback has thrown: the status here is always 0.
        KEL_LOG(sLog, 1, "back from doProcessAudioVideoBufferCallbacks, status = %d, gopIsFullyProcessed = %c", 0,
                fully ? 'T' : 'F');
        // Callers of pruneBufferLists have already subtracted this GOP from the count they pass,
        // since it is marked as processed only here, after pruning.
        if (fully) {
            mGOPList.NoteGOPProcessed();
        } else if (mDiscontinuityFlagsForGOPStart == 0 && !intake.endOfData && !intake.gotMarker) {
            return false;  // the rest of the GOP waits for the frames that follow it
        } else {
            break;  // a GOP that cannot be finished even now: the lists are cleared below
        }
    }
    if (mGOPList.GetNumberOfUnprocessedGOPs() < 1 && intake.endOfData) {
        KEL_LOG(sLog, 1, "end of data detected");
        return true;
    }
    return false;
}

// A file may begin with this GOP only when the sound of its first input covers the GOP's first picture that can be
// shown.
bool KELUBFrameFileOutput::HaveEnoughAudio(GOP& gop, UInt32 gopIndex) {
    const SInt32 ts = gop.mEndPTS.timescale;
    // Rewrites the queued times in place in the GOP's timescale, as the sums and comparisons below
    // use bare values. Testing the presentation time alone is enough, because CompleteTiming gave
    // the three times one scale.
    for (AudioList& list : mAudioBufferLists) {
        for (TimeStampedBuffer& record : list) {
            OrbSampleTimingInfo& timing = record.mTimingInfo;
            if (timing.presentationTimeStamp.timescale == ts) continue;
            timing = {timing.duration.ConvertScale(ts), timing.presentationTimeStamp.ConvertScale(ts),
                      timing.decodeTimeStamp.ConvertScale(ts)};
        }
    }
    if (mAudioBufferLists.empty() || mAudioBufferLists[0].empty() || gop.mPTSIndeces.empty()) {
        KEL_LOG(sLog, 1, "not enough audio yet");
        return false;
    }
    // List 0 stands for all lists, as TakeIn requires equal times across sound inputs. A start of
    // 1000 with three buffers of 1024 covers 1000 up to but not including 4072: a picture at 4071
    // has enough sound, one at 4072 does not.
    SInt64 sum = 0;
    for (const TimeStampedBuffer& record : mAudioBufferLists[0]) sum += record.mTimingInfo.duration.value;
    const SInt64 a0 = mAudioBufferLists[0].front().mTimingInfo.presentationTimeStamp.value;
    // For an open GOP at index 0 with frames shown at 0 and 100 before a sync frame at 200, the
    // sound has to cover 200 and not 0, because the two earlier frames cannot be shown.
    const SInt64 first = std::max(gop.mPTSIndeces[0].mPTS, FirstDecodablePTS(gop, gopIndex));
    const bool enough = a0 <= first && first < a0 + sum;
    if (!enough) {
        const OrbTime audio = mAudioBufferLists[0].front().mTimingInfo.presentationTimeStamp;
        KEL_LOG(sLog, 1, "not enough audio yet");
        KEL_LOG(sLog, 1,
                "gopToProcess->mPTSIndeces[0].mPTS = %lld : %d, mAudioBufferLists[ auIdx ][0].mTimingInfo."
                "presentationTimeStamp = %lld : %d",
                static_cast<long long>(first), ts, static_cast<long long>(audio.value), audio.timescale);
    }
    return enough;
}

// The frames of an open GOP that are shown before its sync frame refer to the GOP before it too; where that is not
// kept, as after a break or at the start, no file can show them.
SInt64 KELUBFrameFileOutput::FirstDecodablePTS(const GOP& gop, UInt32 gopIndex) {
    // Index 0 means the list keeps no GOP before this one. A first frame with mediaSampleNotSync
    // set is then a partial sync, and its own time becomes the limit. Otherwise the smallest
    // SInt64 is returned, which holds back no frame.
    const bool referencesAreGone =
        gopIndex == 0 && !gop.mBuffers.empty() && (gop.mBuffers.front().mMediaSampleFlags & mediaSampleNotSync);
    return referencesAreGone ? gop.mBuffers.front().mTimingInfo.presentationTimeStamp.value
                             : std::numeric_limits<SInt64>::min();
}

// The token counts a report while no file takes the buffer as left out, though a file that has ended may hold it.
void KELUBFrameFileOutput::CountIfWrittenBeforeReport(TimeStampedBuffer& record) {
    // Must run right after the report, as the callback can change what the token says. A report
    // that ended a file counts as written as well.
    const bool written = (TokenSaysWriting() && !TokenSaysPaused()) || mReportEndedFile;
    if (written) return;
    if (record.mInFinishedFile) {
        NoteWrittenBeforeReport(*record.mSampleBuffer);
    } else {
        record.mLeftOutAtReport = true;
    }
}

void KELUBFrameFileOutput::ReportVideo(TimeStampedBuffer& record, GOP& gop, bool hasData) {
    // A round can be cut short and run again over the same frames; this keeps a frame from being
    // reported or counted twice.
    if (record.mCallbackDone) return;
    // A frame that cannot be decoded is still reported, only without data, so that the GOP's
    // callback count can reach its number of buffers. The limit relies on the caller having set
    // mCurrentGOPIndex.
    hasData = hasData && record.mTimingInfo.presentationTimeStamp.value >= FirstDecodablePTS(gop, mCurrentGOPIndex);
    // Cleared before each report, so that CountIfWrittenBeforeReport learns only whether this one
    // ended a file.
    mReportEndedFile = false;
    TriggerVideoCallback(0, *record.mSampleBuffer, record.mDiscontinuityFlags, hasData,
                         sampleBufferOverflowsQTTrackDuration(0, record.mSampleBuffer.Get()));
    CountIfWrittenBeforeReport(record);
    record.mCallbackDone = true;
    ++gop.mNumberOfCallbacksDone;
    if (--mNumberOfUnprocessedVideoFrames < 0) {
        KEL_LOG(sLog, 1, "ARG!!! Somehow the mNumberOfUnprocessedVideoFrames is < 0");
        mNumberOfUnprocessedVideoFrames = 0;
    }
}

bool KELUBFrameFileOutput::doVideoOnlyFileWritingControlCallbacks(GOP& gop, UInt32 gopIndex,
                                                                  bool haveEnoughDataToWrite) {
    // A break is told on the first frame in presentation order, which need not be the first one
    // decoded, so that its callback comes ahead of the others.
    if (gop.mDiscontinuityFlags != 0 && !gop.mPTSIndeces.empty()) {
        gop.mBuffers[gop.mPTSIndeces[0].mIndex].mDiscontinuityFlags |= gop.mDiscontinuityFlags;
    }
    mCurrentGOPIndex = gopIndex;
    // A start or stop inside a report may prune the lists: the GOP is found again by its place after each.
    const std::vector<PTSIndexProcessingPair> ready = gop.mProcessingList;
    const std::size_t size = mGOPList.size();
    for (const PTSIndexProcessingPair& entry : ready) {
        if (mGOPList.size() != size) break;
        ReportVideo(gop.mBuffers[entry.mIndex], gop, haveEnoughDataToWrite);
    }
    // If the list changed during a report, the place no longer surely means this GOP. False leaves
    // it unprocessed, and frames already reported are passed over when it comes up again.
    if (mGOPList.size() != size || gopIndex >= mGOPList.size() || &mGOPList[gopIndex] != &gop) return false;
    // Writing waits until the reports are done, because a report may start or stop a file.
    if (GetCurrFileWriter(false)) writeDataToMovieFileWriter(gopIndex);
    gop.mProcessingList.clear();
    // A GOP is finished only when it is closed and each of its frames has been reported; an open
    // one may still grow.
    const bool gopIsFullyProcessed = gop.mIsDone && gop.mNumberOfCallbacksDone == gop.mBuffers.size();
    if (gopIsFullyProcessed) pruneBufferLists(false, mGOPList.GetNumberOfUnprocessedGOPs() - 1);
    return gopIsFullyProcessed;
}

std::pair<UInt32, SInt64> KELUBFrameFileOutput::findAudioBufferListWithLowestPTSForCallbacks(SInt32 timescale) const {
    UInt32 best = static_cast<UInt32>(mAudioBufferLists.size());
    OrbTime bestPTS;
    for (UInt32 a = 0; a < mAudioBufferLists.size(); ++a) {
        if (mAudioCallbackCursors[a] >= mAudioBufferLists[a].size()) continue;
        const OrbTime pts = mAudioBufferLists[a][mAudioCallbackCursors[a]].mTimingInfo.presentationTimeStamp;
        // Bare values are compared, so the heads of the lists must share a timescale. The strict
        // comparison gives a tie to the lower list. When all lists are used up, the result is the
        // list count with kLargest.
        if (best == mAudioBufferLists.size() || !bestPTS.IsValid() || pts.value < bestPTS.value) {
            best = a;
            bestPTS = pts;
        }
    }
    if (!bestPTS.IsNumeric()) return {best, kLargest};
    if (timescale != 0 && bestPTS.timescale != timescale) bestPTS = bestPTS.ConvertScale(timescale);
    return {best, bestPTS.value};
}

bool KELUBFrameFileOutput::doAudioVideoFileWritingControlCallbacks(GOP& gop, UInt32 gopIndex, OrbTime firstVideoPTS,
                                                                   bool haveEnoughDataToWrite) {
    if (gop.mDiscontinuityFlags != 0 && !gop.mPTSIndeces.empty()) {
        gop.mBuffers[gop.mPTSIndeces[0].mIndex].mDiscontinuityFlags |= gop.mDiscontinuityFlags;
    }
    const std::vector<PTSIndexProcessingPair> ready = gop.mProcessingList;
    bool videoPending = !ready.empty();
    // With frames ready, sound is taken only up to the end of those frames; with none, up to the
    // end of the GOP.
    const OrbTime endLimit = videoPending ? gop.mProcessedEndPTS : gop.mEndPTS;
    const SInt32 ts = endLimit.timescale;
    const SInt64 minVideo = firstVideoPTS.IsNumeric() ? firstVideoPTS.ConvertScale(ts).value : kLargest;

    // Each round starts again from the front; sound reported earlier is stepped over by its
    // mCallbackDone mark.
    std::ranges::fill(mAudioCallbackCursors, 0);
    auto [a, aPTS] = findAudioBufferListWithLowestPTSForCallbacks(ts);
    mAudioCursorsValid = true;
    bool audioPending = aPTS < gop.mEndPTS.value;
    mCurrentGOPIndex = gopIndex;
    const std::size_t size = mGOPList.size();
    std::size_t next = 0;
    // Entries may leave the sound lists during a report, which leaves the cursors pointing at the
    // wrong ones. They then go back to the front, and true tells the caller not to advance as
    // well, or an entry would be missed.
    const auto revalidate = [&] {
        if (mAudioCursorsValid) return false;
        std::ranges::fill(mAudioCallbackCursors, 0);
        mAudioCursorsValid = true;
        return true;
    };
    // The frame that a break begins the GOP with ends the file before it, and the sound after the break follows it.
    const bool breakFirst = gop.mDiscontinuityFlags != 0 && videoPending && !gop.mPTSIndeces.empty() &&
                            ready.front().mIndex == gop.mPTSIndeces[0].mIndex;
    while ((audioPending || videoPending) && mGOPList.size() == size) {
        const SInt64 vPTS = videoPending ? ready[next].mPTS : kLargest;
        // The earlier time goes first, and on a tie the picture does. Pictures at 0 and 1001
        // ending at 2002, with sound at 0, 1024 and 2048, give picture 0, sound 0, picture 1001,
        // sound 1024; the sound at 2048 waits for a later round.
        if (audioPending && aPTS < vPTS && !(breakFirst && next == 0)) {
            TimeStampedBuffer& record = mAudioBufferLists[a][mAudioCallbackCursors[a]];
            if (!record.mCallbackDone) {
                bool hasData = false;
                if (haveEnoughDataToWrite) {
                    // Sound before the first picture that can be shown is still reported, but
                    // without data, so a file cannot begin on it.
                    if (aPTS < minVideo) {
                        KEL_LOG(sLog, 1,
                                "holding off audio ready-to-write because audio PTS < minimum video PTS ( %" PRId64
                                " < %" PRId64 " )",
                                aPTS, minVideo);
                    } else if (aPTS < endLimit.value) {
                        hasData = true;
                    } else {
                        KEL_LOG(sLog, 1,
                                "holding off audio ready-to-write because audio PTS >= ending video PTS ( %" PRId64
                                " >= %" PRId64 " ).  THIS SHOULDN'T HAPPEN",
                                aPTS, endLimit.value);
                    }
                }
                mReportEndedFile = false;
                TriggerAudioCallback(1 + a, *record.mSampleBuffer, record.mDiscontinuityFlags, hasData,
                                     sampleBufferOverflowsQTTrackDuration(1 + a, record.mSampleBuffer.Get()));
                CountIfWrittenBeforeReport(record);
                record.mCallbackDone = true;
            }
            if (!revalidate()) ++mAudioCallbackCursors[a];
            std::tie(a, aPTS) = findAudioBufferListWithLowestPTSForCallbacks(ts);
            audioPending = aPTS < endLimit.value;
        } else {
            // There is always a frame ready here: with none, vPTS is kLargest and pending sound is
            // earlier than that, so the sound branch is taken.
            ReportVideo(gop.mBuffers[ready[next].mIndex], gop, haveEnoughDataToWrite);
            videoPending = ++next < ready.size();
            if (revalidate()) {
                std::tie(a, aPTS) = findAudioBufferListWithLowestPTSForCallbacks(ts);
                audioPending = aPTS < endLimit.value;
            }
        }
    }
    if (mGOPList.size() != size || gopIndex >= mGOPList.size() || &mGOPList[gopIndex] != &gop) return false;
    gop.mProcessingList.clear();
    const bool gopIsFullyProcessed = gop.mIsDone && gop.mNumberOfCallbacksDone == gop.mBuffers.size();
    if (GetCurrFileWriter(false)) writeDataToMovieFileWriter(gopIndex);
    // Pruning comes last, since gop and gopIndex may no longer name the same entry after it.
    if (gopIsFullyProcessed) pruneBufferLists(false, mGOPList.GetNumberOfUnprocessedGOPs() - 1);
    return gopIsFullyProcessed;
}

void KELUBFrameFileOutput::doAudioOnlyFileWritingControlCallbacks(bool hasData) {
    std::ranges::fill(mAudioCallbackCursors, 0);
    // Timescale 0 leaves the time in its own scale, as there is no GOP to match.
    auto [a, aPTS] = findAudioBufferListWithLowestPTSForCallbacks(0);
    mAudioCursorsValid = true;
    mCurrentGOPIndex = 0;
    // kLargest comes back when the lists are used up, but also for a time that is not numeric,
    // which ends the loop as well.
    while (aPTS != kLargest && a < mAudioBufferLists.size()) {
        TimeStampedBuffer& record = mAudioBufferLists[a][mAudioCallbackCursors[a]];
        if (!record.mCallbackDone) {
            TriggerAudioCallback(1 + a, *record.mSampleBuffer, record.mDiscontinuityFlags, hasData,
                                 sampleBufferOverflowsQTTrackDuration(1 + a, record.mSampleBuffer.Get()));
            record.mCallbackDone = true;
        }
        if (!mAudioCursorsValid) {
            std::ranges::fill(mAudioCallbackCursors, 0);
            mAudioCursorsValid = true;
        } else {
            ++mAudioCallbackCursors[a];
        }
        std::tie(a, aPTS) = findAudioBufferListWithLowestPTSForCallbacks(0);
    }
    // The data has to be written here, because RenderToOutput empties the sound lists as soon as
    // this returns.
    if (GetCurrFileWriter(false)) writeAudioOnlyDataToMovieFileWriter();
}

}  // namespace KEL::Unit
