// Raw DV from outside, through the master demultiplexer and the DV demultiplexer to its outputs, in chunks of whole
// blocks as a device gives them.

#include "FuzzSupport.h"

using namespace Cairn;
using namespace Cairn::Fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const UInt8* data, std::size_t size) {
    RunThroughMasterDemux(ByteSpan(reinterpret_cast<const std::byte*>(data), size), 80 * 150,
                          OrbFormatDescription::CreateMuxed(kMuxedStreamType_DV));
    return 0;
}
