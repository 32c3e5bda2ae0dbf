/*
 * Defines the one log module that the compressor's source files share.
 */
#pragma once

#include "Bundle/Utility/Logging.h"

namespace KEL::Unit {

inline constinit LogModule sCompressorLog{"KEL_Unit_Convertor_VideoCompressor.Debug"};

}  // namespace KEL::Unit
