#pragma once

// The option groups that several commands share, as the program's help names them.

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "Platform/Core/Types.h"

namespace Cairn::Cli {

// --force --duration SECONDS --max-size BYTES
struct FileOptions {
    bool force = false;  // replaces existing outputs
    std::optional<double> duration;
    std::optional<UInt64> maxSize;
};

struct FrameSize {
    UInt32 width = 0;
    UInt32 height = 0;
};

// --video-codec --size WxH --bit-rate --audio-codec --rate --channels. What is not given is taken from the source.
struct CodecOptions {
    std::optional<std::string> videoCodec;  // dv, mpeg2, h264, mjpeg or raw
    std::optional<FrameSize> size;
    std::optional<UInt64> bitRate;
    std::optional<std::string> audioCodec;  // pcm, mp2, aac or alac
    std::optional<UInt32> sampleRate;
    std::optional<UInt32> channels;

    bool AsksForConversion() const { return videoCodec || size || bitRate || audioCodec || sampleRate || channels; }
};

void AddFileOptions(CLI::App& command, FileOptions& options);
void AddCodecOptions(CLI::App& command, CodecOptions& options);

// "720x576"; none for anything else.
std::optional<FrameSize> ParseFrameSize(const std::string& text);

}  // namespace Cairn::Cli
