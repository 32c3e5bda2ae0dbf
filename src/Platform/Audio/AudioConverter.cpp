/*
 * Converts audio between PCM and compressed forms, in either direction, on top of libavcodec and
 * libswresample. The public class forwards to a pipeline object that holds the stream state: a
 * decoder, a parser, a resampler, an encoder, and a stock of finished output. A fill pulls input
 * through a callback and pushes it stage by stage into the stock, then copies from the stock into
 * the caller's buffers. Decoder, parser and resampler are made when data first needs them, so a
 * setter stores its value and then resets, and the next data builds the stages anew. Zero packets
 * from the callback end a stream and flush the stages in order; later input starts a new stream.
 */
#include "Platform/Audio/AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "Platform/Audio/AudioConverterCodecs.h"
#include "Platform/Audio/AudioConverterCookies.h"
#include "Platform/Audio/AudioConverterEncoder.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/LibAV.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace Cairn {
namespace {

using namespace AudioConversion;

// Lets unique_ptr own the library's objects. Most of the free functions want the address of a
// pointer so that they can null it; here that is the by-value parameter, which is gone a moment
// later.
struct LibAVDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
    void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
    void operator()(SwrContext* resampler) const { swr_free(&resampler); }
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
template <typename T>
using LibAVPointer = std::unique_ptr<T, LibAVDeleter>;

// A channel layout that frees what it holds.
class ChannelLayout {
public:
    ChannelLayout() = default;
    explicit ChannelLayout(const AVChannelLayout& layout) { av_channel_layout_copy(&mLayout, &layout); }
    // Delegates to the copying constructor, because a layout with a custom order owns heap memory
    // and a plain struct copy would free it twice. With the copy operations declared there is no
    // implicit move, so std::move on a layout copies too.
    ChannelLayout(const ChannelLayout& other) : ChannelLayout(other.mLayout) {}
    ChannelLayout& operator=(const ChannelLayout& other) {
        // Without this test, self-assignment would clear the layout before copying from it.
        if (this != &other) {
            av_channel_layout_uninit(&mLayout);
            av_channel_layout_copy(&mLayout, &other.mLayout);
        }
        return *this;
    }
    ~ChannelLayout() { av_channel_layout_uninit(&mLayout); }

    static ChannelLayout Default(int channels) {
        ChannelLayout layout;
        av_channel_layout_default(&layout.mLayout, channels);
        return layout;
    }
    // Gives nothing for an empty mask or one that the library refuses, so that callers can fall
    // back to a default. A mask with two bits set gives a layout of two channels.
    static std::optional<ChannelLayout> FromMask(UInt64 mask) {
        ChannelLayout layout;
        if (mask == 0 || av_channel_layout_from_mask(&layout.mLayout, mask) != 0) return std::nullopt;
        return layout;
    }

    const AVChannelLayout* Get() const { return &mLayout; }
    int Count() const { return mLayout.nb_channels; }
    bool operator==(const ChannelLayout& other) const {
        return av_channel_layout_compare(&mLayout, &other.mLayout) == 0;
    }

private:
    AVChannelLayout mLayout{};
};

// The speakers that a layout names, or the usual ones for that many channels.
ChannelLayout ToLibAVLayout(const std::optional<AudioChannelLayout>& layout, UInt32 channels) {
    if (const std::optional<UInt64> mask = SpeakerMaskOf(layout, channels))
        if (std::optional<ChannelLayout> speakers = ChannelLayout::FromMask(*mask)) return *speakers;
    return ChannelLayout::Default(int(channels));
}

// Gives packed formats, never planar ones. TakePCM and the PCM branch of Sink rely on this: the
// samples of all channels lie interleaved behind the first data pointer.
AVSampleFormat ToLibAVFormat(NativeSample sample) {
    switch (sample) {
    case NativeSample::Int16: return AV_SAMPLE_FMT_S16;
    case NativeSample::Int32: return AV_SAMPLE_FMT_S32;
    case NativeSample::Float32: return AV_SAMPLE_FMT_FLT;
    case NativeSample::Float64: return AV_SAMPLE_FMT_DBL;
    }
    return AV_SAMPLE_FMT_NONE;
}

// Integer rates in the same ratio as two rates that may have fractions.
std::pair<int, int> WholeRates(double input, double output) {
    // The resampler takes integer rates and needs just their ratio. Whole rates pass unchanged;
    // otherwise both are scaled to thousandths and reduced. For 22050.5 to 44100 that gives
    // 22050500 and 44100000, with the divisor 500, so the result is 44101 and 88200. Finer
    // fractions are rounded away.
    const auto isWhole = [](double rate) { return rate == std::floor(rate); };
    if (isWhole(input) && isWhole(output)) return {int(input), int(output)};
    auto scaledInput = static_cast<SInt64>(std::llround(input * 1000));
    auto scaledOutput = static_cast<SInt64>(std::llround(output * 1000));
    const SInt64 divisor = std::gcd(scaledInput, scaledOutput);
    return {int(scaledInput / divisor), int(scaledOutput / divisor)};
}

}  // namespace

