#pragma once

#include "Platform/Core/Types.h"

namespace Cairn {

// Makes the calling thread more (above 0) or less (below 0) important than the rest of the process. Best effort: an
// ordinary user cannot raise a thread, and that is no failure.
void SetCurrentThreadImportance(SInt32 importance);

}  // namespace Cairn
