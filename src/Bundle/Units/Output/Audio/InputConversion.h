#pragma once

#include <optional>
#include <vector>

#include "Bundle/Utility/KEL.h"
#include "Platform/Audio/AudioConverter.h"
#include "Platform/MediaCore/AudioTypes.h"
#include "Platform/MediaCore/FormatDescription.h"

namespace KEL::Unit {

// The device side's sample form: native float, packed, one buffer a channel, at the device's rate.
AudioStreamBasicDescription DeviceSideFormat(const AudioStreamBasicDescription& device, UInt32 channels);

// True when audio in `input` must go through a converter to become `output`.
bool NeedsConverter(const AudioStreamBasicDescription& input, const AudioStreamBasicDescription& output);

// The first stage of the audio output's chain: what the input is and how it becomes the device side's form. It holds
// the input's format description, its stream format and channel layout, the converter (none while the input is
// already in the device side's form) and the input's buffers and packet descriptions while the converter reads them.
//
// Call order: Setup for each new input format, then Lend, the converter's fills, Unlend for each buffer converted;
// ClearConverter or Clear to let go. Threads: the pull side calls all but Clear, under the unit's render lock, and
// Setup also under its mixer lock; Clear comes from the unit's clean-up, which a change of device makes under the
// render lock. Nothing here takes a lock of its own.
class InputConversion {
public:
    // Keeps `description` and makes a converter to the device side's form, when one is needed, with the input's magic
    // cookie. Returns the form that the converter gives. Throws what the converter's set-up throws, having kept the
    // description and the input's format.
    AudioStreamBasicDescription Setup(Ref<OrbFormatDescription> description, const AudioStreamBasicDescription& device);

    // The converter, the input's format and layout and the lent buffers go; the description stays.
    void ClearConverter();
    // And the description with them.
    void Clear();

    // The buffers and packet descriptions that the converter's input reads, while one buffer is converted.
    void Lend(const AudioBufferList& buffers, std::vector<AudioStreamPacketDescription> packetDescriptions);
    void Unlend();

    AudioConverter* Converter() const { return mConverter.Get(); }
    OrbFormatDescription* Description() const { return mDescription.Get(); }
    const AudioStreamBasicDescription& Format() const { return mFormat; }
    const std::optional<AudioChannelLayout>& ChannelLayout() const { return mChannelLayout; }
    const AudioBufferList& Buffers() const { return mBufferList; }
    std::span<const AudioStreamPacketDescription> PacketDescriptions() const { return mPacketDescriptions; }

private:
    Ref<OrbFormatDescription> mDescription;
    Ref<AudioConverter> mConverter;
    AudioStreamBasicDescription mFormat;
    std::optional<AudioChannelLayout> mChannelLayout;
    AudioBufferList mBufferList;
    std::vector<AudioStreamPacketDescription> mPacketDescriptions;
};

}  // namespace KEL::Unit
