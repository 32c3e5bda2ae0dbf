#include "Platform/Core/LibAV.h"

#include <mutex>

#include "Platform/Core/Preferences.h"

extern "C" {
#include <libavutil/log.h>
}

namespace Cairn {

void ConfigureLibAVLogging() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(IsDebugPreferenceOn() ? AV_LOG_WARNING : AV_LOG_QUIET); });
}

}  // namespace Cairn
