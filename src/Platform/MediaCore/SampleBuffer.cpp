/*
 * Joins a data block, a format, and timing and size arrays into one buffer of samples. Create
 * checks the shape of the arrays once, and the timing, size and packet methods then index them on
 * the strength of that check. The audio methods derive buffer lists and packet tables from the
 * same data and format. Attachments, for the whole buffer or for one sample, are guarded by a
 * mutex, while the sequence number is a field of its own that the attachment calls reach by its
 * key.
 */
#include "Platform/MediaCore/SampleBuffer.h"

#include <algorithm>

namespace Cairn {

OrbSampleBuffer::OrbSampleBuffer(Contents contents)
    : mData(std::move(contents.data)),
      mFormat(std::move(contents.format)),
      mNumSamples(contents.numSamples),
      mTiming(contents.timing.begin(), contents.timing.end()),
      mSizes(contents.sizes.begin(), contents.sizes.end()),
      mDataIsReady(contents.dataIsReady),
      mSequenceNumber(contents.sequenceNumber),
      mDiscontinuityFlags(contents.discontinuityFlags) {}

Ref<OrbSampleBuffer> OrbSampleBuffer::Create(Contents contents) {
    // No entries means not stated, one entry serves all samples, and otherwise there is one for
    // each. For 3 samples, 0, 1 or 3 entries pass and 2 fail.
    const auto fits = [&](std::size_t entries) { return entries <= 1 || entries == contents.numSamples; };
    Require(fits(contents.timing.size()) && fits(contents.sizes.size()), kErr_Param);
    return Adopt(new OrbSampleBuffer(std::move(contents)));
}

Ref<OrbSampleBuffer> OrbSampleBuffer::CreateCopy() const {
    return CreateCopyWithNewTiming(mTiming);
}

// The copy shares the data block and the format but has its own arrays. The new timing goes
// through Create, so it must fit the sample count too.
Ref<OrbSampleBuffer> OrbSampleBuffer::CreateCopyWithNewTiming(std::span<const OrbSampleTimingInfo> timing) const {
    Ref<OrbSampleBuffer> copy =
        Create({mData, mFormat, mNumSamples, timing, mSizes, mSequenceNumber, mDiscontinuityFlags, mDataIsReady});
    // Only the source needs its lock; no other thread can know of the copy yet.
    const std::lock_guard lock(mAttachmentMutex);
    copy->mAttachments = mAttachments;
    copy->mSampleAttachments = mSampleAttachments;
    return copy;
}

OrbSampleTimingInfo OrbSampleBuffer::GetSampleTimingInfo(std::size_t sample) const {
    Require(!mTiming.empty(), kCairnErr_NoTiming);
    // Answered before the range check, so a buffer that counts no samples but has one timing entry
    // still gives its stamps.
    if (sample == 0) return mTiming.front();
    Require(sample < mNumSamples, kErr_Param);
    if (mTiming.size() > 1) return mTiming[sample];

    const OrbSampleTimingInfo& first = mTiming.front();
    // One entry stands for samples of equal length played back to back. With a duration of 1/30
    // and a first stamp of 2 s, sample 3 starts at 2 s + 3/30.
    const OrbTime step = first.duration * static_cast<SInt64>(sample);
    return {first.duration, first.presentationTimeStamp + step, first.decodeTimeStamp + step};
}

std::size_t OrbSampleBuffer::GetSampleSize(std::size_t sample) const {
    // Sizes that were not stated read as 0 for any index, with no range check.
    if (mSizes.empty()) return 0;
    Require(sample == 0 || sample < mNumSamples, kErr_Param);
    return mSizes[mSizes.size() > 1 ? sample : 0];
}

// Needs at least one timing entry. A single entry is multiplied by the sample count, so 1/50 over
// 5 samples gives 5/50; with no samples counted, it is returned as it is.
OrbTime OrbSampleBuffer::SumDurations() const {
    OrbTime total = mTiming.front().duration;
    if (mTiming.size() == 1) return mNumSamples > 1 ? total * static_cast<SInt64>(mNumSamples) : total;
    for (const OrbSampleTimingInfo& entry : std::span(mTiming).subspan(1)) total += entry.duration;
    return total;
}

OrbTime OrbSampleBuffer::GetPresentationTimeStamp() const {
    return mTiming.empty() ? kOrbTimeInvalid : mTiming.front().presentationTimeStamp;
}

OrbTime OrbSampleBuffer::GetDecodeTimeStamp() const {
    return mTiming.empty() ? kOrbTimeInvalid : mTiming.front().decodeTimeStamp;
}

OrbSampleBuffer::RetainedAudioBufferList OrbSampleBuffer::GetAudioBufferListWithRetainedBlockBuffer() const {
    Require(mData != nullptr, kOrbErr_BufferHasNoData);
    Require(mFormat != nullptr, kErr_Param);
    const AudioStreamBasicDescription& format = mFormat->GetStreamBasicDescription();
    const UInt32 count = format.GetBufferCount();
    Require(count > 0, kErr_Param);
    // The data holds the buffers one after another in equal shares: 4096 bytes in 2 buffers give
    // 2048 each, at offsets 0 and 2048.
    const std::size_t share = mData->GetDataLength() / count;

    // The list's block keeps alive the memory its spans point into. Contiguous data serves for
    // this itself; otherwise an empty block gathers a reference to each share.
    RetainedAudioBufferList list{.blockBuffer = mData->IsContiguous() ? mData : OrbBlockBuffer::CreateEmpty()};
    list.buffers.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        MutableByteSpan bytes = mData->GetDataPointer(index * share);
        // Too short a run means that the share crosses from one piece of the data to the next, so
        // it is copied into a new block to give the caller one span.
        if (bytes.size() < share) {
            const Ref<OrbBlockBuffer> gathered = OrbBlockBuffer::Create(share);
            bytes = gathered->GetDataPointer();
            mData->CopyDataBytes(index * share, bytes);
            list.blockBuffer->AppendBufferReference(*gathered);
        } else if (list.blockBuffer != mData) {
            list.blockBuffer->AppendBufferReference(*mData, index * share, share);
        }
        list.buffers.push_back({format.mChannelsPerFrame / count, bytes.first(share)});
    }
    return list;
}

