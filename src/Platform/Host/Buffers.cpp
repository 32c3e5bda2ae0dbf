/*
 * Tells whether a stream holds intra frames only, and reads and writes the typed attachments that
 * units leave on sample buffers. The attachment functions work in pairs over one key: one stores a
 * number or a record, the other hands it back as an optional, so the caller has to deal with its
 * absence. Nothing is kept here between calls; the state lives on the buffer or description passed
 * in.
 */
#include "Platform/Host/Buffers.h"

#include <algorithm>

namespace Cairn {
namespace {

// The DV family and the uncompressed pictures that decoders and digitizers deliver. Any other intra-only stream says so
// in its extensions.
constexpr FourCC kIntraOnlyCodecs[] = {
    "dvc "_4cc, "dvcp"_4cc, "dvpp"_4cc, "dv5n"_4cc, "dv5p"_4cc, "dv1n"_4cc, "dv1p"_4cc, "dvhp"_4cc, "dvhq"_4cc,
    "dvh5"_4cc, "dvh6"_4cc, "2vuy"_4cc, "yuvs"_4cc, "yuv2"_4cc, "v210"_4cc, "y420"_4cc, "raw "_4cc, "BGRA"_4cc,
};
constexpr FourCC kDeepestRawPixelType = 40;  // small codec types are pixel depths

}  // namespace

bool CairnFormatDescriptionGetOnlyHasIFrames(const OrbFormatDescription* description) {
    if (!description) return false;
    // Only a true extension settles the answer here. One that is false or absent falls through to
    // the codec, so a 'dvcp' stream marked false still yields true.
    if (description->GetExtension(kCairnFormatDescriptionExtensionKey_OnlyHasIFrames) == Value(true)) return true;

    const FourCC type = description->GetMediaSubType();
    if (description->GetMediaType() == kMediaType_Muxed) return type == kMuxedStreamType_DV;
    // The lower bound keeps a type of 0 from passing as a pixel depth: 24 is accepted, 0 is not,
    // and 'avc1' is far above 40 and not in the table.
    return description->GetMediaType() == kMediaType_Video &&
           ((type > 0 && type <= kDeepestRawPixelType) || std::ranges::count(kIntraOnlyCodecs, type) > 0);
}

Ref<OrbSampleBuffer> CairnSampleBufferCreateNoDataMarker(SInt32 reason, OrbFormatDescription* format,
                                                         UInt64 sequenceNumber, UInt32 discontinuityFlags) {
    Ref<OrbSampleBuffer> marker = OrbSampleBuffer::Create(
        {.format = Retain(format), .sequenceNumber = sequenceNumber, .discontinuityFlags = discontinuityFlags});
    marker->SetAttachment(kCairnSampleBufferAttachmentKey_NoDataMarker, reason);
    return marker;
}

std::optional<SInt32> GetNoDataReason(const OrbSampleBuffer& buffer) {
    // kNoDataReason_Unknown is 0, so a marker is recognised by the optional having a value, not by
    // the number being nonzero.
    return buffer.GetAttachment(kCairnSampleBufferAttachmentKey_NoDataMarker).AsInteger();
}

std::optional<UInt64> GetAttachedHostTime(const OrbSampleBuffer& buffer) {
    return buffer.GetAttachment(kCairnSampleBufferAttachmentKey_HostTime).AsInteger();
}

void AttachHostTime(OrbSampleBuffer& buffer, UInt64 hostTime) {
    buffer.SetAttachment(kCairnSampleBufferAttachmentKey_HostTime, hostTime);
}

std::optional<SMPTETime> GetAttachedSMPTETime(const OrbSampleBuffer& buffer) {
    return buffer.GetAttachment(kCairnSampleBufferAttachmentKey_SMPTETime).AsRecord<SMPTETime>();
}

void AttachSMPTETime(OrbSampleBuffer& buffer, const SMPTETime& time) {
    buffer.SetAttachment(kCairnSampleBufferAttachmentKey_SMPTETime, Value::FromRecord(time));
}

}  // namespace Cairn
