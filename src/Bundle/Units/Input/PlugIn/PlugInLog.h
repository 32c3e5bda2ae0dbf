#pragma once

#include "Bundle/Utility/Logging.h"

namespace KEL::Unit {

// The plug-in input's debug lines, from all of its files.
inline constinit LogModule sPlugInLog{"KEL_Unit_Input_PlugIn.Debug"};

}  // namespace KEL::Unit
