/*
 * Reads audio files through libavformat, taking the bytes from two callbacks instead of a path.
 * Opening probes the head of the file, admits a short list of demultiplexers, and describes the
 * first audio stream from its codec parameters and one packet read ahead. PCM is then served by
 * arithmetic on a data offset and a frame size, while a compressed file is scanned once, at the
 * first question about its packets, into a table that later answers come from. Sound is read from
 * the callbacks at absolute positions, past libav.
 */
#include <algorithm>
#include <cstring>

#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/AudioFileCodecs.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/LibAV.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mem.h>
}

namespace Cairn {
namespace {

constexpr int kIOBufferSize = 64 * 1024;
constexpr std::size_t kProbeSize = std::size_t{64} * 1024;

// Only these may open a file, so that a playlist or a movie under an audio file's name opens nothing.
constexpr const char* kDemuxers[] = {"mp3", "wav", "aiff", "caf", "aac", "amr", "amrnb", "amrwb"};

// Joins the callbacks to libav's C interface. The position belongs to libav's reads and seeks;
// ReadAt leaves it alone, so direct reads do not disturb the demultiplexer.
struct Source {
    AudioFileReader::Callbacks callbacks;
    SInt64 position = 0;
    Status failure = kNoErr;

    // Clips the request at the end of the file: with 100 bytes there, 64 asked for at 90 become
    // 10.
    std::size_t ReadAt(SInt64 at, MutableByteSpan buffer) {
        const SInt64 size = callbacks.getSize();
        if (at >= size) return 0;
        buffer = buffer.first(static_cast<std::size_t>(std::min<SInt64>(std::ssize(buffer), size - at)));
        return callbacks.read(at, buffer);
    }

    // An exception must not unwind through libav's C frames, so it becomes a status here, which
    // Open and FindPackets throw again once libav has returned.
    static int Read(void* opaque, uint8_t* data, int length) {
        auto& source = *static_cast<Source*>(opaque);
        std::size_t read = 0;
        const Status status = CatchStatus([&] {
            read =
                source.ReadAt(source.position, {reinterpret_cast<std::byte*>(data), static_cast<std::size_t>(length)});
        });
        if (status != kNoErr) {
            source.failure = status;
            return AVERROR(EIO);
        }
        if (read == 0) return AVERROR_EOF;
        source.position += static_cast<SInt64>(read);
        return static_cast<int>(read);
    }

    static int64_t Seek(void* opaque, int64_t offset, int whence) {
        auto& source = *static_cast<Source*>(opaque);
        SInt64 size = 0;
        if (CatchStatus([&] { size = source.callbacks.getSize(); })) return AVERROR(EIO);
        // AVSEEK_FORCE may be joined to whence as a flag, so it is taken off first. AVSEEK_SIZE
        // asks for the size and must not move the position.
        switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: source.position = offset; break;
        case SEEK_CUR: source.position += offset; break;
        case SEEK_END: source.position = size + offset; break;
        case AVSEEK_SIZE: return size;
        default: return AVERROR(EINVAL);
        }
        return source.position;
    }
};

// A row of the table that FindPackets builds. The position counts from the start of the file,
// whereas the descriptions given to callers count from mDataOffset.
struct Packet {
    SInt64 position;  // in the file
    UInt32 size;
    UInt32 frames;
    SInt64 firstFrame;
};

// Where a CAF file states its frames per packet, 0 when its packets vary: in its first chunk, which describes it.
constexpr std::size_t kCAFFramesPerPacketOffset = 8 + 12 + 20;

// For PCM a packet is one frame, and mPCMFrames, mDataOffset and the frame size give the answers.
// For compressed sound they come from mPackets, which is empty until FindPackets has run, so a
// method that uses the table must call that or GetPacketCount first.
class LibAVAudioFileReader final : public AudioFileReader {
public:
    explicit LibAVAudioFileReader(Callbacks callbacks);
    ~LibAVAudioFileReader() override;

