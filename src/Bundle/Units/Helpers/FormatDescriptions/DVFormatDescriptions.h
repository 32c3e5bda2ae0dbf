#pragma once

#include "Bundle/Units/Helpers/FormatDescriptions/KEL_Unit_Helpers_DVFrameAccess.h"
#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/FormatDescription.h"

namespace KEL::Unit::Helpers {

// The rows of the fixed set of DV video descriptions.
enum DVVideoIndex : UInt32 {
    kDVVideo_NTSC,
    kDVVideo_NTSCWide,
    kDVVideo_PAL,
    kDVVideo_PALWide,
    kDVVideo_DVCProPAL,
    kDVVideo_DVCProPALWide,
    kDVVideo_DVCPro50NTSC,
    kDVVideo_DVCPro50NTSCWide,
    kDVVideo_DVCPro50PAL,
    kDVVideo_DVCPro50PALWide,
    kDVVideo_720p60,
    kDVVideo_720p50,
    kDVVideo_1080i60,
    kDVVideo_1080p30,
    kDVVideo_1080i50,
    kDVVideo_1080p25,
    kDVVideoIndexCount,
};

// The same for audio, which is always 16-bit big-endian PCM.
enum DVAudioIndex : UInt32 {
    kDVAudio_44kStereo,
    kDVAudio_32kStereo,
    kDVAudio_32kFourChannels,
    kDVAudio_48kStereo,
    kDVAudio_48kFourChannels,
    kDVAudio_48kEightChannels,
    kDVAudioIndexCount,
};

struct DVFrameAudioIndex {
    UInt32 audioIndex = 0;
    UInt32 layoutIndex = 0;
};

// Empty for a frame that lacks the pack, or whose values have no row.
std::optional<UInt32> getVideoIndex(ByteSpan frame);
std::optional<DVFrameAudioIndex> getAudioIndex(ByteSpan frame);
std::optional<UInt32> getVideoIndex(const DVFrameMinder::VideoParameters& video);
std::optional<DVFrameAudioIndex> getAudioIndex(const DVFrameMinder::AudioParameters& audio);

// The descriptions of all DV streams, on any thread. They are lent, and live as long as the process, so that one format
// is always one object. A frame or a value that is not recognised gives nothing.
class DVFormatDescriptions {
public:
    struct FrameFormat {
        OrbFormatDescription* description = nullptr;
        FourCC codecType = 0;
        double nominalRate = 0;  // pictures a second, in decimal: 29.97
    };

    DVFormatDescriptions() = delete;

    // Builds the set now; otherwise the first getter does.
    static void BuildDescriptions();

    // Without constituents.
    static OrbFormatDescription* GetMuxedDescription();
    static std::optional<FrameFormat> GetMuxedDescription(ByteSpan frame);
    static OrbFormatDescription* GetMuxedDescriptionByIndex(UInt32 audioIndex, UInt32 videoIndex);
    // For a frame whose parameters are not all its own.
    static std::optional<FrameFormat> GetMuxedDescription(const DVFrameMinder::VideoParameters& video,
                                                          const DVFrameMinder::AudioParameters& audio);

    static std::optional<FrameFormat> GetVideoDescription(ByteSpan frame);
    static std::optional<FrameFormat> GetVideoDescription(const DVFrameMinder::VideoParameters& video);
    static OrbFormatDescription* GetVideoDescriptionByIndex(UInt32 videoIndex);

    static OrbFormatDescription* GetAudioDescription(UInt32 sampleRate, UInt32 channels, UInt32 layoutIndex);
    static OrbFormatDescription* GetAudioDescriptionByIndeces(UInt32 audioIndex, UInt32 layoutIndex);
};

}  // namespace KEL::Unit::Helpers
