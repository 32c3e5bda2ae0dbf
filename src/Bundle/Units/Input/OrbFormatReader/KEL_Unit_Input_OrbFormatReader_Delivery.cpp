// What the host takes: whether a render gives something now, and one buffer of one bus per render, with the tracks
// kept level, the end of stream passed on once all are drained, and in real time each buffer at its host time.

#include "Bundle/Units/Input/OrbFormatReader/KEL_Unit_Input_OrbFormatReader.h"
#include "Bundle/Units/Input/OrbFormatReader/OFRLog.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

// Rounds to whole milliseconds, so 1024 samples at 48 kHz (21.33 ms) count as 21. An indefinite or
// invalid duration counts as 0 and leaves the totals as they were.
SInt64 Milliseconds(const OrbTime& duration) {
    const OrbTime converted = duration.ConvertScale(1000, Rounding::HalfAwayFromZero);
    return converted.IsNumeric() ? converted.value : 0;
}

// A track that has nothing left to give: its end or its failure has been read, and its queue is empty.
bool IsDrained(const KELUOFRInput::OFRTrackInfo& track) {
    // The order matters because the reader thread queues its last buffer before it sets the flag.
    // With the count taken first, it could see 0, then the last buffer and the flag could both
    // arrive, and the track would pass for drained with a buffer still queued.
    const bool finished = track.endOfDataRead || track.error != kNoErr;  // read before the count
    return finished && track.queue->GetCount() == 0;
}

}  // namespace

// Walks the connected tracks and combines what they need. An empty queue that is still being read
// outweighs everything else; offline, a single track with a buffer is enough; in real time the
// heads' due times decide. The callback returns false where a track has settled the answer and
// true where the others still count.
Readiness KELUOFRInput::CanRenderNow() {
    Require(mStarted, kCairnErr_WrongState);
    Readiness readiness{.canRender = false, .retryHint = 0};
    // Taken once, so that all tracks are measured against the same instant.
    const UInt64 now = mRealTime ? NowInNanoseconds() : 0;
    bool waitForData = false;
    bool anyStopped = false;
    bool anyPlaying = false;
    UInt64 largestWait = 0;
    ForEachConnectedTrack([&](UInt32, UInt32 index, OFRTrackInfo& track) {
        if (track.endRealized) {
            if (!track.endDelivered) readiness.canRender = true;  // the end of stream is still owed
            return true;
        }
        const bool finished = track.endOfDataRead || track.error != kNoErr;
        if (track.queue->GetCount() == 0) {
            if (finished) {
                // A render passes on the end or the failure, and lets the other tracks go on.
                KEL_LOG(sOFRLog, 3,
                        "queue %d empty, and its end of data has been read, so lets say we are ready to allow unit to "
                        "flush other tracks",
                        index);
                readiness.canRender = true;
                return false;
            }
            KEL_LOG(sOFRLog, 3, "queue %d empty, let's wait", index);
            waitForData = true;
            return false;
        }
        if (!mRealTime) {
            readiness.canRender = true;
            return false;
        }
        // A paused track has no meaningful due time, so it is only noted here and stays out of the
        // largest wait.
        if (track.speedInEffect == 0) {
            anyStopped = true;
            return true;
        }
        anyPlaying = true;
        const UInt64 due = _GetAvailableHosttimeInNanosForTrack(track);
        // The comparison comes first because the times are unsigned: a head already overdue would
        // otherwise give an enormous wait.
        if (due > now) largestWait = std::max(largestWait, due - now);
        return true;
    });
    // Drops a canRender that an earlier track may have set. If track 0 still owes its end of
    // stream while track 1 is empty and unfinished, the answer is to retry after 1.
    if (waitForData) return {.canRender = false, .retryHint = 1};
    if (!mRealTime) return readiness;

    if (!anyStopped) {
        if (largestWait > 0) {
            // Adding 1 rounds up, so the host does not come back early: a wait of 12.4 ms gives
            // 13, and one under a millisecond gives 1, not 0. The clamp keeps a huge wait from
            // being cut down to a small number by the cast.
            const UInt64 milliseconds = largestWait / kNanosecondsPerMillisecond + 1;
            readiness.retryHint = static_cast<UInt32>(std::min<UInt64>(milliseconds, ~UInt32{0}));
            KEL_LOG(sOFRLog, 3, "waiting %d MS", static_cast<int>(readiness.retryHint));
        } else {
            readiness.canRender = true;
            KEL_LOG(sOFRLog, 3, "no waiting");
        }
    } else if (anyPlaying) {
        // A pause takes effect track by track, as each one's render puts its own speedInEffect to
        // 0. Rendering now lets the tracks still playing get their pause marker.
        readiness.canRender = true;
        KEL_LOG(sOFRLog, 3, "some stopped, some playing");
    } else if (mPlaySpeed != 0) {
        // All tracks are paused but a speed has been set again. The render must go ahead, since it
        // is PauseOrPace that re-anchors the host times and so starts them. With the speed still
        // 0, canRender keeps what the walk gave it.
        readiness.canRender = true;
        KEL_LOG(sOFRLog, 3, "directed to play");
    }
    return readiness;
}

