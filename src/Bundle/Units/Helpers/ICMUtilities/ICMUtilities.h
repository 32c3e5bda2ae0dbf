#pragma once

// What lies between sample buffers and the codec sessions: descriptions, sizes and sample flags.

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/SampleBuffer.h"
#include "Platform/Video/ImageDescription.h"

namespace KEL::Unit::Helpers::ICMUtilities {

bool CodecOnlyHasIFrames(FourCC codecType);

Ref<OrbFormatDescription> CreateVideoFormatDescription(const ImageDescription& description);
// The temporal quality of an intra-only stream is 0. kErr_Param for null, and for anything but video.
ImageDescription CreateImageDescriptionHandle(const OrbFormatDescription* format);

// Shrinks a side of the requested size where that shows the source's clean aperture in its true shape.
VideoDimensions FixDimensionsToObeyPASP(const ImageDescription& source, VideoDimensions requested);

// MediaSampleFlag bits to and from the attachments of a buffer's first sample. Attaching is kCairnErr_BadInputData for
// a buffer that has, or would get, attachments for several samples.
void AttachMediaSampleFlagsToSampleBuffer(UInt32 flags, OrbSampleBuffer& buffer);
UInt32 GetMediaSampleFlagsFromSampleBuffer(const OrbSampleBuffer& buffer);

}  // namespace KEL::Unit::Helpers::ICMUtilities

namespace KEL::Unit::Helpers::VTUtilities {

enum class FrameType : UInt32 {
    Needed = 0,     // others may depend on it
    Reordered = 1,  // not a sync frame; frames that follow it may be shown before it
    Droppable = 2,
};

// kCairnErr_BadInputData for a buffer with attachments for several samples.
FrameType GetFrameType(const OrbSampleBuffer& buffer);

}  // namespace KEL::Unit::Helpers::VTUtilities
