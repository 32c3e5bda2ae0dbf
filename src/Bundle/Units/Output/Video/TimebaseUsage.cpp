/*
 * Settles once per decoder whether frames follow the timebase, and keeps the answer until the next
 * call.
 */
#include "Bundle/Units/Output/Video/TimebaseUsage.h"

#include "Bundle/Utility/Logging.h"
#include "Platform/Host/OutputCoordinator.h"

namespace KEL::Unit::Output::Video {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_Video.Debug"};

}  // namespace

void TimebaseUsage::PutInForce(const CairnOutputCoordinator* coordinator, bool intraOnly) {
    // From here on IsChangeWaiting is false until another usage is requested.
    mInForce = mRequested;
    const bool coordinated = coordinator != nullptr;
    switch (mRequested) {
    case kTimebaseUsage_NotForIntraOnlyWithoutSound:
        // Testing for a coordinator first keeps a null one from being asked for its audio units;
        // without one, this usage keeps the timebase.
        mUsesTimebase = !(coordinated && coordinator->GetNumberOfAudioOuputUnitsBeingCoordinated() == 0 && intraOnly);
        break;
    case kTimebaseUsage_NotForIntraOnly: mUsesTimebase = !(coordinated && intraOnly); break;
    case kTimebaseUsage_Never: mUsesTimebase = false; break;
    default: mUsesTimebase = true; break;
    }
    KEL_LOG(sLog, 1, "current timebase usage = %d (%c)", static_cast<int>(mInForce), mUsesTimebase ? 'T' : 'F');
}

}  // namespace KEL::Unit::Output::Video
