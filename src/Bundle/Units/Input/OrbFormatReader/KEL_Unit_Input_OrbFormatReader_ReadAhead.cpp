// The read-ahead: keeps every connected track's queue at about a second, always reading for the track with the least
// queued, and stamps host times in real time.

#include <cinttypes>

#include "Bundle/Units/Input/OrbFormatReader/KEL_Unit_Input_OrbFormatReader.h"
#include "Bundle/Units/Input/OrbFormatReader/OFRLog.h"
#include "Bundle/Utility/CAHostTimeBase.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

// Must round as the delivery side does. What is queued is the difference of two running totals,
// and it comes back to 0 for an empty queue only if each buffer added and removed the same amount.
SInt64 Milliseconds(const OrbTime& duration) {
    const OrbTime converted = duration.ConvertScale(1000, Rounding::HalfAwayFromZero);
    return converted.IsNumeric() ? converted.value : 0;
}

// A buffer's place on the timeline: its decode time, or its presentation time when it has none.
OrbTime TimelineTime(const OrbSampleBuffer& buffer) {
    const OrbTime decode = buffer.GetDecodeTimeStamp();
    return decode.IsValid() ? decode : buffer.GetPresentationTimeStamp();
}

SInt64 AsPrinted(const OrbTime& time) {
    return time.IsValid() ? time.value : -1;
}

}  // namespace

// Uses the clock set on the unit if there is one, otherwise the host clock. Anchoring and pacing
// both read it here, which keeps due times and the current time comparable.
UInt64 KELUOFRInput::NowInNanoseconds() const {
    const OrbClock& clock = mHostTimeClock ? *mHostTimeClock : OrbClock::GetHostTimeClock();
    return static_cast<UInt64>(clock.GetTime().ConvertScale(kHostTimescale, Rounding::HalfAwayFromZero).value);
}

void KELUOFRInput::_ReadBufferThreadHandler(KELThread::Worker& worker) {
    KEL_LOG(sOFRLog, 1, "started");
    while (!worker.WasKilled()) {
        KEL_LOG(sOFRLog, 5, "waiting...");
        if (worker.WaitSignal() == KELThread::WaitResult::Killed) break;
        // Taking the pending work also resets it to 0, and the loop repeats until nothing is left.
        // A fill requested while one is running is thus picked up by the next pass without waiting
        // for another signal.
        for (SInt32 toDo = worker.SetToDo(0); toDo != 0 && !worker.WasKilled(); toDo = worker.SetToDo(0)) {
            KEL_LOG(sOFRLog, 5, "doing some work (%d)", toDo);
            if (toDo & kToDo_Fill) {
                KEL_LOG(sOFRLog, 4, "doing some work (%d)", toDo);
                _FillUpReadBufferQueues();
            }
        }
    }
    KEL_LOG(sOFRLog, 1, "exiting");
}

