#pragma once

// The trace output of the multiplexer library and the frame-rate converter.

#include "Bundle/Utility/KEL.h"

namespace KEL {

class MuxerUtility {
public:
    MuxerUtility() = delete;

    // Writes the message to standard error when the level is at most the "MuxerDebugLevel" setting of the host
    // program, read once. Answers what vfprintf answers, or 0 when nothing is written.
    [[gnu::format(printf, 2, 3)]] static int debugImplementation(int level, const char* format, ...);
};

}  // namespace KEL
