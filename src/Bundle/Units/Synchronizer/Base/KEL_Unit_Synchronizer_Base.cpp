/*
 * Ties the times in a stream to a clock and to the graph's timebase on behalf of the concrete
 * synchronizers. Properties supply the timebase, the clock-source unit and the coordinator;
 * Initialize then fetches the clock and rejects combinations that cannot work together. While
 * rendering, ResyncTimebaseIfNecessary watches formats and discontinuity flags and, when an anchor
 * is due, pairs a buffer's media time with its clock time. mResyncPending carries that need from
 * buffer to buffer until an anchor has succeeded. Listeners on the timebase and the coordinator
 * are exchanged together with the object they watch.
 */
#include "Bundle/Units/Synchronizer/Base/KEL_Unit_Synchronizer_Base.h"

#include "Bundle/Utility/CAHostTimeBase.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Host/GraphNotifications.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Synchronizer_Base.Debug"};

long long Value64(const OrbTime& time) {
    return static_cast<long long>(time.value);
}

// The decode time if it is a number, else the presentation time if it is, else none.
std::optional<OrbTime> MediaTimeOf(const OrbSampleBuffer& buffer) {
    // Decode times rise in stream order even where frames are reordered for display, so they come
    // before presentation times.
    if (const OrbTime dts = buffer.GetDecodeTimeStamp(); dts.IsNumeric()) return dts;
    if (const OrbTime pts = buffer.GetPresentationTimeStamp(); pts.IsNumeric()) return pts;
    return std::nullopt;
}

// The default cases of GetPropertyInfo and SetProperty rely on this filter: what reaches them can
// only be the direction. An id added here needs its own case in those switches, or it would be
// handled as the direction.
bool IsSynchronizerProperty(UInt32 id) {
    switch (id) {
    case kCairnUnitProperty_OutputCoordinator:
    case kCairnUnitProperty_ClockSourceUnit:
    case kCairnUnitProperty_Timebase:
    case kCairnUnitProperty_IsTimebaseMaster:
    case kCairnUnitProperty_SynchronizerDirection: return true;
    default: return false;
    }
}

}  // namespace

KELUSynchronizerBase::KELUSynchronizerBase(ComponentInstance& instance) : KELUOneToOneBase(instance) {}

KELUSynchronizerBase::~KELUSynchronizerBase() = default;

void KELUSynchronizerBase::PreDestructor() {
    mCoordinatorListener.Remove();
    mTimebaseListener.Remove();
    KELUOneToOneBase::PreDestructor();
}

void KELUSynchronizerBase::Initialize() {
    // The clock is fetched only when there is a timebase to relate it to. With neither timebase
    // nor clock the unit may still initialize, and it then has nothing to synchronize with.
    if (mTimebase && mClockSourceUnit) {
        const Status status = CatchStatus([&] {
            mClock = mClockSourceUnit->CopyProperty<OrbClock>({kCairnUnitProperty_Clock, Scope::Global, 0});
        });
        if (status != kNoErr) {
            KEL_LOG(sLog, 1, "kCairnUnitProperty_Clock returned error %d", status);
            Throw(status);
        }
    }
    // The negations turn both references into truth values, so this holds when exactly one is
    // present. A timebase without a clock-source unit fails here, for example, as does one whose
    // unit gave a null clock.
    if (!mTimebase != !mClock) {
        KEL_LOG(sLog, 1, "invalid timebase/clock values:  %p and %p", mTimebase.Get(), mClock.Get());
        Throw(kCairnErr_WrongState);
    }
    // A master works out its anchors on mClock, while the timebase runs on its own master clock.
    // The two have to be the same object, or the clock half of an anchor would belong to another
    // time line.
    if (mIsTimebaseMaster && mTimebase && &mTimebase->GetMasterClock() != mClock.Get()) {
        KEL_LOG(sLog, 1, "master problem:  Timebase's Clock is not our clock (%p != %p)", &mTimebase->GetMasterClock(),
                mClock.Get());
        Throw(kCairnErr_WrongState);
    }
    if (mClock) {
        // The pairing check above means that a clock implies a timebase, so both can be
        // dereferenced.
        mClockAndTimebaseMightDrift = OrbSyncMightDrift(*mClock, *mTimebase);
        KEL_LOG(sLog, 1, "clock and timebase might drift = %c (%p, %p)", TF(mClockAndTimebaseMightDrift), mClock.Get(),
                mTimebase.Get());
    }
    // With no format remembered, the first data buffer counts as a change of format, and that is
    // what requests the first anchor. Reset relies on the same effect.
    mLastFormatDescription = nullptr;
    mTimebaseJumped = false;
    KELUOneToOneBase::Initialize();
}

void KELUSynchronizerBase::Cleanup() {
    ReleaseFormatAndClock();
    NewOutputCoordinator(nullptr);  // it has to be set again before the next Initialize
    KELUOneToOneBase::Cleanup();
}

// The timebase and the clock-source unit stay, so the next Initialize asks that unit for its clock
// afresh.
void KELUSynchronizerBase::ReleaseFormatAndClock() {
    mLastFormatDescription = nullptr;
    mClock = nullptr;
}