// Each pass picks the track with the least queued and reads one buffer for it, then chooses
// afresh, so the queues grow evenly. It stops when no track can take more, when the least filled
// one is over the limit, or when a read fails.
void KELUOFRInput::_FillUpReadBufferQueues() {
    bool queuedSome = false;
    while (true) {
        OFRTrackInfo* chosen = nullptr;
        UInt32 chosenIndex = 0;
        UInt64 least = ~UInt64{0};
        {
            CAMutex::Locker lock(mRealTimeMutex);
            ForEachConnectedTrack([&](UInt32, UInt32 index, OFRTrackInfo& track) {
                // A capacity of 0 does not count as full, although the count of an empty queue
                // would equal it.
                const bool full =
                    track.queue->GetCapacity() != 0 && track.queue->GetCount() == track.queue->GetCapacity();
                if (track.endOfDataRead || track.error != kNoErr || full) return true;
                // With 2400 ms read and 1900 ms pulled, 500 ms are queued. The cast relies on the
                // read total being the larger: a negative difference would look like a huge queue
                // and the track would not be chosen.
                const auto queued =
                    static_cast<UInt64>(track.durationReadMilliseconds - track.durationPulledMilliseconds);
                if (queued < least) {
                    least = queued;
                    chosen = &track;
                    chosenIndex = index;
                }
                return true;
            });
        }
        if (!chosen) {
            KEL_LOG(sOFRLog, 4, "no track chosen");
            break;
        }
        // As this is the smallest amount, every other track that could be read is over the limit
        // too. A track exactly at the limit still gets one more buffer, so a queue may overshoot
        // by that buffer's length.
        if (least > static_cast<UInt64>(kQueuedMillisecondsLimit)) {
            KEL_LOG(sOFRLog, 4, "all queues full");
            break;
        }

        // The read itself runs without the lock, so slow input does not hold up a delivery or a
        // re-anchoring. A thrown status is caught here and kept on the track instead of ending the
        // thread.
        const Status status = CatchStatus([&] {
            bool reachedEnd = false;
            Ref<OrbSampleBuffer> buffer = ReadOneBuffer(*chosen, reachedEnd);
            {
                // Under the lock, so that a re-anchoring neither misses nor reorders this buffer.
                CAMutex::Locker lock(mRealTimeMutex);
                StampHostTime(*buffer);
                KEL_LOG(sOFRLog, 4, "queuing buffer %p for track %d", static_cast<void*>(buffer.Get()), chosenIndex);
                Require(chosen->queue->Enqueue(std::move(buffer)), kOrbErr_SimpleQueueFull);
            }
            // Only now, so that whoever sees the end also sees the last buffer in the queue.
            if (reachedEnd) chosen->endOfDataRead = true;
        });
        if (status != kNoErr) {
            KEL_LOG_ERROR("### Err %ld", static_cast<long>(status));
            chosen->error = status;  // the track is read no more; its render answers this once it runs dry
            break;
        }
        queuedSome = true;
    }
    // One request covers the whole pass, however many buffers it queued.
    if (queuedSome) {
        KEL_LOG(sOFRLog, 4, "signalling data available");
        RequestRender();
    }
}

// Makes the buffer at the cursor, numbers it, marks a jump, counts its duration and steps past it.
// The end goes back through reachedEnd and is not set on the track, because the buffer is not in
// the queue yet.
Ref<OrbSampleBuffer> KELUOFRInput::ReadOneBuffer(OFRTrackInfo& track, bool& reachedEnd) {
    if (!track.cursor) track.cursor = track.cursorService->CreateCursorAtFirstSampleInDecodeOrder();
    OrbSampleCursor& cursor = *track.cursor;

    Ref<OrbSampleBuffer> buffer;
    if (cursor.Offers(OrbSampleCursorOperation::CreateSampleBuffer)) {
        KEL_LOG(sOFRLog, 4, "generating sbuf from cursorCreateSampleBuffer");
        // A copy that shares the data, since a reader may keep the buffer that it hands out.
        buffer = cursor.CreateSampleBuffer()->CreateCopy();
        // Only video is flattened, and only when its data lies in several pieces; other buffers
        // avoid the extra copy.
        if (track.mediaType == kMediaType_Video && buffer->GetDataBuffer() &&
            !buffer->GetDataBuffer()->IsContiguous()) {
            buffer = SBufToContiguousSBufCopy(*buffer);
        }
        if (sOFRLog.IsOn(4)) {
            const OrbSampleTimingInfo timing = buffer->GetSampleTimingInfo(0);
            KEL_LOG_ERROR("[%" PRIu64
                          "] numSamples = %d, aggregate PTS = %10lld : %5d, DTS = %10lld : %5d, Duration = "
                          "%10lld : %5d",
                          track.sequenceNumber + 1, static_cast<int>(buffer->GetNumSamples()),
                          static_cast<long long>(AsPrinted(timing.presentationTimeStamp)),
                          timing.presentationTimeStamp.timescale,
                          static_cast<long long>(AsPrinted(timing.decodeTimeStamp)), timing.decodeTimeStamp.timescale,
                          static_cast<long long>(AsPrinted(buffer->GetDuration())), buffer->GetDuration().timescale);
        }
    } else {
        buffer = CreateSampleBufferForCursor(cursor, track, *mByteStream);
    }

    // A buffer of no samples would never move the cursor on.
    Require(buffer->GetNumSamples() > 0, kCairnErr_BadInputData);
    track.sequenceNumber = track.sequenceNumber + 1;  // all ones becomes 0
    // Numbers follow read order within a track, and the pause marker takes the number after the
    // last one delivered.
    buffer->SetSequenceNumber(track.sequenceNumber);
    MarkTimeJump(track, *buffer);
    // Counted before the caller queues the buffer, so a delivery cannot add its duration to the
    // pulled total first.
    track.durationReadMilliseconds += Milliseconds(buffer->GetDuration());

    // Steps by as many samples as the buffer holds, so a chunk of 1024 moves the cursor by 1024.
    // Running out of samples is the normal end and the buffer is still returned; with another
    // failure it is dropped and the track takes the error.
    const Status step = CatchStatus([&] { cursor.StepInDecodeOrder(static_cast<SInt32>(buffer->GetNumSamples())); });
    if (step == kOrbErr_NoMoreSamples) {
        KEL_LOG(sOFRLog, 1, "HitEndErr - setting mEndOfDataRead to true");
        reachedEnd = true;
    } else {
        Check(step);
    }
    return buffer;
}