// Input runs through the decoder (for compressed input), the resampler, which also mixes and changes the sample form,
// and then the encoder or the PCM packer, into the stock from which each fill hands out. The fill asks the input
// procedure for as much as it needs, and at least once.
class AudioConverter::Pipeline {
public:
    Pipeline(const AudioStreamBasicDescription& input, const AudioStreamBasicDescription& output);

    // The two formats start as the caller's and are then completed: zero fields are filled in, and
    // an encoder replaces the output format with its own.
    AudioStreamBasicDescription mInput;
    AudioStreamBasicDescription mOutput;
    // The layouts, cookie, settings and stereo mode are read when a stage is built. A change has
    // no effect on a stage that already exists, which is why the setters reset.
    std::optional<AudioChannelLayout> mInputLayout;
    std::optional<AudioChannelLayout> mOutputLayout;
    std::vector<std::byte> mDecompressionCookie;
    Ref<Dictionary> mSettings;
    UInt32 mAC3StereoMode = kAC3StereoMode_Plain;

    FillResult Fill(const InputProc& inputProc, UInt32 packetCount, AudioBufferList& output,
                    std::span<AudioStreamPacketDescription> packetDescriptions);
    void Reset();
    std::vector<std::byte> CompressionCookie() const;
    UInt32 MaximumInputPacketSize() const;
    UInt32 MaximumOutputPacketSize() const;
    // Opens the encoder with the settings; false, with the earlier encoder kept, when it refuses them.
    bool OpenEncoder(const Dictionary* settings);

private:
    // Taken means that packets went into the pipeline, NoMoreNow that the procedure returned an
    // error status and the stream stays open, and Ended that it succeeded with zero packets.
    enum class Answer { Taken, NoMoreNow, Ended };

    Answer Ask(const InputProc& inputProc, UInt32 wanted, Status& status);
    void TakePCM(const AudioConverterInput& input);
    void TakePackets(const AudioConverterInput& input);
    void Decode(ByteSpan packet);
    void ReceiveFrames();
    // Hands on the parts of a decoded frame that no trim covers.
    void ResampleUntrimmed(const AVFrame& frame, const ChannelLayout& layout);
    SInt64 FramesOf(const AudioConverterInput& input) const;
    void Resample(const uint8_t* const* data, int frames, AVSampleFormat format, const ChannelLayout& layout,
                  double rate);
    void DrainResampler();
    // The channels and sample format that the resampler makes, for the encoder or the PCM output.
    std::pair<int, AVSampleFormat> ResampledForm() const;
    void Sink(const uint8_t* const* data, int frames);
    void EndStream();
    void StartStream();

    UInt32 InputPacketsFor(UInt32 outputPackets) const;
    void Fail(Status status) { KeepFirstError(mFailure, status); }

    // After construction either mOutputPCM or mEncoder is set, according to the output format.
    // Sink and ResampledForm test for the encoder and otherwise use the PCM form.
    std::optional<PCMForm> mInputPCM;
    std::optional<PCMForm> mOutputPCM;

    LibAVPointer<AVCodecContext> mDecoder;
    // Used just for packets that come with neither descriptions nor a fixed size.
    LibAVPointer<AVCodecParserContext> mParser;
    LibAVPointer<AVFrame> mFrame{av_frame_alloc()};

    // What the current resampler was built to accept. Resample compares it with each new block to
    // see whether the resampler still fits.
    struct ResamplerInput {
        AVSampleFormat format = AV_SAMPLE_FMT_NONE;
        ChannelLayout layout;
        double rate = 0;
        bool operator==(const ResamplerInput&) const = default;
    };
    LibAVPointer<SwrContext> mResampler;
    ResamplerInput mResamplerInput;

    std::unique_ptr<Encoder> mEncoder;

    // Decoded frames to leave out, counted from the stream's first frame. A decoder that holds packets back still
    // gives frames in their order, so the count of frames given in and the count decoded meet.
    struct Trim {
        // Half open: begin is left out and end is the first frame kept again.
        SInt64 begin;
        SInt64 end;
    };
    std::vector<Trim> mTrims;  // in order, none overlapping
    // Advanced by the frame counts that the descriptions or the format state, as packets arrive.
    // Its partner below advances by what the decoder really returns.
    SInt64 mFramesGiven = 0;
    SInt64 mFramesDecoded = 0;

    // Outlives the end of a stream, so leftover output is still handed out by later fills; Reset
    // is what empties it.
    OutputStock mStock;
    bool mEnded = false;  // everything under way went to the stock; new input starts a new stream
    // The first failure within one fill. Fill clears it on entry and reports it on return, and
    // processing goes on in between.
    Status mFailure = kNoErr;
};

