#include "Bundle/Units/Converter/VideoCompressor/EncoderSession.h"

#include <gtest/gtest.h>

#include "Support/VideoCodecFixtures.h"

namespace KEL::Unit {
namespace {

using Cairn::Testing::kFrameTicks;
using Cairn::Testing::kTimescale;

constexpr VideoDimensions kSize{64, 48};

Ref<OrbFormatDescription> Picture(VideoDimensions size = kSize) {
    return OrbFormatDescription::CreateVideo(kCVPixelFormatType_2vuy, size);
}

TEST(EncoderSession, AnEqualFormatIsTheSameAndAnUnequalOneAChange) {
    using enum EncoderSession::InputFormat;
    EncoderSession encoder;
    const Ref<OrbFormatDescription> first = Picture();
    EXPECT_EQ(encoder.TakeInputFormat(first.Get()), First);
    EXPECT_EQ(encoder.TakeInputFormat(first.Get()), Same);
    EXPECT_EQ(encoder.TakeInputFormat(Picture().Get()), Same) << "an equal one, made apart";
    EXPECT_EQ(encoder.TakeInputFormat(Picture({32, 24}).Get()), Changed);
    EXPECT_EQ(encoder.TakeInputFormat(Picture({32, 24}).Get()), Same);
    EXPECT_EQ(encoder.TakeInputFormat(first.Get()), Changed) << "and back";
    encoder.ForgetFormats();
    EXPECT_FALSE(encoder.HasInputFormat());
    EXPECT_EQ(encoder.TakeInputFormat(first.Get()), First) << "after a stop";
}

// A long-GOP encoder keeps frames back for its B pictures; an intra-only one says so in its stream's description.
TEST(EncoderSession, FramesStillInsideComeOutAtCompletionInTheDescriptionOfTheirStream) {
    constexpr int kCount = 6;
    const struct {
        FourCC codec;
        bool intraOnly;
    } cases[] = {{kCodecType_MPEG2Video, false}, {kCodecType_JPEG, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(FourCCString(c.codec));
        EncoderSession encoder;
        const Cairn::Testing::Buffers inputs = Cairn::Testing::IntraBuffers(
            std::vector<Cairn::Testing::Bytes>(
                kCount, Cairn::Testing::RandomBytes(std::size_t(kSize.width) * kSize.height * 2)),
            Picture());
        ASSERT_EQ(encoder.TakeInputFormat(inputs[0]->GetFormatDescription()), EncoderSession::InputFormat::First);
        EXPECT_EQ(encoder.DescribeInput().GetDimensions(), kSize);
        EXPECT_EQ(encoder.GetSourceCodecType(), kCVPixelFormatType_2vuy);

        std::vector<Ref<OrbFormatDescription>> formats;
        bool openWhileDelivering = true;
        encoder.Open(kSize, c.codec, kTimescale, ICMCompressionSessionOptions::Create(),
                     [&](Status status, ICMEncodedFrame* frame) {
                         EXPECT_EQ(status, kNoErr);
                         EXPECT_NE(frame, nullptr);
                         openWhileDelivering = openWhileDelivering && encoder.IsOpen();
                         formats.push_back(encoder.GetOutputFormat());
                         return kNoErr;
                     });
        ASSERT_TRUE(encoder.IsOpen());
        for (int i = 0; i < kCount; ++i) {
            OrbBlockBuffer& data = *inputs[std::size_t(i)]->GetDataBuffer();
            encoder.Encode(*encoder.PictureFor(inputs[std::size_t(i)], data), i * kFrameTicks, 0);
        }
        if (!c.intraOnly) {
            EXPECT_LT(formats.size(), std::size_t(kCount)) << "some wait for the completion";
        }
        EXPECT_EQ(encoder.Complete(), kNoErr);
        EXPECT_FALSE(encoder.IsOpen());
        EXPECT_TRUE(openWhileDelivering) << "the session is known while it delivers";
        ASSERT_EQ(formats.size(), std::size_t(kCount));
        for (const auto& format : formats) EXPECT_EQ(format, formats[0]) << "one description per stream";
        EXPECT_EQ(formats[0]->GetMediaSubType(), c.codec);
        EXPECT_EQ(CairnFormatDescriptionGetOnlyHasIFrames(formats[0].Get()), c.intraOnly);

        // A new session describes its stream anew; markers keep the last description until a stop.
        encoder.ForgetStreamDescriptions();
        EXPECT_FALSE(encoder.HasOutputImageDescription());
        EXPECT_FALSE(encoder.GetInputImageDescription());
        EXPECT_EQ(encoder.GetLastOutputFormat(), formats[0].Get());
        EXPECT_THROW(encoder.GetOutputFormat(), StatusError) << "no session and no stream to describe";
        encoder.ForgetFormats();
        EXPECT_EQ(encoder.GetLastOutputFormat(), nullptr);
    }
}

}  // namespace
}  // namespace KEL::Unit
