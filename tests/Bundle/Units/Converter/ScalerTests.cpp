#include <gtest/gtest.h>

#include <algorithm>

#include "Bundle/Units/Converter/Scalers/KEL_Unit_Convertor_2vuyScalers.h"
#include "Platform/Core/Bytes.h"
#include "Support/Files.h"

namespace KEL::Unit {
namespace {

using Cairn::Testing::Bytes;
using Cairn::Testing::RandomBytes;

// The filters written out as sums over clamped indices, one output at a time from an untouched copy.
const std::vector<int> k2to1 = {398, 0, -2213, 0, 9960, 16478, 9960, 0, -2213, 0, 398};
const std::vector<int> kPhase0 = {-141, 302,   0, -928, 1495, 0, -4093, 8822, 21854,
                                  8822, -4093, 0, 1495, -928, 0, 302,   -141};
const std::vector<int> kPhase1 = {-86,   0, 414,   -722, 0, 1889, -3092, 0, 17981,
                                  17981, 0, -3092, 1889, 0, -722, 414,   0, -86};

int Apply(const std::vector<int>& samples, int first, const std::vector<int>& taps) {
    int sum = 0;
    for (std::size_t t = 0; t < taps.size(); ++t) {
        const int index = std::clamp(first + int(t), 0, int(samples.size()) - 1);
        sum += taps[t] * samples[std::size_t(index)];
    }
    return std::clamp((sum + 16384) >> 15, 0, 255);
}

struct Components {
    std::vector<int> y, cb, cr;
};

Components Split(ByteSpan line, int width) {
    Components c;
    for (int pair = 0; pair < width / 2; ++pair) {
        c.cb.push_back(ToUInt8(line[4 * pair]));
        c.y.push_back(ToUInt8(line[4 * pair + 1]));
        c.cr.push_back(ToUInt8(line[4 * pair + 2]));
        c.y.push_back(ToUInt8(line[4 * pair + 3]));
    }
    return c;
}

Bytes Expected2to1(ByteSpan line, int width) {
    const Components c = Split(line, width);
    Bytes out(static_cast<std::size_t>(width), std::byte{0});
    for (int m = 0; m < width / 2; ++m) out[2 * m + 1] = std::byte(Apply(c.y, 2 * m - 5, k2to1));
    for (int k = 0; k < width / 4; ++k) {
        out[4 * k] = std::byte(Apply(c.cb, 2 * k - 5, k2to1));
        out[4 * k + 2] = std::byte(Apply(c.cr, 2 * k - 5, k2to1));
    }
    return out;
}

int Centre3to2(const std::vector<int>& samples, int n) {
    return n % 2 == 0 ? Apply(samples, 3 * n / 2 - 8, kPhase0) : Apply(samples, (3 * n - 1) / 2 - 8, kPhase1);
}

Bytes Expected3to2(ByteSpan line, int width) {
    const Components c = Split(line, width);
    const int out = width * 2 / 3;
    Bytes result(std::size_t(out) * 2);
    for (int n = 0; n < out; ++n) result[2 * n + 1] = std::byte(Centre3to2(c.y, n));
    for (int k = 0; k < out / 2; ++k) {
        result[4 * k] = std::byte(Centre3to2(c.cb, k));
        result[4 * k + 2] = std::byte(Centre3to2(c.cr, k));
    }
    return result;
}

ScaleFuncParams Params(Bytes& source, int width, Bytes& destination, int outWidth, int rows, int sourceStride) {
    return {source.data(), width, sourceStride, destination.data(), outWidth, outWidth * 2, rows};
}

TEST(HorizontalScalers, FollowTheirFormulasIntoSeparateLines) {
    const struct {
        int width, outWidth;
        void (*scale)(const ScaleFuncParams&);
        Bytes (*expected)(ByteSpan, int);
    } cases[] = {{1920, 960, scale_horizontal_2to1_2vuy, Expected2to1},
                 {64, 32, scale_horizontal_2to1_2vuy, Expected2to1},
                 {1440, 960, scale_horizontal_3to2_2vuy, Expected3to2},
                 {96, 64, scale_horizontal_3to2_2vuy, Expected3to2}};
    for (const auto& c : cases) {
        constexpr int kRows = 3;
        Bytes source = RandomBytes(std::size_t(c.width) * 2 * kRows, UInt32(c.width));
        Bytes destination(std::size_t(c.outWidth) * 2 * kRows);
        c.scale(Params(source, c.width, destination, c.outWidth, kRows, c.width * 2));
        for (int row = 0; row < kRows; ++row) {
            const ByteSpan line = ByteSpan(source).subspan(std::size_t(row) * c.width * 2, std::size_t(c.width) * 2);
            const Bytes expected = c.expected(line, c.width);
            const Bytes actual(destination.begin() + row * c.outWidth * 2,
                               destination.begin() + (row + 1) * c.outWidth * 2);
            EXPECT_EQ(actual, expected) << c.width << " to " << c.outWidth << ", line " << row;
        }
    }
}

TEST(HorizontalScalers, InPlaceEveryOtherLineIsExactButTheFirstOf2to1) {
    constexpr int kWidth = 1920, kRows = 4;
    for (const bool threeToTwo : {false, true}) {
        const int width = threeToTwo ? 1440 : kWidth;
        const Bytes original = RandomBytes(std::size_t(width) * 2 * 2 * kRows, 7);
        Bytes frame = original;
        // As the decompressor does: a doubled stride takes every other line, written over the frame's start.
        const ScaleFuncParams params{frame.data(), width, width * 4, frame.data(), 960, 1920, kRows};
        threeToTwo ? scale_horizontal_3to2_2vuy(params) : scale_horizontal_2to1_2vuy(params);
        for (int row = 0; row < kRows; ++row) {
            const ByteSpan line = ByteSpan(original).subspan(std::size_t(row) * width * 4, std::size_t(width) * 2);
            const Bytes expected = threeToTwo ? Expected3to2(line, width) : Expected2to1(line, width);
            const Bytes actual(frame.begin() + row * 1920, frame.begin() + (row + 1) * 1920);
            if (row == 0 && !threeToTwo) {
                // Outputs 2, 3 and 4 of each component read neighbours already replaced; the rest is exact.
                for (std::size_t byte = 0; byte < actual.size(); ++byte) {
                    const bool luma = byte % 2 == 1;
                    const std::size_t output = luma ? byte / 2 : byte / 4;
                    if (output >= 2 && output <= 4) continue;
                    EXPECT_EQ(actual[byte], expected[byte]) << byte;
                }
                continue;
            }
            EXPECT_EQ(actual, expected) << (threeToTwo ? "3:2" : "2:1") << " line " << row;
        }
    }
}

TEST(HorizontalScalers, AnImpulseGivesTheCentreTapsOf2to1) {
    const struct {
        int index;
        std::vector<std::pair<int, int>> outputs;  // output luma sample, value
    } cases[] = {{40, {{19, 0}, {20, 128}, {21, 0}}}, {41, {{18, 3}, {19, 0}, {20, 78}, {21, 78}, {22, 0}, {23, 3}}}};
    for (const auto& c : cases) {
        Bytes line(64 * 2, std::byte{0});
        line[2 * c.index + 1] = std::byte{255};
        Bytes out(64);
        scale_horizontal_2to1_2vuy({line.data(), 64, 128, out.data(), 32, 64, 1});
        for (const auto& [sample, value] : c.outputs) EXPECT_EQ(ToUInt8(out[2 * sample + 1]), value) << c.index;
    }
}

Bytes Flat(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = std::byte(i % 2 ? 77 : (i % 4 == 0 ? 150 : 99));
    return bytes;
}

TEST(PictureScaler, Scales1280x720To960x540AndAFlatPictureStaysFlat) {
    const Ref<CVPixelBuffer> source = CVPixelBuffer::Create({1280, 720}, kCVPixelFormatType_2vuy);
    const Bytes flat = Flat(source->GetBytesPerRow() * 720);
    std::copy(flat.begin(), flat.end(), source->GetBaseAddress());
    const Ref<CVPixelBuffer> destination = CVPixelBuffer::Create({960, 540}, kCVPixelFormatType_2vuy);

    void* scaler = nullptr;
    ASSERT_EQ(create2vuyScaler(nullptr, 0, 0, nullptr, 0, 0, false, &scaler), kNoErr);
    for (int frame = 0; frame < 2; ++frame) {  // planes made at the first call are reused
        std::fill_n(destination->GetBaseAddress(), destination->GetBytesPerRow() * 540, std::byte{0});
        ASSERT_EQ(scale2vuy(scaler, *source, *destination), kNoErr);
        for (std::size_t i = 0; i < destination->GetBytesPerRow() * 540; ++i)
            ASSERT_EQ(destination->GetBaseAddress()[i], flat[i % 4]) << i;
    }
    dispose2vuyScaler(scaler);

    for (auto* scale : {scale_horizontal_2to1_2vuy, scale_horizontal_3to2_2vuy}) {
        const int width = scale == scale_horizontal_2to1_2vuy ? 1920 : 1440;
        Bytes line = Flat(std::size_t(width) * 2);
        scale({line.data(), width, width * 2, line.data(), 960, 1920, 1});
        EXPECT_EQ(Bytes(line.begin(), line.begin() + 1920), Flat(1920));
    }
}

TEST(PictureScaler, ScalesAPictureThatIsNotFlatWithoutShiftingIt) {
    // A vertical edge in the middle stays in the middle.
    const Ref<CVPixelBuffer> source = CVPixelBuffer::Create({1280, 720}, kCVPixelFormatType_2vuy);
    for (std::size_t row = 0; row < 720; ++row) {
        std::byte* line = source->GetBaseAddress() + row * source->GetBytesPerRow();
        for (std::size_t x = 0; x < 1280; ++x) {
            line[2 * x] = std::byte{128};
            line[2 * x + 1] = std::byte(x < 640 ? 16 : 235);
        }
    }
    const Ref<CVPixelBuffer> destination = CVPixelBuffer::Create({960, 540}, kCVPixelFormatType_2vuy);
    void* scaler = nullptr;
    ASSERT_EQ(create2vuyScaler(source.Get(), 0, 0, destination.Get(), 0, 0, true, &scaler), kNoErr);
    ASSERT_EQ(scale2vuy(scaler, *source, *destination), kNoErr);
    dispose2vuyScaler(scaler);
    const std::byte* line = destination->GetBaseAddress() + 270 * destination->GetBytesPerRow();
    EXPECT_LT(ToUInt8(line[2 * 470 + 1]), 40);
    EXPECT_GT(ToUInt8(line[2 * 490 + 1]), 210);
    EXPECT_EQ(ToUInt8(line[2 * 100]), 128);
}

}  // namespace
}  // namespace KEL::Unit
