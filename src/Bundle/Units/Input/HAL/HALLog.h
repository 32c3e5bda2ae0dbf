#pragma once

#include "Bundle/Utility/Logging.h"

namespace KEL::Unit {

// The sound input's debug lines, from all of its files.
inline constinit LogModule sHALLog{"KEL_Unit_Input_HAL.Debug"};

}  // namespace KEL::Unit
