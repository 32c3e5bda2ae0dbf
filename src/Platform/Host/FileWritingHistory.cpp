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

void FileWritingHistory::Add(FileWritingEvent event) {
    const std::lock_guard lock(mMutex);
    const UInt64 leftOut = mLeftOut;
    if (event.kind == FileWritingEvent::Kind::Start) event.buffersLeftOut = leftOut - mLeftOutAtLastEvent;
    mLeftOutAtLastEvent = leftOut;
    mEvents.push_back(event);
}

}  // namespace Cairn
