#include "Bundle/KELUPublic/KELUListeners.h"

namespace KEL::Unit {
namespace {

const Key kPropertyChanged{"PropertyChanged"};

// The object of a post.
struct Change {
    CairnUnit* unit;
    PropertyAddress address;
};

}  // namespace

void KELUPropertyListeners::Add(UInt32 id, CairnPropertyListenerProc proc, void* refCon) {
    Require(proc != nullptr, kErr_Param);
    const auto call = [=](const OrbNotificationCenter::Notification& notification) {
        const auto& [unit, address] = *static_cast<const Change*>(notification.object);
        if (address.id == id) proc(refCon, unit, id, address.scope, address.element);
    };
    const std::lock_guard lock(mMutex);
    mListeners.push_back({id, proc, mCenter.AddListener(kPropertyChanged, nullptr, call)});
}

void KELUPropertyListeners::Remove(UInt32 id, CairnPropertyListenerProc proc) {
    std::vector<OrbNotificationCenter::Listener> leaving;  // outlives the lock, since their removal waits
    const std::lock_guard lock(mMutex);
    for (PropertyListener& listener : mListeners) {
        if (listener.id == id && listener.proc == proc) leaving.push_back(std::move(listener.registration));
    }
    std::erase_if(mListeners, [](const PropertyListener& listener) { return !listener.registration; });
}

void KELUPropertyListeners::Announce(CairnUnit* unit, const PropertyAddress& address) {
    const Change change{unit, address};
    mCenter.PostNotification(kPropertyChanged, &change);
}

}  // namespace KEL::Unit
