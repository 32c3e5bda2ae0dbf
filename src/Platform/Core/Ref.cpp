#include "Platform/Core/Ref.h"

#include <cstdio>
#include <limits>

namespace Cairn {

Object::~Object() = default;

std::string Object::CopyDebugDescription() const {
    char text[64];
    std::snprintf(text, sizeof text, "<Object %p>", static_cast<const void*>(this));
    return text;
}

void Object::Destroy() const {
    // A destructor may call code that briefly retains the object; that must not destroy it a second time.
    constexpr int kBeingDestroyed = std::numeric_limits<int>::max() / 2;
    mCount.store(kBeingDestroyed, std::memory_order_relaxed);
    delete this;
}

}  // namespace Cairn
