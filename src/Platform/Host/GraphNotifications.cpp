#include "Platform/Host/GraphNotifications.h"

namespace Cairn {

OrbNotificationCenter& CairnGraphGetNotificationCenter() {
    static auto* center = new OrbNotificationCenter;  // outlives every thread
    return *center;
}

}  // namespace Cairn
