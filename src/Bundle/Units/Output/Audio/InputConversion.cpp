/*
 * Takes an input's format apart, makes the converter it needs and holds the buffers that a
 * conversion reads. Setup lets go of the previous converter and format before it fills in the new
 * ones. Lend and Unlend then bracket one conversion and leave the converter and the format as they
 * are.
 */
#include "Bundle/Units/Output/Audio/InputConversion.h"

#include "Bundle/Utility/Logging.h"

namespace KEL::Unit {

AudioStreamBasicDescription DeviceSideFormat(const AudioStreamBasicDescription& device, UInt32 channels) {
    return AudioStreamBasicDescription::PCM(device.mSampleRate, channels, 32, kAudioFormatFlagsCanonical);
}

// The channel count isn't compared, because Setup gives the output the input's own count. Float
// input at 44100 Hz for a device at 48000 Hz differs in the rate alone and still needs a
// converter.
bool NeedsConverter(const AudioStreamBasicDescription& in, const AudioStreamBasicDescription& out) {
    return in.mFormatID != out.mFormatID || in.mFormatFlags != out.mFormatFlags || in.mSampleRate != out.mSampleRate ||
           in.mBitsPerChannel != out.mBitsPerChannel || in.mBytesPerFrame != out.mBytesPerFrame ||
           in.mFramesPerPacket != out.mFramesPerPacket || in.mBytesPerPacket != out.mBytesPerPacket;
}

AudioStreamBasicDescription InputConversion::Setup(Ref<OrbFormatDescription> description,
                                                   const AudioStreamBasicDescription& device) {
    mDescription = std::move(description);
    Require(mDescription != nullptr, kCairnErr_BadInputData);
    // Must come before the reads below, because it also wipes the format and the channel layout.
    ClearConverter();
    mFormat = mDescription->GetStreamBasicDescription();
    mChannelLayout = mDescription->GetChannelLayout();
    const std::vector<std::byte> cookie(mDescription->GetMagicCookie().begin(), mDescription->GetMagicCookie().end());

    const AudioStreamBasicDescription output = DeviceSideFormat(device, mFormat.mChannelsPerFrame);
    if (NeedsConverter(mFormat, output)) {
        try {
            mConverter = AudioConverter::Create(mFormat, output);
            if (!cookie.empty()) mConverter->SetDecompressionMagicCookie(cookie);
        } catch (...) {
            KEL_LOG_ERROR("### Err %ld", static_cast<long>(CurrentExceptionStatus()));
            throw;
        }
    }
    // One empty entry for each buffer of the input's format, until Lend puts a real list in its
    // place.
    mBufferList.assign(mFormat.GetBufferCount(), {});
    return output;
}

void InputConversion::ClearConverter() {
    mConverter = nullptr;
    mFormat = {};
    mChannelLayout.reset();
    mBufferList.clear();
    mPacketDescriptions.clear();
}

void InputConversion::Clear() {
    ClearConverter();
    mDescription = nullptr;
}

void InputConversion::Lend(const AudioBufferList& buffers,
                           std::vector<AudioStreamPacketDescription> packetDescriptions) {
    mBufferList = buffers;
    mPacketDescriptions = std::move(packetDescriptions);
}

void InputConversion::Unlend() {
    // The list keeps its length and loses its contents, so nothing lent stays reachable after the
    // conversion.
    mBufferList.assign(mBufferList.size(), {});
    mPacketDescriptions.clear();
}

}  // namespace KEL::Unit