std::vector<AudioStreamPacketDescription> OrbSampleBuffer::GetAudioStreamPacketDescriptions() const {
    Require(mFormat != nullptr, kErr_Param);
    const AudioStreamBasicDescription& format = mFormat->GetStreamBasicDescription();
    // Packets of a constant size can be found by arithmetic and need no table; without sizes none
    // can be built.
    if (format.mBytesPerPacket != 0 || mSizes.empty()) return {};

    // Packets that vary in length state their frames, from their own timing entries.
    const bool framesVary = format.mFramesPerPacket == 0 && mTiming.size() == mNumSamples;
    std::vector<AudioStreamPacketDescription> packets(mNumSamples);
    SInt64 offset = 0;
    for (std::size_t index = 0; index < mNumSamples; ++index) {
        packets[index] = {.mStartOffset = offset, .mDataByteSize = static_cast<UInt32>(GetSampleSize(index))};
        if (framesVary) {
            // At a timescale equal to the sample rate, the time's value is the number of frames:
            // 1/50 s at 48000 Hz gives 960.
            const OrbTime frames = mTiming[index].duration.ConvertScale(static_cast<SInt32>(format.mSampleRate),
                                                                        Rounding::HalfAwayFromZero);
            packets[index].mVariableFramesInPacket = static_cast<UInt32>(frames.value);
        }
        // Packets lie end to end, so sizes 100, 120 and 90 start at 0, 100 and 220.
        offset += packets[index].mDataByteSize;
    }
    return packets;
}

Value OrbSampleBuffer::GetAttachment(Key key) const {
    if (key != kCairnSampleBufferAttachmentKey_SequenceNumber) return OrbAttachmentBearer::GetAttachment(key);
    // Read once, so the number tested is the number returned.
    const UInt64 number = mSequenceNumber;
    return number != kNoSequenceNumber ? Value(number) : Value();
}

void OrbSampleBuffer::SetAttachment(Key key, Value value, AttachmentMode mode) {
    if (key == kCairnSampleBufferAttachmentKey_SequenceNumber) {
        // A value with no integer form clears the number, and GetAttachment then answers an empty
        // value.
        mSequenceNumber = value.AsInteger().value_or(kNoSequenceNumber);
    } else {
        OrbAttachmentBearer::SetAttachment(key, std::move(value), mode);
    }
}

void OrbSampleBuffer::CopyNonRequiredAttachments(const OrbSampleBuffer& source, AttachmentMode mode) {
    if (const Ref<Dictionary> attachments = source.CopyDictionaryOfAttachments(mode))
        SetAttachments(*attachments, mode);
}

bool OrbSampleBuffer::HasSampleAttachments() const {
    const std::lock_guard lock(mAttachmentMutex);
    return !mSampleAttachments.empty();
}

Value OrbSampleBuffer::GetSampleAttachment(std::size_t sample, Key key) const {
    const std::lock_guard lock(mAttachmentMutex);
    for (const SampleAttachment& attachment : mSampleAttachments) {
        if (attachment.sample == sample && attachment.key == key) return attachment.value;
    }
    return {};
}

void OrbSampleBuffer::SetSampleAttachment(std::size_t sample, Key key, Value value) {
    const std::lock_guard lock(mAttachmentMutex);
    // The old entry goes first, so a sample has at most one value for a key, and setting null is
    // the way to remove it.
    std::erase_if(mSampleAttachments,
                  [&](const SampleAttachment& old) { return old.sample == sample && old.key == key; });
    if (!value.IsNull()) mSampleAttachments.push_back({sample, key, std::move(value)});
}

void OrbSampleBuffer::CopySampleAttachments(const OrbSampleBuffer& source) {
    // The source's lock is released before SetSampleAttachment takes this buffer's. The two are
    // not held together, so buffers copying from each other, or one from itself, cannot deadlock
    // here. Entries this buffer has for other samples or keys stay.
    std::unique_lock lock(source.mAttachmentMutex);
    std::vector<SampleAttachment> attachments = source.mSampleAttachments;
    lock.unlock();
    for (auto& [sample, key, value] : attachments) SetSampleAttachment(sample, key, std::move(value));
}

void OrbSampleBuffer::CopyAllAttachments(const OrbSampleBuffer& source) {
    std::unique_lock lock(source.mAttachmentMutex);
    std::vector<Attachment> attachments = source.mAttachments;
    lock.unlock();
    // Calls the base directly, past the override that diverts the sequence number. That number is
    // not taken from the source's field, so this buffer keeps its own.
    for (auto& [key, value, mode] : attachments) OrbAttachmentBearer::SetAttachment(key, std::move(value), mode);
    CopySampleAttachments(source);
}

}  // namespace Cairn
