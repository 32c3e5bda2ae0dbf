/*
 * Gives the decompressor's sources one shared log module, defined inline.
 */
#pragma once

#include "Bundle/Utility/Logging.h"

namespace KEL::Unit {

inline constinit LogModule sDecompressorLog{"KEL_Unit_Convertor_VideoDecompressor.Debug"};

}  // namespace KEL::Unit
