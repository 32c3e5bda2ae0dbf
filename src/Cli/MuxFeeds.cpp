#include "Cli/MuxFeeds.h"

#include <algorithm>

#include "Cli/Console.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Host/UnitProperties.h"

namespace Cairn::Cli {
namespace {

// More sample frames than any DV frame holds: 1602 at 525/60, 1920 at 625/50, both at 48 kHz.
constexpr std::size_t kDVSoundFramesPerBuffer = 1920;
constexpr std::size_t kMPEGAudioFrameSize = 1152;  // bytes of a layer II frame at 384 kb/s and 48 kHz
constexpr double kMPEGAudioFrameSeconds = 1152.0 / 48000;
// How far silence may run ahead of the pictures read so far, while their end is not yet known.
constexpr double kSilenceLead = 1.0;

constexpr UInt32 kHDV1080Mode = 4;
constexpr UInt32 kHDV720Mode = 3;
constexpr UInt32 kVariableBitRateVbvDelay = 0xFFFF;

bool IsNTSCFrameSize(std::size_t size) {
    return size == 120'000 || size == 240'000 || size == 480'000;
}

bool IsPALFrameSize(std::size_t size) {
    return size == 144'000 || size == 288'000 || size == 576'000;
}

std::vector<std::byte> CopyBytes(const OrbSampleBuffer& buffer) {
    std::vector<std::byte> bytes;
    if (const OrbBlockBuffer* data = buffer.GetDataBuffer()) {
        bytes.resize(data->GetDataLength());
        data->CopyDataBytes(0, bytes);
    }
    return bytes;
}

// The offset of the first byte after the start code 00 00 01 `code`, or none.
std::optional<std::size_t> FindStartCode(ByteSpan bytes, UInt8 code) {
    for (std::size_t at = 0; at + 4 <= bytes.size(); ++at) {
        if (bytes[at] == std::byte{0} && bytes[at + 1] == std::byte{0} && bytes[at + 2] == std::byte{1} &&
            bytes[at + 3] == std::byte{code}) {
            return at + 4;
        }
    }
    return std::nullopt;
}

constexpr UInt8 kSequenceHeaderCode = 0xB3;
constexpr UInt8 kPictureStartCode = 0x00;

double SecondsOf(const OrbSampleBuffer& buffer) {
    const OrbTime duration = buffer.GetDuration();
    return duration.IsNumeric() ? duration.GetSeconds() : 0;
}

}  // namespace

MuxFeeds::MuxFeeds(Graph& graph, Format format, CairnUnit& mux, Port video, Port audio, Inputs inputs)
    : mFormat(format), mMux(mux), mVideo(video), mAudio(audio), mInputs(std::move(inputs)) {
    graph.Tap(video);
    graph.Tap(audio);
    graph.Feed(mux, 0, [this] { return PullVideo(); });
    graph.Feed(mux, 1, [this] { return PullAudio(); });
}

double MuxFeeds::GetPaddedSeconds() const {
    return static_cast<double>(mSound.paddedFrames) * mSound.frameSeconds;
}

Ref<OrbSampleBuffer> MuxFeeds::PullPicture(UInt32& flags) {
    RenderResult result = mVideo.unit->Render(mVideo.bus);
    flags = result.flags;
    return std::move(result.buffer);
}

RenderResult MuxFeeds::PullVideo() {
    UInt32 flags = 0;
    Ref<OrbSampleBuffer> picture = PullPicture(flags);
    if (flags & kEndOfStream) mPictures.ended = true;
    if (!picture) return {nullptr, flags};
    if (!mPictures.checked) CheckFirstPicture(*picture);
    if (mFormat == Format::HDV) CheckHDVPicture(*picture);

    if (mPictures.pairs) {
        // The second picture of a 720p frame follows the first in the same frame of the file.
        if (!mPictures.firstOfPair) {
            mPictures.firstOfPair = std::move(picture);
            return {nullptr, flags & ~kEndOfStream};
        }
        const Ref<OrbSampleBuffer> first = std::move(mPictures.firstOfPair);
        std::vector<std::byte> bytes = CopyBytes(*first);
        const std::vector<std::byte> second = CopyBytes(*picture);
        bytes.insert(bytes.end(), second.begin(), second.end());
        const std::size_t size = bytes.size();
        const OrbSampleTimingInfo timing{.duration = first->GetDuration() + picture->GetDuration(),
                                         .presentationTimeStamp = first->GetPresentationTimeStamp(),
                                         .decodeTimeStamp = kOrbTimeInvalid};
        picture = OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithMemoryBlock(std::move(bytes)),
                                           .format = Retain(first->GetFormatDescription()),
                                           .numSamples = 1,
                                           .timing = One(timing),
                                           .sizes = One(size),
                                           .sequenceNumber = first->GetSequenceNumber() / 2});
    }
    ++mPictures.pictures;
    mPictures.seconds += SecondsOf(*picture);
    return {std::move(picture), flags};
}

