/*
 * Turns an MPEG-2 stream into video and audio samples on demand and offers cursors over them. Feed
 * reads the stream forward in blocks and hands them to the processor, whose samples arrive in one
 * queue per medium. Pull moves one sample from a track's queue into its window, a ring of the
 * latest samples, and feeds while the queue is empty. Cursors step within the ring and pull when
 * they pass its newest sample, so a cursor left too far behind can no longer step. Counts of live
 * cursors decide when queued samples may be discarded and when the stream may be read again from
 * the start.
 */
#include "Bundle/FormatReaders/MPEG2FormatReader.h"

#include <algorithm>
#include <cstdio>

namespace KEL::FormatReaders {

// One elementary stream: samples wait in the queue until Pull moves them to the window, where
// cursors find them.
struct MPEG2FormatReader::Track {
    FourCC mediaType = 0;
    // The same object that the reader holds as its video or audio queue, so what a feed adds is
    // seen here.
    Ref<OrbBufferQueue> queue;
    // Recursive because a cursor holds it while stepping and Pull then takes it again on the same
    // thread.
    std::recursive_mutex mutex;  // guards the window
    std::array<Ref<OrbSampleBuffer>, kWindowSize> window;
    // Both indices run round the ring. They are equal when the window is empty and also when it is
    // full; whether the slot holds a sample tells the two apart.
    std::size_t oldest = 0;
    std::size_t next = 0;
    SInt64 dropped = 0;  // decode number of the window's oldest sample
    // Atomic because cursors come and go without taking the mutex, while Feed reads the count.
    std::atomic<SInt32> liveCursors = 0;

    bool WindowIsEmpty() const { return next == oldest && !window[oldest]; }
    void Clear() {
        queue->Reset();
        window = {};
        oldest = next = 0;
        dropped = 0;
    }
};

namespace {

// The decode time, or the presentation time of a sample that has none.
OrbTime DecodeTimeOf(const OrbSampleBuffer& sample) {
    const OrbTime decode = sample.GetDecodeTimeStamp();
    return decode.IsValid() ? decode : sample.GetPresentationTimeStamp();
}

// A picture's type, told by the sync attachments that the processor gives each picture: a B picture is depended on
// by none, an I picture depends on none.
UInt8 PictureTypeOf(const OrbSampleBuffer& sample) {
    if (sample.GetSampleAttachment(0, kOrbSampleAttachmentKey_IsDependedOnByOthers).AsBoolean() == false) return 'B';
    if (sample.GetSampleAttachment(0, kOrbSampleAttachmentKey_DependsOnOthers).AsBoolean() == true) return 'P';
    return 'I';
}

// Where a scan through a track in decode order may end, every picture it meets counted first. Going back, no picture
// before an I picture shown no later than the time is shown later than that I picture. Going on, none after an I
// picture shown later than the time is shown earlier, once the B pictures that follow it and may be shown before it
// (those of an open GOP) are passed.
class ScanEnd {
public:
    ScanEnd(bool onward, OrbTime time) : mOnward(onward), mTime(time) {}

    bool At(const OrbSampleBuffer& picture) {
        const UInt8 type = PictureTypeOf(picture);
        const OrbTime t = picture.GetPresentationTimeStamp();
        if (!mOnward) return type == 'I' && t <= mTime;
        if (mPassedLaterI && type != 'B') return true;
        if (type == 'I' && t > mTime) mPassedLaterI = true;
        return false;
    }

private:
    bool mOnward;
    OrbTime mTime;
    bool mPassedLaterI = false;
};

}  // namespace

// Holds its sample by reference as well as its place in the ring. When the window moves on, the
// sample stays readable, but the slot then holds another one and stepping is refused.
class MPEG2FormatReader::Cursor final : public OrbSampleCursor {
public:
    std::string CopyDebugDescription() const override {
        char text[64];
        std::snprintf(text, sizeof text, "<OrbFormatReader_MPEG2_SampleCursor %p>", static_cast<const void*>(this));
        return text;
    }

