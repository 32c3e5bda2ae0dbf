/*
 * Encodes samples into packets with a libav codec. Open picks the rate, sample format and bit
 * rate, opens the codec and records the resulting format. Add puts samples of any length into a
 * fifo, from which Encode cuts frames of the codec's size, and finished packets go to the caller's
 * OutputStock. Finish sends what is left as a last frame and drains the codec, so it ends the
 * stream. Samples must already have the rate, channels and sample format that the getters report.
 */
#include "Platform/Audio/AudioConverterEncoder.h"

#include <algorithm>
#include <cmath>

#include "Platform/Audio/AudioConverterCodecs.h"
#include "Platform/Audio/AudioConverterCookies.h"
#include "Platform/Host/AudioCompressionOptions.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
}

namespace Cairn::AudioConversion {
namespace {

struct LibAVDeleter {
    // These three libav functions take the address of a pointer and set it to null. Here that is
    // only the parameter, which is enough because the owner gives up its own pointer.
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
    void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};
template <typename T>
using LibAVPointer = std::unique_ptr<T, LibAVDeleter>;

constexpr int kFifoFrames = 4096;  // to begin with; it grows
// Used when the codec leaves its frame_size at 0, meaning that it accepts frames of any length.
constexpr int kFrameSizeOfCodecsThatTakeAny = 1024;

// The rate asked for, or the input's, or the nearest that the encoder has.
int RateFor(const AVCodec& codec, double asked, double inputRate) {
    double wanted = asked > 0 ? asked : inputRate;
    if (wanted <= 0) wanted = 48000;
    // Without a list the codec takes any rate, and a fractional one is rounded, as 44099.6 to
    // 44100.
    if (!codec.supported_samplerates) return int(std::lround(wanted));
    int best = codec.supported_samplerates[0];
    // The list ends with 0. For 46000, a list of 44100 and 48000 gives 44100, being 1900 away and
    // not 2000; on a tie the earlier entry stays.
    for (const int* rate = codec.supported_samplerates; *rate; ++rate)
        if (std::abs(*rate - wanted) < std::abs(best - wanted)) best = *rate;
    return best;
}

}  // namespace

struct Encoder::State {
    LibAVPointer<AVCodecContext> context;
    LibAVPointer<AVAudioFifo> fifo;  // samples that wait for a whole packet
    SInt64 position = 0;             // frames sent to the codec
    AudioStreamBasicDescription format;
    // As requested; empty when the caller named none and the default layout for the channel count
    // is used.
    std::optional<UInt64> speakers;
};

// Gives null when there is no encoder for the format or the codec refuses the setup, and throws
// only when memory for the fifo runs out.
std::unique_ptr<Encoder> Encoder::Open(const Request& request) {
    const AudioStreamBasicDescription& output = request.output;
    const AVCodec* codec = avcodec_find_encoder(AVCodecID(EncoderOf(output.mFormatID)));
    if (!codec) return nullptr;
    LibAVPointer<AVCodecContext> context(avcodec_alloc_context3(codec));

    const int rate = RateFor(*codec, output.mSampleRate, request.inputRate);
    context->sample_rate = rate;
    // With a tick of one sample, timestamps and packet durations are plain frame counts, which
    // Encode relies on.
    context->time_base = {1, rate};
    if (!request.speakers || av_channel_layout_from_mask(&context->ch_layout, *request.speakers) != 0)
        av_channel_layout_default(&context->ch_layout, int(output.mChannelsPerFrame));

    UInt32 depth = 16;
    switch (output.mFormatID) {
    case kAudioFormatALAC:
        depth = DepthForLosslessFlag(output.mFormatFlags);
        // A description without a depth follows the source. Depths above 16 are all encoded as 24
        // bits in 32-bit samples, so 20 bits become 24.
        if (depth == 0) depth = request.sourceDepth;
        context->sample_fmt = depth <= 16 ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S32P;
        context->bits_per_raw_sample = depth <= 16 ? 16 : 24;
        break;
    case kAudioFormatAAC:
        context->sample_fmt = AV_SAMPLE_FMT_FLTP;
        // Makes the codec put the AudioSpecificConfig into extradata, from which GetCookie builds
        // the cookie.
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        break;
    default:  // MPEG-1 layer II
        context->sample_fmt = AV_SAMPLE_FMT_S16;
        break;
    }
    context->bit_rate = DefaultBitRate(output.mFormatID, output.mChannelsPerFrame, rate);
    if (request.settings) {
        // A rate from the settings replaces the default, so this has to come after the default and
        // before the codec is opened.
        if (const std::optional<SInt64> bitRate = request.settings->Get(kCairnAudioSettingsKey_BitRate).AsInteger())
            context->bit_rate = *bitRate;
    }
    if (avcodec_open2(context.get(), codec, nullptr) != 0) return nullptr;

    auto state = std::make_unique<State>();
    // Made after opening, when the sample format and channel count are final. The fifo must match
    // both, as frames are read from it straight into the codec's format.
    state->fifo.reset(av_audio_fifo_alloc(context->sample_fmt, context->ch_layout.nb_channels, kFifoFrames));
    if (!state->fifo) Throw(kErr_OutOfMemory);
    state->format = output;
    state->format.mSampleRate = rate;
    state->format.mFormatFlags = output.mFormatID == kAudioFormatALAC ? LosslessFlagForDepth(depth) : 0;
    state->format.mBytesPerPacket = 0;
    // The codec decides its frame size while opening, so this cannot be filled in any earlier.
    state->format.mFramesPerPacket = UInt32(context->frame_size);
    state->format.mBytesPerFrame = 0;
    state->format.mBitsPerChannel = 0;
    state->speakers = request.speakers;
    // The context moves last because the lines above still read from it.
    state->context = std::move(context);
    return std::unique_ptr<Encoder>(new Encoder(std::move(state)));
}

Encoder::Encoder(std::unique_ptr<State> state) : mState(std::move(state)) {}

// Defined here because destroying the unique_ptr needs the complete State.
Encoder::~Encoder() = default;

const AudioStreamBasicDescription& Encoder::GetFormat() const {
    return mState->format;
}

const std::optional<UInt64>& Encoder::GetSpeakers() const {
    return mState->speakers;
}

UInt32 Encoder::GetChannels() const {
    return UInt32(mState->context->ch_layout.nb_channels);
}

int Encoder::GetSampleRate() const {
    return mState->context->sample_rate;
}

// An AVSampleFormat as a plain number. The planar formats, for AAC and ALAC, want one plane per
// channel in Add; the interleaved one for layer II wants a single plane.
int Encoder::GetSampleFormat() const {
    return mState->context->sample_fmt;
}

Status Encoder::Add(const std::uint8_t* const* planes, int frames, OutputStock& stock) {
    // The casts only meet the signature of the C function, which reads from the planes without
    // changing them.
    void* const* data = reinterpret_cast<void* const*>(const_cast<std::uint8_t* const*>(planes));
    if (av_audio_fifo_write(mState->fifo.get(), const_cast<void**>(data), frames) < frames) Throw(kErr_OutOfMemory);
    return Encode(false, stock);
}

Status Encoder::Finish(OutputStock& stock) {
    return Encode(true, stock);
}

// Unless final, a remainder shorter than a frame stays in the fifo for the next call. With a frame
// size of 1152, 3000 samples give two frames and leave 696.
Status Encoder::Encode(bool final, OutputStock& stock) {
    AVCodecContext* context = mState->context.get();
    AVAudioFifo* fifo = mState->fifo.get();
    // One frame may yield no packet or several, as codecs hold samples back, so packets are
    // fetched until the codec has none ready. The bytes are copied because the unref releases the
    // packet's own.
    const auto receivePackets = [&] {
        LibAVPointer<AVPacket> packet(av_packet_alloc());
        while (avcodec_receive_packet(context, packet.get()) == 0) {
            EncodedPacket encoded;
            const auto* bytes = reinterpret_cast<const std::byte*>(packet->data);
            encoded.bytes.assign(bytes, bytes + packet->size);
            encoded.frames = packet->duration > 0 ? UInt32(packet->duration) : UInt32(context->frame_size);
            stock.Add(std::move(encoded));
            av_packet_unref(packet.get());
        }
    };

    Status failure = kNoErr;
    const int frameSize = context->frame_size > 0 ? context->frame_size : kFrameSizeOfCodecsThatTakeAny;
    const bool takesShortFrames = context->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
    while (av_audio_fifo_size(fifo) >= frameSize || (final && av_audio_fifo_size(fifo) > 0)) {
        const int frames = std::min(av_audio_fifo_size(fifo), frameSize);
        LibAVPointer<AVFrame> frame(av_frame_alloc());
        // Only the last frame can be short. If the codec takes whole frames only, 696 samples are
        // sent as 1152, with 456 of silence at the end.
        frame->nb_samples = frames < frameSize && !takesShortFrames ? frameSize : frames;
        frame->format = context->sample_fmt;
        frame->sample_rate = context->sample_rate;
        av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
        // libav sizes the buffer from the sample count, format and layout, so these are set first.
        // The samples are still in the fifo if this throws.
        if (av_frame_get_buffer(frame.get(), 0) != 0) Throw(kErr_OutOfMemory);
        av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), frames);
        // The last frame of a codec that takes only whole frames ends in silence.
        if (frame->nb_samples > frames) {
            av_samples_set_silence(frame->data, frames, frame->nb_samples - frames, frame->ch_layout.nb_channels,
                                   context->sample_fmt);
        }
        frame->pts = mState->position;
        // Counts the silence too, so timestamps keep matching what the codec was given.
        mState->position += frame->nb_samples;
        // A refused frame is lost, since its samples have left the fifo, but the loop goes on with
        // the next one and the failure is returned at the end.
        if (avcodec_send_frame(context, frame.get()) != 0) KeepFirstError(failure, kErr_Unknown);
        receivePackets();
    }
    if (final) {
        // A null frame tells the codec that the stream is over, and it hands out the packets it
        // held back. After that it accepts no more frames, and nothing here reopens it.
        avcodec_send_frame(context, nullptr);
        receivePackets();
    }
    return failure;
}

std::vector<std::byte> Encoder::GetCookie() const {
    const AVCodecContext& context = *mState->context;
    if (!context.extradata) return {};
    const ByteSpan extradata(reinterpret_cast<const std::byte*>(context.extradata), context.extradata_size);
    switch (mState->format.mFormatID) {
    case kAudioFormatAAC: {
        const auto bitRate = static_cast<UInt32>(context.bit_rate);
        // The one bit rate serves as both average and maximum. The buffer size is the same 768
        // bytes a channel that MaximumEncoderPacketSize allows.
        return MakeESDescriptorCookie(extradata, bitRate, bitRate, 768 * mState->format.mChannelsPerFrame);
    }
    // The encoder's extradata has an atom header before the config, which is dropped here to leave
    // the bare 24 bytes.
    case kAudioFormatALAC: return ALACConfigFromCookie(extradata).value_or(std::vector<std::byte>{});
    default: return {};
    }
}

}  // namespace Cairn::AudioConversion