    const AudioStreamBasicDescription& GetDataFormat() const override { return mFormat; }
    ByteSpan GetMagicCookie() const override { return mCookie; }
    const std::optional<AudioChannelLayout>& GetChannelLayout() const override { return mLayout; }
    SInt64 GetDataOffset() const override { return mDataOffset; }
    SInt64 GetPacketCount() override;
    std::optional<double> GetEstimatedDuration() const override { return mEstimatedDuration; }
    std::optional<AudioFilePacketTableInfo> GetPacketTableInfo() override;
    std::vector<AudioStreamPacketDescription> GetPacketDescriptions(SInt64 firstPacket, UInt32 count) override;
    SInt64 GetFrameOfPacket(SInt64 packet) override;
    AudioFramePacketTranslation GetPacketOfFrame(SInt64 frame) override;
    UInt32 ReadPackets(SInt64 firstPacket, UInt32 count, MutableByteSpan buffer) override;

private:
    void Open();
    const AVInputFormat* Probe();
    void DescribeStream(const AVStream& stream);
    std::optional<UInt32> StatedFramesPerPacket();
    // In frames at the sample rate.
    SInt64 InFrames(int64_t time) const;
    void FindPackets();
    // The demultiplexer marks the frames that an MPEG audio file's encoder tag puts before and after the sound.
    void CountSkippedFrames(const AVPacket& packet);
    void Release();

    Source mSource;
    AVFormatContext* mContext = nullptr;
    const AVStream* mStream = nullptr;
    AudioStreamBasicDescription mFormat;
    std::vector<std::byte> mCookie;
    std::optional<AudioChannelLayout> mLayout;
    SInt64 mDataOffset = 0;
    SInt64 mPCMFrames = 0;
    std::optional<double> mEstimatedDuration;
    std::vector<Packet> mPackets;       // of a compressed file, once found
    SInt64 mFrameCount = 0;             // of those packets
    std::optional<int64_t> mFirstTime;  // of the first packet, in the stream's time base
    SInt64 mSkippedAtStart = 0;         // decoded frames that the packets say are no sound
    SInt64 mSkippedAtEnd = 0;
    bool mPacketsFound = false;
};

LibAVAudioFileReader::LibAVAudioFileReader(Callbacks callbacks) : mSource{std::move(callbacks)} {
    ConfigureLibAVLogging();
    // The destructor does not run when a constructor throws, so what Open had obtained before the
    // failure is given back here.
    try {
        Open();
    } catch (...) {
        Release();
        throw;
    }
}

LibAVAudioFileReader::~LibAVAudioFileReader() {
    Release();
}

// The input was opened with AVFMT_FLAG_CUSTOM_IO, so closing it leaves the AVIOContext, whose
// pointer must be taken while the context still exists. The buffer is freed through it, not
// through the pointer first allocated, because libav may have replaced the buffer.
void LibAVAudioFileReader::Release() {
    if (!mContext) return;
    AVIOContext* io = mContext->pb;
    avformat_close_input(&mContext);
    if (io) {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
}

const AVInputFormat* LibAVAudioFileReader::Probe() {
    // libav's probes may look a little past the data, so zeroed padding follows it. buf_size
    // counts the bytes read, without the padding or what a short file leaves unfilled.
    std::vector<std::byte> head(kProbeSize + AVPROBE_PADDING_SIZE);
    const std::size_t read = mSource.ReadAt(0, MutableByteSpan(head).first(kProbeSize));
    AVProbeData probe{};
    probe.buf = reinterpret_cast<unsigned char*>(head.data());
    probe.buf_size = static_cast<int>(read);
    probe.filename = "";
    const AVInputFormat* format = av_probe_input_format(&probe, 1);
    Require(format != nullptr, kAudioFileErr_UnsupportedFileType);
    const bool allowed =
        std::ranges::any_of(kDemuxers, [&](const char* name) { return std::strcmp(format->name, name) == 0; });
    Require(allowed, kAudioFileErr_UnsupportedFileType);
    return format;
}

void LibAVAudioFileReader::Open() {
    const AVInputFormat* demuxer = Probe();
    mContext = avformat_alloc_context();
    Require(mContext != nullptr, kErr_OutOfMemory);
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIOBufferSize));
    mContext->pb = avio_alloc_context(buffer, kIOBufferSize, 0, &mSource, Source::Read, nullptr, Source::Seek);
    Require(mContext->pb != nullptr, kErr_OutOfMemory);
    mContext->flags |= AVFMT_FLAG_CUSTOM_IO;