    // Counts itself before it has a sample, so a feed started by placing it already leaves this
    // track's queue whole. PlaceAtOldest or CopyOf must follow to give it a position.
    Cursor(Ref<MPEG2FormatReader> reader, Track& track) : mReader(std::move(reader)), mTrack(track) {
        ++mReader->mLiveCursors;
        ++mTrack.liveCursors;
    }
    // The members are released after this body, so the reader, which owns the track, is still
    // there for both counts.
    ~Cursor() override {
        --mTrack.liveCursors;
        --mReader->mLiveCursors;
    }

    // A failed pull is not reported here: the cursor is left without a sample, and its getters
    // then throw kOrbErr_ValueNotAvailable.
    void PlaceAtOldest() {
        std::lock_guard lock(mTrack.mutex);
        if (mTrack.WindowIsEmpty()) CatchStatus([&] { mReader->Pull(mTrack); });
        mIndex = mTrack.oldest;
        mSample = mTrack.window[mIndex];
        mValid = mSample != nullptr;
    }

    bool Offers(OrbSampleCursorOperation operation) const override {
        return operation != OrbSampleCursorOperation::GetSampleLocation &&
               operation != OrbSampleCursorOperation::GetChunkDetails;
    }

    Ref<OrbSampleCursor> Copy() const override { return CopyOf(*this); }
    // Made through the constructor so that the copy is counted as a live cursor too.
    static Ref<Cursor> CopyOf(const Cursor& cursor) {
        const Ref<Cursor> copy = MakeRef<Cursor>(cursor.mReader, cursor.mTrack);
        copy->mSample = cursor.mSample;
        copy->mIndex = cursor.mIndex;
        copy->mValid = cursor.mValid;
        return copy;
    }

    // Moves one sample at a time and stops with kOrbErr_NoMoreSamples at either end. A failure
    // midway leaves the cursor on the last sample it reached: 5 steps with 2 samples left move it
    // by 2, then throw.
    void StepInDecodeOrder(SInt32 steps) override {
        std::lock_guard lock(mTrack.mutex);
        // The slot has been refilled since this cursor was placed, so the neighbours of its sample
        // are unknown.
        if (!mValid || mTrack.window[mIndex] != mSample) {
            mValid = false;
            Throw(kOrbErr_NoMoreSamples);
        }
        // Widened before std::abs, because the negation of the smallest SInt32 does not fit in 32
        // bits.
        for (SInt64 i = 0; i < std::abs(SInt64{steps}); ++i) {
            if (steps > 0) {
                const std::size_t following = (mIndex + 1) % kWindowSize;
                // The cursor is on the newest sample. Pull puts the next one into exactly this
                // slot, dropping the oldest if the ring is full.
                if (following == mTrack.next) mReader->Pull(mTrack);
                mIndex = (mIndex + 1) % kWindowSize;
            } else {
                if (mIndex == mTrack.oldest) Throw(kOrbErr_NoMoreSamples);
                // The ring size is added first because the index is unsigned: in a ring of 8,
                // index 0 goes to 7.
                mIndex = (mIndex + kWindowSize - 1) % kWindowSize;
            }
            mSample = mTrack.window[mIndex];
        }
    }

    // Only video is reordered; the other track steps in decode order.
    void StepInPresentationOrder(SInt32 steps) override {
        if (mTrack.mediaType != kMediaType_Video) return StepInDecodeOrder(steps);
        for (SInt64 i = 0; i < std::abs(SInt64{steps}); ++i) StepOnceInPresentationOrder(steps > 0);
    }

    // Compares times, not ring indices, which wrap round. Both cursors need a sample, and two
    // samples with the same time compare as equal.
    SInt32 CompareInDecodeOrder(const OrbSampleCursor& other) const override {
        const auto& that = dynamic_cast<const Cursor&>(other);
        Require(mSample && that.mSample, kOrbErr_ValueNotAvailable);
        const auto order = DecodeTimeOf(*mSample) <=> DecodeTimeOf(*that.mSample);
        return std::is_lt(order) ? -1 : std::is_gt(order) ? 1 : 0;
    }