AudioConverter::Pipeline::Pipeline(const AudioStreamBasicDescription& input, const AudioStreamBasicDescription& output)
    : mInput(input), mOutput(output) {
    ConfigureLibAVLogging();
    const auto unsupported = [] { Throw(kAudioErr_FormatNotSupported); };

    if (input.IsPCM()) {
        mInputPCM = PCMForm::From(input);
        if (!mInputPCM || input.mSampleRate <= 0) unsupported();
    } else {
        const auto decoder = AVCodecID(DecoderOf(input.mFormatID));
        if (decoder == AV_CODEC_ID_NONE || !avcodec_find_decoder(decoder)) unsupported();
        // Which MPEG audio decoder is needed is decided from the bytes of the first packet, so
        // both must be present before the converter accepts the format.
        if (IsMPEGAudio(input.mFormatID) &&
            !(avcodec_find_decoder(AV_CODEC_ID_MP1) && avcodec_find_decoder(AV_CODEC_ID_MP3)))
            unsupported();
        if (mInput.mFramesPerPacket == 0) mInput.mFramesPerPacket = FramesPerPacketOf(input.mFormatID);
        // Narrowband AMR is defined at 8000 Hz, so a rate given by the caller is overridden.
        if (mInput.mFormatID == kAudioFormatAMR) mInput.mSampleRate = 8000;
    }
    if (mInput.mChannelsPerFrame == 0) unsupported();

    if (mOutput.mChannelsPerFrame == 0) mOutput.mChannelsPerFrame = mInput.mChannelsPerFrame;
    if (output.IsPCM()) {
        // The input rate may be zero as well for compressed input. Resample then takes the rate of
        // the first block it receives.
        if (mOutput.mSampleRate == 0) mOutput.mSampleRate = mInput.mSampleRate;
        mOutputPCM = PCMForm::From(mOutput);
        if (!mOutputPCM) unsupported();
    } else {
        // The channel count has to be filled in by now, since the encoder is opened from mOutput.
        if (EncoderOf(output.mFormatID) == AV_CODEC_ID_NONE || !OpenEncoder(nullptr)) unsupported();
    }
    // Has to follow the choice of mOutputPCM, which tells the stock whether it holds PCM or
    // packets.
    mStock = OutputStock(mOutputPCM);
}

// The new encoder is opened beside the old one and replaces it on success, so a refusal changes
// nothing. On success mOutput takes the encoder's format, and a later reopening starts from that.
// Integer PCM passes on its own bit depth, such as 24; float and compressed input count as 16.
bool AudioConverter::Pipeline::OpenEncoder(const Dictionary* settings) {
    std::unique_ptr<Encoder> encoder =
        Encoder::Open({.output = mOutput,
                       .speakers = SpeakerMaskOf(mOutputLayout, mOutput.mChannelsPerFrame),
                       .inputRate = mInput.mSampleRate,
                       .sourceDepth = mInputPCM && !mInputPCM->isFloat ? mInputPCM->bits : 16,
                       .settings = settings});
    if (!encoder) return false;
    mEncoder = std::move(encoder);
    mOutput = mEncoder->GetFormat();
    mResampler.reset();  // its output follows the encoder
    return true;
}

std::vector<std::byte> AudioConverter::Pipeline::CompressionCookie() const {
    return mEncoder ? mEncoder->GetCookie() : std::vector<std::byte>{};
}

UInt32 AudioConverter::Pipeline::MaximumInputPacketSize() const {
    return mInputPCM ? mInput.mBytesPerPacket : MaximumDecoderPacketSize(mInput);
}

UInt32 AudioConverter::Pipeline::MaximumOutputPacketSize() const {
    return mOutputPCM ? mOutput.mBytesPerPacket : MaximumEncoderPacketSize(mOutput);
}

UInt32 AudioConverter::Pipeline::InputPacketsFor(UInt32 outputPackets) const {
    const double outputFrames = double(outputPackets) * std::max<UInt32>(mOutput.mFramesPerPacket, 1);
    const double rateRatio =
        mOutput.mSampleRate > 0 && mInput.mSampleRate > 0 ? mInput.mSampleRate / mOutput.mSampleRate : 1;
    const double inputFrames = outputFrames * rateRatio;
    const double packets = std::ceil(inputFrames / std::max<UInt32>(mInput.mFramesPerPacket, 1));
    return UInt32(std::clamp(packets, 1.0, 1'000'000.0));
}

