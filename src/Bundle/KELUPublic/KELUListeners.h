#pragma once

#include "Bundle/Utility/KEL.h"
#include "Platform/Host/UnitRecords.h"

namespace KEL::Unit {

// A unit's property listeners. Any thread may announce while another adds or removes: an announcement walks a
// snapshot, and a removal waits for the listener's running calls.
class KELUPropertyListeners {
public:
    void Add(UInt32 id, CairnPropertyListenerProc proc, void* refCon);
    // Every listener with that ID and procedure, whatever its refCon.
    void Remove(UInt32 id, CairnPropertyListenerProc proc);
    void Announce(CairnUnit* unit, const PropertyAddress& address);

private:
    struct PropertyListener {
        UInt32 id;
        CairnPropertyListenerProc proc;
        OrbNotificationCenter::Listener registration;
    };

    OrbNotificationCenter mCenter;
    std::mutex mMutex;
    std::vector<PropertyListener> mListeners;
};

}  // namespace KEL::Unit
