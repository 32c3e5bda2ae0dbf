/*
 * Feeds argument lists to a CLI11 command that carries the shared file and codec options, and
 * checks the values that arrive and the ones refused. Parses builds a fresh command for each list
 * and fills the two structs it is given.
 */
#include <gtest/gtest.h>

#include "Cli/Options.h"

namespace Cairn::Cli {
namespace {

// Whether the arguments parse, into the options given.
bool Parses(const std::vector<std::string>& arguments, FileOptions& file, CodecOptions& codec) {
    CLI::App command{"test"};
    AddFileOptions(command, file);
    AddCodecOptions(command, codec);
    // CLI11 takes a vector of arguments in reverse order, last one first.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        command.parse(reversed);
        return true;
    } catch (const CLI::ParseError&) {
        return false;
    }
}

TEST(Options, TakeTheSharedGroupsAndRefuseWhatIsOutOfRange) {
    FileOptions file;
    CodecOptions codec;
    ASSERT_TRUE(Parses({"--force", "--duration", "2.5", "--max-size", "4000000000", "--video-codec", "dv", "--size",
                        "960x720", "--audio-codec", "pcm", "--rate", "48000", "--channels", "2"},
                       file, codec));
    EXPECT_TRUE(file.force);
    EXPECT_EQ(file.duration, 2.5);
    // 4000000000 doesn't fit a signed 32-bit number, so a narrower type would show here.
    EXPECT_EQ(file.maxSize, 4000000000u);
    EXPECT_EQ(codec.videoCodec, "dv");
    ASSERT_TRUE(codec.size);
    EXPECT_EQ(codec.size->width, 960u);
    EXPECT_EQ(codec.size->height, 720u);
    EXPECT_EQ(codec.sampleRate, 48000u);
    EXPECT_TRUE(codec.AsksForConversion());

    // These option names all parse in the list above, so a refusal here comes from the value and
    // not from an unknown name.
    const std::vector<std::vector<std::string>> refused = {
        {"--video-codec", "vp9"}, {"--size", "720"},         {"--size", "0x576"}, {"--size", "720x576x2"},
        {"--rate", "100"},        {"--channels", "0"},       {"--duration", "0"}, {"--duration", "-1"},
        {"--max-size", "0"},      {"--audio-codec", "flac"},
    };
    for (const auto& arguments : refused) {
        // New structs for each case keep a value from one parse out of the next.
        FileOptions otherFile;
        CodecOptions otherCodec;
        EXPECT_FALSE(Parses(arguments, otherFile, otherCodec)) << arguments[0] << " " << arguments[1];
    }

    FileOptions none;
    CodecOptions copy;
    ASSERT_TRUE(Parses({}, none, copy));
    EXPECT_FALSE(copy.AsksForConversion());
    EXPECT_FALSE(none.force);
}

}  // namespace
}  // namespace Cairn::Cli