void MuxFeeds::CheckFirstPicture(const OrbSampleBuffer& picture) {
    mPictures.checked = true;
    const OrbFormatDescription* format = picture.GetFormatDescription();
    const FourCC codec = format ? format->GetMediaSubType() : 0;
    const std::size_t size = picture.GetDataBuffer() ? picture.GetDataBuffer()->GetDataLength() : 0;
    if (mFormat == Format::DV) {
        mPictures.pairs = codec == "dvhp"_4cc || codec == "dvhq"_4cc;
        const std::size_t frameSize = mPictures.pairs ? 2 * size : size;
        if (!IsNTSCFrameSize(frameSize) && !IsPALFrameSize(frameSize)) {
            throw CommandError(kCairnErr_BadInputData, mInputs.video.string(),
                               "its pictures are not DV, which a .dv file holds: give --video-codec dv");
        }
        mMux.SetProperty<UInt8>(kCairnUnitProperty_DVIsNTSC, IsNTSCFrameSize(frameSize) ? 1 : 0);
        return;
    }

    std::vector<std::byte> bytes = CopyBytes(picture);
    const std::optional<std::size_t> header = FindStartCode(bytes, kSequenceHeaderCode);
    if (!header || *header + 3 > bytes.size()) {
        throw CommandError(kCairnErr_BadInputData, mInputs.video.string(),
                           "its pictures are not MPEG-2 video, which HDV holds: give --video-codec mpeg2 --size "
                           "1440x1080");
    }
    BitReader fields(ByteSpan(bytes).subspan(*header, 3));
    const UInt32 width = fields.Read(12);   // horizontal_size_value
    const UInt32 height = fields.Read(12);  // vertical_size_value
    const UInt32 mode = width == 1440 && height == 1080  ? kHDV1080Mode
                        : width == 1280 && height == 720 ? kHDV720Mode
                                                         : 0;
    if (mode == 0) {
        throw CommandError(kCairnErr_BadInputData, mInputs.video.string(),
                           "its pictures are " + std::to_string(width) + "x" + std::to_string(height) +
                               ", and HDV holds 1440x1080 or 1280x720 at a constant bit rate: give --video-codec "
                               "mpeg2 --size 1440x1080");
    }
    mMux.SetProperty<UInt32>(kCairnUnitProperty_MPEG2MuxOperationMode, mode);
}

// The multiplexer paces the stream by each picture's vbv_delay: a variable rate would let it underflow unseen.
void MuxFeeds::CheckHDVPicture(const OrbSampleBuffer& picture) {
    std::vector<std::byte> scratch;
    const OrbBlockBuffer* data = picture.GetDataBuffer();
    if (!data) return;
    const ByteSpan bytes = data->AccessDataBytes(scratch);
    const std::optional<std::size_t> header = FindStartCode(bytes, kPictureStartCode);
    if (!header || *header + 4 > bytes.size()) return;
    BitReader fields(bytes.subspan(*header, 4));
    fields.Read(10);  // temporal_reference
    fields.Read(3);   // picture_coding_type
    const UInt32 vbvDelay = fields.Read(16);
    if (vbvDelay == kVariableBitRateVbvDelay) {
        throw CommandError(kCairnErr_BadInputData, mInputs.video.string(),
                           "its pictures have a variable bit rate, and HDV a constant one: give --video-codec mpeg2 "
                           "--bit-rate 25000000");
    }
}

void MuxFeeds::TakeSound(const OrbSampleBuffer& buffer) {
    const OrbFormatDescription* description = buffer.GetFormatDescription();
    if (!mSound.format) {
        const AudioStreamBasicDescription& format = description->GetStreamBasicDescription();
        mSound.format = Retain(const_cast<OrbFormatDescription*>(description));
        if (mFormat == Format::DV) {
            mSound.bytesPerFrame = format.mBytesPerFrame;
            mSound.frameSeconds = 1 / format.mSampleRate;
        } else {
            mSound.bytesPerFrame = kMPEGAudioFrameSize;
            mSound.frameSeconds = kMPEGAudioFrameSeconds;
        }
    }
    const std::vector<std::byte> bytes = CopyBytes(buffer);
    mSound.held.insert(mSound.held.end(), bytes.begin(), bytes.end());
    if (mFormat == Format::HDV && bytes.size() >= kMPEGAudioFrameSize) {
        // The last frame's header with no CRC and no padding, and every allocation 0: a frame of silence.
        mSound.silence.assign(kMPEGAudioFrameSize, std::byte{0});
        std::copy_n(bytes.end() - kMPEGAudioFrameSize, 4, mSound.silence.begin());
        mSound.silence[1] |= std::byte{0x01};
        mSound.silence[2] &= ~std::byte{0x02};
    }
}