    // Kept apart because a failed open sets mContext to null, and the AVIOContext could not be
    // reached through it.
    AVIOContext* io = mContext->pb;
    if (avformat_open_input(&mContext, nullptr, demuxer, nullptr) < 0) {
        // A failed open frees the context but not the reading that we gave it.
        av_freep(&io->buffer);
        avio_context_free(&io);
        if (mSource.failure) Throw(mSource.failure);
        Throw(kAudioFileErr_InvalidFile);
    }
    Require(avformat_find_stream_info(mContext, nullptr) >= 0, kAudioFileErr_InvalidFile);
    // The first audio stream need not be stream 0: an MP3's cover picture, for one, appears as a
    // stream too.
    const auto audio = std::find_if(mContext->streams, mContext->streams + mContext->nb_streams,
                                    [](const AVStream* s) { return s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO; });
    Require(audio != mContext->streams + mContext->nb_streams, kAudioFileErr_InvalidFile);
    mStream = *audio;
    DescribeStream(**audio);
    if (mContext->duration != AV_NOPTS_VALUE && mContext->duration > 0) {
        mEstimatedDuration = static_cast<double>(mContext->duration) / AV_TIME_BASE;
    }
}

// Turns libav's parameters into a format, and the first packet into an offset and a start time. It
// consumes that packet, so FindPackets must go back before it scans.
void LibAVAudioFileReader::DescribeStream(const AVStream& stream) {
    const AVCodecParameters& parameters = *stream.codecpar;
    const FourCC formatID = AudioFiles::FormatIDOf(parameters.codec_id);
    Require(formatID != 0 && parameters.sample_rate > 0 && parameters.ch_layout.nb_channels > 0,
            kAudioErr_FormatNotSupported);
    const auto channels = static_cast<UInt32>(parameters.ch_layout.nb_channels);

    // The first packet tells where the data begins.
    AVPacket* packet = av_packet_alloc();
    Require(packet != nullptr, kErr_OutOfMemory);
    const int read = av_read_frame(mContext, packet);
    const SInt64 firstPosition = read >= 0 ? packet->pos : -1;
    const auto firstFrames = read >= 0 ? static_cast<UInt32>(InFrames(packet->duration)) : 0u;
    if (read >= 0 && packet->pts != AV_NOPTS_VALUE) mFirstTime = packet->pts;
    av_packet_free(&packet);
    mDataOffset = std::max<SInt64>(firstPosition, 0);

    if (const std::optional<AudioFiles::PCMForm> form = AudioFiles::PCMFormOf(parameters.codec_id)) {
        UInt32 flags = kAudioFormatFlagIsPacked;
        if (form->isFloat) flags |= kAudioFormatFlagIsFloat;
        if (form->isSigned && !form->isFloat) flags |= kAudioFormatFlagIsSignedInteger;
        if (form->isBigEndian && form->bits > 8) flags |= kAudioFormatFlagIsBigEndian;
        mFormat = AudioStreamBasicDescription::PCM(parameters.sample_rate, channels, form->bits, flags);
        if (firstPosition < 0) {
            mDataOffset = 0;  // no samples at all
        }
        const SInt64 size = mSource.callbacks.getSize();
        // The bytes up to the end of the file bound the count, which also covers a file cut short.
        // The stated duration can lower it, so that chunks after the sound do not count: 1,044
        // bytes with the data at 44 and 4 bytes a frame make 250 frames, but a duration of 200
        // frames gives 200.
        SInt64 frames = (size - mDataOffset) / mFormat.mBytesPerFrame;
        if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
            frames = std::min(frames,
                              av_rescale_q(stream.duration, stream.time_base, AVRational{1, parameters.sample_rate}));
        }
        mPCMFrames = firstPosition < 0 ? 0 : std::max<SInt64>(frames, 0);
    } else {
        // The codec's frame size comes first, then the first packet's duration, then 1. A CAF
        // file's own figure replaces them even when it is 0, and that 0, for packets that vary,
        // makes FindPackets measure them by their times.
        UInt32 framesPerPacket = parameters.frame_size > 0 ? static_cast<UInt32>(parameters.frame_size) : firstFrames;
        if (framesPerPacket == 0) framesPerPacket = 1;
        if (const std::optional<UInt32> stated = StatedFramesPerPacket()) framesPerPacket = *stated;
        mFormat = {.mSampleRate = static_cast<double>(parameters.sample_rate),
                   .mFormatID = formatID,
                   .mFramesPerPacket = framesPerPacket,
                   .mChannelsPerFrame = channels};
        mCookie.assign(reinterpret_cast<const std::byte*>(parameters.extradata),
                       reinterpret_cast<const std::byte*>(parameters.extradata) + parameters.extradata_size);
    }
    if (channels == 1) mLayout = AudioChannelLayout{.mChannelLayoutTag = kAudioChannelLayoutTag_Mono};
    if (channels == 2) mLayout = AudioChannelLayout{.mChannelLayoutTag = kAudioChannelLayoutTag_Stereo};
}

