/*
 * Binds command-line options to the fields of the caller's structs and lets CLI11 turn bad values
 * away while it parses. The options keep references, so the structs must stay in place until
 * parsing is over. A field whose option isn't given keeps its value, which for the optional ones
 * means empty.
 */
#include "Cli/Options.h"

#include <charconv>

namespace Cairn::Cli {
namespace {

const CLI::Range kPositiveSeconds(1e-3, 1e9);

// A side is 1 to 16384 in plain decimal digits. The end check turns down trailing text such as
// "720p", and a number too large for 32 bits comes back from from_chars as an error.
std::optional<UInt32> ParseDimension(std::string_view text) {
    UInt32 value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 16384) return std::nullopt;
    return value;
}

}  // namespace

std::optional<FrameSize> ParseFrameSize(const std::string& text) {
    // The split is at the first x: "720x576x2" leaves "576x2" for the height, which fails, as does
    // the empty width of "x576".
    const std::size_t x = text.find('x');
    if (x == std::string::npos) return std::nullopt;
    const auto width = ParseDimension(std::string_view(text).substr(0, x));
    const auto height = ParseDimension(std::string_view(text).substr(x + 1));
    if (!width || !height) return std::nullopt;
    return FrameSize{*width, *height};
}

void AddFileOptions(CLI::App& command, FileOptions& options) {
    command.add_flag("--force", options.force, "Replace outputs that exist, their numbered continuations included");
    command.add_option("--duration", options.duration, "Stop after this many seconds of media")
        ->check(kPositiveSeconds);
    command.add_option("--max-size", options.maxSize, "End the recording before a file passes this many bytes")
        ->check(CLI::PositiveNumber);
}

void AddCodecOptions(CLI::App& command, CodecOptions& options) {
    command.add_option("--video-codec", options.videoCodec, "Encode the video")
        ->check(CLI::IsMember({"dv", "mpeg2", "h264", "mjpeg", "raw"}));
    command
        .add_option_function<std::string>(
            "--size",
            [&options](const std::string& text) {
                options.size = ParseFrameSize(text);
                // Throwing makes a malformed size a parse error, so an empty size after parsing
                // means that the option was not given.
                if (!options.size) throw CLI::ValidationError("--size", "give the size as WIDTHxHEIGHT, as 720x576");
            },
            "Scale the pictures to WIDTHxHEIGHT")
        ->type_name("WxH");
    command.add_option("--bit-rate", options.bitRate, "Video bits a second")->check(CLI::PositiveNumber);
    command.add_option("--audio-codec", options.audioCodec, "Encode the audio")
        ->check(CLI::IsMember({"pcm", "mp2", "aac", "alac"}));
    command.add_option("--rate", options.sampleRate, "Audio samples a second")->check(CLI::Range(8000u, 192000u));
    command.add_option("--channels", options.channels, "Audio channels")->check(CLI::Range(1u, 8u));
}

}  // namespace Cairn::Cli
