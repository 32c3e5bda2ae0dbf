#pragma once

// Finds one kind of pack, a data element, in a DV frame and decodes it. Here a 720p frame is one picture.

#include <optional>
#include <variant>
#include <vector>

#include "Bundle/Utility/KEL.h"

namespace KEL::Unit::Helpers {

enum : Status {
    kDVPackErr_BadArgument = -2,
    kDVPackErr_NotFound = -3,
};

enum class DVFrameType : UInt32 {
    Unknown = 1,
    DVNTSC = 2,
    DVPAL = 3,
    DVCPro50NTSC = 4,
    DVCPro50PAL = 5,
    DVCProNTSC = 6,
    DVCProPAL = 7,
    DVCProHD720p60 = 8,
    DVCProHD720p50 = 9,
    DVCProHD1080i60 = 10,
    DVCProHD1080i50 = 11,
};

// The header type that goes with the frame type.
inline constexpr UInt32 kDVHeaderTypeOfFrame = 0;

enum class DVElementID : UInt8 {
    None = 0,
    VAUXSourceControl = 1,
    VAUXSource = 2,
    AudioFormat = 3,
    Timecode = 4,
    ShootingRate = 5,
    BinaryGroup = 6,
    DVCProHDBinaryGroup = 7,
};

struct DVEVAUXSourceControl {
    bool is16x9 = false;
};

struct DVEVAUXSourceInfo {
    enum Flag : UInt8 { kColor = 1, kColorFrameInvalid = 2, k625_50 = 4 };

    UInt8 flags = 0;
    UInt8 colorFrame = 0;
    UInt8 signalType = 0;
    UInt8 tunerCategory = 0;
    UInt8 channelHundreds = 0;
};

struct DVEAudioFormat {
    double sampleRate = 0;
    UInt16 bits = 0;
    UInt16 channels = 0;
    UInt32 samples = 0;
    bool locked = false;
    UInt8 audioMode = 0;
};

struct DVETimecode {
    UInt32 frameRate = 0;
    bool dropFrame = false;
    UInt32 counter = 0;
};

struct DVEShootingRate {
    enum Flag : UInt32 { kPC1Bit7Set = 1, kPC1Bit5Clear = 2, k24Standard = 4, k24Advanced = 8 };

    UInt32 rate = 0;
    UInt32 cadencePosition = 0;  // the low nibble of PC3
    UInt32 flags = 0;
};

struct DVEBinaryGroup {
    UInt32 userBits = 0;
};

struct DVEBinaryGroupDVCProHD {
    enum Flag : UInt32 { kHasMarker = 1, kActiveFrame = 2, kSecondPicture = 4 };

    UInt32 rate = 0;
    UInt32 number = 0;  // from PC4 and PC3
    UInt32 mode = 0;
    UInt32 flags = 0;
};

struct DVElementEntry {
    DVElementID id = DVElementID::None;  // None while the entry is free
    UInt16 count = 0;                    // of the packs decoded into it
    std::variant<std::monostate, DVEVAUXSourceControl, DVEVAUXSourceInfo, DVEAudioFormat, DVETimecode, DVEShootingRate,
                 DVEBinaryGroup, DVEBinaryGroupDVCProHD>
        fields;

    // All zero when the entry holds something else.
    template <typename Fields>
    Fields Get() const {
        const Fields* held = std::get_if<Fields>(&fields);
        return held ? *held : Fields{};
    }
};

struct DVFrameTypeInfo {
    FourCC codecType = 0;
    DVFrameType frameType = DVFrameType::Unknown;
    UInt32 headerType = 0;
    UInt32 bytesPerFrame = 0;
    UInt32 framesPerSecond = 0;
    bool is525_60 = false;
    UInt32 megabitsPerSecond = 0;
};

std::optional<DVFrameTypeInfo> LocalLookupFrameTypeInfo(DVFrameType frameType);
// Unknown for any codec that has no row.
DVFrameType DVFrameTypeOfCodec(FourCC codecType);

// Decodes the element's first pack into an entry that is free or already holds that element. A missing pack is an
// ordinary result, so the status is returned. A shooting-rate pack that fails its check is found, but fills nothing.
Status DVPackUtilExtractDataElementFromFrame(DVFrameType frameType, UInt32 headerType, ByteSpan frame, DVElementID id,
                                             DVElementEntry& entry);
// The same into the element's entry in a list, which grows when it has none.
Status DVPackUtilExtractDataElementFromFrame(DVFrameType frameType, UInt32 headerType, ByteSpan frame, DVElementID id,
                                             std::vector<DVElementEntry>& entries);

}  // namespace KEL::Unit::Helpers
