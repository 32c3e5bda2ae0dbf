/*
 * Shares one log module among the synchronizer's sources and widens time values to match "%lld".
 */
#pragma once

#include "Bundle/Utility/Logging.h"
#include "Platform/MediaCore/Time.h"

namespace KEL::Unit {

inline constinit LogModule sVideoSyncLog{"KEL_Unit_Synchronizer_Video.Debug"};

// For "%lld : %d".
inline long long ValueOf(const OrbTime& time) {
    return static_cast<long long>(time.value);
}

}  // namespace KEL::Unit
