/*
 * Writes MPEG-2 headers bit by bit from plain fields. Both builders make a fresh bit writer, put
 * the fields in the order of the syntax and take the bytes at the end; start codes align the
 * writer first, so each begins on a byte.
 */
#include "Support/MpegVideo.h"

#include "Platform/Core/Bytes.h"

namespace Cairn::Testing {
namespace {

class Bits {
public:
    // Writes the low count bits of value, highest first. A zero byte is added whenever the last
    // one is full, so only ones need setting: three bits 101 in an empty writer give 0xA0.
    void Put(unsigned count, UInt64 value) {
        for (unsigned i = count; i-- > 0;) {
            if (mUsed % 8 == 0) mBytes.push_back({});
            if (value >> i & 1) mBytes.back() |= std::byte{0x80} >> (mUsed % 8);
            ++mUsed;
        }
    }
    void Align() {
        while (mUsed % 8) Put(1, 0);
    }
    void PutStartCode(UInt32 code) {
        Align();
        Put(32, code);
    }
    Bytes Take() { return std::move(mBytes); }

private:
    Bytes mBytes;
    std::size_t mUsed = 0;
};

}  // namespace

Bytes SequenceHeader(const SequenceHeaderFields& f) {
    Bits bits;
    bits.PutStartCode(0x1B3);
    // Only the low 12 bits fit here; the sequence extension carries the two above them. Bit rate
    // and buffer size are split in the same way, so without the extension large values lose their
    // high bits.
    bits.Put(12, f.width & 0xFFF);
    bits.Put(12, f.height & 0xFFF);
    bits.Put(4, f.aspect);
    bits.Put(4, f.frameRateCode);
    bits.Put(18, f.bitRate & 0x3FFFF);
    // A marker bit, which the syntax fixes at 1.
    bits.Put(1, 1);
    bits.Put(10, f.vbvBufferSize & 0x3FF);
    bits.Put(1, 0);
    bits.Put(1, f.intraMatrix);
    // The values run from 16 to 79, so each entry differs and a wrong order shows.
    for (int i = 0; f.intraMatrix && i < 64; ++i) bits.Put(8, 16 + i);
    bits.Put(1, f.nonIntraMatrix);
    for (int i = 0; f.nonIntraMatrix && i < 64; ++i) bits.Put(8, 17);
    if (f.extension) {
        bits.PutStartCode(0x1B5);
        bits.Put(4, 1);
        bits.Put(8, f.profileAndLevel);
        bits.Put(1, f.progressiveSequence);
        bits.Put(2, 1);  // 4:2:0
        bits.Put(2, f.width >> 12);
        bits.Put(2, f.height >> 12);
        bits.Put(12, f.bitRate >> 18);
        bits.Put(1, 1);
        bits.Put(8, f.vbvBufferSize >> 10);
        bits.Put(1, 0);
        bits.Put(2, f.frameRateExtensionN);
        bits.Put(5, f.frameRateExtensionD);
    }
    return bits.Take();
}

Bytes Picture(const PictureFields& f) {
    Bits bits;
    bits.PutStartCode(0x100);
    bits.Put(10, 0);
    bits.Put(3, f.type);
    bits.Put(16, f.vbvDelay);
    // P and B pictures carry a forward vector code, and B pictures a backward one too; in MPEG-2
    // both are fixed at 0 and 7.
    if (f.type >= 2) bits.Put(4, 0b0111);
    if (f.type == 3) bits.Put(4, 0b0111);
    bits.Put(1, 0);
    bits.Align();
    for (UInt32 i = 0; i < f.gapBeforeExtension; ++i) bits.Put(8, 0);
    if (f.codingExtension) {
        bits.PutStartCode(0x1B5);
        bits.Put(4, 8);
        bits.Put(16, 0xFFFF);  // f_codes
        bits.Put(2, 0);        // intra_dc_precision
        bits.Put(2, 3);        // frame picture
        bits.Put(1, f.topFieldFirst);
        bits.Put(1, 0);
        bits.Put(1, 0);
        bits.Put(1, 0);
        bits.Put(1, 0);
        bits.Put(1, 0);
        bits.Put(1, f.repeatFirstField);
        bits.Put(1, 1);
        bits.Put(1, f.progressiveFrame);
        bits.Put(1, 0);
    }
    bits.PutStartCode(0x101);
    // The filler has no zero bytes, so no start code can turn up inside it.
    for (UInt32 i = 0; i < f.sliceBytes; ++i) bits.Put(8, 0x55);
    return bits.Take();
}

}  // namespace Cairn::Testing
