#pragma once

#include "Platform/MediaCore/BlockBuffer.h"
#include "Platform/MediaCore/FormatDescription.h"
#include "Platform/MediaCore/Time.h"

namespace Cairn {

inline constexpr UInt64 kNoSequenceNumber = ~UInt64{0};  // one more is 0, the first of a stream

// Reads and writes a sample buffer's sequence number.
inline const Key kCairnSampleBufferAttachmentKey_SequenceNumber{"SequenceNumber"};

// Of an audio buffer's decoded frames, how many at its start and at its end are no sound (an encoder's delay and
// padding), as integers at the sample rate. A decoder drops them; a buffer that is copied keeps them.
inline const Key kOrbSampleBufferAttachmentKey_TrimFramesAtStart{"TrimFramesAtStart"};
inline const Key kOrbSampleBufferAttachmentKey_TrimFramesAtEnd{"TrimFramesAtEnd"};

// Per-sample attachments, all Boolean.
inline const Key kOrbSampleAttachmentKey_NotSync{"NotSync"};
inline const Key kOrbSampleAttachmentKey_PartialSync{"PartialSync"};
inline const Key kOrbSampleAttachmentKey_HasRedundantCoding{"HasRedundantCoding"};
inline const Key kOrbSampleAttachmentKey_IsDependedOnByOthers{"IsDependedOnByOthers"};
inline const Key kOrbSampleAttachmentKey_DependsOnOthers{"DependsOnOthers"};
inline const Key kOrbSampleAttachmentKey_EarlierDisplayTimesAllowed{"EarlierDisplayTimesAllowed"};

// What travels between units: samples of one format, with their times. Threads may share one.
class OrbSampleBuffer final : public OrbAttachmentBearer {
public:
    // One timing or size entry stands for every sample; otherwise there is none, or one for each.
    struct Contents {
        Ref<OrbBlockBuffer> data;
        Ref<OrbFormatDescription> format;
        std::size_t numSamples = 0;
        std::span<const OrbSampleTimingInfo> timing;
        std::span<const std::size_t> sizes;
        UInt64 sequenceNumber = kNoSequenceNumber;
        UInt32 discontinuityFlags = 0;
        bool dataIsReady = true;
    };

    struct RetainedAudioBufferList {
        AudioBufferList buffers;
        Ref<OrbBlockBuffer> blockBuffer;  // keeps the memory alive
    };

    static Ref<OrbSampleBuffer> Create(Contents contents);
    // Shares the data and keeps everything else, the sequence number, flags and all attachments included.
    Ref<OrbSampleBuffer> CreateCopy() const;
    // The same with other times.
    Ref<OrbSampleBuffer> CreateCopyWithNewTiming(std::span<const OrbSampleTimingInfo> timing) const;

    OrbBlockBuffer* GetDataBuffer() const { return mData.Get(); }
    OrbFormatDescription* GetFormatDescription() const { return mFormat.Get(); }
    std::size_t GetNumSamples() const { return mNumSamples; }
    bool DataIsReady() const { return mDataIsReady; }

    // The entries as they were stored.
    std::span<const OrbSampleTimingInfo> GetSampleTimingInfoArray() const { return mTiming; }
    std::span<const std::size_t> GetSampleSizeArray() const { return mSizes; }
    // One sample's times, stepped on from a shared entry. kCairnErr_NoTiming without entries.
    OrbSampleTimingInfo GetSampleTimingInfo(std::size_t sample) const;
    std::size_t GetSampleSize(std::size_t sample) const;  // 0 without entries

    // Of all samples together, and of the first; invalid without entries.
    OrbTime GetDuration() const { return mTiming.empty() ? kOrbTimeInvalid : SumDurations(); }
    OrbTime GetPresentationTimeStamp() const;
    OrbTime GetDecodeTimeStamp() const;

    // One buffer, or equal shares of the data for the channels of non-interleaved PCM. Only a share that is not
    // contiguous is copied. kOrbErr_BufferHasNoData without data.
    RetainedAudioBufferList GetAudioBufferListWithRetainedBlockBuffer() const;
    // From the size entries; empty for a format whose packets have one size.
    std::vector<AudioStreamPacketDescription> GetAudioStreamPacketDescriptions() const;

    UInt64 GetSequenceNumber() const { return mSequenceNumber; }
    void SetSequenceNumber(UInt64 number) { mSequenceNumber = number; }
    UInt32 GetDiscontinuityFlags() const { return mDiscontinuityFlags; }
    void SetDiscontinuityFlags(UInt32 flags) { mDiscontinuityFlags = flags; }

    Value GetAttachment(Key key) const override;
    void SetAttachment(Key key, Value value, AttachmentMode mode = AttachmentMode::ShouldPropagate) override;
    // The source's attachments of one mode. The sequence number and the discontinuity flags stay behind.
    void CopyNonRequiredAttachments(const OrbSampleBuffer& source, AttachmentMode mode);

    bool HasSampleAttachments() const;
    Value GetSampleAttachment(std::size_t sample, Key key) const;
    void SetSampleAttachment(std::size_t sample, Key key, Value value);
    void CopySampleAttachments(const OrbSampleBuffer& source);

    // The non-required attachments of both modes, then the per-sample ones: what a buffer made from another gets.
    void CopyAllAttachments(const OrbSampleBuffer& source);

private:
    struct SampleAttachment {
        std::size_t sample;
        Key key;
        Value value;
    };

    explicit OrbSampleBuffer(Contents contents);
    OrbTime SumDurations() const;

    const Ref<OrbBlockBuffer> mData;
    const Ref<OrbFormatDescription> mFormat;
    const std::size_t mNumSamples;
    const std::vector<OrbSampleTimingInfo> mTiming;
    const std::vector<std::size_t> mSizes;
    const bool mDataIsReady;
    std::atomic<UInt64> mSequenceNumber;
    std::atomic<UInt32> mDiscontinuityFlags;
    std::vector<SampleAttachment> mSampleAttachments;  // under mAttachmentMutex
};

}  // namespace Cairn
