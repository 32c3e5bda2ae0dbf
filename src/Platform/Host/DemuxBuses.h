#pragma once

#include "Platform/MediaCore/FormatDescription.h"

namespace Cairn {

// The outputs of the master, DV, MPEG-2 and generic demultiplexers.
enum DemuxBus : UInt32 { kDemuxBus_Muxed, kDemuxBus_Video, kDemuxBus_Audio, kDemuxBusCount };

inline constexpr FourCC kDemuxBusMediaTypes[kDemuxBusCount] = {kMediaType_Muxed, kMediaType_Video, kMediaType_Audio};

}  // namespace Cairn
