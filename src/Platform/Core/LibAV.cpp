#include "Platform/Core/LibAV.h"

#include <mutex>

#include "Platform/Core/Preferences.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace Cairn {
namespace {

// More than any frame, packet or table that we give libav or ask of it. A file's header can ask libav for gigabytes
// (a metadata chunk's size, say): such a request then fails, and the file with it, instead of taking the memory.
constexpr std::size_t kLargestLibAVAllocation = 256 << 20;

}  // namespace

void ConfigureLibAVLogging() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(IsDebugPreferenceOn() ? AV_LOG_WARNING : AV_LOG_QUIET);
        av_max_alloc(kLargestLibAVAllocation);
    });
}

}  // namespace Cairn
