#pragma once

#include "Bundle/Utility/Logging.h"

namespace KEL::Unit {

// The video-digitizer input's debug lines, from all of its files.
inline constinit LogModule sVDIGLog{"KEL_Unit_Input_VDIG.Debug"};

}  // namespace KEL::Unit
