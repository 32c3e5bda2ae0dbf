// A transport stream from outside, through the master demultiplexer to its muxed, video and audio outputs.

#include "FuzzSupport.h"

using namespace Cairn;
using namespace Cairn::Fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const UInt8* data, std::size_t size) {
    RunThroughMasterDemux(ByteSpan(reinterpret_cast<const std::byte*>(data), size), 188 * 20,
                          OrbFormatDescription::CreateMuxed(kMuxedStreamType_MPEG2Transport));
    return 0;
}
