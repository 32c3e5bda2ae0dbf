// Pictures and sound from outside, into the HDV or the DV mux: the first byte chooses the mux and its mode, the next
// two where the pictures end and the sound begins. HDV pictures go in at each picture start code, through the
// multiplexer's frame-rate converter when the byte asks for pull-down.

#include <algorithm>

#include "FuzzSupport.h"
#include "Platform/Host/UnitProperties.h"
#include "Platform/MediaCore/SampleBuffer.h"

using namespace Cairn;
using namespace Cairn::Fuzzing;

namespace {

using Buffers = std::vector<Ref<OrbSampleBuffer>>;

// 384000 / 8 * 1152 / 48000 = 1152: a frame has as many bytes as it has samples, so the same
// number serves as the duration in MP2Audio.
constexpr std::size_t kMP2FrameBytes = 1152;  // at 48 kHz and 384 kb/s
// 48000 / 25, the sound of one picture at 25 a second. The lower rates get buffers of the same
// length.
constexpr std::size_t kDVSoundFrames = 1920;

// Cut before each sequence header, GOP header or picture start code that follows a picture.
std::vector<ByteSpan> Pictures(ByteSpan stream) {
    std::vector<ByteSpan> pictures;
    std::size_t start = 0;
    bool inPicture = false;
    // Written as a sum, because size() - 3 would wrap around for a stream of fewer than three
    // bytes.
    for (std::size_t i = 0; i + 3 < stream.size(); ++i) {
        if (stream[i] != std::byte{0} || stream[i + 1] != std::byte{0} || stream[i + 2] != std::byte{1}) continue;
        const auto code = static_cast<UInt8>(stream[i + 3]);
        // A cut is due only once a picture has begun, so the headers in front of a picture stay
        // with it: the codes B3 B8 00 B3 00 give two pieces, B3 B8 00 and B3 00. Other codes, such
        // as those of slices, never cut.
        if ((code == 0xB3 || code == 0xB8 || code == 0x00) && inPicture) {
            pictures.push_back(stream.subspan(start, i - start));
            inPicture = false;
            start = i;
        }
        // This must follow the cut: a picture code that ends one picture also begins the next, and
        // the reset above would lose that.
        inPicture |= code == 0x00;
    }
    // The rest after the last cut is a piece too, so a stream without start codes comes out whole,
    // and an empty one gives no pieces.
    if (start < stream.size()) pictures.push_back(stream.subspan(start));
    return pictures;
}

Buffers HDVVideo(ByteSpan stream, bool is720) {
    const auto format =
        OrbFormatDescription::CreateVideo("mp2v"_4cc, is720 ? VideoDimensions{1280, 720} : VideoDimensions{1440, 1080});
    Buffers buffers;
    for (const ByteSpan picture : Pictures(stream)) {
        const SInt64 n = static_cast<SInt64>(buffers.size());
        // Pictures are spaced by 1001/30000 s in the order they were cut: picture 2 starts at
        // 2002/30000. The decode time stays invalid.
        buffers.push_back(MakeSample(picture, format, buffers.size(),
                                     {OrbTime::Make(1001, 30000), OrbTime::Make(n * 1001, 30000), kOrbTimeInvalid}));
    }
    return buffers;
}

Buffers MP2Audio(ByteSpan stream) {
    const auto format = OrbFormatDescription::CreateAudio({.mSampleRate = 48000, .mFormatID = ".mp2"_4cc});
    Buffers buffers;
    // Cuts at fixed steps without looking for sync words, so buffers match real frames only if the
    // input holds 1152-byte frames back to back. The last buffer may be shorter.
    for (std::size_t at = 0; at < stream.size(); at += kMP2FrameBytes) {
        const SInt64 n = static_cast<SInt64>(buffers.size());
        buffers.push_back(MakeSample(stream.subspan(at, std::min(kMP2FrameBytes, stream.size() - at)), format,
                                     buffers.size(),
                                     {OrbTime::Make(1152, 48000), OrbTime::Make(n * 1152, 48000), kOrbTimeInvalid}));
    }
    return buffers;
}

// Whole frames of the stream's bytes, the last one padded with zeros.
Buffers DVVideo(ByteSpan stream, bool isNTSC) {
    // DV frames are built of sequences of 150 blocks of 80 bytes, 12000 bytes each: 10 of them for
    // NTSC, 12 for PAL.
    const std::size_t frameSize = isNTSC ? 120000 : 144000;
    const auto format = OrbFormatDescription::CreateVideo("dvc "_4cc, {720, isNTSC ? 480 : 576});
    Buffers buffers;
    for (std::size_t at = 0; at < stream.size(); at += frameSize) {
        std::vector<std::byte> frame(frameSize);
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), std::min(frameSize, stream.size() - at),
                    frame.begin());
        const SInt64 n = static_cast<SInt64>(buffers.size());
        buffers.push_back(
            MakeSample(frame, format, buffers.size(), {OrbTime::Make(1, 25), OrbTime::Make(n, 25), kOrbTimeInvalid}));
    }
    return buffers;
}