Ref<OrbSampleBuffer> KELUOFRInput::RenderBus(UInt32 bus, UInt32, UInt32& ioFlags) {
    ioFlags = 0;
    // Cleared before the work, so that a value set while the render runs is not wiped out by it.
    mRenderRequested = false;
    Ref<OrbSampleBuffer> buffer;
    // A failure is held back until the outcome has been logged, then Check raises it to the host.
    const Status status = CatchStatus([&] { buffer = RenderTrackOfBus(bus, ioFlags); });
    if (sOFRLog.IsOn(3)) LogRender(bus, ioFlags, buffer.Get());
    Check(status);
    return buffer;
}

void KELUOFRInput::LogRender(UInt32 bus, UInt32 ioFlags, const OrbSampleBuffer* buffer) const {
    const UInt32 index = TrackOfBus(bus);
    // Returns quietly, since the render being logged may have failed for this very reason, that
    // its bus has no track.
    if (index >= mTracks.size()) return;
    const OFRTrackInfo& track = *mTracks[index];
    const int count = static_cast<int>(track.queue->GetCount());
    if (!buffer) {
        KEL_LOG(sOFRLog, 3, "bus(%u): hints = 0x%08x, queue count = %d, end read = %c, end realized = %c", bus, ioFlags,
                count, TF(track.endOfDataRead), TF(track.endRealized));
        return;
    }
    const OrbTime pts = buffer->GetPresentationTimeStamp();
    const OrbTime dts = buffer->GetDecodeTimeStamp();
    const OrbTime duration = buffer->GetDuration();
    const auto value = [](const OrbTime& time) { return static_cast<long long>(time.IsValid() ? time.value : -1); };
    KEL_LOG(sOFRLog, 3,
            "bus(%u): hints = 0x%08x, buffer= %p, numSamples = %d, PTS = %10lld / %5d, DTS = %10lld / %5d, Duration = "
            "%10lld / %5d, durationPulled = %lld / %ld, queue count = %d, end read = %c, end realized = %c",
            bus, ioFlags, static_cast<const void*>(buffer), static_cast<int>(buffer->GetNumSamples()), value(pts),
            pts.timescale, value(dts), dts.timescale, value(duration), duration.timescale,
            static_cast<long long>(track.durationPulledMilliseconds.load()), 1000L, count, TF(track.endOfDataRead),
            TF(track.endRealized));
}