// Alternates between emptying the stock into the output and asking for more input. It stops when
// the output is full, the procedure returns an error, or the stream ends. Packets already written
// are returned along with an error status, so a caller has to look at both.
AudioConverter::FillResult AudioConverter::Pipeline::Fill(const InputProc& inputProc, UInt32 packetCount,
                                                          AudioBufferList& output,
                                                          std::span<AudioStreamPacketDescription> descriptions) {
    Require(output.size() == mOutput.GetBufferCount(), kErr_Param);
    UInt32 capacity = packetCount;
    // The smallest buffer sets the limit. With 16-bit interleaved stereo a frame takes 4 bytes, so
    // a 4096-byte buffer lowers the capacity to 1024 frames.
    if (mOutputPCM) {
        for (const AudioBuffer& buffer : output)
            capacity = std::min<UInt32>(capacity, UInt32(buffer.mData.size() / mOutputPCM->BytesPerBufferFrame()));
    } else {
        // A format whose frame headers mark its packets may go without descriptions; any other needs them.
        if (AudioFormatIsExternallyFramed(mOutput)) {
            Require(!descriptions.empty() || packetCount == 0, kCairnErr_NoPacketDescriptions);
        }
        if (!descriptions.empty()) capacity = std::min<UInt32>(capacity, UInt32(descriptions.size()));
    }

    mFailure = kNoErr;
    FillResult result;
    // The position in the first output buffer for packets, carried from one call of TakeInto to
    // the next; at the end it is the number of bytes used.
    std::size_t byteOffset = 0;
    bool asked = false;
    bool endedHere = false;
    Status answer = kNoErr;
    while (true) {
        const UInt32 before = result.packetCount;
        result.packetCount +=
            mStock.TakeInto(output, result.packetCount, capacity, descriptions, byteOffset, mOutput.mFramesPerPacket);
        // The second case is a stock that has something left but gave nothing, as when the next
        // packet is larger than the remaining space. Without it the loop would keep asking for
        // input that could not help.
        const bool full = result.packetCount >= capacity || (result.packetCount == before && mStock.Count() > 0);
        if (full) {
            // The input procedure is asked on every fill, so that input that waits for us is taken.
            if (!asked) Ask(inputProc, 1, answer);
            // The caller got what it asked for, so a refusal by the procedure is not reported now.
            // Failures in the stages are in mFailure and still are.
            answer = kNoErr;
            break;
        }
        // Tested after the stock was emptied once more, so that what the flush at the end of the
        // stream produced is handed out before leaving.
        if (endedHere || (asked && answer != kNoErr)) break;
        const Answer got = Ask(inputProc, InputPacketsFor(capacity - result.packetCount), answer);
        asked = true;
        endedHere = got == Answer::Ended;
    }

    // The buffers are cut to the part that was written, which tells the caller how many bytes are
    // valid.
    if (mOutputPCM) {
        for (AudioBuffer& buffer : output)
            buffer.mData = buffer.mData.first(std::size_t{result.packetCount} * mOutputPCM->BytesPerBufferFrame());
    } else {
        output[0].mData = output[0].mData.first(byteOffset);
    }
    result.status = mFailure != kNoErr ? mFailure : answer;
    return result;
}

// Makes one request and runs the answer through the stages at once. The request offers empty
// buffers, one per channel when the input is not interleaved, and the procedure points them at its
// data.
AudioConverter::Pipeline::Answer AudioConverter::Pipeline::Ask(const InputProc& inputProc, UInt32 wanted,
                                                               Status& status) {
    AudioConverterInput input;
    input.packetCount = wanted;
    const UInt32 buffers = mInput.GetBufferCount();
    input.buffers.assign(buffers, AudioBuffer{.mNumberChannels = buffers > 1 ? 1 : mInput.mChannelsPerFrame});
    status = inputProc(input);
    // Whatever the procedure put into the request is ignored here, and no stage is flushed, so a
    // later fill can go on with the same stream.
    if (status != kNoErr) return Answer::NoMoreNow;
    if (input.packetCount == 0) {
        // A procedure may report the end on several fills in a row; the stages are flushed the
        // first time.
        if (!mEnded) EndStream();
        return Answer::Ended;
    }
    // TakePCM and TakePackets read the buffers by position, so the procedure has to leave their
    // number as it was.
    Require(input.buffers.size() == buffers, kErr_Param);
    // Data after an end belongs to a new stream, and the stages have to be renewed before they see
    // it.
    if (mEnded) StartStream();
    if (mInputPCM) {
        TakePCM(input);
    } else {
        TakePackets(input);
    }
    return Answer::Taken;
}

// A packet of PCM is one frame, so the packet count serves as the frame count, lowered to what the
// shortest buffer really holds. Separate channel buffers are woven into one native block, which is
// why the resampler gets a single data pointer.
void AudioConverter::Pipeline::TakePCM(const AudioConverterInput& input) {
    const PCMForm& form = *mInputPCM;
    std::size_t frames = input.packetCount;
    std::vector<ByteSpan> buffers;
    for (const AudioBuffer& buffer : input.buffers) {
        frames = std::min(frames, buffer.mData.size() / form.BytesPerBufferFrame());
        buffers.push_back(buffer.mData);
    }
    if (frames == 0) return;
    const NativeSample native = form.Native();
    std::vector<std::byte> interleaved(frames * form.channels * SizeOf(native));
    Unpack(form, buffers, frames, native, interleaved.data());
    const auto* data = reinterpret_cast<const uint8_t*>(interleaved.data());
    Resample(&data, int(frames), ToLibAVFormat(native), ToLibAVLayout(mInputLayout, form.channels), mInput.mSampleRate);
}

// Uses the format's constant when there are fewer descriptions than packets. Otherwise it adds up
// the packets, and a packet's own frame count, if not zero, goes before the constant.
SInt64 AudioConverter::Pipeline::FramesOf(const AudioConverterInput& input) const {
    if (input.packetDescriptions.size() < input.packetCount) return SInt64{input.packetCount} * mInput.mFramesPerPacket;
    SInt64 frames = 0;
    for (const AudioStreamPacketDescription& description : input.packetDescriptions.first(input.packetCount))
        frames +=
            description.mVariableFramesInPacket != 0 ? description.mVariableFramesInPacket : mInput.mFramesPerPacket;
    return frames;
}

