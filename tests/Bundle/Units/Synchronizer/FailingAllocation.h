#pragma once

// Memory that runs out on cue, for the paths that only an exhausted heap takes: while armed, the next allocation of a
// given size throws std::bad_alloc. The program's every other allocation goes to malloc as usual.

#include <cstddef>

namespace Cairn::Testing {

void FailNextAllocationOf(std::size_t size);
// Whether the allocation armed last has failed; disarms it.
bool TakeAllocationFailure();

}  // namespace Cairn::Testing