// Expects each buffer to begin where the last one ended. After a decode time of 9000 and a
// duration of 3000 at 90 kHz, 12000 is no jump and 15000 is one. Decode times are preferred, as
// presentation times may be out of order. The first buffer has nothing to be compared with and is
// not marked.
void KELUOFRInput::MarkTimeJump(OFRTrackInfo& track, OrbSampleBuffer& buffer) {
    const OrbSampleTimingInfo& last = track.lastTiming;
    const OrbSampleTimingInfo timing{.duration = buffer.GetDuration(),
                                     .presentationTimeStamp = buffer.GetPresentationTimeStamp(),
                                     .decodeTimeStamp = buffer.GetDecodeTimeStamp()};
    std::optional<std::pair<OrbTime, OrbTime>> compared;  // the buffer's time and the one expected
    const char* which = "dts";
    if (last.decodeTimeStamp.IsValid()) {
        compared = {{timing.decodeTimeStamp, last.decodeTimeStamp + last.duration}};
    } else if (last.presentationTimeStamp.IsValid()) {
        compared = {{timing.presentationTimeStamp, last.presentationTimeStamp + last.duration}};
        which = "pts";
    }
    bool jump = false;
    if (compared) {
        const auto& [actual, expected] = *compared;
        // Times counted in whole ticks drift from exact durations by less than a tick, which is no jump: at 44.1 kHz
        // an MPEG audio frame is 2351 ticks of 90 kHz, and 1152/44100 s is a little more.
        const OrbTime tick = OrbTime::Make(1, actual.IsValid() ? actual.timescale : 1);
        const OrbTime difference = actual - expected;
        jump = !difference.IsValid() || difference >= tick || difference <= -tick;
        if (jump) {
            KEL_LOG(sOFRLog, 1, "%s went %s in time, marking discontinuity", which,
                    difference.IsValid() && difference < kOrbTimeZero ? "backwards" : "forwards");
        }
    }
    // Replaces the flags outright, so it has to run before StampHostTime, which adds its own to
    // them.
    buffer.SetDiscontinuityFlags(jump ? UInt32{kDiscontinuity_DecodeTimeJump} : 0);
    // Stored after a jump as well, so that the next buffer is compared with the new timeline and
    // one jump is marked once.
    track.lastTiming = timing;
}

