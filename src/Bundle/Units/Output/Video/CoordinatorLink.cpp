#include "Bundle/Units/Output/Video/CoordinatorLink.h"

#include "Bundle/Utility/KEL_OrbClockComponent.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Host/GraphNotifications.h"

namespace KEL::Unit::Output::Video {

bool CoordinatorLink::Release() {
    mListener.Remove();
    const bool hadTimebase = mTimebase != nullptr;
    if (hadTimebase) {
        if (mTimeBase) {
            const Status detached = Cairn3_DetachTimeBaseFromOrbTimebase(mTimeBase.Get(), mTimebase.Get());
            if (detached != kNoErr) {
                KEL_LOG_ERROR("Cairn3_DetachTimeBaseFromOrbTimebase() returned error %d!", static_cast<int>(detached));
            }
        }
        mTimebase = nullptr;
    }
    mTimeBase = nullptr;
    mCoordinator = nullptr;
    return hadTimebase;
}

Status CoordinatorLink::Attach(CairnOutputCoordinator& coordinator, Handler handler) {
    CairnOutputCoordinator* const expected = &coordinator;
    mListener = CairnGraphGetNotificationCenter().AddListener(
        std::nullopt, expected,
        [expected, handler = std::move(handler)](const OrbNotificationCenter::Notification& notification) {
            if (notification.object != expected) {
                KEL_LOG_ERROR("received notification for unknown object %p!!!", notification.object);
                return;
            }
            handler(notification.name);
        });

    OrbTimebase* timebase = coordinator.GetCoordinatedOutputTimebase();
    if (!timebase) {
        KEL_LOG_ERROR("CairnOutputCoordinatorGetCoordinatedOutputTimebase() returned NULL!");
        mListener.Remove();
        return kCairnErr_ObjectMissing;
    }
    mTimebase = Retain(timebase);
    if (const Status status = Cairn3_NewTimeBaseFromOrbTimebase(timebase, mTimeBase); status != kNoErr) {
        KEL_LOG_ERROR("Cairn3_NewTimeBaseFromOrbTimebase() returned error  %d", static_cast<int>(status));
        mTimebase = nullptr;
        mTimeBase = nullptr;
        mListener.Remove();
        return status;
    }
    mCoordinator = Retain(&coordinator);
    return kNoErr;
}

}  // namespace KEL::Unit::Output::Video
