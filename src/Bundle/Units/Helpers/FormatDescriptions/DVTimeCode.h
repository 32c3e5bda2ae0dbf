#pragma once

// The timecode packs in the subcode of a DV frame. Every whole sequence of the bytes given is searched.

#include <array>
#include <optional>

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/DIF.h"

namespace KEL::Unit::Helpers {

using DVPack = std::array<std::byte, DIF::kPackSize>;

struct DVTimeCode {
    UInt32 counter = 0;  // real frames since 00:00:00:00
    UInt32 hours = 0;
    UInt32 minutes = 0;
    UInt32 seconds = 0;
    UInt32 frames = 0;
    bool dropFrame = false;  // at 525/60 only

    // The counter wraps once a day.
    static DVTimeCode FromCounter(UInt32 counter, bool is625_50, bool dropFrame);
    // Counts `rate` frames a second; frames are dropped at 30 only.
    static DVTimeCode FromPack(ByteSpan pack, UInt32 rate);

    bool operator==(const DVTimeCode&) const = default;
};

// The first pack that lies within a day.
std::optional<DVTimeCode> DVExtractTimeCodeFromFrame(ByteSpan frame, bool is625_50);
// The same; that pack is then overwritten.
std::optional<DVTimeCode> DVExtractTimeCodeFromFrame(MutableByteSpan frame, bool is625_50, const DVPack& replacement);

// Stamps the timecode packs that the frame has, keeping their other flags, and creates none. The counter is not used.
void DVInsertTimeCodeIntoFrame(MutableByteSpan frame, bool is625_50, const DVTimeCode& timeCode);
void DVInsertTimeCodeIntoFrame(MutableByteSpan frame, const DVPack& pack);

}  // namespace KEL::Unit::Helpers
