#pragma once

// What the DV demultiplexer's source files share: the timing of the DV rates, and the log.

#include <cmath>
#include <optional>

#include "Bundle/Utility/Logging.h"
#include "Platform/MediaCore/Time.h"

namespace KEL::Unit {

// "KEL_Unit_Demux_DV.Debug"
extern LogModule sDVDemuxLog;

namespace DVTiming {

struct FrameTiming {
    SInt32 timescale;
    SInt64 duration;
};

// The decimal rates of the descriptions, as exact timing.
inline std::optional<FrameTiming> TimingOfRate(double rate) {
    const struct {
        double rate;
        FrameTiming timing;
    } rates[] = {{25, {25000, 1000}},
                 {29.97, {30000, 1001}},
                 {50, {50000, 1000}},
                 {59.94, {60000, 1001}},
                 {23.976, {24000, 1001}}};
    for (const auto& known : rates) {
        if (std::abs(known.rate - rate) < 0.001) return known.timing;
    }
    return std::nullopt;
}

// DVCPRO HD 720p carries two pictures in a frame.
inline bool Is720p(FourCC codec) {
    return codec == "dvhp"_4cc || codec == "dvhq"_4cc;
}

inline double PullDownRate(UInt32 shootingRate, double frameRate) {
    switch (shootingRate) {
    case 25: return 25;
    case 30: return 29.97;
    case 24: return 23.976;
    default: return frameRate;
    }
}

inline OrbTime InTimescale(const OrbTime& time, SInt32 timescale) {
    return time.timescale == timescale ? time : time.ConvertScale(timescale, Rounding::HalfAwayFromZero);
}

}  // namespace DVTiming
}  // namespace KEL::Unit