// Maps media time to host time as host base plus the distance from the media base: with bases of 5
// s and 2 s, a buffer at 2.5 s is due at 5.5 s. Before the first anchoring it does nothing, and
// _SetHostTimes stamps what is queued by then. Both callers hold mRealTimeMutex, so the two bases
// match.
void KELUOFRInput::StampHostTime(OrbSampleBuffer& buffer) {
    if (!mRealTime || !mHostBase.IsValid()) return;
    const OrbTime sinceBase = (TimelineTime(buffer) - mMediaBase).ConvertScale(kHostTimescale);
    const SInt64 nanoseconds = mHostBase.value + (sinceBase.IsNumeric() ? sinceBase.value : 0);
    // A buffer earlier than the media base can come out below 0, which the unsigned cast would
    // turn into a time far in the future; it is held at 0 instead.
    AttachHostTime(buffer, CAHostTimeBase::ConvertFromNanos(static_cast<UInt64>(std::max<SInt64>(nanoseconds, 0))));
    if (mSleepWakeMonitor.SleepWakeCycleInProgress()) {
        buffer.SetDiscontinuityFlags(buffer.GetDiscontinuityFlags() | kDiscontinuity_SleepWake);
    }
}

// Anchors the earliest queued head at the present moment plus the offset and restamps all that is
// queued. With heads at 10.00 s and 10.02 s, the first is due at the anchor and the second 20 ms
// later, so the tracks keep their relative timing.
void KELUOFRInput::_SetHostTimes(SInt64 offsetNanoseconds, bool atStart, SInt32 speed) {
    CAMutex::Locker lock(mRealTimeMutex);
    mMediaBase = kOrbTimeInvalid;
    for (const auto& track : mTracks) {
        const Ref<OrbSampleBuffer>* head = track->queue->GetHead();
        if (!head) continue;
        const OrbTime t = TimelineTime(**head);
        if (!mMediaBase.IsValid() || t < mMediaBase) mMediaBase = t;
    }
    // The speeds in effect stay as they were too, so a track still shows a difference from the
    // requested speed.
    if (!mMediaBase.IsNumeric()) return;  // nothing queued: the host base keeps its value

    if (!mScratchQueue) mScratchQueue = BufferQueue::Create(kQueueCapacity);
    mHostBase = OrbTime::Make(static_cast<SInt64>(NowInNanoseconds()) + offsetNanoseconds, kHostTimescale);
    for (const auto& track : mTracks) {
        // Each queue is emptied through the scratch queue and filled again, which keeps the order
        // and leaves the scratch queue empty for the next track. The lock keeps the reader from
        // queuing a buffer in the middle.
        while (std::optional<Ref<OrbSampleBuffer>> buffer = track->queue->Dequeue()) {
            StampHostTime(**buffer);
            Require(mScratchQueue->Enqueue(std::move(*buffer)), kOrbErr_SimpleQueueFull);
        }
        while (std::optional<Ref<OrbSampleBuffer>> buffer = mScratchQueue->Dequeue()) {
            Require(track->queue->Enqueue(std::move(*buffer)), kOrbErr_SimpleQueueFull);
        }
        // The head's cached due time belongs to the old timeline.
        track->dueTime = 0;
    }
    for (const auto& track : mTracks) {
        track->speedInEffect = speed;
        track->noDataProxySent = false;
        // At the start there is no earlier timeline to break with, so only a later re-anchoring
        // marks the next delivered buffer.
        if (!atStart) track->pendingFlags = kDiscontinuity_TimebaseJumped;
    }
}

// A cached time of 0 means not worked out yet. Whatever changes the head or its stamp must reset
// it, as Deliver and _SetHostTimes do.
UInt64 KELUOFRInput::_GetAvailableHosttimeInNanosForTrack(OFRTrackInfo& track) {
    if (track.dueTime != 0) return track.dueTime;
    const Ref<OrbSampleBuffer>* head = track.queue->GetHead();
    const std::optional<UInt64> hostTime = head ? GetAttachedHostTime(**head) : std::nullopt;
    // Not cached, so that a stamp attached later is still found.
    if (!hostTime) return kHostTimeNever;
    track.dueTime = CAHostTimeBase::ConvertToNanos(*hostTime);
    return track.dueTime;
}

}  // namespace KEL::Unit
