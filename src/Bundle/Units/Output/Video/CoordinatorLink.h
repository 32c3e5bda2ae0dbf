#pragma once

// A video output's hold on its output coordinator: the coordinator, its coordinated output timebase, the QuickTime time
// base that follows that timebase (the base of every scheduled frame), and the listener that hands the coordinator's
// notifications to the unit. It holds all of them or none.
//
// Attach and Release run on the property thread under the unit's lock, or at cleanup; the notifications arrive on the
// thread that posts them.

#include <functional>

#include "Bundle/Utility/KEL.h"
#include "Platform/Host/OutputCoordinator.h"
#include "Platform/MediaCore/NotificationCenter.h"
#include "Platform/MediaCore/TimeBase.h"

namespace KEL::Unit::Output::Video {

class CoordinatorLink : Pinned {
public:
    using Handler = std::function<void(const Key& name)>;

    // Lets go of everything held; true when a coordinated output timebase was.
    bool Release();
    // Takes a coordinator, when none is held. On a failure it holds none and listens to none.
    Status Attach(CairnOutputCoordinator& coordinator, Handler handler);

    const Ref<CairnOutputCoordinator>& GetCoordinator() const { return mCoordinator; }
    OrbTimebase* GetTimebase() const { return mTimebase.Get(); }
    TimeBase* GetTimeBase() const { return mTimeBase.Get(); }

private:
    OrbNotificationCenter::Listener mListener;
    Ref<OrbTimebase> mTimebase;
    Ref<CairnOutputCoordinator> mCoordinator;
    Ref<TimeBase> mTimeBase;
};

}  // namespace KEL::Unit::Output::Video
