#pragma once

#include "Bundle/Utility/KEL.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {

// The compressor's numbering: the inputs' numbers, which must follow one another (an input that stands for dropped
// ones covers their numbers too), and its own outputs'. Used on the thread of the compress step only.
struct SequenceNumbering {
    UInt64 covered = kNoSequenceNumber;  // the last input's number, and those of the dropped inputs it stands for
    UInt64 lastInput = kNoSequenceNumber;
    UInt64 lastOutput = kNoSequenceNumber;

    // Takes an input's number; false when it does not follow those covered before.
    bool TakeInput(UInt64 number, UInt32 dropCount) {
        lastInput = number;
        const bool follows = covered == kNoSequenceNumber || number == covered + 1;
        covered = number + dropCount;
        return follows;
    }
    // An encoded stream is numbered from 0, a passed-through one from its first input.
    UInt64 NextOutput(UInt64 first = 0) const { return lastOutput == kNoSequenceNumber ? first : lastOutput + 1; }
};

}  // namespace KEL::Unit
