#pragma once

#include "Platform/MediaCore/NotificationCenter.h"

namespace Cairn {

// Where units and the output coordinator tell each other of events. A unit's posts name its CairnUnit as the object.
OrbNotificationCenter& CairnGraphGetNotificationCenter();

// A unit's load has crossed a watermark. The payload is the frame-drop value, -1 above the last watermark.
inline const Key kCairnUnitNotification_ProcessingBandwithWatermarkReached{"ProcessingBandwithWatermarkReached"};

}  // namespace Cairn
