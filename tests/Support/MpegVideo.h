#pragma once

// Builds the MPEG-2 video headers that the parser tests need, field by field.

#include <vector>

#include "Support/Files.h"

namespace Cairn::Testing {

struct SequenceHeaderFields {
    UInt32 width = 1440;
    UInt32 height = 1080;
    UInt32 aspect = 3;
    UInt32 frameRateCode = 4;
    UInt32 bitRate = 62'500;  // 400 bit/s: 25 Mb/s
    UInt32 vbvBufferSize = 488;
    bool intraMatrix = false;
    bool nonIntraMatrix = false;
    bool extension = true;
    UInt32 profileAndLevel = 0x46;
    UInt32 progressiveSequence = 0;
    UInt32 frameRateExtensionN = 0;
    UInt32 frameRateExtensionD = 0;
};

// A sequence header, its quantiser matrices and its sequence extension.
Bytes SequenceHeader(const SequenceHeaderFields& fields);

struct PictureFields {
    UInt32 type = 1;  // I, P, B
    UInt32 vbvDelay = 0x1234;
    bool codingExtension = true;
    UInt32 topFieldFirst = 1;
    UInt32 repeatFirstField = 0;
    UInt32 progressiveFrame = 1;
    UInt32 gapBeforeExtension = 0;  // stuffing zeros between the header and its extension
    UInt32 sliceBytes = 40;
};

// A picture start code, its header, its coding extension and some slice bytes.
Bytes Picture(const PictureFields& fields);

}  // namespace Cairn::Testing
