#pragma once

// What the three synchronizers share. A synchronizer stands on the pull road between a source and a presentation or
// output unit, and relates the times of the buffers that pass to two time lines: the clock of its clock-source unit
// and the graph's timebase.
//
//     properties  5906 coordinator, 7100 clock-source unit, 7101 timebase, 7102 master, 7104 direction: all before
//                 Initialize, and all but the coordinator kept across Uninitialize
//     Initialize  reads the clock of the clock-source unit (property 300) and checks that clock and timebase pair up
//     render      the subclass's DoOneToOne; a master calls ResyncTimebaseIfNecessary for each input buffer first
//     Reset       the next data buffer anchors a master's timebase again
//
// Notifications: the timebase's TimeJumped sets mTimebaseJumped, which the subclass reads and clears; every
// notification of the coordinator goes to OutputCoordinatorNotificationHandler. Both arrive on the poster's thread.

#include <atomic>

#include "Bundle/KELUPublic/OtherBases/KELUOneToOneBase.h"
#include "Platform/Host/OutputCoordinator.h"

namespace KEL::Unit {

class KELUSynchronizerBase : public KELUOneToOneBase {
public:
    explicit KELUSynchronizerBase(ComponentInstance& instance);
    ~KELUSynchronizerBase() override;
    // Before the subclass goes: no notification may reach it any more.
    void PreDestructor() override;

    enum Direction : UInt32 { kDirection_Input = 0, kDirection_Output = 1 };

protected:
    void Initialize() override;
    void Cleanup() override;
    void Reset() override;
    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override;
    void GetProperty(const PropertyAddress& address, PropertyResult result) override;
    void SetProperty(const PropertyAddress& address, PropertyValue value) override;

    // Anchors the timebase at rate 1 on the first data buffer after Initialize or Reset, at a change of format and at
    // a hard discontinuity (also one that a buffer without data brought). Throws, and then tries again on the next.
    void ResyncTimebaseIfNecessary(OrbSampleBuffer& buffer);
    // The buffer's instant on the clock: its host time mapped there, or else its own decode or presentation time.
    static OrbTime GetClockTimeForBuffer(const OrbSampleBuffer& buffer, const OrbClock& clock);

    virtual void TimebaseNotificationHandler(Key name, const Value& payload);
    virtual void OutputCoordinatorNotificationHandler(Key /*name*/, const Value& /*payload*/) {}

    CairnOutputCoordinator* GetOutputCoordinator() const { return mOutputCoordinator.Get(); }
    bool HasClockAndTimebase() const { return mClock && mTimebase; }

    // Set by properties, and fixed from Initialize to Cleanup.
    Ref<CairnUnit> mClockSourceUnit;
    Ref<OrbTimebase> mTimebase;
    Ref<OrbClock> mClock;  // from the clock-source unit, at Initialize
    Ref<CairnOutputCoordinator> mOutputCoordinator;
    UInt32 mDirection = kDirection_Input;
    bool mIsTimebaseMaster = false;
    bool mClockAndTimebaseMightDrift = false;
    std::atomic<bool> mTimebaseJumped = false;  // set on the notifying thread; read and cleared on the pull thread

private:
    void NewTimebase(Ref<OrbTimebase> timebase);
    void NewOutputCoordinator(Ref<CairnOutputCoordinator> coordinator);
    void ReleaseFormatAndClock();

    Ref<OrbFormatDescription> mLastFormatDescription;
    bool mResyncPending = true;
    OrbNotificationCenter::Listener mTimebaseListener;
    OrbNotificationCenter::Listener mCoordinatorListener;
};

}  // namespace KEL::Unit
