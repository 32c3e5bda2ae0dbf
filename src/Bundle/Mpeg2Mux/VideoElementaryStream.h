#pragma once

// What the multiplexer and the frame-rate converter read of an MPEG-2 video elementary stream (ISO/IEC 13818-2): the
// sequence header with its extension, and the picture header and picture coding extension of each coded picture.
//
// A group is handed over as its coded pictures in decode order, each with the offset of the first byte after its
// picture start code 00 00 01 00. Every read stays inside the pictures: a field that is cut off counts as not found.

#include <optional>
#include <span>
#include <string>

#include "Bundle/Utility/KEL.h"

namespace KEL {

namespace StartCode {
inline constexpr UInt32 kPicture = 0x00000100;
inline constexpr UInt32 kSequenceHeader = 0x000001B3;
inline constexpr UInt32 kExtension = 0x000001B5;
inline constexpr UInt32 kSequenceEnd = 0x000001B7;
inline constexpr UInt32 kGroup = 0x000001B8;
}  // namespace StartCode

// Looks for a start code in the first `window` bytes of `bytes` and answers the position of the code's last byte. The
// scan stops where fewer than five bytes of the window are left, so four bytes always follow a find; it skips four
// bytes at once behind any byte of 2 or more, which no start-code prefix holds.
std::optional<std::size_t> FindStartCode(ByteSpan bytes, UInt32 code, std::size_t window);

struct PictureCodingExtensionInformation {
    static constexpr SInt8 kNotFound = -1;  // in the first three fields of a picture without the extension

    SInt8 top_field_first = kNotFound;
    SInt8 repeat_first_field = kNotFound;
    SInt8 progressive_frame = kNotFound;
    // The picture's SMPTE timecode, which the caller fills in.
    SInt8 drop_frame_flag = 0;
    SInt8 hours = 0;
    SInt8 minutes = 0;
    SInt8 seconds = 0;
    SInt8 frames = 0;
    SInt8 field = 0;
};

enum PictureCodingType : SInt8 { kPictureType_I = 1, kPictureType_P = 2, kPictureType_B = 3 };

class VideoElementaryStream {
public:
    struct SequenceHeaderInformation {
        bool headerFound = false;  // once set, later groups are not parsed again
        bool sequenceExtensionFound = false;
        UInt16 horizontal_size = 0;  // with the extension's two bits as bits 13-12
        UInt16 vertical_size = 0;
        UInt8 aspect_ratio_information = 0;
        UInt8 frame_rate_code = 0;
        UInt32 bit_rate = 0;         // 400 bit/s, with the extension's 12 bits as bits 29-18
        UInt32 vbv_buffer_size = 0;  // 16 kbit, with the extension's 8 bits as bits 17-10
        UInt8 constrained_parameters_flag = 0;
        UInt8 profile_and_level_indication = 0;
        UInt8 progressive_sequence = 0;
        UInt8 chroma_format = 0;
        UInt8 low_delay = 0;
        UInt8 frame_rate_extension_n = 0;
        UInt8 frame_rate_extension_d = 0;
    };

    // One coded picture and the offset of the byte after its picture start code.
    struct Picture {
        ByteSpan bytes;
        std::size_t headerOffset = 0;

        // The picture header from its first byte on; empty when the offset lies outside the picture.
        ByteSpan Header() const { return headerOffset < bytes.size() ? bytes.subspan(headerOffset) : ByteSpan(); }
    };

    // What a group holds. The spans may be empty; otherwise they have a place for each picture.
    struct GroupResults {
        std::span<SInt8> pictureTypes;                         // 0 for a picture whose header is cut off
        std::span<int> vbvDelays;                              // -1 for a picture whose header is cut off
        std::span<PictureCodingExtensionInformation> records;  // the timecode fields are left alone
        // Where the buffer model stands after the group's last picture, in 90 kHz ticks.
        std::optional<int>* nextVbvDelay = nullptr;
    };

    VideoElementaryStream() = delete;

    // Parses the sequence header at `sequenceHeaderOffset` of picture 0 unless `info` already holds one, then reads
    // each picture's type, vbv_delay and picture coding extension.
    static void getSequenceInformation(SequenceHeaderInformation& info, std::span<const Picture> pictures,
                                       std::size_t sequenceHeaderOffset, const GroupResults& results);

    // The frame duration in 27 MHz ticks, 0 for a code without a rate. `text` gets the rate, such as "29.97".
    static int getFrameDuration(std::string* text, SInt8 frameRateCode, bool useExtension, SInt8 extensionN,
                                SInt8 extensionD);
    // The frame duration of a sequence, with its frame-rate extension when it has one.
    static int getFrameDuration(const SequenceHeaderInformation& info);

    // Twice the number of frame periods that a picture is shown.
    static int getTwoTimesNumDisplayTimes(SInt8 progressiveSequence, SInt8 topFieldFirst, SInt8 repeatFirstField);

    // Where the sequence extension of the sequence header at the start of `bytes` begins: behind the header and the
    // quantiser matrices that it loads. Empty when it is cut off or absent.
    static std::optional<std::size_t> FindSequenceExtension(ByteSpan bytes);
    // The picture coding extension's start-code byte (0xB5) in `searched`, which begins inside a picture header.
    static std::optional<std::size_t> FindPictureCodingExtension(ByteSpan searched);

    // The frame_rate_code of a frame duration in 27 MHz ticks, 0 for none.
    static UInt8 FrameRateCodeForDuration(SInt64 duration);
};

class AudioElementaryStream {
public:
    AudioElementaryStream() = delete;

    // The bitrate_index and sampling_frequency of an MPEG-1 audio frame header; empty when it is cut off.
    struct Information {
        SInt8 bitrateIndex = 0;
        SInt8 samplingFrequency = 0;
    };
    static std::optional<Information> getInformation(ByteSpan header);
};

}  // namespace KEL
