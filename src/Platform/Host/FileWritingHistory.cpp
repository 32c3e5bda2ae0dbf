#include "Platform/Host/FileWritingHistory.h"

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
    return {mWritten, mLeftOut, mPicturesLeftOut, mSoundLeftOut};
}

void FileWritingHistory::Count(const OrbSampleBuffer& buffer, bool written) {
    if (!buffer.GetDataBuffer()) return;
    const std::lock_guard lock(mMutex);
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
    mEvents.push_back(event);
}

}  // namespace Cairn