// A render ends in one of four ways: a buffer; null with kEndOfStream; null without flags, meaning
// nothing for now; or a thrown status. The checks run in order: bus and reader, end of stream,
// level with the other tracks, empty queue, then pacing in real time.
Ref<OrbSampleBuffer> KELUOFRInput::RenderTrackOfBus(UInt32 bus, UInt32& ioFlags) {
    const Status checked = CatchStatus([&] {
        GetOutput(bus);
        Require(mFormatReader != nullptr, kCairnErr_Uninitialized);
        Require(TrackOfBus(bus) < mTracks.size(), kCairnErr_InvalidElement);
    });
    if (checked != kNoErr) {
        KEL_LOG_ERROR("### Err %ld", static_cast<long>(checked));
        Throw(checked);
    }
    const UInt32 index = TrackOfBus(bus);
    OFRTrackInfo& track = *mTracks[index];

    // With a single output there is nothing to keep level. The end takes two renders: the first
    // finds the queue empty and sets endRealized, the next gets here and passes the flag on.
    // CanRenderNow stays ready in between because endDelivered is still false.
    if (mConnectedOutputs < 2) {
        if (track.endRealized) {
            KEL_LOG(sOFRLog, 1, "Passing along endOfData");
            ioFlags = kEndOfStream;
            track.endDelivered = true;
            return nullptr;
        }
    } else {
        OFRTrackInfo* lead = nullptr;
        UInt32 active = 0;
        bool anyStopped = false;
        ForEachConnectedTrack([&](UInt32, UInt32, OFRTrackInfo& other) {
            // A track already paused gives nothing until the speed changes, so counting it would
            // hold back tracks that have yet to reach their pause marker.
            if (mRealTime && mPlaySpeed == 0 && other.speedInEffect == 0) {
                anyStopped = true;
                return true;
            }
            // A drained track, ended or failed, holds no other back.
            if (IsDrained(other)) return true;
            ++active;
            // Ties go to another track, so the asking track leads only when it is strictly ahead.
            // With two tracks both at 2.0 s neither waits; once one has pulled 0.5 s more, it is
            // held until the other reaches 2.5 s.
            if (!lead || other.pulledTime > lead->pulledTime ||
                (other.pulledTime == lead->pulledTime && &other != &track)) {
                lead = &other;
            }
            return true;
        });
        // A failure not yet told must go on to the throw below, instead of being reported as a
        // plain end of stream.
        const bool failureOwed = track.error != kNoErr && !track.endDelivered;
        if (active == 0 && !anyStopped && !failureOwed) {
            KEL_LOG(sOFRLog, 1, "Passing along endOfData");
            ioFlags = kEndOfStream;
            track.endDelivered = true;
            return nullptr;
        }
        if (active == 0 && !failureOwed) return nullptr;
        // With just one active track there is nobody to wait for, and holding it back would stall
        // the unit.
        if (lead == &track && active >= 2) {
            KEL_LOG(sOFRLog, 3, "track %d waiting for other tracks to catch up", index);
            return nullptr;
        }
    }

    const bool endRead = track.endOfDataRead;  // before the count: the last buffer is queued when it is set
    const Status failure = track.error;
    // Both the end and the failure are acted on only here, so buffers queued before either of them
    // still go out first.
    if (track.queue->GetCount() == 0) {
        if (endRead && !track.endRealized) {
            track.endRealized = true;
            int stillWithData = 0;
            ForEachConnectedTrack([&](UInt32, UInt32, OFRTrackInfo& other) {
                if (!IsDrained(other)) ++stillWithData;
                return true;
            });
            KEL_LOG(sOFRLog, 1, "endOfDataRead detected for bus %d, track %d, %d tracks still have data", bus, index,
                    stillWithData);
        } else if (!endRead) {
            KEL_LOG(sOFRLog, 2, "empty read queue for bus %d, track %d", bus, index);
        }
        if (failure != kNoErr) {
            KEL_LOG(sOFRLog, 3, "### bus(%u): returning buffer= %p, flags = 0x%08x, err = %d", bus, nullptr, ioFlags,
                    static_cast<int>(failure));
            // Once told, the track counts as ended, so that the others are not held up for it.
            track.endRealized = true;
            track.endDelivered = true;
            Throw(failure);
        }
        return nullptr;
    }

    if (mRealTime) {
        // An optional that holds a null Ref still ends the render, with nothing to give. Only an
        // empty optional leads on to Deliver.
        if (std::optional<Ref<OrbSampleBuffer>> paced = PauseOrPace(track, index)) return std::move(*paced);
    }
    return Deliver(track);
}

