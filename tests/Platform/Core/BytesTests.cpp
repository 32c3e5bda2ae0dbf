/*
 * Exercises the readers and writers for bytes and bits on small arrays whose results can be worked
 * out by hand. Both kinds of reader keep a position and an overrun mark that a failed read sets,
 * so a parser can read several fields and ask once at the end. ByteWriter appends to a container
 * it is given, while BitWriter changes bits inside bytes that already exist.
 */
#include <gtest/gtest.h>

#include "Platform/Core/Bytes.h"
#include "Support/Files.h"

namespace Cairn::Testing {
namespace {

TEST(ByteReader, ReadsBigEndianUnlessToldAndAnOverrunSticksAndYieldsZeros) {
    const Bytes bytes = MakeBytes({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x01});
    ByteReader reader(bytes);
    EXPECT_EQ(reader.Read<UInt16>(), 0x1234);
    EXPECT_EQ(reader.ReadLittleEndian<UInt16>(), 0x7856);
    EXPECT_EQ(reader.Read<SInt32>(), static_cast<SInt32>(0x9ABCDEF0));
    EXPECT_FALSE(reader.Overran());
    EXPECT_EQ(reader.Remaining(), 1u);

    EXPECT_EQ(reader.Read<UInt16>(), 0) << "one byte is too few";
    EXPECT_TRUE(reader.Overran());
    // The failed read also uses up the one byte that was left, so the one-byte read that follows
    // cannot succeed by chance.
    EXPECT_EQ(reader.Remaining(), 0u);
    EXPECT_EQ(reader.Read<UInt8>(), 0);
    EXPECT_TRUE(reader.Overran()) << "the failure sticks";

    ByteReader whole(bytes);
    EXPECT_EQ(whole.Read<UInt64>(), 0x123456789ABCDEF0u);
    EXPECT_TRUE(whole.ReadBytes(2).empty());
    EXPECT_TRUE(whole.Overran());
}

TEST(BitReader, ReadsFieldsAcrossBytesMostSignificantFirst) {
    // 1010 0101 1111 0000 1100 0011 ...
    const Bytes bytes = MakeBytes({0xA5, 0xF0, 0xC3, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
    BitReader bits(bytes);
    EXPECT_EQ(bits.Read(3), 0b101u);
    // Bits 3 to 8: the last five of 0xA5 (00101) and the first of 0xF0 (1).
    EXPECT_EQ(bits.Read(6), 0b001011u);
    EXPECT_TRUE(bits.ReadFlag());
    EXPECT_EQ(bits.Read(14), 0b11'0000'1100'0011u);
    EXPECT_EQ(bits.BitPosition(), 24u);
    EXPECT_EQ(bits.Read<UInt64>(48), 0x010203040506u);
    EXPECT_FALSE(bits.Overran());
    EXPECT_EQ(bits.Read(1), 0u);
    EXPECT_TRUE(bits.Overran());

    BitReader wide(bytes);
    wide.Skip(4);
    // A 64-bit field that starts at bit 4 touches nine bytes, more than one 64-bit word can hold.
    // Of the 72 bits, 4 are skipped and 64 read, which leaves 4.
    EXPECT_EQ(wide.Read<UInt64>(64), 0x5F0C301020304050u);
    EXPECT_EQ(wide.RemainingBits(), 4u);
}

TEST(ByteWriter, WritesBigEndianAndPatchesEarlierFields) {
    Bytes bytes;
    ByteWriter writer(bytes);
    writer.Write<UInt16>(0);  // a length, patched below
    writer.Write<UInt32>(0x01020304);
    writer.WriteLittleEndian<UInt16>(0x0506);
    writer.WriteBytes(MakeBytes({0xFF}));
    writer.Fill(2, std::byte{0xEE});
    // The position is 2 + 4 + 2 + 1 + 2 = 11, the 0x0B in the first two bytes, and patching does
    // not move it.
    writer.WriteAt<UInt16>(0, static_cast<UInt16>(writer.Position()));
    EXPECT_EQ(bytes, MakeBytes({0x00, 0x0B, 0x01, 0x02, 0x03, 0x04, 0x06, 0x05, 0xFF, 0xEE, 0xEE}));
    // Four bytes at 9 would end at 13, past the 11 written: a patch may not lengthen the output.
    EXPECT_THROW(writer.WriteAt<UInt32>(9, 0), std::out_of_range);
}

TEST(BitWriter, LeavesTheOtherBitsAloneAndDropsWhatDoesNotFit) {
    Bytes bytes = MakeBytes({0xFF, 0x00, 0xFF});
    BitWriter bits(bytes);
    bits.Skip(2);
    bits.Write(4, 0b0000);
    bits.Write(6, 0b101011);
    bits.WriteFlag(true);
    // The first two bits keep their ones, then come 0000, 101011 split as 10 and 1011, and the
    // flag. That is 13 bits, and the three after them keep their zeros.
    EXPECT_EQ(bytes, MakeBytes({0b1100'0010, 0b1011'1000, 0xFF}));
    bits.Skip(8);
    bits.Write(8, 0x00);  // three bits of it fit
    EXPECT_EQ(bytes[2], std::byte{0xF8});
    EXPECT_TRUE(bits.Overran());
}

}  // namespace
}  // namespace Cairn::Testing
