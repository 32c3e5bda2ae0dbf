/*
 * Keeps the log of a file output's events and the tallies of buffers written, left out or lost.
 * Count enters a buffer as written or left out, together with the losses and drops that its source
 * attached; Recount later moves a left-out buffer over to the written ones. Add appends an event
 * and notes how far the counts had come, which LostTallyFor uses to decide whether a loss belongs
 * to a past stop. mMutex guards all this, and the counting helpers expect their caller to hold it.
 */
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
    const SInt64 told = buffer.GetAttachment(kCairnSampleBufferAttachmentKey_BuffersLost).AsInteger().value_or(0);
    // A negative number becomes 0 before the cast could make it huge. Losses come before the other
    // counts, because LostTallyFor compares the totals with those at the last event.
    CountLost(buffer, static_cast<UInt64>(std::max<SInt64>(told, 0)));
    const SInt64 dropped = buffer.GetAttachment(kCairnSampleBufferAttachmentKey_BuffersLeftOut).AsInteger().value_or(0);
    CountLeftOut(buffer, static_cast<UInt64>(std::max<SInt64>(dropped, 0)));
    if (written) {
        ++mWritten;
        return;
    }
    CountLeftOut(buffer, 1);
}

// So many buffers of the kind of this one, each as long, that no file holds.
void FileWritingHistory::CountLeftOut(const OrbSampleBuffer& buffer, UInt64 count) {
    if (count == 0) return;
    mLeftOut += count;
    const OrbFormatDescription* format = buffer.GetFormatDescription();
    const FourCC kind = format ? format->GetMediaType() : FourCC{};
    Tally* tally = kind == kMediaType_Video ? &mPicturesLeftOut : kind == kMediaType_Audio ? &mSoundLeftOut : nullptr;
    // A buffer of another kind, such as a muxed one, is in the overall count but in neither tally.
    if (!tally) return;
    tally->buffers += count;
    if (const OrbTime duration = buffer.GetDuration(); duration.IsNumeric()) {
        tally->duration += duration * static_cast<SInt64>(count);
    }
}

void FileWritingHistory::CountLost(const OrbSampleBuffer& buffer, UInt64 lost, bool ofFileBegun) {
    const OrbFormatDescription* format = buffer.GetFormatDescription();
    const FourCC kind = format ? format->GetMediaType() : FourCC{};
    if (lost == 0 || (kind != kMediaType_Video && kind != kMediaType_Audio)) return;
    Tally& tally = LostTallyFor(kind, ofFileBegun);
    tally.buffers += lost;
    if (const OrbTime duration = buffer.GetDuration(); duration.IsNumeric()) {
        tally.duration += duration * static_cast<SInt64>(lost);
    }
}

// A loss after a stop belongs to it, also when the buffer that tells it, or the file that holds it, begins the next
// file.
FileWritingHistory::Tally& FileWritingHistory::LostTallyFor(FourCC kind, bool ofFileBegun) {
    // A stop that is the last event takes the loss. If a start followed it, the stop still takes
    // the loss while nothing has been counted since: with 42 buffers counted at the start, a loss
    // told at 42 goes to the stop, and one told at 43 to the running totals. ofFileBegun skips
    // that comparison, for a buffer that was counted earlier.
    FileWritingEvent* stop = nullptr;
    if (!mEvents.empty() && mEvents.back().kind == FileWritingEvent::Kind::Stop) {
        stop = &mEvents.back();
    } else if (mEvents.size() >= 2 && (ofFileBegun || mWritten + mLeftOut == mCountedAtLastEvent) &&
               mEvents.rbegin()[1].kind == FileWritingEvent::Kind::Stop) {
        stop = &mEvents.rbegin()[1];
    }
    if (kind == kMediaType_Video) return stop ? stop->picturesLost : mPicturesLost;
    return stop ? stop->soundLost : mSoundLost;
}

void FileWritingHistory::Recount(const OrbSampleBuffer& buffer, bool isLost) {
    if (!buffer.GetDataBuffer()) return;
    const std::lock_guard lock(mMutex);
    // The counts are unsigned, so they must not be taken below 0.
    if (mLeftOut == 0) return;
    --mLeftOut;
    // The sum of both counts stays the same, which keeps the comparison with mCountedAtLastEvent
    // valid.
    ++mWritten;
    if (isLost) CountLost(buffer, 1, /*ofFileBegun=*/true);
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