// Empty when the head is due; otherwise what the render answers instead: nothing, or a pause marker.
std::optional<Ref<OrbSampleBuffer>> KELUOFRInput::PauseOrPace(OFRTrackInfo& track, UInt32 index) {
    // Read once, so that a speed changed during the call cannot send it through two contradictory
    // branches.
    const SInt32 speed = mPlaySpeed;
    if (speed == 0 && track.speedInEffect == 0) {
        KEL_LOG(sOFRLog, 2, "we are stopped, returning nothing");
        return Ref<OrbSampleBuffer>();
    }
    if (speed == 0) {
        KEL_LOG(sOFRLog, 2, "new play speed for track %d: %d - stopping", index, speed);
        if (track.noDataProxySent) {
            KEL_LOG(sOFRLog, 1, "track %d already sent no-data proxy buffer", index);
            return Ref<OrbSampleBuffer>();
        }
        Ref<OrbSampleBuffer> marker;
        // Before the first delivery there is no format to build a marker from. The marker then
        // stays null, and noDataProxySent alone keeps later renders silent until _SetHostTimes
        // clears it.
        if (track.lastDeliveredFormat) {
            const Status status = CatchStatus([&] {
                marker = CairnSampleBufferCreateNoDataMarker(kNoDataReason_NoData, track.lastDeliveredFormat.Get(),
                                                             track.lastDeliveredSequenceNumber + 1,
                                                             kDiscontinuity_NoDataMarker);
            });
            if (status != kNoErr) {
                KEL_LOG(sOFRLog, 1, "could not create a no-data proxy buffer");
                Throw(status);
            }
            KEL_LOG(sOFRLog, 1, "created no-data proxy buffer for track %d", index);
            track.speedInEffect = 0;
        }
        track.noDataProxySent = true;
        return marker;
    }
    // _SetHostTimes puts the new speed in effect on all tracks, so the first bus to notice the
    // change re-anchors for the others too, and they find their speeds already equal.
    if (speed != track.speedInEffect) {
        KEL_LOG(sOFRLog, 2, "new play speed for track %d: %d - resetting hosttimes", index, speed);
        if (const Status status = CatchStatus([&] { _SetHostTimes(0, false, speed); })) {
            KEL_LOG(sOFRLog, 1, "could not reset the hosttimes");
            Throw(status);
        }
    }
    const UInt64 due = _GetAvailableHosttimeInNanosForTrack(track);
    // Read after any re-anchoring, which makes the earliest head due at its own moment, so that
    // head can go out in this same render.
    const UInt64 now = NowInNanoseconds();
    if (due <= now) {
        KEL_LOG(sOFRLog, 3, "+ track %d timing delta: %llu %llu %lld", index, static_cast<unsigned long long>(due),
                static_cast<unsigned long long>(now), static_cast<long long>(due - now));
        return std::nullopt;
    }
    KEL_LOG(sOFRLog, 3, "- track %d timing delta: %llu %llu %lld", index, static_cast<unsigned long long>(due),
            static_cast<unsigned long long>(now), static_cast<long long>(due - now));
    return Ref<OrbSampleBuffer>();
}

// The queue must not be empty, as the dequeued value is used unchecked; RenderTrackOfBus has
// counted it just before.
Ref<OrbSampleBuffer> KELUOFRInput::Deliver(OFRTrackInfo& track) {
    Ref<OrbSampleBuffer> buffer = std::move(*track.queue->Dequeue());
    if (mRealTime) {
        track.lastDeliveredSequenceNumber = buffer->GetSequenceNumber();
        // The cached time belonged to the buffer now leaving; kept, it would release the next head
        // too early.
        track.dueTime = 0;
        track.lastDeliveredFormat = Retain(buffer->GetFormatDescription());
        if (track.pendingFlags != 0) {
            // Added to the flags already there, so a decode time jump marked by the reader
            // survives. Clearing the pending flags puts them on the first buffer after a
            // re-anchoring and not on later ones.
            buffer->SetDiscontinuityFlags(buffer->GetDiscontinuityFlags() | track.pendingFlags);
            track.pendingFlags = 0;
        }
    }
    const OrbTime duration = buffer->GetDuration();
    // The exact time serves to keep tracks level, while the rounded milliseconds below serve the
    // read-ahead. Adding a non-numeric duration would spoil all later comparisons.
    if (duration.IsNumeric()) track.pulledTime += duration;
    {
        // The reader subtracts this total from the duration read while holding the same lock.
        CAMutex::Locker lock(mRealTimeMutex);
        track.durationPulledMilliseconds += Milliseconds(duration);
    }
    KEL_LOG(sOFRLog, 2, "signalling to read buffers");
    // Signalled after the dequeue and the new total, so that the reader sees the room that was
    // made.
    mReadThread.SetToDo(kToDo_Fill);
    return buffer;
}

}  // namespace KEL::Unit
