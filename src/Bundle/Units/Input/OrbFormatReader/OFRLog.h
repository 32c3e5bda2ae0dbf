#pragma once

#include "Bundle/Utility/Logging.h"

namespace KEL::Unit {

// The format-reader input's debug lines, from all of its files.
inline constinit LogModule sOFRLog{"KEL_Unit_Input_OrbFormatReader.Debug"};

}  // namespace KEL::Unit
