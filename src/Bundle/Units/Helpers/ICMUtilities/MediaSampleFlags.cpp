/*
 * Converts between a word of media sample flags and the boolean attachments of a buffer's first
 * sample. One table drives both directions: attaching writes an entry's value for each bit that is
 * set, and reading sets an entry's bit when the attachment is present and equal to that value.
 * Both throw for a buffer of several samples that carries attachments, since one word describes
 * one sample.
 */
#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Bundle/Utility/Logging.h"

namespace KEL::Unit::Helpers::ICMUtilities {
namespace {

constinit LogModule sLog{"ICMUtilities.Debug"};

struct FlagKey {
    UInt32 flag;
    const Key& key;
    bool value;
};

// QuickTime's media sample flags and the first sample's attachments that say the same, in the order they are set.
const FlagKey kFlagKeys[] = {
    {0x1, kOrbSampleAttachmentKey_NotSync, true},
    {0x10000, kOrbSampleAttachmentKey_PartialSync, true},
    {0x1000000, kOrbSampleAttachmentKey_HasRedundantCoding, true},
    {0x2000000, kOrbSampleAttachmentKey_HasRedundantCoding, false},
    {0x4000000, kOrbSampleAttachmentKey_IsDependedOnByOthers, true},
    {0x8000000, kOrbSampleAttachmentKey_IsDependedOnByOthers, false},
    {0x10000000, kOrbSampleAttachmentKey_DependsOnOthers, true},
    {0x20000000, kOrbSampleAttachmentKey_DependsOnOthers, false},
    {0x40000000, kOrbSampleAttachmentKey_EarlierDisplayTimesAllowed, true},
};

}  // namespace

// Of a pair of opposite flags, the false one wins: it is set last.
void AttachMediaSampleFlagsToSampleBuffer(UInt32 flags, OrbSampleBuffer& buffer) {
    KEL_LOG(sLog, 1, "buffer = %p, media sample flags = %08x", static_cast<void*>(&buffer), flags);
    if (buffer.GetNumSamples() > 1 && (flags != 0 || buffer.HasSampleAttachments())) {
        KEL_LOG(sLog, 1, "too many sample attachment values:  %d", static_cast<int>(buffer.GetNumSamples()));
        Throw(kCairnErr_BadInputData);
    }
    for (const FlagKey& entry : kFlagKeys) {
        // A clear bit leaves its attachment as it was. Flags 0x8000001 set NotSync to true and
        // IsDependedOnByOthers to false, and touch nothing else.
        if (flags & entry.flag) buffer.SetSampleAttachment(0, entry.key, entry.value);
    }
}

UInt32 GetMediaSampleFlagsFromSampleBuffer(const OrbSampleBuffer& buffer) {
    if (!buffer.HasSampleAttachments()) return 0;
    Require(buffer.GetNumSamples() <= 1, kCairnErr_BadInputData);
    UInt32 flags = 0;
    for (const FlagKey& entry : kFlagKeys) {
        // An absent attachment matches neither entry of an opposite pair, so "not stated" reads
        // back with both bits clear.
        const std::optional<bool> value = buffer.GetSampleAttachment(0, entry.key).AsBoolean();
        if (value && *value == entry.value) flags |= entry.flag;
    }
    KEL_LOG(sLog, 1, "buffer = %p, media sample flags = %08x", static_cast<const void*>(&buffer), flags);
    return flags;
}

}  // namespace KEL::Unit::Helpers::ICMUtilities