void KELUSynchronizerBase::Reset() {
    KEL_LOG(sLog, 1, "%s", "");
    mLastFormatDescription = nullptr;
    mTimebaseJumped = false;
    KELUOneToOneBase::Reset();
}

PropertyInfo KELUSynchronizerBase::GetPropertyInfo(const PropertyAddress& address) {
    if (!IsSynchronizerProperty(address.id)) return KELUOneToOneBase::GetPropertyInfo(address);
    RequireScope(address, Scope::Global);
    // Writability follows the unit's state, in line with the RequireUninitialized calls in
    // SetProperty.
    const bool writable = !IsInitialized();
    switch (address.id) {
    case kCairnUnitProperty_OutputCoordinator: return Writable<CairnOutputCoordinator*>(writable);
    case kCairnUnitProperty_ClockSourceUnit: return Writable<CairnUnit*>(writable);
    case kCairnUnitProperty_Timebase: return Writable<OrbTimebase*>(writable);
    case kCairnUnitProperty_IsTimebaseMaster: return Writable<UInt8>(writable);
    default: return Writable<UInt32>(writable);
    }
}

void KELUSynchronizerBase::GetProperty(const PropertyAddress& address, PropertyResult result) {
    switch (address.id) {
    case kCairnUnitProperty_OutputCoordinator: return result.Set(mOutputCoordinator);
    case kCairnUnitProperty_ClockSourceUnit: return result.Set(mClockSourceUnit);
    case kCairnUnitProperty_Timebase: return result.Set(mTimebase);
    case kCairnUnitProperty_IsTimebaseMaster: return result.Set(static_cast<UInt8>(mIsTimebaseMaster));
    case kCairnUnitProperty_SynchronizerDirection: return result.Set(mDirection);
    default: return KELUOneToOneBase::GetProperty(address, result);
    }
}

void KELUSynchronizerBase::SetProperty(const PropertyAddress& address, PropertyValue value) {
    if (!IsSynchronizerProperty(address.id)) {
        KELUOneToOneBase::SetProperty(address, value);
        return PropertyChanged(address);
    }
    RequireScope(address, Scope::Global);
    const PropertyAddress announced{address.id, Scope::Global, address.element};
    switch (address.id) {
    case kCairnUnitProperty_OutputCoordinator: {
        Ref<CairnOutputCoordinator> coordinator = value.AsObject<CairnOutputCoordinator>();
        RequireUninitialized();
        // Setting the coordinator already held ends here, with no exchange of listeners and no
        // announcement. The state check comes first, so even an unchanged value is refused while
        // the unit is initialized.
        if (coordinator == mOutputCoordinator) return;
        NewOutputCoordinator(std::move(coordinator));
        return PropertyChanged(announced);
    }
    case kCairnUnitProperty_ClockSourceUnit: {
        Ref<CairnUnit> unit = value.AsObject<CairnUnit>();
        RequireUninitialized();
        return Assign(mClockSourceUnit, std::move(unit), announced);
    }
    case kCairnUnitProperty_Timebase: {
        Ref<OrbTimebase> timebase = value.AsObject<OrbTimebase>();
        RequireUninitialized();
        if (timebase == mTimebase) return;
        NewTimebase(std::move(timebase));
        return PropertyChanged(announced);
    }
    case kCairnUnitProperty_IsTimebaseMaster: {
        const bool master = value.As<UInt8>() != 0;
        RequireUninitialized();
        return Assign(mIsTimebaseMaster, master, announced);
    }
    default: {
        const UInt32 direction = value.As<UInt32>();  // any value; the subclass decides what it means
        RequireUninitialized();
        return Assign(mDirection, direction, announced);
    }
    }
}

void KELUSynchronizerBase::NewTimebase(Ref<OrbTimebase> timebase) {
    // The old listener goes before the reference it was registered with is replaced. A null
    // timebase then simply leaves the unit without a listener.
    mTimebaseListener.Remove();
    mTimebase = std::move(timebase);
    if (!mTimebase) return;
    mTimebaseListener = OrbSyncGetNotificationCenter().AddListener(
        kOrbTimebaseNotification_TimeJumped, mTimebase.Get(), [this](const OrbNotificationCenter::Notification& note) {
            TimebaseNotificationHandler(note.name, note.payload);
        });
}

void KELUSynchronizerBase::NewOutputCoordinator(Ref<CairnOutputCoordinator> coordinator) {
    mCoordinatorListener.Remove();
    mOutputCoordinator = std::move(coordinator);
    if (!mOutputCoordinator) return;
    mCoordinatorListener = CairnGraphGetNotificationCenter().AddListener(
        std::nullopt, mOutputCoordinator.Get(), [this](const OrbNotificationCenter::Notification& note) {
            OutputCoordinatorNotificationHandler(note.name, note.payload);
        });
}

