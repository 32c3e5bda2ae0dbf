#pragma once

// How the audio-file service names formats to libav, whose codec IDs are plain numbers here.

#include <optional>

#include "Platform/MediaCore/AudioTypes.h"

namespace Cairn::AudioFiles {

struct PCMForm {
    UInt32 bits;
    bool isFloat;
    bool isBigEndian;
    bool isSigned;
};

// 0 (no codec) for a format that no file of ours holds.
int CodecForPCM(const PCMForm& form);
std::optional<PCMForm> PCMFormOf(int codec);
int CodecForCompressed(FourCC formatID);
// 0 for a codec that has no format of ours.
FourCC FormatIDOf(int codec);

}  // namespace Cairn::AudioFiles
