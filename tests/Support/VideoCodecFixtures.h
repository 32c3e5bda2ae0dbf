#pragma once

// Streams cut into frames, and ways to run frames through the codec units.

#include "Graph/Bundle.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Video/PixelBuffer.h"
#include "Support/Units.h"

namespace Cairn::Testing {

inline constexpr SInt32 kTimescale = 30000;
inline constexpr SInt64 kFrameTicks = 1001;

// A picture of an elementary MPEG-2 stream, with the headers before it, and where it is shown.
struct CodedPicture {
    Bytes bytes;
    SInt64 displayIndex;
    char type;  // 'I', 'P' or 'B'
};
std::vector<CodedPicture> SplitMPEG2Pictures(ByteSpan stream);

// Frames in decode order, each with its times at 30000 and a timecode whose counter is its display index.
Buffers MPEG2Buffers(const std::vector<CodedPicture>& pictures, const Ref<OrbFormatDescription>& format);
Buffers IntraBuffers(const std::vector<Bytes>& frames, const Ref<OrbFormatDescription>& format,
                     SInt64 ticks = kFrameTicks, SInt32 timescale = kTimescale);

// All that leaves the unit until the end.
Buffers RenderUntilEnd(CairnUnit& unit);

// The luma of a packed 4:2:2 picture, row after row.
Bytes LumaOf(const OrbSampleBuffer& buffer, int width, int height, bool uyvy = true);

inline constexpr VideoDimensions kNumberedClipSize{64, 48};

// 64x48 MPEG-2 at 30000/1001 with two B pictures between references and an I picture every 12, 660 pictures. The left
// half's luma is 16 + 4 x (display index mod 50), the right half's 16 + 4 x (display index / 50).
const std::vector<CodedPicture>& NumberedClip();
// The display index that a '2vuy' picture of that clip tells.
int NumberIn(const CVPixelBuffer& picture);

Ref<Dictionary> PixelFormatAttributes(FourCC format, std::optional<VideoDimensions> size = std::nullopt);

}  // namespace Cairn::Testing
