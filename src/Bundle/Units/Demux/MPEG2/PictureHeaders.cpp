#include "Bundle/Units/Demux/MPEG2/PictureHeaders.h"

#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2_StartCodes.h"
#include "Platform/Core/Bytes.h"

namespace KEL::Unit {
namespace {

// The value byte of each start code.
enum StartCode : UInt8 {
    kPictureStartCode = 0x00,
    kSequenceHeaderCode = 0xB3,
    kExtensionStartCode = 0xB5,
    kGroupStartCode = 0xB8,
};
enum ExtensionID : UInt32 { kSequenceExtensionID = 1, kPictureCodingExtensionID = 8 };
constexpr std::size_t kPrefixSize = 3;
// A picture header cut off within its vbv_delay gives no picture_coding_type.
constexpr std::size_t kPictureHeaderBytesForType = 3;

// Each kind of header, set as it is met.
enum Found : unsigned {
    kFoundGroup = 1,
    kFoundSequenceHeader = 2,
    kFoundPicture = 4,
    kFoundSequenceExtension = 8,
    kFoundPictureCodingExtension = 16,
    kFoundAll = 31,
};

class Scan {
public:
    explicit Scan(ByteSpan payload) : mPayload(payload) {}

    PictureScan Run() {
        for (std::size_t i = NextStartCodeValue(mPayload, 0); i < mPayload.size() && mFound != kFoundAll;
             i = NextStartCodeValue(mPayload, i + 1)) {
            const std::size_t start = i - kPrefixSize;
            const ByteSpan after = mPayload.subspan(i + 1);
            switch (ToUInt8(mPayload[i])) {
            case kGroupStartCode: ReadGroup(after); break;
            case kSequenceHeaderCode:
                if (!ReadSequenceHeader(after, start)) return Damaged(PictureDamage::FrameRateCode);
                break;
            case kPictureStartCode:
                if (!ReadPictureHeader(after, i + 1)) return Damaged(PictureDamage::PictureCodingType);
                break;
            case kExtensionStartCode: ReadExtension(after, start); break;
            default: break;
            }
        }
        return {.stream = mStream, .picture = mPicture};
    }

private:
    PictureScan Damaged(PictureDamage damage) const { return {.stream = mStream, .damage = damage}; }

    void ReadGroup(ByteSpan after) {
        BitReader bits(after);
        bits.Skip(25);  // time_code
        const bool closedGOP = bits.ReadFlag();
        if (bits.Overran()) return;
        mStream.closedGOP = closedGOP;
        mFound |= kFoundGroup;
    }

    bool ReadSequenceHeader(ByteSpan after, std::size_t start) {
        BitReader bits(after);
        const StreamHeaders::Size size{.horizontal = bits.Read<SInt32>(12), .vertical = bits.Read<SInt32>(12)};
        bits.Skip(4);  // aspect_ratio_information
        const UInt32 code = bits.Read(4);
        if (bits.Overran()) return true;
        mStream.size = size;
        mPicture.sequenceHeader = start;
        const std::optional<double> rate = FrameRateOfCode(code);
        if (!rate) return false;
        mStream.frameRate = *rate;
        mStream.frameRateCode = code;
        mFound |= kFoundSequenceHeader;
        return true;
    }

    bool ReadPictureHeader(ByteSpan after, std::size_t offset) {
        BitReader bits(after);
        bits.Skip(10);  // temporal_reference
        const UInt32 type = bits.Read(3);
        if (bits.Overran()) return true;
        mPicture.pictureOffset = static_cast<UInt32>(offset);
        if (after.size() >= kPictureHeaderBytesForType) {
            if (type < static_cast<UInt32>(PictureCodingType::I) || type > static_cast<UInt32>(PictureCodingType::B))
                return false;
            mPicture.Add(static_cast<PictureCodingType>(type));
        }
        mFound |= kFoundPicture;
        return true;
    }

    void ReadExtension(ByteSpan after, std::size_t start) {
        BitReader bits(after);
        const UInt32 identifier = bits.Read(4);
        if (bits.Overran()) return;
        if (identifier == kSequenceExtensionID) ReadSequenceExtension(bits, start);
        if (identifier == kPictureCodingExtensionID) ReadPictureCodingExtension(bits, start);
    }

    void ReadSequenceExtension(BitReader& bits, std::size_t start) {
        bits.Skip(8);  // profile_and_level_indication
        const bool progressiveSequence = bits.ReadFlag();
        if (bits.Overran()) return;
        mPicture.sequenceExtension = start;
        mPicture.progressiveSequence = progressiveSequence;
        // chroma_format, horizontal and vertical_size_extension, bit_rate_extension, marker_bit,
        // vbv_buffer_size_extension, low_delay
        bits.Skip(2 + 2 + 2 + 12 + 1 + 8 + 1);
        const UInt32 n = bits.Read(2);  // frame_rate_extension_n
        const UInt32 d = bits.Read(5);  // frame_rate_extension_d
        // It scales the rate of the sequence header before it by (n + 1) / (d + 1).
        if (mStream.frameRate && !bits.Overran()) mStream.frameRate = *mStream.frameRate * (n + 1) / (d + 1);
        mFound |= kFoundSequenceExtension;
    }

    void ReadPictureCodingExtension(BitReader& bits, std::size_t start) {
        bits.Skip(16 + 2 + 2);  // f_code[][], intra_dc_precision, picture_structure
        const bool topFieldFirst = bits.ReadFlag();
        // frame_pred_frame_dct, concealment_motion_vectors, q_scale_type, intra_vlc_format, alternate_scan
        bits.Skip(5);
        const bool repeatFirstField = bits.ReadFlag();
        bits.Skip(1);  // chroma_420_type
        const bool progressiveFrame = bits.ReadFlag();
        if (bits.Overran()) return;
        mPicture.pictureCodingExtension = start;
        mPicture.topFieldFirst = topFieldFirst;
        mPicture.repeatFirstField = repeatFirstField;
        mPicture.progressiveFrame = progressiveFrame;
        mFound |= kFoundPictureCodingExtension;
    }

    ByteSpan mPayload;
    unsigned mFound = 0;
    StreamHeaders mStream;
    PictureHeaders mPicture;
};

}  // namespace

PictureScan ScanPicture(ByteSpan payload) {
    return Scan(payload).Run();
}

std::optional<double> FrameRateOfCode(UInt32 code) {
    constexpr double kRates[] = {23.976, 24.0, 25.0, 29.97, 30.0, 50.0, 59.94, 60.0};
    if (code < 1 || code > std::size(kRates)) return std::nullopt;
    return kRates[code - 1];
}

}  // namespace KEL::Unit
