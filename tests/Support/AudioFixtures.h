#pragma once

// Audio files that ffmpeg cannot make whole.

#include "Support/Files.h"

namespace Cairn::Testing {

// A CAF file of ALAC packets of different lengths, which says so: frames per packet 0, and each packet's frames in
// its packet table. Its packets hold 4096, 904, 3000, 4096, 4096, 1808, seven times 4096 and 1328 frames of stereo
// at 44.1 kHz: 48000 in all, made in `folder`.
Path VariableFramesFile(const Path& folder);

// An AMR narrow-band file of `frames` frames of one type, whose speech bits are noise, made in `folder` as speech.amr.
Path AMRFile(const Path& folder, UInt8 frameType, std::size_t frames);

}  // namespace Cairn::Testing