void KELUSynchronizerBase::TimebaseNotificationHandler(Key name, const Value&) {
    if (name != kOrbTimebaseNotification_TimeJumped) {
        KEL_LOG(sLog, 1, "sync %p received unknown notification received!!!", this);
        return;
    }
    KEL_LOG(sLog, 1, "sync %p notified that the timebase jumped", this);
    mTimebaseJumped = true;
}

void KELUSynchronizerBase::ResyncTimebaseIfNecessary(OrbSampleBuffer& buffer) {
    // Soft discontinuities are masked out, so a buffer that carries nothing else does not move the
    // timebase.
    const UInt32 hardFlags = buffer.GetDiscontinuityFlags() & ~kSoftDiscontinuities;
    // A buffer without data is not used as an anchor. A hard discontinuity on it is remembered in
    // mResyncPending and takes effect at the next buffer with data.
    if (!buffer.GetDataBuffer()) {
        if (hardFlags) {
            KEL_LOG(sLog, 1, "%p: discontinuity 0x%08x occurred, resyncing as soon as possible", this,
                    buffer.GetDiscontinuityFlags());
            mResyncPending = true;
        }
        return;
    }

    OrbFormatDescription* format = buffer.GetFormatDescription();
    Require(format != nullptr, kCairnErr_BadInputData);
    // The descriptions are compared by content, so a new object that describes the same format
    // does not cause another anchor.
    if (!mLastFormatDescription || !format->Equals(*mLastFormatDescription)) {
        // The new format is stored before the anchor is attempted. If the attempt fails, the next
        // buffer shows no change of format, and only mResyncPending keeps the request alive.
        mLastFormatDescription = Retain(format);
        mResyncPending = true;
    }
    if (hardFlags) {
        KEL_LOG(sLog, 1, "discontinuity 0x%04x, reanchoring the timebase", hardFlags);
        mResyncPending = true;
    }
    if (!mResyncPending) return;

    // A buffer with neither a host time nor a numeric timestamp already throws in this call. The
    // check after it catches the buffer that has a host time but no media time to pair with it.
    const OrbTime rawClockTime = GetClockTimeForBuffer(buffer, *mClock);
    const std::optional<OrbTime> mediaTime = MediaTimeOf(buffer);
    if (!mediaTime) {
        KEL_LOG(sLog, 1, "%s", "cannot anchor timebase because there is not a valid DTS/PTS");
        Throw(kCairnErr_NoTiming);
    }
    KEL_LOG(sLog, 1, "anchoring timebase:  raw:  media time %lld : %d == clock time %lld : %d", Value64(*mediaTime),
            mediaTime->timescale, Value64(rawClockTime), rawClockTime.timescale);
    // Both halves of the anchor are given in the media's timescale. For media at 90000, a clock
    // time of 1500000000 : 1000000000 becomes 135000 : 90000, which is still 1.5 s.
    const OrbTime clockTime = rawClockTime.ConvertScale(mediaTime->timescale);
    KEL_LOG(sLog, 1, "anchoring timebase:  use:  media time %lld : %d == clock time %lld : %d", Value64(*mediaTime),
            mediaTime->timescale, Value64(clockTime), clockTime.timescale);
    if (const Status status = CatchStatus([&] { mTimebase->SetRateAndAnchorTime(1, *mediaTime, clockTime); })) {
        KEL_LOG(sLog, 1, "OrbTimebaseSetRateAndAnchorTime() failed with %d", status);
        Throw(status);
    }
    // Reached only after the timebase has accepted the anchor; each throw above leaves the request
    // standing.
    mResyncPending = false;
}

OrbTime KELUSynchronizerBase::GetClockTimeForBuffer(const OrbSampleBuffer& buffer, const OrbClock& clock) {
    // An attached host time is preferred because it can be converted to the given clock, whatever
    // time line the sample's own timestamps are on.
    if (const std::optional<UInt64> hostTime = GetAttachedHostTime(buffer)) {
        const OrbTime time =
            OrbTime::Make(static_cast<SInt64>(CAHostTimeBase::ConvertToNanos(*hostTime)), kHostTimescale);
        const OrbClock& hostClock = OrbClock::GetHostTimeClock();
        const OrbTime clockTime = OrbSyncConvertTime(time, hostClock, clock);
        KEL_LOG(sLog, 1, "hosttime %lld : %d translated to Clock Time %lld : %d, relative rate = %lf", Value64(time),
                time.timescale, Value64(clockTime), clockTime.timescale, OrbSyncGetRelativeRate(hostClock, clock));
        return clockTime;
    }
    // Without a host time the sample's own time is taken as clock time, with no conversion. In an
    // anchor both halves are then equal: a decode time of 180000 : 90000 puts media time 2 s at
    // clock time 2 s.
    const std::optional<OrbTime> sampleTime = MediaTimeOf(buffer);
    if (!sampleTime) {
        KEL_LOG(sLog, 1, "%s", "cannot get clock time because there is not a valid DTS/PTS");
        Throw(kCairnErr_NoTiming);
    }
    KEL_LOG(sLog, 1, "using sample time as Clock Time %lld : %d", Value64(*sampleTime), sampleTime->timescale);
    return *sampleTime;
}

}  // namespace KEL::Unit