    OrbTime GetPresentationTimeStamp() const override { return Sample().GetPresentationTimeStamp(); }
    OrbTime GetDecodeTimeStamp() const override { return DecodeTimeOf(Sample()); }
    OrbTime GetDuration() const override { return Sample().GetDuration(); }

    // Gives the one sample the cursor stands on; the count and the end cursor are not used.
    Ref<OrbSampleBuffer> CreateSampleBuffer(SInt32, const OrbSampleCursor*) const override {
        Require(mSample != nullptr, kOrbErr_ValueNotAvailable);
        return mSample;
    }

    struct FrameType {
        UInt8 pictureType = 'I';
        bool startsOpenGOP = false;  // an I picture whose GOP refers to the one before
    };
    FrameType GetMPEG2FrameType() const {
        Require(mSample != nullptr, kOrbErr_ValueNotAvailable);
        const UInt8 type = PictureTypeOf(*mSample);
        return {.pictureType = type,
                .startsOpenGOP =
                    type == 'I' &&
                    mSample->GetSampleAttachment(0, kOrbSampleAttachmentKey_PartialSync).AsBoolean().value_or(false)};
    }

    // The cursor at the oldest sample of the window is moved to the sample at `time`.
    OrbCursorPlacement MoveToSampleAtPTS(OrbTime time);

private:
    const OrbSampleBuffer& Sample() const {
        Require(mSample != nullptr, kOrbErr_ValueNotAvailable);
        return *mSample;
    }

    // The nearest presentation time beyond the current one, looked for on both sides in decode order.
    void StepOnceInPresentationOrder(bool forward) {
        const OrbTime current = GetPresentationTimeStamp();
        // For I0 P3 B1 B2 in decode order and a step forward from I0, the best goes from 3 at one
        // step to 1 at two steps; B2 does not improve on it, so the cursor moves two samples.
        std::optional<OrbTime> best;
        SInt32 bestSteps = 0;
        for (const SInt32 direction : {-1, 1}) {
            // A copy does the looking, so this cursor stays put until the number of steps is
            // known.
            const Ref<OrbSampleCursor> scan = Copy();
            ScanEnd end(direction > 0, current);
            SInt32 steps = 0;
            while (CatchStatus([&] { scan->StepInDecodeOrder(direction); }) == kNoErr) {
                steps += direction;
                const OrbTime t = scan->GetPresentationTimeStamp();
                // Strict comparisons leave out pictures shown at the current time, and among equal
                // candidates keep the one found first.
                if ((forward ? t > current : t < current) && (!best || (forward ? t < *best : t > *best))) {
                    best = t;
                    bestSteps = steps;
                }
                if (end.At(*scan->CreateSampleBuffer())) break;
            }
        }
        if (!best) Throw(kOrbErr_NoMoreSamples);
        StepInDecodeOrder(bestSteps);
    }