void AudioConverter::Pipeline::TakePackets(const AudioConverterInput& input) {
    if (input.trimFramesAtStart != 0 || input.trimFramesAtEnd != 0) {
        const SInt64 frames = FramesOf(input);
        // Clamping the start to the frames given, and the end to what the start leaves, keeps the
        // two ranges apart. With 3072 frames, 2112 off the start and 500 off the end, a new stream
        // gets the trims 0 to 2112 and 2572 to 3072. They must be recorded before decoding, which
        // uses them up.
        const SInt64 atStart = std::min<SInt64>(input.trimFramesAtStart, frames);
        const SInt64 atEnd = std::min<SInt64>(input.trimFramesAtEnd, frames - atStart);
        if (atStart > 0) mTrims.push_back({mFramesGiven, mFramesGiven + atStart});
        if (atEnd > 0) mTrims.push_back({mFramesGiven + frames - atEnd, mFramesGiven + frames});
        mFramesGiven += frames;
    } else {
        mFramesGiven += FramesOf(input);
    }
    const ByteSpan bytes = input.buffers[0].mData;
    if (input.packetDescriptions.size() >= input.packetCount) {
        for (const AudioStreamPacketDescription& description : input.packetDescriptions.first(input.packetCount)) {
            const auto start = static_cast<std::size_t>(description.mStartOffset);
            // Subtracting from the size avoids the overflow that adding start and length could
            // cause. A packet outside the data is skipped and recorded as a failure, and the ones
            // after it are still decoded.
            if (description.mStartOffset < 0 || start > bytes.size() ||
                description.mDataByteSize > bytes.size() - start) {
                Fail(kAudioErr_BadPacket);
                continue;
            }
            Decode(bytes.subspan(start, description.mDataByteSize));
        }
        return;
    }
    if (mInput.mBytesPerPacket > 0) {
        // Bytes at the end that do not fill a whole packet are left out.
        for (std::size_t start = 0; start + mInput.mBytesPerPacket <= bytes.size(); start += mInput.mBytesPerPacket)
            Decode(bytes.subspan(start, mInput.mBytesPerPacket));
        return;
    }

    // Packets without descriptions: the stream's own frame headers tell them apart.
    if (!mParser) {
        const int codec =
            IsMPEGAudio(mInput.mFormatID) ? MPEGAudioCodecOf(bytes, mInput.mFormatID) : DecoderOf(mInput.mFormatID);
        mParser.reset(av_parser_init(codec));
    }
    // The library has no parser for this codec, so the whole buffer is taken as one packet.
    if (!mParser) {
        Decode(bytes);
        return;
    }
    // The library's parsers and decoders may read past the end of their input, so the copy carries
    // zeroed padding.
    std::vector<std::byte> padded(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    CopyBytes(bytes, padded);
    const auto* next = reinterpret_cast<const uint8_t*>(padded.data());
    int left = int(bytes.size());
    while (left > 0) {
        uint8_t* packet = nullptr;
        int packetSize = 0;
        // The parser needs a codec context even before a decoder exists. The first complete packet
        // opens the decoder inside this loop, and later rounds then use its context. A packet
        // split between two calls is held by the parser, which is why the parser is a member.
        AVCodecContext* context = mDecoder ? mDecoder.get() : nullptr;
        LibAVPointer<AVCodecContext> scratch;
        if (!context) {
            scratch.reset(avcodec_alloc_context3(nullptr));
            context = scratch.get();
        }
        const int used = av_parser_parse2(mParser.get(), context, &packet, &packetSize, next, left, AV_NOPTS_VALUE,
                                          AV_NOPTS_VALUE, 0);
        if (used < 0) break;
        next += used;
        left -= used;
        if (packetSize > 0) Decode({reinterpret_cast<const std::byte*>(packet), std::size_t(packetSize)});
        // No bytes used and no packet made means no progress, and the loop would not end.
        if (used == 0 && packetSize == 0) break;
    }
}

// Opens the decoder on the first packet, when the cookie, layout and stereo mode are known, then
// sends the packet and collects what comes out. Empty packets are dropped before they can open a
// decoder or count as a failure.
void AudioConverter::Pipeline::Decode(ByteSpan packet) {
    if (packet.empty()) return;
    if (!mDecoder) {
        const int id =
            IsMPEGAudio(mInput.mFormatID) ? MPEGAudioCodecOf(packet, mInput.mFormatID) : DecoderOf(mInput.mFormatID);
        const AVCodec* codec = avcodec_find_decoder(AVCodecID(id));
        if (!codec) return Fail(kAudioErr_FormatNotSupported);
        LibAVPointer<AVCodecContext> decoder(avcodec_alloc_context3(codec));
        decoder->sample_rate = int(std::lround(mInput.mSampleRate));
        const ChannelLayout layout = ToLibAVLayout(mInputLayout, mInput.mChannelsPerFrame);
        av_channel_layout_copy(&decoder->ch_layout, layout.Get());

        std::vector<std::byte> extradata;
        if (mInput.mFormatID == kAudioFormatAAC) extradata = AudioSpecificConfigFromCookie(mDecompressionCookie);
        if (mInput.mFormatID == kAudioFormatALAC) extradata = ALACDecoderConfiguration(mDecompressionCookie, mInput);
        if (!extradata.empty()) {
            // The context frees this block itself, so it has to come from the library's allocator;
            // av_mallocz also zeroes the padding.
            decoder->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            std::memcpy(decoder->extradata, extradata.data(), extradata.size());
            decoder->extradata_size = int(extradata.size());
        }
        if (mInput.mFormatID == kAudioFormatAC3 && mOutput.mChannelsPerFrame == 2) {
            // The decoder folds the channels with the levels that the stream gives.
            av_opt_set(decoder->priv_data, "downmix", "stereo", 0);
            av_opt_set(decoder->priv_data, "dmix_mode",
                       mAC3StereoMode == kAC3StereoMode_MatrixSurround ? "ltrt" : "loro", 0);
        }
        // The decoder becomes the member after it opened. On failure the local pointer frees it,
        // and the next packet tries again.
        if (avcodec_open2(decoder.get(), codec, nullptr) != 0) return Fail(kAudioErr_FormatNotSupported);
        mDecoder = std::move(decoder);
    }

    std::vector<std::byte> padded(packet.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    CopyBytes(packet, padded);
    LibAVPointer<AVPacket> avPacket(av_packet_alloc());
    avPacket->data = reinterpret_cast<uint8_t*>(padded.data());
    avPacket->size = int(packet.size());
    if (avcodec_send_packet(mDecoder.get(), avPacket.get()) != 0) Fail(kAudioErr_BadPacket);
    // Receiving until the decoder has nothing more leaves it ready for the next send. One packet
    // may yield no frame, or several.
    ReceiveFrames();
}

void AudioConverter::Pipeline::ReceiveFrames() {
    while (true) {
        const int received = avcodec_receive_frame(mDecoder.get(), mFrame.get());
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
        if (received != 0) return Fail(kAudioErr_BadPacket);
        ChannelLayout layout(mFrame->ch_layout);
        // The decoder knows just a channel count here. The usual speakers for that count let the
        // resampler mix if it has to.
        if (layout.Get()->order == AV_CHANNEL_ORDER_UNSPEC) layout = ChannelLayout::Default(layout.Count());
        ResampleUntrimmed(*mFrame, layout);
        av_frame_unref(mFrame.get());
    }
}

// Continues the example of 3072 frames with the trims 0 to 2112 and 2572 to 3072. The decoded
// frame that covers 2048 to 3072 starts with kept at 2048; the first trim moves it to 2112, then
// 2112 to 2572 is resampled, which is 460 frames, and the second trim moves kept to 3072, so
// nothing follows.
void AudioConverter::Pipeline::ResampleUntrimmed(const AVFrame& frame, const ChannelLayout& layout) {
    const auto format = AVSampleFormat(frame.format);
    const SInt64 first = mFramesDecoded;
    const SInt64 end = first + frame.nb_samples;
    // Advanced even when the whole frame is cut, since trims are positions in the full decoded
    // stream.
    mFramesDecoded = end;
    // Trims that end before this frame are spent, so the first one left is the next that can
    // matter.
    std::erase_if(mTrims, [&](const Trim& trim) { return trim.end <= first; });
    if (mTrims.empty() || mTrims.front().begin >= end) {
        return Resample(frame.extended_data, frame.nb_samples, format, layout, frame.sample_rate);
    }
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    const int channels = layout.Count();
    // The step from one frame to the next within a plane: for 16-bit stereo, 2 bytes when planar
    // and 4 when packed.
    const std::size_t frameBytes = std::size_t(av_get_bytes_per_sample(format)) * (planar ? 1 : channels);
    std::vector<const uint8_t*> planes(planar ? channels : 1);
    const auto resampleFrom = [&](SInt64 from, SInt64 to) {
        if (to <= from) return;
        const auto offset = std::size_t(from - first) * frameBytes;
        for (std::size_t i = 0; i < planes.size(); ++i) planes[i] = frame.extended_data[i] + offset;
        Resample(planes.data(), int(to - from), format, layout, frame.sample_rate);
    };
    SInt64 kept = first;
    for (const Trim& trim : mTrims) {
        if (trim.begin >= end) break;
        resampleFrom(kept, std::max(trim.begin, first));
        kept = std::max(kept, std::min(trim.end, end));
    }
    resampleFrom(kept, end);
}

// Builds the resampler on first use, or again when the input's format, layout or rate changes,
// then converts one block and passes the result to Sink.
void AudioConverter::Pipeline::Resample(const uint8_t* const* data, int frames, AVSampleFormat format,
                                        const ChannelLayout& layout, double rate) {
    ResamplerInput input{format, layout, rate};
    // The old resampler still holds delayed samples. They have to come out before the new block,
    // or they would be lost.
    if (mResampler && !(input == mResamplerInput)) DrainResampler();
    if (!mResampler) {
        if (mOutput.mSampleRate <= 0) mOutput.mSampleRate = rate;
        ChannelLayout outputLayout;
        AVSampleFormat outputFormat;
        double outputRate;
        // An encoder dictates the channels, sample format and rate it accepts, and the resampler
        // is built to deliver exactly those.
        if (mEncoder) {
            const std::optional<UInt64>& speakers = mEncoder->GetSpeakers();
            const std::optional<ChannelLayout> named = speakers ? ChannelLayout::FromMask(*speakers) : std::nullopt;
            outputLayout = named ? *named : ChannelLayout::Default(int(mEncoder->GetChannels()));
            outputFormat = AVSampleFormat(mEncoder->GetSampleFormat());
            outputRate = mEncoder->GetSampleRate();
        } else {
            // Without layouts, channels keep their order.
            outputLayout = mOutputLayout || layout.Count() != int(mOutput.mChannelsPerFrame)
                               ? ToLibAVLayout(mOutputLayout, mOutput.mChannelsPerFrame)
                               : layout;
            outputFormat = ToLibAVFormat(mOutputPCM->Native());
            outputRate = mOutput.mSampleRate;
        }
        const auto [inputRate, wholeOutputRate] = WholeRates(rate, outputRate);
        SwrContext* resampler = nullptr;
        if (swr_alloc_set_opts2(&resampler, const_cast<AVChannelLayout*>(outputLayout.Get()), outputFormat,
                                wholeOutputRate, const_cast<AVChannelLayout*>(layout.Get()), format, inputRate, 0,
                                nullptr) != 0)
            return Fail(kAudioErr_FormatNotSupported);
        mResampler.reset(resampler);
        // The resampler reads its options in swr_init, so this has to be set before that call.
        if (mInput.mFormatID == kAudioFormatAC3 && mAC3StereoMode == kAC3StereoMode_MatrixSurround)
            av_opt_set_int(resampler, "matrix_encoding", AV_MATRIX_ENCODING_DOLBY, 0);
        if (swr_init(resampler) != 0) {
            mResampler.reset();
            return Fail(kAudioErr_FormatNotSupported);
        }
        // Recorded once the resampler works. After a failure mResampler is empty, so the next
        // block tries to build it again.
        mResamplerInput = std::move(input);
    }

    // An upper bound that counts the samples held back from earlier blocks as well as the new
    // ones.
    const int room = swr_get_out_samples(mResampler.get(), frames);
    if (room <= 0 && frames > 0) {
        // With no output expected, the samples are still fed in, and the resampler keeps them for
        // later calls.
        swr_convert(mResampler.get(), nullptr, 0, const_cast<const uint8_t**>(data), frames);
        return;
    }
    uint8_t** output = nullptr;
    const auto [channels, outputFormat] = ResampledForm();
    if (av_samples_alloc_array_and_samples(&output, nullptr, channels, std::max(room, 1), outputFormat, 0) < 0)
        Throw(kErr_OutOfMemory);
    const int made = swr_convert(mResampler.get(), output, room, const_cast<const uint8_t**>(data), frames);
    if (made > 0) Sink(output, made);
    // The library allocates the samples as one block behind the first pointer, even for planar
    // output, and the array of pointers apart from it; the samples go first because the array
    // leads to them.
    av_freep(&output[0]);
    av_freep(&output);
}

// Has to match the output that Resample gave the resampler, as it sizes the buffers written to.
// OpenEncoder drops the resampler for this reason.
std::pair<int, AVSampleFormat> AudioConverter::Pipeline::ResampledForm() const {
    if (mEncoder) return {int(mEncoder->GetChannels()), AVSampleFormat(mEncoder->GetSampleFormat())};
    return {int(mOutput.mChannelsPerFrame), ToLibAVFormat(mOutputPCM->Native())};
}

// A null input makes the resampler give up its delayed samples. The added 256 keeps the room above
// zero, and the loop runs until a call makes nothing. The emptied resampler is then dropped, and
// Resample builds another when needed.
void AudioConverter::Pipeline::DrainResampler() {
    if (!mResampler) return;
    while (true) {
        const int room = std::max(swr_get_out_samples(mResampler.get(), 0), 0) + 256;
        uint8_t** output = nullptr;
        const auto [channels, outputFormat] = ResampledForm();
        if (av_samples_alloc_array_and_samples(&output, nullptr, channels, room, outputFormat, 0) < 0)
            Throw(kErr_OutOfMemory);
        const int made = swr_convert(mResampler.get(), output, room, nullptr, 0);
        if (made > 0) Sink(output, made);
        av_freep(&output[0]);
        av_freep(&output);
        if (made <= 0) break;
    }
    mResampler.reset();
}

void AudioConverter::Pipeline::Sink(const uint8_t* const* data, int frames) {
    if (!mEncoder) {
        // One pointer is enough, because the PCM output form is packed. An encoder may take planar
        // samples and gets the whole array.
        Pack(*mOutputPCM, mOutputPCM->Native(), reinterpret_cast<const std::byte*>(data[0]), std::size_t(frames),
             mStock.PCMBuffers());
        return;
    }
    Fail(mEncoder->Add(data, frames, mStock));
}

// Flushes from front to back, because each stage may still push data into the next: the parser's
// last packet, the decoder's held frames, the resampler's delay, then the encoder's unfinished
// packet. Another order would lose samples.
void AudioConverter::Pipeline::EndStream() {
    if (mDecoder) {
        if (mParser) {
            uint8_t* packet = nullptr;
            int packetSize = 0;
            // Empty input tells the parser that the stream is over, and it releases the packet it
            // was still collecting.
            av_parser_parse2(mParser.get(), mDecoder.get(), &packet, &packetSize, nullptr, 0, AV_NOPTS_VALUE,
                             AV_NOPTS_VALUE, 0);
            if (packetSize > 0) Decode({reinterpret_cast<const std::byte*>(packet), std::size_t(packetSize)});
        }
        // A null packet puts the decoder into draining. It takes no further packets after that,
        // which is one reason why StartStream drops it.
        avcodec_send_packet(mDecoder.get(), nullptr);
        ReceiveFrames();
    }
    DrainResampler();
    if (mEncoder) Fail(mEncoder->Finish(mStock));
    mEnded = true;
}

// Drops the stages without flushing them and sets the frame counts and trims back to zero. The
// encoder is opened again with the accepted settings, since a finished one cannot go on. The stock
// is left alone, so the end of the previous stream is still handed out first.
void AudioConverter::Pipeline::StartStream() {
    mTrims.clear();
    mFramesGiven = mFramesDecoded = 0;
    mDecoder.reset();
    mParser.reset();
    mResampler.reset();
    if (mEncoder) {
        const Ref<Dictionary> settings = mSettings;
        OpenEncoder(settings.Get());
    }
    mEnded = false;
}

// Unlike a new stream after an end, this also throws away output that was finished but not yet
// fetched. Layouts, cookie, settings and stereo mode stay.
void AudioConverter::Pipeline::Reset() {
    StartStream();
    mStock.Clear();
}

AudioConverter::AudioConverter(const AudioStreamBasicDescription& input, const AudioStreamBasicDescription& output)
    : mPipeline(std::make_unique<Pipeline>(input, output)) {}

AudioConverter::~AudioConverter() = default;

Ref<AudioConverter> AudioConverter::Create(const AudioStreamBasicDescription& input,
                                           const AudioStreamBasicDescription& output) {
    return Adopt(new AudioConverter(input, output));
}

void AudioConverter::SetInputChannelLayout(const AudioChannelLayout& layout) {
    mPipeline->mInputLayout = layout;
    Reset();
}

// An encoder is told its speakers when it is opened, so it is opened again here. For PCM output
// the resampler picks up the layout when it is next built.
void AudioConverter::SetOutputChannelLayout(const AudioChannelLayout& layout) {
    mPipeline->mOutputLayout = layout;
    if (!mPipeline->mOutput.IsPCM()) mPipeline->OpenEncoder(mPipeline->mSettings.Get());
    Reset();
}

// The bytes are copied and wait until the decoder opens, where AAC and ALAC input turn them into
// the decoder's configuration.
void AudioConverter::SetDecompressionMagicCookie(ByteSpan cookie) {
    mPipeline->mDecompressionCookie.assign(cookie.begin(), cookie.end());
    Reset();
}

void AudioConverter::SetCompressionMagicCookie(ByteSpan) {
    // The encoders make their own configuration, and the converter hands it out.
    Reset();
}

// Settings are stored once an encoder has opened with them. After a refusal the earlier ones stay,
// and the reset opens the encoder with those. The copy keeps later changes by the caller out. PCM
// output has no encoder, so the settings are ignored.
void AudioConverter::SetSettings(const Dictionary& settings) {
    if (!mPipeline->mOutput.IsPCM() && mPipeline->OpenEncoder(&settings)) mPipeline->mSettings = settings.Copy();
    Reset();
}

// The mode is read both when the AC-3 decoder opens and when the resampler is built, so both have
// to be made anew.
void AudioConverter::SetAC3StereoMode(UInt32 mode) {
    mPipeline->mAC3StereoMode = mode;
    Reset();
}

const AudioStreamBasicDescription& AudioConverter::GetCurrentInputStreamDescription() const {
    return mPipeline->mInput;
}

// Can differ from the format asked for: the encoder states its own, and an unknown rate is filled
// in once the first audio arrives.
const AudioStreamBasicDescription& AudioConverter::GetCurrentOutputStreamDescription() const {
    return mPipeline->mOutput;
}

std::vector<std::byte> AudioConverter::GetCompressionMagicCookie() const {
    return mPipeline->CompressionCookie();
}

UInt32 AudioConverter::GetMaximumInputPacketSize() const {
    return mPipeline->MaximumInputPacketSize();
}

UInt32 AudioConverter::GetMaximumOutputPacketSize() const {
    return mPipeline->MaximumOutputPacketSize();
}

AudioConverter::FillResult AudioConverter::FillComplexBuffer(
    const InputProc& inputProc, UInt32 packetCount, AudioBufferList& output,
    std::span<AudioStreamPacketDescription> packetDescriptions) {
    return mPipeline->Fill(inputProc, packetCount, output, packetDescriptions);
}

void AudioConverter::Reset() {
    mPipeline->Reset();
}

}  // namespace Cairn