// Buffers of 1920 stereo frames, the stream's bytes again and again, in the byte order that the flag asks for.
Buffers PCMAudio(ByteSpan stream, bool bigEndian, UInt32 rate) {
    const UInt32 flags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked |
                         (bigEndian ? UInt32{kAudioFormatFlagIsBigEndian} : 0u);
    const auto format = OrbFormatDescription::CreateAudio(AudioStreamBasicDescription::PCM(rate, 2, 16, flags));
    Buffers buffers;
    if (stream.empty()) return buffers;
    for (std::size_t at = 0; at < stream.size(); at += kDVSoundFrames * 4) {
        std::vector<std::byte> samples(kDVSoundFrames * 4);
        // The index wraps, so a few bytes still fill a whole buffer of 7680: three bytes are read
        // as 0 1 2 0 1 2 and so on. An input of 10000 bytes makes two buffers, the second one
        // wrapping.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = stream[(at + i) % stream.size()];
        const SInt64 n = static_cast<SInt64>(buffers.size());
        buffers.push_back(MakeSample(samples, format, buffers.size(),
                                     {OrbTime::Make(kDVSoundFrames, static_cast<SInt32>(rate)),
                                      OrbTime::Make(n * kDVSoundFrames, static_cast<SInt32>(rate)), kOrbTimeInvalid},
                                     kDVSoundFrames));
    }
    return buffers;
}

// Gives the buffers one by one, then the end.
std::function<RenderResult()> Feed(Buffers buffers) {
    // The closure owns the buffers and keeps its place between calls, hence mutable. Once all are
    // given, each further call answers with the end again, and an empty list ends at the first
    // call.
    return [buffers = std::move(buffers), next = std::size_t{0}]() mutable -> RenderResult {
        if (next == buffers.size()) return {.flags = kEndOfStream};
        return {.buffer = buffers[next++]};
    };
}

}  // namespace

// Bit 0 of the first byte picks DV or HDV. For DV, bit 1 is NTSC, bits 2 and 3 the sample rate and
// bit 4 big-endian sound; for HDV, bits 1 and 2 are the mode and bit 3 asks for the frame-rate
// converter.
extern "C" int LLVMFuzzerTestOneInput(const UInt8* data, std::size_t size) {
    // The subtractions of 3 below would wrap around for a shorter input.
    if (size < 3) return 0;
    const UInt8 choice = data[0];
    // A big-endian 16-bit length, held to what follows the three bytes. In an input of 8 bytes, 00
    // 03 gives three bytes to the pictures and two to the sound, and FF FF gives all five to the
    // pictures.
    const std::size_t split = std::min<std::size_t>(size - 3, data[1] << 8 | data[2]);
    const ByteSpan rest(reinterpret_cast<const std::byte*>(data + 3), size - 3);
    const ByteSpan video = rest.first(split);
    const ByteSpan audio = rest.subspan(split);

    Graph graph;
    const bool isDV = choice & 1;
    CairnUnit& mux = graph.Add(isDV ? UnitKind::DVMux : UnitKind::MPEG2Mux);
    Buffers pictures;
    Buffers sound;
    if (isDV) {
        const bool isNTSC = choice & 2;
        // The two bits have four values and there are three rates, so 2 and 3 both mean 48000.
        const UInt32 rate = (choice >> 2 & 3) == 0 ? 32000 : (choice >> 2 & 3) == 1 ? 44100 : 48000;
        mux.SetProperty<UInt8>({kCairnUnitProperty_DVIsNTSC, Scope::Global}, isNTSC);
        mux.SetProperty<UInt32>({kCairnUnitProperty_DVAudioSampleRate, Scope::Global}, rate);
        pictures = DVVideo(video, isNTSC);
        sound = PCMAudio(audio, choice & 0x10, rate);
    } else {
        // Four entries, so that the two bits cannot index past the end; mode 4 is there twice.
        const UInt32 modes[] = {3, 4, 7, 4};
        const UInt32 mode = modes[choice >> 1 & 3];
        mux.SetProperty<UInt32>({kCairnUnitProperty_MPEG2MuxOperationMode, Scope::Global}, mode);
        if (choice & 8) {
            mux.SetProperty<UInt32>({kCairnUnitProperty_MPEG2MuxTargetFrameRate, Scope::Global}, mode == 4 ? 30 : 60);
        }
        // Mode 4 goes with 1440x1080 pictures, the other modes with 1280x720.
        pictures = HDVVideo(video, mode != 4);
        sound = MP2Audio(audio);
    }
    graph.Feed(mux, 0, Feed(std::move(pictures)));
    graph.Feed(mux, 1, Feed(std::move(sound)));
    graph.Make<Drain>(Port{mux});
    RunToEnd(graph);
    return 0;
}
