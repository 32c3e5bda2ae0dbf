#include "Bundle/Units/Output/Video/ClearingRequest.h"

#include "Bundle/Utility/Logging.h"

namespace KEL::Unit::Output::Video {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_Video.Debug"};

// Without a time asked for, the clearing follows the last frame sent to decode by a tenth of a second.
constexpr SInt32 kClearDelayDivisor = 10;

}  // namespace

std::optional<ICMFrameTimeRecord> ClearingRequest::Schedule() const {
    OrbTime clearTime = kOrbTimeInvalid;
    if (asked.IsNumeric()) {
        clearTime = asked;
        KEL_LOG(sLog, 1, "client wants to clear at %lld : %d", static_cast<long long>(asked.value),
                static_cast<int>(asked.timescale));
    } else if (lastQueuedPTS.IsNumeric()) {
        clearTime =
            lastQueuedPTS + OrbTime::Make(lastQueuedPTS.timescale / kClearDelayDivisor, lastQueuedPTS.timescale);
        KEL_LOG(sLog, 1, "we will try to schedule at %lld : %d (last queued PTS = %lld : %d)",
                static_cast<long long>(clearTime.value), static_cast<int>(clearTime.timescale),
                static_cast<long long>(lastQueuedPTS.value), static_cast<int>(lastQueuedPTS.timescale));
    } else {
        KEL_LOG(sLog, 1, "not using a frametime");
    }
    if (!clearTime.IsValid()) return std::nullopt;

    std::optional<ICMFrameTimeRecord> record;
    if (!runningTimebase || !lastQueuedPTS.IsNumeric() || !base) {
        KEL_LOG(sLog, 1, "can't schedule because either there is no timebase or operating timescale");
    } else {
        const SInt32 scale = lastQueuedPTS.timescale;
        const OrbTime now = runningTimebase->GetTime().ConvertScale(scale);
        clearTime = clearTime.ConvertScale(scale);
        if (clearTime > now) {
            KEL_LOG(sLog, 1, "it is now %lld : %d, and we will clear at %lld : %d", static_cast<long long>(now.value),
                    static_cast<int>(scale), static_cast<long long>(clearTime.value), static_cast<int>(scale));
            record = ICMFrameTimeRecord{.value = clearTime.value, .scale = scale, .base = base};
        } else {
            KEL_LOG(sLog, 1, "won't schedule because desired time (%lld : %d) is before the current time (%lld : %d)",
                    static_cast<long long>(clearTime.value), static_cast<int>(scale), static_cast<long long>(now.value),
                    static_cast<int>(scale));
        }
    }
    if (!record) KEL_LOG(sLog, 1, "not using a frametime");
    return record;
}

}  // namespace KEL::Unit::Output::Video
