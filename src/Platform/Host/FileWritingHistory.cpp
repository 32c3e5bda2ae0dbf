#include "Platform/Host/FileWritingHistory.h"

#include "Platform/Host/Buffers.h"

namespace Cairn {

std::vector<FileWritingEvent> FileWritingHistory::GetEvents() const {
    const std::lock_guard lock(mMutex);
    return mEvents;
}

std::optional<FileWritingEvent> FileWritingHistory::GetLastEvent() const {
    const std::lock_guard lock(mMutex);
    return mEvents.empty() ? std::nullopt : std::optional(mEvents.back());
}

FileWritingHistory::Totals FileWritingHistory::GetTotals() const {
    const std::lock_guard lock(mMutex);
    return {mWritten, mLeftOut, mPicturesLeftOut, mSoundLeftOut, mPicturesLost, mSoundLost};
}

void FileWritingHistory::Count(const OrbSampleBuffer& buffer, bool written) {
    if (!buffer.GetDataBuffer()) return;
    const std::lock_guard lock(mMutex);
    CountLost(buffer);
    if (written) {
        ++mWritten;
        return;
    }
    ++mLeftOut;
    const OrbFormatDescription* format = buffer.GetFormatDescription();
    const FourCC kind = format ? format->GetMediaType() : FourCC{};
    Tally* tally = kind == kMediaType_Video ? &mPicturesLeftOut : kind == kMediaType_Audio ? &mSoundLeftOut : nullptr;
    if (!tally) return;
    ++tally->buffers;
    if (const OrbTime duration = buffer.GetDuration(); duration.IsNumeric()) tally->duration += duration;
}

void FileWritingHistory::CountLost(const OrbSampleBuffer& buffer) {
    const SInt64 lost = buffer.GetAttachment(kCairnSampleBufferAttachmentKey_BuffersLost).AsInteger().value_or(0);
    if (lost <= 0) return;
    const OrbFormatDescription* format = buffer.GetFormatDescription();
    const FourCC kind = format ? format->GetMediaType() : FourCC{};
    if (kind != kMediaType_Video && kind != kMediaType_Audio) return;
    // A loss after a stop belongs to it, also when the buffer that tells it begins the next file.
    FileWritingEvent* stop = nullptr;
    if (!mEvents.empty() && mEvents.back().kind == FileWritingEvent::Kind::Stop) {
        stop = &mEvents.back();
    } else if (mEvents.size() >= 2 && mWritten + mLeftOut == mCountedAtLastEvent &&
               mEvents.rbegin()[1].kind == FileWritingEvent::Kind::Stop) {
        stop = &mEvents.rbegin()[1];
    }
    Tally& tally =
        kind == kMediaType_Video ? (stop ? stop->picturesLost : mPicturesLost) : (stop ? stop->soundLost : mSoundLost);
    tally.buffers += static_cast<UInt64>(lost);
    if (const OrbTime duration = buffer.GetDuration(); duration.IsNumeric()) {
        tally.duration += duration * lost;
    }
}

void FileWritingHistory::Recount(const OrbSampleBuffer& buffer) {
    if (!buffer.GetDataBuffer()) return;
    const std::lock_guard lock(mMutex);
    if (mLeftOut == 0) return;
    --mLeftOut;
    ++mWritten;
    const OrbFormatDescription* format = buffer.GetFormatDescription();
    const FourCC kind = format ? format->GetMediaType() : FourCC{};
    Tally* tally = kind == kMediaType_Video ? &mPicturesLeftOut : kind == kMediaType_Audio ? &mSoundLeftOut : nullptr;
    if (!tally || tally->buffers == 0) return;
    --tally->buffers;
    if (const OrbTime duration = buffer.GetDuration(); duration.IsNumeric()) tally->duration -= duration;
}

void FileWritingHistory::Add(FileWritingEvent event) {
    const std::lock_guard lock(mMutex);
    const UInt64 leftOut = mLeftOut;
    event.buffersLeftOut = leftOut - mLeftOutAtLastEvent;
    mLeftOutAtLastEvent = leftOut;
    mCountedAtLastEvent = mWritten + mLeftOut;
    mEvents.push_back(event);
}

}  // namespace Cairn
