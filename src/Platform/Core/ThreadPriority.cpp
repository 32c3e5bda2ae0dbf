#include "Platform/Core/ThreadPriority.h"

#include <sys/resource.h>
#include <unistd.h>

namespace Cairn {

void SetCurrentThreadImportance(SInt32 importance) {
    // Lowering is gentle: on a busy machine a very nice thread starves, and these threads finish users' files.
    constexpr SInt32 kStepsDownPerNiceLevel = 8;
    const SInt32 levels = importance < 0 ? importance / kStepsDownPerNiceLevel : importance;
    setpriority(PRIO_PROCESS, gettid(), getpriority(PRIO_PROCESS, getpid()) - levels);
}

}  // namespace Cairn
