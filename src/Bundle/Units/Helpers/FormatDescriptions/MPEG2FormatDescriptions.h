#pragma once

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/FormatDescription.h"

namespace KEL::Unit::Helpers {

// An 'mp2v' description. An HDV or XDCAM HD format code, such as 'hdv2', gives it a name, a conformance key and tags.
Ref<OrbFormatDescription> createMPEG2OrbVideoFormatDescription(FourCC code, VideoDimensions dimensions);
Ref<OrbFormatDescription> createGenericVideoFormatDescription();
// MPEG-1 layer II, 48 kHz stereo.
Ref<OrbFormatDescription> createGenericAudioFormatDescription();
// A transport stream. Either constituent may be null.
Ref<OrbFormatDescription> createMuxedFormatDescription(OrbFormatDescription* video, OrbFormatDescription* audio);
Ref<OrbFormatDescription> createMuxedFormatDescriptionForQTVideoFormat(FourCC code, VideoDimensions dimensions);

// Descriptions that all MPEG-2 units share, on any thread. They are lent, and live as long as the process.
class MPEG2FormatDescriptions {
public:
    struct VideoTraits {
        bool progressive = false;
        bool is24p = false;
        bool isVBR = false;

        bool operator==(const VideoTraits&) const = default;
    };

    MPEG2FormatDescriptions() = delete;

    static void BuildDescriptions();

    // Null until BuildDescriptions has run.
    static OrbFormatDescription* GetMuxedDescription();
    static OrbFormatDescription* GetProxyAudioFormatDescription();
    static OrbFormatDescription* GetProxyVideoFormatDescription();

    // The same object for the same sequence header and traits; null when the data has no such header. Both calls are
    // kErr_Param for empty data.
    static OrbFormatDescription* GetFullVideoDescription(ByteSpan data, VideoTraits traits);
    static OrbFormatDescription* GetFullAudioDescription(ByteSpan data);
};

}  // namespace KEL::Unit::Helpers
