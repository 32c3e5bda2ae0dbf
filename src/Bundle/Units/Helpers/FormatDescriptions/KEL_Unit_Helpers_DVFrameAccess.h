#pragma once

// Reading and building DV frames: their packs, their audio and the sample counts of locked audio.
//
//     DVFrameMinder minder(frame);
//     if (const auto audio = minder.GetAudioParameters())
//         minder.ExtractAudio(pcm, audio->bits, audio->channels, audio->samples);

#include <array>
#include <optional>

#include "Bundle/Utility/KEL.h"

namespace KEL::Unit::Helpers {

// Reads one DV frame in memory, which stays the caller's. Whatever a short frame lacks counts as not found, and no
// access passes its end.
class DVFrameMinder {
public:
    enum class DVType : UInt32 { DV = 0, DVCPro = 1, DVCPro50 = 2, DVCProHD720 = 3, DVCProHD1080 = 4 };
    enum class DVSampleRate : UInt32 { k32kHz = 0, k44kHz = 1, k48kHz = 2 };

    struct VideoParameters {
        DVType type = DVType::DV;
        bool is525_60 = false;
        bool is4x3 = false;
        bool interlaced = false;

        bool operator==(const VideoParameters&) const = default;
    };

    struct AudioParameters {
        DVSampleRate rate = DVSampleRate::k48kHz;
        unsigned bits = 0;  // 12 or 16
        unsigned channels = 0;
        unsigned samples = 0;  // sample frames in this frame
        bool locked = false;
        unsigned layoutIndex = 0;  // 0 for none
        // Both halves' source packs were read, so that the layout index is the frame's own and not merely unknown.
        bool layoutKnown = false;

        bool operator==(const AudioParameters&) const = default;
    };

    static constexpr UInt8 kNoSpeedByte = 0xFF;

    DVFrameMinder() = default;
    // Bytes beyond the size that the frame's packs imply are not part of it.
    explicit DVFrameMinder(ByteSpan frame);

    // Empty without a VAUX source-control pack.
    std::optional<VideoParameters> GetVideoParameters() const;
    // Never empty: a frame whose VAUX is blank takes its type and system from its header block and its size, and its
    // aspect and scan from the last frame that had them (4:3 and interlaced before any). DVCPRO HD 720p and 1080 are
    // told apart only by the packs, so such a frame of that size is 1080 unless the last one was 720p.
    VideoParameters GetVideoParameters(const std::optional<VideoParameters>& last) const;
    // Empty without an AAUX source pack, and for a sample rate that DV does not know.
    std::optional<AudioParameters> GetAudioParameters() const { return mAudio; }

    // These are known for every frame, if only from its header block.
    DVType GetType() const { return mVideo.type; }
    bool Is525_60() const { return mVideo.is525_60; }
    // The bytes of a whole frame of that type and system. At 720p that is two pictures.
    std::size_t GetImpliedSize() const;
    // The part of the given bytes that is the frame: never more than the implied size.
    ByteSpan GetFrame() const { return mFrame; }
    // The channels that a frame of this type holds at that rate and quantisation.
    unsigned GetChannelCapacity(DVSampleRate rate, unsigned bits) const;
    // The direction and speed in the AAUX source-control pack; kNoSpeedByte without one.
    UInt8 GetSpeedByte() const { return mSpeedByte; }
    bool HasAudioSourceControl() const { return mHasAudioSourceControl; }

    // Writes samples x channels interleaved big-endian 16-bit values. An error sample repeats its channel's last good
    // one; what the frame does not hold is silence. 12-bit audio has four channels. kErr_Param when the destination
    // is too small.
    void ExtractAudio(MutableByteSpan destination, unsigned bits, unsigned channels, unsigned samples);

    static UInt32 GetHertz(DVSampleRate rate);
    // The sample frames of the next frame of locked audio. The counter steps through the cycle of 525/60.
    static unsigned GetNumSampleFrames(DVSampleRate rate, bool is525_60, UInt16& counter);

    // IEC 61834's non-linear 12-bit code of a sample, from -2048 to 2047.
    static SInt16 ConvertTo12Bit(SInt16 sample);
    static SInt16 ConvertFrom12Bit(UInt16 code);
    // Two samples in three bytes. The error code -2048 is never written: -2047 takes its place.
    static void ConvertSamplesTo12BitCombined(SInt16 first, SInt16 second, std::span<std::byte, 3> destination);

protected:
    std::size_t GetSegmentCount() const;

private:
    const std::byte* PackAt(std::size_t offset, UInt8 type) const;
    bool HasDVCProMarker() const;
    std::size_t InferFrameInfo();
    void TrustHeaderOverDamagedPack();
    void InferAudio(const std::byte* source, const std::byte* firstHalf, const std::byte* secondHalf);

    ByteSpan mFrame;
    VideoParameters mVideo;
    bool mHasVideoControl = false;
    bool mTypeFromPacks = false;  // a VAUX or AAUX source pack gave the type, not the frame's size
    std::optional<AudioParameters> mAudio;
    UInt8 mSpeedByte = kNoSpeedByte;
    bool mHasAudioSourceControl = false;
    std::array<SInt16, 8> mLastGoodSamples{};
};

// Also puts audio into the frame. Nothing is written past the frame's end.
class MutableDVFrameMinder : public DVFrameMinder {
public:
    explicit MutableDVFrameMinder(MutableByteSpan frame);

    // Writes every sequence's AAUX source and source-control packs, for locked audio. A pair of 16-bit channels takes a
    // segment; four channels fit one only as 12 bits at 32 kHz. kErr_Param for channels that the frame cannot hold.
    void SetupAudioParameters(DVSampleRate rate, unsigned bits, unsigned channels, unsigned samples);
    // Takes samples x channels interleaved big-endian 16-bit values. Channels that the frame has no room for are left
    // out, and those that the source lacks are silenced. kErr_Param when the source is too small.
    void PackAudio(ByteSpan source, unsigned bits, unsigned channels, unsigned samples);
    // Both channels of the pair in one segment, counted from 0.
    void PackSilentAudioSingleFrame2Channel16Bit(std::size_t segment, unsigned samples);

private:
    void Pack16Bit(ByteSpan source, unsigned channels, unsigned samples, std::size_t segments);
    void Pack12Bit(ByteSpan source, unsigned channels, unsigned samples);

    MutableByteSpan mBytes;
};

}  // namespace KEL::Unit::Helpers
