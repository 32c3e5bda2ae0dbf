/*
 * Keeps attachments in a vector that is searched in order under a mutex, with one entry for a key
 * and no null values stored. Setting several takes the lock anew for each, so another thread may
 * see part of the set.
 */
#include "Platform/MediaCore/Attachments.h"

#include <algorithm>

namespace Cairn {

Value OrbAttachmentBearer::GetAttachment(Key key) const {
    const std::lock_guard lock(mAttachmentMutex);
    const auto attachment = std::ranges::find(mAttachments, key, &Attachment::key);
    return attachment != mAttachments.end() ? attachment->value : Value();
}

void OrbAttachmentBearer::SetAttachment(Key key, Value value, AttachmentMode mode) {
    Value replaced;  // let go of after the lock, since that may run a free callback
    const std::lock_guard lock(mAttachmentMutex);
    const auto attachment = std::ranges::find(mAttachments, key, &Attachment::key);
    if (attachment == mAttachments.end()) {
        if (!value.IsNull()) mAttachments.push_back({key, std::move(value), mode});
        return;
    }
    // The old value moves out here, so the erase below destroys a null value while the lock is
    // held.
    replaced = std::exchange(attachment->value, std::move(value));
    attachment->mode = mode;
    if (attachment->value.IsNull()) mAttachments.erase(attachment);
}

void OrbAttachmentBearer::SetAttachments(const Dictionary& attachments, AttachmentMode mode) {
    // SetAttachment locks the mutex itself; holding it here as well would deadlock, since
    // std::mutex is not recursive.
    for (const auto& [key, value] : attachments) SetAttachment(key, value, mode);
}

Ref<Dictionary> OrbAttachmentBearer::CopyDictionaryOfAttachments(AttachmentMode mode) const {
    Ref<Dictionary> dictionary;
    const std::lock_guard lock(mAttachmentMutex);
    for (const Attachment& attachment : mAttachments) {
        if (attachment.mode != mode) continue;
        if (!dictionary) dictionary = Dictionary::Create();
        dictionary->Set(attachment.key, attachment.value);
    }
    return dictionary;
}

}  // namespace Cairn
