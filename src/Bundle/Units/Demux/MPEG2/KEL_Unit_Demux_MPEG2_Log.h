#pragma once

#include "Bundle/Utility/Logging.h"

namespace KEL::Unit {

// "KEL_Unit_Demux_MPEG2.Debug", shared by the unit's source files.
extern LogModule sMPEG2DemuxLog;

}  // namespace KEL::Unit