// The number is at byte 40, after 8 bytes of file header, 12 of chunk header and 20 of
// description, so 44 bytes must be there. A shorter file or another container gives nullopt, which
// differs from a stated 0.
std::optional<UInt32> LibAVAudioFileReader::StatedFramesPerPacket() {
    if (std::strcmp(mContext->iformat->name, "caf") != 0) return std::nullopt;
    std::byte head[kCAFFramesPerPacketOffset + 4];
    if (mSource.ReadAt(0, head) != sizeof head) return std::nullopt;
    return LoadBigEndian<UInt32>(head + kCAFFramesPerPacketOffset);
}

// With a time base of 1/1000 and a rate of 8,000, a time of 20 gives 160 frames. av_rescale_q
// rounds to the nearest frame.
SInt64 LibAVAudioFileReader::InFrames(int64_t time) const {
    return av_rescale_q(time, mStream->time_base, AVRational{1, mStream->codecpar->sample_rate});
}

void LibAVAudioFileReader::FindPackets() {
    if (mPacketsFound || mFormat.IsPCM()) return;
    mPacketsFound = true;
    // Back to the first packet, which the description has read already. The CAF demultiplexer takes a byte
    // position for a time, so it goes back by the first packet's time.
    const bool byTime = mFirstTime && std::strcmp(mContext->iformat->name, "caf") == 0;
    const int sought = byTime ? av_seek_frame(mContext, mStream->index, *mFirstTime, AVSEEK_FLAG_BACKWARD)
                              : av_seek_frame(mContext, -1, mDataOffset, AVSEEK_FLAG_BYTE);
    // If the demultiplexer refuses to seek, the reading itself is moved to the first packet. The
    // flush then drops what libav buffered while opening, which would otherwise be entered out of
    // place.
    if (sought < 0) avio_seek(mContext->pb, mDataOffset, SEEK_SET);
    avformat_flush(mContext);
    AVPacket* packet = av_packet_alloc();
    Require(packet != nullptr, kErr_OutOfMemory);
    std::vector<int64_t> times;  // of each packet, for packets whose frames vary
    while (av_read_frame(mContext, packet) >= 0) {
        // A packet without a position or bytes could not be read back by ReadPackets, which goes
        // to the file itself.
        if (packet->stream_index == mStream->index && packet->pos >= 0 && packet->size > 0) {
            const UInt32 frames =
                packet->duration > 0 ? static_cast<UInt32>(InFrames(packet->duration)) : mFormat.mFramesPerPacket;
            mPackets.push_back({packet->pos, static_cast<UInt32>(packet->size), frames, 0});
            times.push_back(packet->pts);
            CountSkippedFrames(*packet);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    // The loop ends alike at the end of the file and at an error; the kept status tells a failed
    // callback from the end.
    if (mSource.failure) Throw(mSource.failure);

    if (mFormat.mFramesPerPacket == 0) {
        // A packet lasts until the next begins; the last until the stream ends.
        const int64_t end =
            mStream->duration != AV_NOPTS_VALUE && mFirstTime ? *mFirstTime + mStream->duration : AV_NOPTS_VALUE;
        // Packets at 0, 960 and 1,440 in a stream that ends at 2,400 last 960, 480 and 960 frames.
        // Both times are converted before subtracting, so that rounding does not add up over the
        // file. A missing or non-increasing time leaves the count found during the scan.
        for (std::size_t i = 0; i < mPackets.size(); ++i) {
            const int64_t next = i + 1 < times.size() ? times[i + 1] : end;
            if (times[i] != AV_NOPTS_VALUE && next != AV_NOPTS_VALUE && next > times[i]) {
                mPackets[i].frames = static_cast<UInt32>(InFrames(next) - InFrames(times[i]));
            }
        }
    }
    for (Packet& found : mPackets) {
        found.firstFrame = mFrameCount;
        mFrameCount += found.frames;
    }
}

// The side data begin with two little-endian 32-bit counts, for the start and for the end. Shorter
// side data are ignored, and the counts of several packets add up.
void LibAVAudioFileReader::CountSkippedFrames(const AVPacket& packet) {
    std::size_t size = 0;
    const uint8_t* skip = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
    if (!skip || size < 8) return;
    mSkippedAtStart += AV_RL32(skip);
    mSkippedAtEnd += AV_RL32(skip + 4);
}

std::optional<AudioFilePacketTableInfo> LibAVAudioFileReader::GetPacketTableInfo() {
    FindPackets();
    if (mSkippedAtStart == 0 && mSkippedAtEnd == 0) return std::nullopt;
    // mFrameCount includes the skipped frames: 11,520 frames with 1,105 skipped before the sound
    // and 415 after it leave 10,000. Counts that leave no sound, or that do not fit 32 bits, give
    // no table.
    const SInt64 valid = mFrameCount - mSkippedAtStart - mSkippedAtEnd;
    if (valid <= 0 || mSkippedAtStart > UINT32_MAX || mSkippedAtEnd > UINT32_MAX) return std::nullopt;
    return AudioFilePacketTableInfo{.validFrames = valid,
                                    .primingFrames = static_cast<UInt32>(mSkippedAtStart),
                                    .remainderFrames = static_cast<UInt32>(mSkippedAtEnd)};
}

// Accepts the packet count itself, one past the last packet, and answers with the total of frames,
// where the last packet ends. The check calls GetPacketCount, which fills the table read below.
SInt64 LibAVAudioFileReader::GetFrameOfPacket(SInt64 packet) {
    Require(packet >= 0 && packet <= GetPacketCount(), kErr_Param);
    if (mFormat.IsPCM()) return packet;
    if (packet == std::ssize(mPackets)) return mFrameCount;
    return mPackets[static_cast<std::size_t>(packet)].firstFrame;
}

AudioFramePacketTranslation LibAVAudioFileReader::GetPacketOfFrame(SInt64 frame) {
    Require(frame >= 0, kErr_Param);
    const SInt64 count = GetPacketCount();
    if (mFormat.IsPCM()) return {.mFrame = frame, .mPacket = std::min(frame, count)};
    if (frame >= mFrameCount) return {.mFrame = frame, .mPacket = count};
    // The search finds the first packet that starts after the frame, so the one before it holds
    // the frame. With starts at 0, 1,024 and 2,048, frame 1,500 finds packet 2, which gives packet
    // 1 and offset 476. The first packet starts at 0, so there is one before.
    const auto after = std::ranges::upper_bound(mPackets, frame, {}, &Packet::firstFrame);
    const Packet& holding = *std::prev(after);
    return {.mFrame = frame,
            .mPacket = std::distance(mPackets.begin(), after) - 1,
            .mFrameOffsetInPacket = static_cast<UInt32>(frame - holding.firstFrame)};
}

SInt64 LibAVAudioFileReader::GetPacketCount() {
    if (mFormat.IsPCM()) return mPCMFrames;
    FindPackets();
    return std::ssize(mPackets);
}

std::vector<AudioStreamPacketDescription> LibAVAudioFileReader::GetPacketDescriptions(SInt64 firstPacket,
                                                                                      UInt32 count) {
    Require(firstPacket >= 0, kErr_Param);
    std::vector<AudioStreamPacketDescription> descriptions;
    const SInt64 total = GetPacketCount();
    for (SInt64 packet = firstPacket; packet < total && descriptions.size() < count; ++packet) {
        if (mFormat.IsPCM()) {
            descriptions.push_back({packet * mFormat.mBytesPerFrame, 0, mFormat.mBytesPerFrame});
        } else {
            const Packet& found = mPackets[static_cast<std::size_t>(packet)];
            descriptions.push_back({found.position - mDataOffset, found.frames, found.size});
        }
    }
    return descriptions;
}

UInt32 LibAVAudioFileReader::ReadPackets(SInt64 firstPacket, UInt32 count, MutableByteSpan buffer) {
    Require(firstPacket >= 0, kErr_Param);
    if (mFormat.IsPCM()) {
        // The least of what is left, asked for and fits: a buffer of 1,000 bytes takes at most 166
        // frames of 6 bytes.
        const SInt64 left = std::max<SInt64>(mPCMFrames - firstPacket, 0);
        const auto frames = static_cast<std::size_t>(
            std::min<SInt64>({left, SInt64{count}, static_cast<SInt64>(buffer.size() / mFormat.mBytesPerFrame)}));
        if (frames == 0) return 0;
        const std::size_t read = mSource.ReadAt(mDataOffset + firstPacket * mFormat.mBytesPerFrame,
                                                buffer.first(frames * mFormat.mBytesPerFrame));
        return static_cast<UInt32>(read / mFormat.mBytesPerFrame);
    }
    const std::vector<AudioStreamPacketDescription> packets = GetPacketDescriptions(firstPacket, count);
    std::size_t used = 0;
    UInt32 done = 0;
    for (const AudioStreamPacketDescription& packet : packets) {
        // A packet that does not fit ends the reading: of sizes 400, 300 and 500, a buffer of
        // 1,000 bytes takes two. A short read ends it too, without counting that packet.
        if (used + packet.mDataByteSize > buffer.size()) break;
        const std::size_t read =
            mSource.ReadAt(mDataOffset + packet.mStartOffset, buffer.subspan(used, packet.mDataByteSize));
        if (read != packet.mDataByteSize) break;
        used += read;
        ++done;
    }
    return done;
}

}  // namespace

Ref<AudioFileReader> AudioFileReader::OpenWithCallbacks(Callbacks callbacks) {
    Require(callbacks.read && callbacks.getSize, kErr_Param);
    return Adopt<AudioFileReader>(new LibAVAudioFileReader(std::move(callbacks)));
}

}  // namespace Cairn
