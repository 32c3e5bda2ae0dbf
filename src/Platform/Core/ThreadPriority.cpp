#include "Platform/Core/ThreadPriority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace Cairn {

int SetCurrentThreadImportance(SInt32 importance) {
    // Lowering is gentle: on a busy machine a very nice thread starves, and these threads finish users' files. Each
    // started step counts, so that -1 lowers a thread one level and -31 four.
    constexpr SInt32 kStepsDownPerNiceLevel = 8;
    const SInt32 levels =
        importance < 0 ? -((-importance + kStepsDownPerNiceLevel - 1) / kStepsDownPerNiceLevel) : importance;
    if (levels == 0) return 0;

    errno = 0;
    const int processNice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));  // -1 is a nice value too
    if (errno != 0) return errno;
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), processNice - levels) == 0) return 0;
    return errno == EACCES || errno == EPERM ? 0 : errno;
}

}  // namespace Cairn
