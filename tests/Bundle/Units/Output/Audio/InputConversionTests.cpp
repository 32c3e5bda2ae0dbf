/*
 * Checks when input audio has to pass through a converter on its way to the device, and what an
 * InputConversion holds between calls. Setup takes a format description and the device's format,
 * and decides on the converter, the kept description and layout, and the number of buffers. Lend
 * and Unlend then fill and empty those buffers without changing their number, and Clear drops
 * everything that Setup kept.
 */
#include "Bundle/Units/Output/Audio/InputConversion.h"

#include <gtest/gtest.h>

namespace KEL::Unit {
namespace {

constexpr UInt32 kChannels = 2;
// Six channels against the input's two, so a count taken from the wrong side shows up in the
// checks.
constexpr AudioStreamBasicDescription kDevice =
    AudioStreamBasicDescription::PCM(48000, 6, 32, kAudioFormatFlagsCanonical);
// The form in which no conversion is needed: the device's rate and sample layout, but the input's
// channel count.
constexpr AudioStreamBasicDescription kDeviceSide =
    AudioStreamBasicDescription::PCM(48000, kChannels, 32, kAudioFormatFlagsCanonical);
constexpr AudioStreamBasicDescription kSigned16 =
    AudioStreamBasicDescription::PCM(48000, kChannels, 16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);

TEST(InputConversion, OnlyTheDeviceSidesOwnFormSkipsTheConverter) {
    EXPECT_FALSE(NeedsConverter(kDeviceSide, DeviceSideFormat(kDevice, kChannels)));
    struct Case {
        const char* what;
        AudioStreamBasicDescription input;
    };
    // Starts from the format that needs no converter and changes what the caller asks, so each of
    // these cases proves that its one field is compared.
    const auto changed = [](auto change) {
        AudioStreamBasicDescription format = kDeviceSide;
        change(format);
        return format;
    };
    const Case cases[] = {
        {"rate", AudioStreamBasicDescription::PCM(44100, kChannels, 32, kAudioFormatFlagsCanonical)},
        {"16-bit integers", kSigned16},
        {"interleaved floats",
         AudioStreamBasicDescription::PCM(48000, kChannels, 32, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked)},
        {"format", changed([](auto& f) { f.mFormatID = "aac "_4cc; })},
        {"frames a packet", changed([](auto& f) { f.mFramesPerPacket = 1024; })},
        {"bytes a packet", changed([](auto& f) { f.mBytesPerPacket = 0; })},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(NeedsConverter(c.input, DeviceSideFormat(kDevice, kChannels))) << c.what;
    }
}

TEST(InputConversion, SetupKeepsTheInputAndMakesAConverterOnlyWhereOneIsNeeded) {
    AudioChannelLayout stereo;
    stereo.mChannelLayoutTag = kAudioChannelLayoutTag_Stereo;
    InputConversion conversion;

    const Ref<OrbFormatDescription> integers = OrbFormatDescription::CreateAudio(kSigned16, stereo);
    const AudioStreamBasicDescription output = conversion.Setup(integers, kDevice);
    EXPECT_EQ(output.mChannelsPerFrame, kChannels) << "the input's channels, in the device's form";
    EXPECT_FALSE(NeedsConverter(output, kDeviceSide));
    EXPECT_NE(conversion.Converter(), nullptr);
    EXPECT_EQ(conversion.Description(), integers.Get());
    // The input's own 16 bits, not the device's 32: Format() describes what comes in, while Setup
    // returns what goes out.
    EXPECT_EQ(conversion.Format().mBitsPerChannel, 16U);
    ASSERT_TRUE(conversion.ChannelLayout().has_value());
    EXPECT_EQ(conversion.ChannelLayout()->mChannelLayoutTag, kAudioChannelLayoutTag_Stereo);
    EXPECT_EQ(conversion.Buffers().size(), 1U) << "interleaved: one buffer";

    // A new format replaces the converter and what was kept of the old one.
    const Ref<OrbFormatDescription> floats = OrbFormatDescription::CreateAudio(kDeviceSide);
    // The same object is set up again, with a description that has no layout, so a layout seen
    // afterwards could only be left over from the stereo input.
    conversion.Setup(floats, kDevice);
    EXPECT_EQ(conversion.Converter(), nullptr) << "already the device side's form";
    EXPECT_FALSE(conversion.ChannelLayout().has_value());
    EXPECT_EQ(conversion.Buffers().size(), kChannels) << "one buffer a channel";

    conversion.Clear();
    EXPECT_EQ(conversion.Description(), nullptr);
    EXPECT_EQ(conversion.Format().mChannelsPerFrame, 0U);
    EXPECT_TRUE(conversion.Buffers().empty());
}

TEST(InputConversion, NoDescriptionIsBadInputAndLeavesNoConverterBehind) {
    InputConversion conversion;
    // A working setup comes first, so that the failing one has a description it could wrongly
    // leave in place.
    conversion.Setup(OrbFormatDescription::CreateAudio(kSigned16), kDevice);
    ASSERT_NE(conversion.Converter(), nullptr);
    EXPECT_EQ(CatchStatus([&] { conversion.Setup(nullptr, kDevice); }), kCairnErr_BadInputData);
    EXPECT_EQ(conversion.Description(), nullptr) << "so that the next buffer sets up again";
}

TEST(InputConversion, LentBuffersAreLetGoButTheirCountStays) {
    InputConversion conversion;
    conversion.Setup(OrbFormatDescription::CreateAudio(kDeviceSide), kDevice);
    std::vector<std::byte> left(64), right(64);
    AudioBufferList buffers(kChannels);
    buffers[0] = {1, left};
    buffers[1] = {1, right};
    // The buffers are lent, not copied: the check below finds the very address of `right`, so both
    // vectors must outlive the loan.
    conversion.Lend(buffers, {AudioStreamPacketDescription{}});
    EXPECT_EQ(conversion.Buffers()[1].mData.data(), right.data());
    EXPECT_EQ(conversion.PacketDescriptions().size(), 1U);

    // The spans and packet descriptions go, but the two entries that Setup made for the format
    // stay, ready for the next Lend.
    conversion.Unlend();
    ASSERT_EQ(conversion.Buffers().size(), kChannels);
    EXPECT_TRUE(conversion.Buffers()[0].mData.empty());
    EXPECT_TRUE(conversion.Buffers()[1].mData.empty());
    EXPECT_TRUE(conversion.PacketDescriptions().empty());
}

}  // namespace
}  // namespace KEL::Unit
