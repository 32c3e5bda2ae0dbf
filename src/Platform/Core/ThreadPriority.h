#pragma once

#include "Platform/Core/Types.h"

namespace Cairn {

// Makes the calling thread more (above 0) or less (below 0) important than the process's main thread. Best effort: an
// ordinary user may not raise a thread, and a refusal is no failure. Answers 0, or the system's error number when the
// thread's priority could not be set for another reason.
int SetCurrentThreadImportance(SInt32 importance);

}  // namespace Cairn
