#pragma once

#include "Platform/MediaCore/NotificationCenter.h"

namespace Cairn {

// Where units and the output coordinator tell each other of events. A unit's posts name its CairnUnit as the object;
// the coordinator's name the coordinator.
OrbNotificationCenter& CairnGraphGetNotificationCenter();

// A unit's load has crossed a watermark. The payload is the frame-drop value, -1 above the last watermark.
inline const Key kCairnUnitNotification_ProcessingBandwithWatermarkReached{"ProcessingBandwithWatermarkReached"};
// An audio output's queue latency has drifted. The payload is the drift, as OrbTime::CopyAsDictionary gives it.
inline const Key kPrivateCairnUnitNotification_SyncCorrectionAmountNeeded{"SyncCorrectionAmountNeeded"};

// The output coordinator's start-up of presentation, in the order of a start.
inline const Key kCairnOutputCoordinatorNotification_Reset{"OutputCoordinatorReset"};
inline const Key kCairnOutputCoordinatorNotification_AllVideoOutputSynchronizersPrimed{
    "AllVideoOutputSynchronizersPrimed"};
inline const Key kCairnOutputCoordinatorNotification_AllVideoOutputsPrimed{"AllVideoOutputsPrimed"};
inline const Key kCairnOutputCoordinatorNotification_StartingToRun{"StartingToRun"};
inline const Key kCairnOutputCoordinatorNotification_StartupComplete{"StartupComplete"};

}  // namespace Cairn