    Ref<MPEG2FormatReader> mReader;
    Track& mTrack;
    Ref<OrbSampleBuffer> mSample;
    std::size_t mIndex = 0;
    bool mValid = false;
};

// Moves this cursor itself and returns it in the placement. Audio is walked sample by sample;
// video needs a scan, because decode order does not follow presentation order.
OrbCursorPlacement MPEG2FormatReader::Cursor::MoveToSampleAtPTS(OrbTime time) {
    OrbCursorPlacement placement{.cursor = Retain(this)};
    Require(mSample != nullptr, kOrbErr_NoMoreSamples);
    // Turns any failure to step into false, so the audio walk ends there instead of throwing.
    const auto step = [&](SInt32 steps) { return CatchStatus([&] { StepInDecodeOrder(steps); }) == kNoErr; };
    if (mTrack.mediaType == kMediaType_Audio) {
        bool failed = false;
        // A sample covers its start but not its end: one at 48 ms lasting 24 ms is chosen for 48
        // and 71, while 72 belongs to the next.
        if (time < GetDecodeTimeStamp()) {
            while (time < GetDecodeTimeStamp() && !failed) failed = !step(-1);
        } else {
            while (!(time < GetDecodeTimeStamp() + GetDuration()) && !failed) failed = !step(1);
        }
        // The cursor stands on the last sample it could reach, so comparing the time with that
        // sample's start tells which end was met.
        if (failed) {
            (time >= GetDecodeTimeStamp() ? placement.timeIsAfterLastSample : placement.timeIsBeforeFirstSample) = true;
        }
        return placement;
    }
    // The scan may move the window past this cursor's sample, so the best is kept as a cursor of its own.
    const Ref<Cursor> scan = Cursor::CopyOf(*this);
    Ref<Cursor> best;
    Status ended = kNoErr;
    ScanEnd end(true, time);
    while (true) {
        const OrbTime t = scan->GetPresentationTimeStamp();
        // Keeps the latest picture shown no later than the time. For time 2 and decode order I0 P3
        // B1 B2 I6 P9, the best is I0, then B1, then B2, and P9 ends the scan.
        if (t <= time && (!best || t > best->GetPresentationTimeStamp())) best = Cursor::CopyOf(*scan);
        if (end.At(*scan->mSample)) break;
        ended = CatchStatus([&] { scan->StepInDecodeOrder(1); });
        if (ended != kNoErr) break;
    }
    // The end of the stream only ends the search: the last GOP has no I picture after it.
    if (ended != kOrbErr_NoMoreSamples) Check(ended);
    // No picture up to the end of the scan is shown by that time. The scan may have moved the
    // window, so the cursor is placed afresh on what is now its oldest sample.
    if (!best) {
        PlaceAtOldest();
        placement.timeIsBeforeFirstSample = true;
        return placement;
    }
    mSample = best->mSample;
    mIndex = best->mIndex;
    mValid = best->mValid;
    // Set when the chosen picture ends at or before the time: one at 10 s lasting 0.04 s covers
    // 10.03 but not 10.04.
    placement.timeIsAfterLastSample = !(GetPresentationTimeStamp() + GetDuration() > time);
    return placement;
}

// New cursors start at the oldest sample still in the window, so a search by time does not go back
// to samples already dropped.
class MPEG2FormatReader::CursorService final : public OrbSampleCursorService {
public:
    CursorService(Ref<MPEG2FormatReader> reader, Track& track) : mReader(std::move(reader)), mTrack(track) {}

    OrbCursorPlacement CreateCursorAtPresentationTimeStamp(OrbTime time) override {
        return mReader->CreateCursor(mTrack)->MoveToSampleAtPTS(time);
    }
    OrbCursorPlacement CreateCursorNearPresentationTimeStamp(OrbTime time) override {
        return CreateCursorAtPresentationTimeStamp(time);
    }
    Ref<OrbSampleCursor> CreateCursorAtFirstSampleInDecodeOrder() override {
        // With no cursor on any track the stream can be read again from the start. Otherwise the
        // first sample is on offer only while the window has dropped none.
        if (mReader->mLiveCursors == 0) mReader->Rewind();
        Require(mTrack.dropped == 0, kOrbErr_UnsupportedOperation);
        return mReader->CreateCursor(mTrack);
    }
    // Samples are found by reading forward, so the last one is not known in advance.
    Ref<OrbSampleCursor> CreateCursorAtLastSampleInDecodeOrder() override { Throw(kOrbErr_ValueNotAvailable); }

