#pragma once

#include <mutex>

#include "Platform/Core/Value.h"

namespace Cairn {

enum class AttachmentMode : UInt32 { ShouldNotPropagate = 0, ShouldPropagate = 1 };

// An object that carries values under keys, each with its mode. Safe when threads share the object.
class OrbAttachmentBearer : public Object {
public:
    // The null value for an absent key.
    virtual Value GetAttachment(Key key) const;
    // The null value removes the attachment.
    virtual void SetAttachment(Key key, Value value, AttachmentMode mode = AttachmentMode::ShouldPropagate);

    void SetAttachments(const Dictionary& attachments, AttachmentMode mode = AttachmentMode::ShouldPropagate);
    // Null when there is none of that mode.
    Ref<Dictionary> CopyDictionaryOfAttachments(AttachmentMode mode) const;

protected:
    struct Attachment {
        Key key;
        Value value;
        AttachmentMode mode;
    };

    mutable std::mutex mAttachmentMutex;
    std::vector<Attachment> mAttachments;
};

}  // namespace Cairn
