/*
 * Opens a media source, builds one track record for each of its tracks, and runs the start, stop
 * and reset sequence around the read-ahead thread. A new path or stream goes through SetSource,
 * which rebuilds the reader and the track list and then gives the output buses their media types.
 * Sources, the bus map and the bus count change only while the unit is uninitialized, so the track
 * list stays fixed while the thread and the renders use it. Initialize settles real time or not;
 * Start, Reset and Cleanup each clear the tracks' reading state, and the last two end the thread
 * before that.
 */
#include "Bundle/Units/Input/OrbFormatReader/KEL_Unit_Input_OrbFormatReader.h"

#include <algorithm>

#include "Bundle/FormatReaders/FormatReaderRegistry.h"
#include "Bundle/Units/Input/OrbFormatReader/OFRLog.h"

namespace KEL::Unit {

using FormatReaders::OrbFormatReaderCreateForStream;

KELUOFRInput::OFRTrackInfo::OFRTrackInfo(OrbTrackID id, FourCC type, Ref<OrbSampleCursorService> service,
                                         Ref<OrbFormatDescription> description)
    : trackID(id), mediaType(type), cursorService(std::move(service)), format(std::move(description)) {}

void KELUOFRInput::OFRTrackInfo::Reset() {
    sequenceNumber = kNoSequenceNumber;
    endRealized = false;
    endDelivered = false;
    pulledTime = kOrbTimeZero;
    cursor = nullptr;
    // Dequeue gives an empty optional once the queue is dry; each buffer taken out is let go at
    // once.
    while (queue->Dequeue()) {
    }
    lastDeliveredFormat = nullptr;
    endOfDataRead = false;
    dueTime = 0;
    durationReadMilliseconds = 0;
    durationPulledMilliseconds = 0;
    lastTiming = kOrbTimingInfoInvalid;
}

KELUOFRInput::KELUOFRInput(ComponentInstance& instance) : KELUInputBase(instance, 1) {
    mTracks.reserve(4);
}

KELUOFRInput::~KELUOFRInput() {
    // The thread's body works through this object, so it has to end before the tracks and queues
    // are destroyed.
    StopReadThread();
}

// Set-up
// -----------------------------------------------------------------------------------------------------------

void KELUOFRInput::_SetupFormatReader() {
    // The old tracks and reader go first, so that nothing of the former source remains if the new
    // one cannot be opened.
    mTracks.clear();
    mFormatReader = nullptr;
    mTrackCount = 0;
    const Status status = CatchStatus([&] {
        if (!mByteStream) {
            // With neither a stream nor a path the set-up succeeds with no reader and no tracks;
            // Start then refuses for want of a reader.
            if (!mFilePath) return;
            const std::string& path = mFilePath->GetText();
            Require(!path.empty() && path.find('\0') == std::string::npos, kCairnErr_BadFilePath);
            // The stream made from the path is kept as the unit's byte stream, and a later set-up
            // would use it again. That is why setting a path clears mByteStream first.
            mByteStream = OrbByteStream::CreateForFile(path);
        }
        mFormatReader = OrbFormatReaderCreateForStream(*mByteStream);
        mTrackCount = static_cast<UInt32>(mFormatReader->GetTrackCount());
        for (UInt32 index = 0; index < mTrackCount; ++index) {
            const OrbTrackInfo info = mFormatReader->GetTrackInfo(static_cast<SInt32>(index));
            Ref<OrbSampleCursorService> service = mFormatReader->CopySampleCursorServiceForTrack(info.trackID);
            Ref<OrbFormatDescription> format = mFormatReader->CopyTrackFormatDescription(info.trackID);
            mTracks.push_back(
                std::make_unique<OFRTrackInfo>(info.trackID, info.mediaType, std::move(service), std::move(format)));
        }
    });
    if (status != kNoErr) {
        KEL_LOG_ERROR("### Err %ld", static_cast<long>(status));
        Throw(status);
    }
}

void KELUOFRInput::_SetOutputBusMediaTypes() {
    for (UInt32 bus = 0; bus < GetOutputCount(); ++bus) {
        if (mBusToTrackMap && bus >= mBusToTrackMap->size()) break;
        const UInt32 track = TrackOfBus(bus);
        if (track >= mTracks.size()) {
            // Map entries come in any order, so one that names no track is skipped: with two
            // tracks and the map {5, 0}, bus 0 is passed over and bus 1 gets the type of track 0.
            // Without a map the track number is the bus number, so once one is too high the rest
            // are too.
            if (mBusToTrackMap) continue;
            break;
        }
        SetBusMediaType(Scope::Output, bus, mTracks[track]->mediaType);
    }
}

UInt32 KELUOFRInput::TrackOfBus(UInt32 bus) const {
    // A bus past the end of the map falls back to its own number: with the map {2, 0}, bus 1 gives
    // track 0 and bus 3 gives track 3. The result may exceed the track list, so callers check it
    // before indexing.
    return mBusToTrackMap && bus < mBusToTrackMap->size() ? (*mBusToTrackMap)[bus] : bus;
}

void KELUOFRInput::SetSource(const PropertyAddress& address) {
    const UInt32 oldCount = mTrackCount;
    // The error is held back until the listeners have been told, because a failed set-up has
    // already replaced the former source and may have changed the track count.
    const Status status = CatchStatus([&] { _SetupFormatReader(); });
    CatchStatus([&] { _SetOutputBusMediaTypes(); });
    PropertyChanged(address);
    if (mTrackCount != oldCount) PropertyChanged({kCairnUnitProperty_BusCountChanged, Scope::Input, 0});
    Check(status);
}

void KELUOFRInput::SetBusCount(Scope scope, UInt32 count) {
    RequireUninitialized(kCairnErr_AlreadyInitialized);
    RequireScope({0, scope, 0}, Scope::Output);
    Require(count != 0, kCairnErr_InvalidValue);
    KELUInputBase::SetBusCount(scope, count);
    // Runs after the base class has taken the new count, since the loop goes over GetOutputCount.
    _SetOutputBusMediaTypes();
}

Ref<Array> KELUOFRInput::AvailableFormats(UInt32 bus) {
    Require(mFormatReader != nullptr, kCairnErr_NotConfigured);
    const UInt32 track = TrackOfBus(bus);
    Require(track < mTracks.size(), kCairnErr_InvalidElement);
    return Array::Create({mFormatReader->CopyTrackFormatDescription(mTracks[track]->trackID)});
}

// What the reader passed over as damage; none for a reader that tells none.
std::vector<CairnDamagedStretch> KELUOFRInput::DamagedStretches() const {
    std::vector<CairnDamagedStretch> stretches;
    if (!mFormatReader) return stretches;
    Value told;
    // A reader that fails on this property counts as one with nothing to tell, so the error goes
    // no further.
    if (CatchStatus([&] { told = mFormatReader->CopyProperty(kOrbFormatReaderProperty_DamagedStretches); }) != kNoErr)
        return stretches;
    const Array* numbers = told.As<Array>();
    if (!numbers) return stretches;
    // The array is flat, two numbers to a stretch. An odd one at the end is ignored, so five
    // numbers give two stretches, and an entry that is not an integer reads as 0.
    for (std::size_t i = 0; i + 1 < numbers->GetCount(); i += 2) {
        stretches.push_back({static_cast<UInt64>(numbers->Get(i).AsInteger().value_or(0)),
                             static_cast<UInt64>(numbers->Get(i + 1).AsInteger().value_or(0))});
    }
    return stretches;
}

// Properties
// -----------------------------------------------------------------------------------------------------------

PropertyInfo KELUOFRInput::GetPropertyInfo(const PropertyAddress& address) {
    switch (address.id) {
    case kCairnUnitProperty_PlaySpeed:
        RequireScope(address, Scope::Global);
        // In real time the speed may change while the unit is initialized; otherwise it is fixed
        // until Cleanup.
        return Writable<SInt32>(!IsInitialized() || mRealTime);
    case kCairnUnitProperty_FilePath: RequireScope(address, Scope::Input); return Writable<String*>(!IsInitialized());
    case kCairnUnitProperty_ByteStream:
        RequireScope(address, Scope::Input);
        return Writable<OrbByteStream*>(!IsInitialized());
    case kCairnUnitProperty_TrackMediaTypes:
        RequireScope(address, Scope::Input);
        return ArrayOf<FourCC>(mTracks.size(), false);
    case kCairnUnitProperty_BusToTrackMap:
        RequireScope(address, Scope::Global);
        return ArrayOf<UInt32>(mBusToTrackMap ? mBusToTrackMap->size() : 0, !IsInitialized());
    case kCairnUnitProperty_DamagedStretches:
        RequireScope(address, Scope::Global);
        return ArrayOf<CairnDamagedStretch>(DamagedStretches().size(), false);
    default: return KELUInputBase::GetPropertyInfo(address);
    }
}

void KELUOFRInput::GetProperty(const PropertyAddress& address, PropertyResult result) {
    switch (address.id) {
    case kCairnUnitProperty_PlaySpeed: return result.Set(mPlaySpeed.load());
    case kCairnUnitProperty_FilePath: return result.Set(mFilePath);
    case kCairnUnitProperty_ByteStream: return result.Set(mByteStream.Get());
    case kCairnUnitProperty_TrackMediaTypes: {
        std::vector<FourCC> types;
        for (const auto& track : mTracks) types.push_back(track->mediaType);
        return result.SetArray(types);
    }
    case kCairnUnitProperty_BusToTrackMap:
        // With no map set the result is left untouched, in keeping with the size of 0 that
        // GetPropertyInfo gives.
        if (mBusToTrackMap) result.SetArray(*mBusToTrackMap);
        return;
    case kCairnUnitProperty_DamagedStretches: return result.SetArray(DamagedStretches());
    default: return KELUInputBase::GetProperty(address, result);
    }
}

void KELUOFRInput::SetProperty(const PropertyAddress& address, PropertyValue value) {
    switch (address.id) {
    case kCairnUnitProperty_PlaySpeed: {
        RequireScope(address, Scope::Global);
        const auto speed = value.As<SInt32>();
        const SInt32 old = mPlaySpeed;
        if (speed == old) return;
        // Initialize has fixed the mode, so a new speed must belong to the same one: a real-time
        // unit may go from 1 to 0 but not to kNotRealTime, and a unit that is not real time can
        // take no other speed.
        if (IsInitialized()) Require(mRealTime == (speed != kNotRealTime), kCairnErr_WrongState);
        mPlaySpeed = speed;
        PropertyChanged(address);
        KEL_LOG(sOFRLog, 2, "play speed changing from %d to %d", old, speed);
        // An equal speed has returned above, so an old speed of 0 means that the unit leaves the
        // stopped state. Buffers may be waiting in the queues already, hence the request for a
        // render.
        if (IsInitialized() && old == 0) {
            KEL_LOG(sOFRLog, 2, "play speed changing from stopped to non-stopped");
            KEL_LOG(sOFRLog, 4, "signalling data available (because it might very well be)");
            RequestRender();
        }
        return;
    }
    case kCairnUnitProperty_FilePath: {
        RequireUninitialized();
        RequireScope(address, Scope::Input);
        String* path = value.As<String*>();
        // Compares the pointers, which also covers null for null, and then the text, so that
        // setting the same path again does not reopen the file or reset the tracks.
        if (path == mFilePath.Get() || (path && mFilePath && path->Equals(*mFilePath))) return;
        mFilePath = Retain(path);
        mByteStream = nullptr;
        return SetSource(address);
    }
    case kCairnUnitProperty_ByteStream: {
        RequireUninitialized();
        RequireScope(address, Scope::Input);
        OrbByteStream* stream = value.As<OrbByteStream*>();
        if (stream == mByteStream.Get()) return;
        // Setting null where a stream was set makes the set-up fall back to the file path, if
        // there is one.
        mByteStream = Retain(stream);
        return SetSource(address);
    }
    case kCairnUnitProperty_BusToTrackMap: {
        RequireUninitialized();
        RequireScope(address, Scope::Global);
        std::vector<UInt32> map = value.AsArray<UInt32>();
        // Sorting a copy brings duplicates side by side while the map keeps its bus order: {1, 0,
        // 1} becomes {0, 1, 1} and is refused, {1, 0} is taken. Two buses on one track would draw
        // from the same queue. Track numbers are not checked against the source here, but where
        // the map is used.
        std::vector<UInt32> sorted = map;
        std::ranges::sort(sorted);
        Require(std::ranges::adjacent_find(sorted) == sorted.end(), kCairnErr_InvalidValue);
        mBusToTrackMap = std::move(map);
        _SetOutputBusMediaTypes();
        return PropertyChanged(address);
    }
    case kCairnUnitProperty_TrackMediaTypes: Throw(kCairnErr_NotWritable);
    default: return KELUInputBase::SetProperty(address, value);
    }
}

// Lifecycle
// -----------------------------------------------------------------------------------------------------------

void KELUOFRInput::Initialize() {
    if (!mHostTimeClock) mHostTimeClock = Retain(&OrbClock::GetHostTimeClock());
    mRealTime = mPlaySpeed != kNotRealTime;
    KEL_LOG(sOFRLog, 1, "doing realtime = %c", TF(mRealTime));
    // Outside real time the unit offers no clock; in real time it takes host time unless a clock
    // is already in place. Listeners hear of the change before the base class initializes.
    if (!mRealTime && mClock) {
        mClock = nullptr;
        PropertyChanged({kCairnUnitProperty_Clock, Scope::Global, 0});
    } else if (mRealTime && !mClock) {
        mClock = mHostTimeClock;
        PropertyChanged({kCairnUnitProperty_Clock, Scope::Global, 0});
    }
    KELUInputBase::Initialize();
}

void KELUOFRInput::_Reset() {
    // Keeps host-time stamping out while the queues are emptied and the time bases are dropped.
    CAMutex::Locker lock(mRealTimeMutex);
    for (const auto& track : mTracks) track->Reset();
    if (mScratchQueue) {
        while (mScratchQueue->Dequeue()) {
        }
    }
    mMediaBase = kOrbTimeInvalid;
    mHostBase = kOrbTimeInvalid;
}

void KELUOFRInput::FillAndAnchor() {
    // The fill comes first, so that the anchoring finds buffers in the queues. Both run on the
    // calling thread, before StartReadThread, so this fill never overlaps one by the read-ahead
    // thread.
    _FillUpReadBufferQueues();
    if (mRealTime) _SetHostTimes(kStartOffsetNanoseconds, true, mPlaySpeed);
}

void KELUOFRInput::StartReadThread() {
    if (mReadThread) return;
    mReadThread = KELThread::Create([this](KELThread::Worker& worker) { _ReadBufferThreadHandler(worker); },
                                    kReadThreadImportance);
}

void KELUOFRInput::StopReadThread() {
    if (!mReadThread) return;
    if (!mReadThread.IsCalledByCreator())
        KEL_LOG(sOFRLog, 1, "Stop() is being called on a different thread than Start()!!!");
    // Waits from any thread, so that no thread goes on reading the cursors that a reset releases.
    Status result = -12345;
    // The result starts as something other than kNoErr, so a wait that never writes it is logged
    // as a failure too.
    mReadThread.KillAndWait(&result);
    if (result != kNoErr) {
        KEL_LOG(sOFRLog, 1, "Could not stop read buffer thread: KELThreadKill() returned = %ld, return value = %ld!!!",
                0L, static_cast<long>(result));
    }
}

void KELUOFRInput::Start() {
    if (mStarted) return;
    Require(mFormatReader != nullptr, kCairnErr_Uninitialized);
    // Clears what an earlier run left, so that the fill below reads each track from its first
    // sample.
    _Reset();
    mConnectedOutputs = 0;
    for (UInt32 bus = 0; bus < std::min<UInt32>(GetOutputCount(), mTrackCount); ++bus) {
        if (GetOutput(bus).IsConnected()) ++mConnectedOutputs;
    }
    if (mRealTime) mSleepWakeMonitor.Start();
    FillAndAnchor();
    StartReadThread();
    if (const Status status = CatchStatus([&] { KELUInputBase::Start(); })) {
        // The thread is already running when the base class starts; if that fails it must end
        // here, since mStarted stays false and the caller sees a unit that did not start.
        StopReadThread();
        Throw(status);
    }
    mStarted = true;
}

void KELUOFRInput::Stop() {
    StopReadThread();
    KELUInputBase::Stop();
    if (mSleepWakeMonitor.Stop() == kNoErr) mStarted = false;
}

void KELUOFRInput::Reset() {
    // Read before the stop, which ends the very thread that the test looks for.
    const bool restart = mStarted && mReadThread;
    StopReadThread();
    _Reset();
    KELUInputBase::Reset();
    if (restart) {
        // The restart does not go through Start, which would return at once because mStarted is
        // still set.
        FillAndAnchor();
        StartReadThread();
    }
}

void KELUOFRInput::Cleanup() {
    // The thread must be gone before _Reset releases the cursors it reads from. The reader and the
    // track list stay, so the unit can be initialized again without setting its source anew.
    StopReadThread();
    _Reset();
    mHostTimeClock = nullptr;
    mScratchQueue = nullptr;
    KELUInputBase::Cleanup();
}

KEL_UNIT_ENTRY(CairnUnitOFRInputEntry, KELUOFRInput)

}  // namespace KEL::Unit