    std::string CopyDebugDescription() const override {
        char text[96];
        std::snprintf(text, sizeof text, "<OrbFormatReader_MPEG2_CursorService %p>{ mediaType %.4s }",
                      static_cast<const void*>(this), FourCCString(mTrack.mediaType).c_str());
        return text;
    }

private:
    Ref<MPEG2FormatReader> mReader;
    Track& mTrack;
};

// Reader
// -----------------------------------------------------------------------------------------------------------

MPEG2FormatReader::MPEG2FormatReader(OrbByteStream& stream) : mStream(Retain(&stream)) {}

// Defined here because destroying the tracks needs the full Track type, which this source file
// defines.
MPEG2FormatReader::~MPEG2FormatReader() = default;

std::string MPEG2FormatReader::CopyDebugDescription() const {
    char count[32];
    std::snprintf(count, sizeof count, "> trackCount<%d>", GetTrackCount());
    return "\tMPEG2FormatReader: stream<" + mStream->CopyDebugDescription() + count;
}

// Tracks are made from what the first feed yields: a medium with no sample by then gets no track.
// With neither, the reader has no tracks, which the registry takes as a stream it cannot read.
Ref<OrbFormatReader> MPEG2FormatReader::CreateFromStream(OrbByteStream& stream) {
    const Ref<MPEG2FormatReader> reader = Adopt(new MPEG2FormatReader(stream));
    reader->Feed(kFeedSize, true);
    const auto addTrack = [&](FourCC mediaType, Ref<OrbBufferQueue> queue) {
        if (queue->IsEmpty()) return;
        auto track = std::make_unique<Track>();
        track->mediaType = mediaType;
        track->queue = std::move(queue);
        reader->mTracks.push_back(std::move(track));
    };
    // Video goes first, so it has ID 1 when present and audio ID 2; in a stream of audio alone,
    // audio has ID 1.
    addTrack(kMediaType_Video, reader->mVideoQueue);
    addTrack(kMediaType_Audio, reader->mAudioQueue);
    return reader;
}

MPEG2FormatReader::Track& MPEG2FormatReader::GetTrack(OrbTrackID track) const {
    Require(track >= 1 && track <= mTracks.size(), kOrbErr_TrackNotFound);
    return *mTracks[track - 1];
}

OrbTrackInfo MPEG2FormatReader::GetTrackInfo(SInt32 index) const {
    Require(index >= 0 && index < GetTrackCount(), kOrbErr_TrackNotFound);
    return {static_cast<OrbTrackID>(index + 1), mTracks[static_cast<std::size_t>(index)]->mediaType};
}

// The answers come from the oldest sample in the window, so one is pulled first if the window is
// empty. The pulled sample stays there for the cursors. A track that yields none throws
// kOrbErr_NoMoreSamples.
Value MPEG2FormatReader::CopyTrackProperty(OrbTrackID id, Key key) {
    Track& track = GetTrack(id);
    std::lock_guard lock(track.mutex);
    while (!track.window[track.oldest]) Pull(track);
    const OrbSampleBuffer& sample = *track.window[track.oldest];
    if (key == kOrbTrackProperty_FormatDescription) return Retain(sample.GetFormatDescription());
    if (key == kOrbTrackProperty_Timescale) return sample.GetDuration().timescale;
    Throw(kOrbErr_PropertyNotSupported);
}

Ref<OrbSampleCursorService> MPEG2FormatReader::CopySampleCursorServiceForTrack(OrbTrackID track) {
    return MakeRef<CursorService>(Retain(this), GetTrack(track));
}

Value MPEG2FormatReader::CopyProperty(Key key) {
    if (key == kOrbFormatReaderProperty_EstimatedDuration) {
        // Keeps a feed from using the stream while the estimate is made from it.
        std::lock_guard lock(mFeedMutex);
        return OrbTime::MakeWithSeconds(MPEG2EstimateDuration(*mStream), 1000).CopyAsDictionary();
    }
    if (key == kOrbFormatReaderProperty_DamagedStretches) {
        std::lock_guard lock(mFeedMutex);
        Ref<Array> stretches = Array::Create({});
        // A flat array of pairs, position then length: stretches of 20 bytes at 100 and 8 at 500
        // give 100, 20, 500, 8. It covers what has been processed so far.
        for (const DamagedStretch& stretch : mProcessor.GetDamage()) {
            stretches->Append(Value(static_cast<SInt64>(stretch.at)));
            stretches->Append(Value(static_cast<SInt64>(stretch.bytes)));
        }
        return stretches;
    }
    // A separate error from that for unknown keys: the property is known, but this reader gives
    // only the estimate.
    if (key == kOrbFormatReaderProperty_Duration) Throw(kOrbErr_ValueNotAvailable);
    Throw(kOrbErr_PropertyNotSupported);
}

bool MPEG2FormatReader::Equals(const Object& other) const {
    const auto* reader = dynamic_cast<const MPEG2FormatReader*>(&other);
    return reader && reader->mStream == mStream;
}

// A return does not mean that this call read anything or that a given queue has a sample, so
// callers check their queue and loop, as Pull does.
void MPEG2FormatReader::Feed(std::size_t byteCount, bool fromStart) {
    std::unique_lock lock(mFeedMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        // Another thread feeds, and its feed serves this caller too.
        lock.lock();
        return;
    }
    // Bounds the memory of a track that nobody reads: its queue grows with each feed made for the
    // other one and is cut here to the latest kQueueWindowSeconds.
    const OrbTime window = OrbTime::Make(kQueueWindowSeconds, 1);
    for (const auto& track : mTracks) {
        if (track->liveCursors > 0) continue;  // its reader needs every sample
        while (track->queue->GetDuration() > window) track->queue->Dequeue();
    }
    if (fromStart) mMark = 0;
    for (std::size_t done = 0; done < byteCount;) {
        const std::size_t asked = std::min(kFeedSize, byteCount - done);
        const Ref<OrbBlockBuffer> block = OrbBlockBuffer::Create(asked);
        std::size_t got = 0;
        // If the read throws at the end of the stream, the count stays 0 and an empty block is
        // processed, which is harmless to the mark. Other errors are passed on before the mark
        // moves.
        const Status status = CatchStatus([&] { got = mStream->Read(mMark, block->GetDataPointer()); });
        if (status != kNoErr && status != kOrbErr_EndOfStream) Throw(status);
        mProcessor.ProcessSomeData(*block, got);
        mMark += static_cast<SInt64>(got);
        done += got;
        // A short read counts as the end too. Both queues are marked, so a Pull waiting on either
        // one stops feeding.
        if (status == kOrbErr_EndOfStream || got < asked) {
            mProcessor.EndOfStream();
            mVideoQueue->MarkEndOfData();
            mAudioQueue->MarkEndOfData();
            return;
        }
    }
}

// Adds the next sample in decode order to the window. It throws kOrbErr_NoMoreSamples, with the
// window unchanged, once the queue is empty and at its end.
void MPEG2FormatReader::Pull(Track& track) {
    // The end of the stream marks both queues, so this ends for a queue that stays empty too.
    while (track.queue->IsEmpty() && !track.queue->IsAtEndOfData()) Feed(kFeedSize, false);
    std::lock_guard lock(track.mutex);
    const Ref<OrbSampleBuffer> sample = track.queue->Dequeue();
    if (!sample) Throw(kOrbErr_NoMoreSamples);
    // The ring is full, so its oldest sample makes room. Cursors that stood on it notice at their
    // next step that the slot has changed.
    if (track.next == track.oldest && track.window[track.oldest]) {
        track.window[track.oldest] = nullptr;
        track.oldest = (track.oldest + 1) % kWindowSize;
        ++track.dropped;
    }
    track.window[track.next] = sample;
    track.next = (track.next + 1) % kWindowSize;
}

// Gives a cursor even if the track has no sample; using it then throws.
Ref<MPEG2FormatReader::Cursor> MPEG2FormatReader::CreateCursor(Track& track) {
    Ref<Cursor> cursor = MakeRef<Cursor>(Retain(this), track);
    cursor->PlaceAtOldest();
    return cursor;
}

// Called when no cursor is live, since emptying the windows would strand any cursor that stood in
// them.
void MPEG2FormatReader::Rewind() {
    if (std::ranges::none_of(mTracks, [](const auto& track) { return track->dropped != 0; })) return;
    std::lock_guard lock(mFeedMutex);
    for (const auto& track : mTracks) {
        std::lock_guard trackLock(track->mutex);
        track->Clear();
    }
    // A medium that got no track still has its queue, which clearing the tracks does not reach.
    mVideoQueue->Reset();
    mAudioQueue->Reset();
    mProcessor.Rewind();
    Feed(kFeedSize, true);
}

}  // namespace KEL::FormatReaders