Ref<OrbSampleBuffer> MuxFeeds::MakeSoundBuffer(std::vector<std::byte> bytes, std::size_t frames) {
    const double start = static_cast<double>(mSound.frames) * mSound.frameSeconds;
    mSound.frames += frames;
    const bool isDV = mFormat == Format::DV;
    const auto rate = static_cast<SInt32>(mSound.format->GetStreamBasicDescription().mSampleRate);
    const OrbSampleTimingInfo timing{
        .duration = isDV ? OrbTime::Make(1, rate) : OrbTime::MakeWithSeconds(kMPEGAudioFrameSeconds, rate),
        .presentationTimeStamp = OrbTime::MakeWithSeconds(start, rate),
        .decodeTimeStamp = kOrbTimeInvalid};
    const std::size_t size = isDV ? mSound.bytesPerFrame : kMPEGAudioFrameSize;
    return OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithMemoryBlock(std::move(bytes)),
                                    .format = mSound.format,
                                    .numSamples = frames,
                                    .timing = One(timing),
                                    .sizes = One(size),
                                    .sequenceNumber = mSound.nextSequenceNumber++});
}

// DV: the held bytes in buffers of 1920 sample frames, the last filled with silence; HDV: whole frames as they come.
Ref<OrbSampleBuffer> MuxFeeds::NextSoundBuffer() {
    const std::size_t unit =
        mFormat == Format::DV ? kDVSoundFramesPerBuffer * mSound.bytesPerFrame : kMPEGAudioFrameSize;
    std::size_t take = mFormat == Format::DV ? unit : mSound.held.size() / unit * unit;
    if (mSound.held.size() < unit) {
        if (!mSound.ended) return nullptr;
        // Silence from here: how far it may go depends on the pictures.
        const double sound = static_cast<double>(mSound.frames) * mSound.frameSeconds;
        const double limit = mPictures.seconds + (mPictures.ended ? 0 : kSilenceLead);
        if (sound >= limit) return nullptr;
        const std::size_t missing = unit - mSound.held.size();
        if (mFormat == Format::DV) {
            mSound.held.resize(unit, std::byte{0});
        } else {
            mSound.held = mSound.silence;
            take = unit;
        }
        mSound.paddedFrames += mFormat == Format::DV ? missing / mSound.bytesPerFrame : 1;
    }
    std::vector<std::byte> bytes(mSound.held.begin(), mSound.held.begin() + static_cast<std::ptrdiff_t>(take));
    mSound.held.erase(mSound.held.begin(), mSound.held.begin() + static_cast<std::ptrdiff_t>(take));
    const std::size_t frames = mFormat == Format::DV ? take / mSound.bytesPerFrame : take / kMPEGAudioFrameSize;
    return MakeSoundBuffer(std::move(bytes), frames);
}

RenderResult MuxFeeds::PullAudio() {
    while (!mSound.ended) {
        if (mSound.format) {
            const std::size_t unit =
                mFormat == Format::DV ? kDVSoundFramesPerBuffer * mSound.bytesPerFrame : kMPEGAudioFrameSize;
            if (mSound.held.size() >= unit) break;
        }
        RenderResult result = mAudio.unit->Render(mAudio.bus);
        if (result.buffer) {
            TakeSound(*result.buffer);
        } else if (!(result.flags & kEndOfStream)) {
            return {};
        }
        if (result.flags & kEndOfStream) mSound.ended = true;
    }
    if (!mSound.format) throw CommandError(kCairnErr_BadInputData, mInputs.audio.string(), "there is no sound in it");
    if (mFormat == Format::HDV && mSound.ended && mSound.silence.empty()) {
        throw CommandError(kCairnErr_BadInputData, mInputs.audio.string(), "its sound is not whole MPEG audio frames");
    }
    Ref<OrbSampleBuffer> buffer = NextSoundBuffer();
    // HDV's sound ends once it covers the pictures, which ends the stream; DV's never ends.
    if (!buffer && mSound.ended && mPictures.ended && mFormat == Format::HDV) return {nullptr, kEndOfStream};
    return {std::move(buffer), 0};
}

}  // namespace Cairn::Cli
