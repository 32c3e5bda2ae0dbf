#include <gtest/gtest.h>

#include "Bundle/Mpeg2Mux/DecoderBuffer.h"
#include "Bundle/Mpeg2Mux/Multiplexer.h"

namespace KEL {
namespace {

constexpr Ticks54MHz kFrame = 2 * 900'900;  // 29.97 Hz in 54 MHz ticks

// Three pictures of different sizes sent whole, decoded one frame apart from 1000.
TEST(DecoderBuffer, EachUnitLeavesWholeOnlyOnceItsDecodeTimeHasPassed) {
    DecoderBuffer<Ticks54MHz> buffer("video");
    buffer.Reset(100'000);
    for (const int size : {40'000, 7'000, 3'000}) {
        buffer.AddUnit(size, kFrame, 1'000);
        buffer.Fill(size);
    }
    const struct {
        Ticks54MHz now;
        int fullness;
        Ticks54MHz nextRemoval;
    } cases[] = {
        {0, 50'000, 1'000},
        {1'000, 50'000, 1'000},  // at its decode time a unit is still there
        {1'001, 10'000, 1'000 + kFrame},
        {1'000 + kFrame, 10'000, 1'000 + kFrame},
        {1'001 + 2 * kFrame, 0, DecoderBuffer<Ticks54MHz>::kNoRemoval},  // two at once, and none left to remove
        {1'001 + 9 * kFrame, 0, DecoderBuffer<Ticks54MHz>::kNoRemoval},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now.count());
        buffer.RemoveUnitsDecodedBefore(c.now);
        EXPECT_EQ(buffer.GetFullness(), c.fullness);
        EXPECT_EQ(buffer.GetNextRemovalTime(), c.nextRemoval);
    }
}

TEST(DecoderBuffer, AUnitAfterTheBufferRanEmptyLeavesAtItsOwnDecodeTime) {
    DecoderBuffer<Ticks1323MHz> buffer("audio");
    buffer.Reset(3'584);
    buffer.AddUnit(1'166, 31'752'000, 5'000);
    buffer.RemoveUnitsDecodedBefore(5'001);
    // The increment of the unit before no longer counts.
    buffer.AddUnit(1'166, 31'752'000, 90'000'000);
    EXPECT_EQ(buffer.GetNextRemovalTime(), 90'000'000);
    // A second unit queues behind it without moving it.
    buffer.AddUnit(1'166, 31'752'000, 1);
    EXPECT_EQ(buffer.GetNextRemovalTime(), 90'000'000);
    buffer.RemoveUnitsDecodedBefore(90'000'001);
    EXPECT_EQ(buffer.GetNextRemovalTime(), 90'000'000 + 31'752'000);
}

// Audio frames leave one frame duration apart: the duration that holds when each leaves, not when it came in.
TEST(DecoderBuffer, EvenlySpacedUnitsLeaveBySpacingInForceAtRemoval) {
    DecoderBuffer<Ticks1323MHz> buffer("audio");
    buffer.Reset(3'584);
    for (int i = 0; i < 3; ++i) {
        buffer.AddUnit(1'000, 5'000);
        buffer.Fill(1'000);
    }
    EXPECT_EQ(buffer.GetNextRemovalTime(), 5'000);
    buffer.RemoveUnitsDecodedBefore(5'001, 31'752'000);
    EXPECT_EQ(buffer.GetFullness(), 2'000);
    EXPECT_EQ(buffer.GetNextRemovalTime(), 5'000 + 31'752'000);
    buffer.RemoveUnitsDecodedBefore(5'001 + 31'752'000, 34'574'400);
    EXPECT_EQ(buffer.GetFullness(), 1'000);
    EXPECT_EQ(buffer.GetNextRemovalTime(), 5'000 + 31'752'000 + 34'574'400);
    buffer.RemoveUnitsDecodedBefore(Ticks1323MHz{SInt64{1} << 40}, 34'574'400);
    EXPECT_EQ(buffer.GetFullness(), 0);
    EXPECT_EQ(buffer.GetNextRemovalTime(), DecoderBuffer<Ticks1323MHz>::kNoRemoval);
}

TEST(DecoderBuffer, HasRoomWhileAWholePacketFitsAndAResetEmptiesIt) {
    DecoderBuffer<Ticks54MHz> buffer("video");
    buffer.Reset(1'000);
    buffer.Fill(1'000 - 188);
    EXPECT_TRUE(buffer.HasRoomForPacket());
    buffer.Fill(1);
    EXPECT_FALSE(buffer.HasRoomForPacket());

    // Units taken out before their bytes came leave the buffer below empty, with room to spare.
    buffer.AddUnit(5'000, kFrame, 0);
    buffer.RemoveUnitsDecodedBefore(1);
    EXPECT_EQ(buffer.GetFullness(), 813 - 5'000);
    EXPECT_TRUE(buffer.HasRoomForPacket());

    buffer.AddUnit(10, kFrame, 7);
    buffer.Reset(500);
    EXPECT_EQ(buffer.GetFullness(), 0);
    EXPECT_EQ(buffer.GetSize(), 500);
    EXPECT_EQ(buffer.GetNextRemovalTime(), DecoderBuffer<Ticks54MHz>::kNoRemoval);
}

}  // namespace
}  // namespace KEL
