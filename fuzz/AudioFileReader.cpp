// An audio file from outside, through the audio-file reader's tracks and cursors.

#include "Bundle/FormatReaders/AudioFileFormatReader.h"
#include "ReaderWalk.h"

using namespace Cairn;
using namespace Cairn::Fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const UInt8* data, std::size_t size) {
    MemoryByteStream stream(ByteSpan(reinterpret_cast<const std::byte*>(data), size));
    CatchStatus([&] {
        const Ref<OrbFormatReader> reader = KEL::FormatReaders::AudioFileFormatReader::CreateFromStream(stream);
        WalkTracks(*reader);
    });
    return 0;
}
