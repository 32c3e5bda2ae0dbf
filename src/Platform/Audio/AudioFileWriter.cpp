/*
 * Writes audio files through libavformat onto a file descriptor. A table turns the file type into
 * a muxer and the sample order it stores, and construction fixes the format and empties the file.
 * The channel layout and the cookie must be given before the first write, which sends the header.
 * PCM is converted to the stored order and compressed data are split into packets, and both then
 * pass through one function that stamps their times. Close writes the trailer, syncs the file and
 * throws the first failure; a writer destroyed without it leaves the file without a trailer.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "Platform/Audio/AudioConverterCookies.h"
#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/AudioFileCodecs.h"
#include "Platform/Audio/AudioFormat.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Core/LibAV.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace Cairn {
namespace {

using AudioFiles::PCMForm;

constexpr int kIOBufferSize = 64 * 1024;

// pcmIsBigEndian matters for samples wider than a byte, and pcmBytesAreSigned for 8-bit samples
// alone: WAV keeps those unsigned, AIFF and CAF signed.
struct Container {
    FourCC fileType;
    const char* muxer;
    bool pcmIsBigEndian;  // the order that the container stores PCM in
    bool pcmBytesAreSigned;
};

constexpr Container kContainers[] = {
    {kAudioFileWAVEType, "wav", false, false}, {kAudioFileAIFFType, "aiff", true, true},
    {kAudioFileAIFCType, "aiff", true, true},  {kAudioFileCAFType, "caf", true, true},
    {kAudioFileMP2Type, "mp2", false, true},   {kAudioFileMP3Type, "mp3", false, true},
    {kAudioFileAC3Type, "ac3", false, true},   {kAudioFileAAC_ADTSType, "adts", false, true},
    {kAudioFileAMRType, "amr", false, true},
};

// Of a speaker label, the libav channel; the channels of a layout that has others are given in the default order.
struct Speaker {
    UInt32 label;
    AVChannel channel;
};

constexpr Speaker kSpeakers[] = {
    {kAudioChannelLabel_Left, AV_CHAN_FRONT_LEFT},
    {kAudioChannelLabel_Right, AV_CHAN_FRONT_RIGHT},
    {kAudioChannelLabel_Center, AV_CHAN_FRONT_CENTER},
    {kAudioChannelLabel_LFEScreen, AV_CHAN_LOW_FREQUENCY},
    {kAudioChannelLabel_LeftSurround, AV_CHAN_BACK_LEFT},
    {kAudioChannelLabel_RightSurround, AV_CHAN_BACK_RIGHT},
    {kAudioChannelLabel_LeftCenter, AV_CHAN_FRONT_LEFT_OF_CENTER},
    {kAudioChannelLabel_RightCenter, AV_CHAN_FRONT_RIGHT_OF_CENTER},
    {kAudioChannelLabel_CenterSurround, AV_CHAN_BACK_CENTER},
    {kAudioChannelLabel_LeftSurroundDirect, AV_CHAN_SIDE_LEFT},
    {kAudioChannelLabel_RightSurroundDirect, AV_CHAN_SIDE_RIGHT},
};

const Container& ContainerFor(FourCC fileType) {
    const auto found = std::ranges::find(kContainers, fileType, &Container::fileType);
    Require(found != std::end(kContainers), kAudioFileErr_UnsupportedFileType);
    return *found;
}

PCMForm FormOf(const AudioStreamBasicDescription& format) {
    return {format.mBitsPerChannel, (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0,
            (format.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0,
            (format.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0};
}

// What the container stores: the same samples, in its own order.
PCMForm StoredForm(PCMForm given, const Container& container) {
    // An 8-bit sample has no byte order, but its sign follows the container: signed bytes meant
    // for WAV are stored unsigned. Wider samples keep their sign and change their order alone.
    if (given.bits == 8) return {8, false, false, container.pcmBytesAreSigned};
    given.isBigEndian = container.pcmIsBigEndian;
    if (container.fileType == kAudioFileWAVEType) given.isBigEndian = false;
    return given;
}

// The file, written at explicit offsets. The first failure is kept, and every later write fails with it.
struct OutputFile {
    int descriptor = -1;
    SInt64 position = 0;
    // The furthest end written, which going back to patch a header does not lower. It is atomic,
    // so GetFileSize may read it while another thread writes; the other fields have no such
    // protection.
    std::atomic<SInt64> size = 0;
    Status failure = kNoErr;

    static int Write(void* opaque, uint8_t* data, int length) {
        auto& file = *static_cast<OutputFile*>(opaque);
        if (file.failure != kNoErr) return AVERROR(EIO);
        for (int done = 0; done < length;) {
            // pwrite may take part of the bytes, and the loop goes on from there: if 60 of 100 are
            // taken, the next call offers 40 at a position 60 further on. A write of 0 bytes is
            // treated as a full disk, or the loop might not end.
            const ssize_t written = pwrite(file.descriptor, data + done, length - done, file.position);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                file.failure = written < 0 ? StatusFromErrno(errno) : kFileErr_DiskFull;
                return AVERROR(EIO);
            }
            done += static_cast<int>(written);
            file.position += written;
            file.size = std::max(file.size.load(), file.position);
        }
        return length;
    }

    static int64_t Seek(void* opaque, int64_t offset, int whence) {
        auto& file = *static_cast<OutputFile*>(opaque);
        switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: file.position = offset; break;
        case SEEK_CUR: file.position += offset; break;
        case SEEK_END: file.position = file.size + offset; break;
        case AVSEEK_SIZE: return file.size;
        default: return AVERROR(EINVAL);
        }
        return file.position;
    }
};

class LibAVAudioFileWriter final : public AudioFileWriter {
public:
    LibAVAudioFileWriter(const std::filesystem::path& path, const Container& container,
                         const AudioStreamBasicDescription& format);
    ~LibAVAudioFileWriter() override;

    void SetChannelLayout(const AudioChannelLayout& layout) override;
    void SetMagicCookie(ByteSpan cookie) override;
    void WritePackets(ByteSpan data, std::span<const AudioStreamPacketDescription> descriptions) override;
    SInt64 GetFileSize() const override { return mFile.size; }
    // Hands the bytes that libav still buffers to the file, where GetFileSize begins to count
    // them. A failure here is kept in mFile and thrown by the next WritePackets or by Close.
    void Optimize() override { avio_flush(mContext->pb); }
    void Close() override;

private:
    void Setup(const std::filesystem::path& path, const Container& container);
    void WriteHeader();
    void WritePacket(ByteSpan bytes, SInt64 frames);
    void WriteSelfFramed(ByteSpan data);
    void StateVaryingFrames();
    void CheckFile(int result);
    void Release();

    const AudioStreamBasicDescription mFormat;
    std::optional<PCMForm> mStoredForm;  // for PCM
    OutputFile mFile;
    AVFormatContext* mContext = nullptr;
    AVStream* mStream = nullptr;
    bool mHeaderWritten = false;
    Status mHeaderFailure = kNoErr;  // a muxer whose header failed takes no packet, ever
    bool mClosed = false;
    SInt64 mFramesWritten = 0;
    std::vector<std::byte> mSwapped;
    // A CAF file whose packets vary in length states each packet's frames beside its size, which libav does not.
    bool mStatesVaryingFrames = false;
    struct WrittenPacket {
        UInt32 size;
        UInt32 frames;
    };
    std::vector<WrittenPacket> mWrittenPackets;  // of such a file
};

LibAVAudioFileWriter::LibAVAudioFileWriter(const std::filesystem::path& path, const Container& container,
                                           const AudioStreamBasicDescription& format)
    : mFormat(format) {
    // No destructor runs for an object whose constructor throws, so a descriptor or context
    // already obtained is released here.
    try {
        Setup(path, container);
    } catch (...) {
        Release();
        throw;
    }
}

// The format is checked in full before the file is opened, because opening empties it: a format
// that is refused leaves an existing file as it was. Keep new checks of the format above that
// call.
void LibAVAudioFileWriter::Setup(const std::filesystem::path& path, const Container& container) {
    const AudioStreamBasicDescription& format = mFormat;
    ConfigureLibAVLogging();
    mStatesVaryingFrames = container.fileType == kAudioFileCAFType && !format.IsPCM() && format.mFramesPerPacket == 0;
    const AVOutputFormat* muxer = av_guess_format(container.muxer, nullptr, nullptr);
    Require(muxer != nullptr, kAudioFileErr_UnsupportedFileType);

    int codec = AV_CODEC_ID_NONE;
    if (format.IsPCM()) {
        // Samples must be interleaved and fill whole bytes: 24 bits pass, 20 do not.
        Require(!format.IsNonInterleaved() && format.mBitsPerChannel % 8 == 0, kAudioErr_FormatNotSupported);
        mStoredForm = StoredForm(FormOf(format), container);
        codec = AudioFiles::CodecForPCM(*mStoredForm);
    } else {
        codec = AudioFiles::CodecForCompressed(format.mFormatID);
    }
    Require(codec != AV_CODEC_ID_NONE && format.mChannelsPerFrame > 0 && format.mSampleRate >= 1,
            kAudioErr_FormatNotSupported);
    Require(avformat_query_codec(muxer, static_cast<AVCodecID>(codec), FF_COMPLIANCE_NORMAL) == 1,
            kAudioErr_FormatNotSupported);

    Require(avformat_alloc_output_context2(&mContext, muxer, nullptr, nullptr) >= 0, kErr_OutOfMemory);
    mStream = avformat_new_stream(mContext, nullptr);
    Require(mStream != nullptr, kErr_OutOfMemory);
    AVCodecParameters& parameters = *mStream->codecpar;
    parameters.codec_type = AVMEDIA_TYPE_AUDIO;
    parameters.codec_id = static_cast<AVCodecID>(codec);
    parameters.sample_rate = static_cast<int>(format.mSampleRate);
    av_channel_layout_default(&parameters.ch_layout, static_cast<int>(format.mChannelsPerFrame));
    parameters.frame_size = static_cast<int>(format.mFramesPerPacket);
    if (mStoredForm) {
        parameters.bits_per_coded_sample = static_cast<int>(format.mBitsPerChannel);
        parameters.block_align = static_cast<int>(format.mBytesPerFrame);
    }
    mStream->time_base = AVRational{1, parameters.sample_rate};

    // A file that exists keeps its place, and is emptied.
    mFile.descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (mFile.descriptor < 0) Throw(StatusFromErrno(errno));
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIOBufferSize));
    mContext->pb = avio_alloc_context(buffer, kIOBufferSize, 1, &mFile, nullptr, OutputFile::Write, OutputFile::Seek);
    Require(mContext->pb != nullptr, kErr_OutOfMemory);
    mContext->pb->seekable = AVIO_SEEKABLE_NORMAL;
}

LibAVAudioFileWriter::~LibAVAudioFileWriter() {
    Release();
}

// avformat_free_context leaves pb alone, so the buffer and the AVIOContext are freed before it.
// Handles are reset as they are given back, so the destructor may call this again after Close or a
// failed Setup.
void LibAVAudioFileWriter::Release() {
    if (mContext) {
        if (mContext->pb) {
            av_freep(&mContext->pb->buffer);
            avio_context_free(&mContext->pb);
        }
        avformat_free_context(std::exchange(mContext, nullptr));
    }
    if (mFile.descriptor >= 0) close(std::exchange(mFile.descriptor, -1));
}

void LibAVAudioFileWriter::SetChannelLayout(const AudioChannelLayout& layout) {
    Require(!mHeaderWritten, kCairnErr_WrongState);
    if (layout.mChannelDescriptions.size() != mFormat.mChannelsPerFrame) {
        return;  // a named layout: the default for the channel count says as much
    }
    // An AVChannel is the number of its bit in the mask: front left is 0 and front right 1, so
    // stereo gives 3. Two channels with the same label set one bit, and the count below then
    // differs from the channel count. Such a layout, like an unknown speaker, leaves the default
    // in place without an error.
    UInt64 mask = 0;
    for (const AudioChannelDescription& description : layout.mChannelDescriptions) {
        const auto speaker = std::ranges::find(kSpeakers, description.mChannelLabel, &Speaker::label);
        if (speaker == std::end(kSpeakers)) return;  // not a speaker that a file can state
        mask |= UInt64{1} << speaker->channel;
    }
    if (std::popcount(mask) != static_cast<int>(mFormat.mChannelsPerFrame)) return;
    av_channel_layout_uninit(&mStream->codecpar->ch_layout);
    av_channel_layout_from_mask(&mStream->codecpar->ch_layout, mask);
}

void LibAVAudioFileWriter::SetMagicCookie(ByteSpan cookie) {
    Require(!mHeaderWritten, kCairnErr_WrongState);
    AVCodecParameters& parameters = *mStream->codecpar;
    av_freep(&parameters.extradata);
    parameters.extradata_size = 0;
    if (cookie.empty()) return;
    // libav keeps an AAC stream's bare AudioSpecificConfig, and an ALAC config inside its 'alac' atom, whatever form
    // the cookie came in.
    std::vector<std::byte> atom;
    // The cookie may come to point into atom, which must therefore live until the copy below. A
    // cookie in which no configuration is found is kept as it came.
    if (mFormat.mFormatID == kAudioFormatAAC) {
        atom = AudioConversion::AudioSpecificConfigFromCookie(cookie);
        if (!atom.empty()) cookie = atom;
    } else if (mFormat.mFormatID == kAudioFormatALAC) {
        if (const auto config = AudioConversion::ALACConfigFromCookie(cookie)) {
            // Four bytes of size, four of type and four of version and flags, which resize leaves
            // zero. A configuration of 24 bytes makes the size 36, as the header counts itself.
            constexpr std::size_t kAtomHeaderSize = 12;
            atom.resize(kAtomHeaderSize);
            StoreBigEndian<UInt32>(&atom[0], static_cast<UInt32>(kAtomHeaderSize + config->size()));
            StoreBigEndian<UInt32>(&atom[4], kAudioFormatALAC);
            atom.insert(atom.end(), config->begin(), config->end());
            cookie = atom;
        }
    }
    // The stream owns its extradata and frees it with libav's allocator, so the bytes are copied
    // into such memory, with the zeroed padding that libav's readers require.
    parameters.extradata = static_cast<uint8_t*>(av_mallocz(cookie.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    Require(parameters.extradata != nullptr, kErr_OutOfMemory);
    std::memcpy(parameters.extradata, cookie.data(), cookie.size());
    parameters.extradata_size = static_cast<int>(cookie.size());
}

// The file's own failure goes first because libav reports it as a mere EIO, and because a buffered
// write may have failed while the call returned success.
void LibAVAudioFileWriter::CheckFile(int result) {
    if (mFile.failure != kNoErr) Throw(mFile.failure);
    if (result < 0) Throw(result == AVERROR(ENOMEM) ? kErr_OutOfMemory : kFileErr_IO);
}

void LibAVAudioFileWriter::WriteHeader() {
    // Throws the failure of an earlier attempt again. The header is tried once, and success is
    // recorded after the second check, so Close writes a trailer only behind a complete header.
    Check(mHeaderFailure);
    if (mHeaderWritten) return;
    // Past a failure of the file, a muxer refuses a header only for what it cannot describe, such as compressed sound
    // without the decoder's configuration.
    mHeaderFailure = CatchStatus([&] {
        const int result = avformat_write_header(mContext, nullptr);
        if (mFile.failure != kNoErr) Throw(mFile.failure);
        if (result < 0)
            Throw(result == AVERROR(ENOMEM) ? Status{kErr_OutOfMemory} : Status{kAudioErr_FormatNotSupported});
    });
    Check(mHeaderFailure);
    mHeaderWritten = true;
}

void LibAVAudioFileWriter::WritePacket(ByteSpan bytes, SInt64 frames) {
    AVPacket* packet = av_packet_alloc();
    Require(packet != nullptr, kErr_OutOfMemory);
    // The packet borrows the caller's bytes: it has no buffer reference, so av_packet_free leaves
    // them alone.
    packet->data = reinterpret_cast<uint8_t*>(const_cast<std::byte*>(bytes.data()));
    packet->size = static_cast<int>(bytes.size());
    packet->stream_index = mStream->index;
    // The muxer may replace the time base that Setup proposed when it writes the header, so times
    // are converted to the stream's current one. After 2,048 frames at a rate of 8,000, a time
    // base of 1/1000 gives 256.
    packet->pts = packet->dts =
        av_rescale_q(mFramesWritten, AVRational{1, mStream->codecpar->sample_rate}, mStream->time_base);
    packet->duration = av_rescale_q(frames, AVRational{1, mStream->codecpar->sample_rate}, mStream->time_base);
    const int result = av_write_frame(mContext, packet);
    av_packet_free(&packet);
    // Checked after the packet is freed, since this may throw, and before the frames are counted,
    // so that a failed packet does not move the time of the next.
    CheckFile(result);
    mFramesWritten += frames;
    if (mStatesVaryingFrames)
        mWrittenPackets.push_back({static_cast<UInt32>(bytes.size()), static_cast<UInt32>(frames)});
}

// PCM goes out as one packet per call. Compressed data are cut by their descriptions if there are
// some, else by a parser if the format marks its own packets, else by the fixed packet size. Empty
// data still write the header.
void LibAVAudioFileWriter::WritePackets(ByteSpan data, std::span<const AudioStreamPacketDescription> descriptions) {
    Require(!mClosed, kCairnErr_WrongState);
    if (mFile.failure != kNoErr) Throw(mFile.failure);
    WriteHeader();
    if (data.empty()) return;

    if (mStoredForm) {
        Require(data.size() % mFormat.mBytesPerFrame == 0, kAudioErr_BadPacket);
        const PCMForm given = FormOf(mFormat);
        const std::size_t sampleSize = mFormat.mBitsPerChannel / 8;
        // Reverses the bytes of one sample at a time in a copy, so the caller's data stay as they
        // are: the 24-bit sample 01 02 03 becomes 03 02 01.
        if (sampleSize > 1 && given.isBigEndian != mStoredForm->isBigEndian) {
            mSwapped.assign(data.begin(), data.end());
            for (std::size_t at = 0; at + sampleSize <= mSwapped.size(); at += sampleSize) {
                std::reverse(mSwapped.begin() + static_cast<std::ptrdiff_t>(at),
                             mSwapped.begin() + static_cast<std::ptrdiff_t>(at + sampleSize));
            }
            data = mSwapped;
        } else if (sampleSize == 1 && given.isSigned != mStoredForm->isSigned) {
            mSwapped.assign(data.begin(), data.end());
            // Flipping the top bit moves between signed and unsigned, either way: silence is 0x00
            // signed and 0x80 unsigned, and 0xFF becomes 0x7F.
            for (std::byte& sample : mSwapped) sample ^= std::byte{0x80};
            data = mSwapped;
        }
        return WritePacket(data, static_cast<SInt64>(data.size() / mFormat.mBytesPerFrame));
    }

    if (!descriptions.empty()) {
        for (const AudioStreamPacketDescription& description : descriptions) {
            Require(description.mStartOffset >= 0 &&
                        static_cast<std::size_t>(description.mStartOffset) + description.mDataByteSize <= data.size(),
                    kAudioErr_BadPacket);
            // A description that states no frames of its own takes the format's count. Packets
            // earlier in the list are already written when a later one turns out to be bad.
            const UInt32 frames = description.mVariableFramesInPacket != 0 ? description.mVariableFramesInPacket
                                                                           : mFormat.mFramesPerPacket;
            WritePacket(data.subspan(description.mStartOffset, description.mDataByteSize), frames);
        }
        return;
    }
    if (mFormat.mBytesPerPacket == 0 && !AudioFormatIsExternallyFramed(mFormat)) return WriteSelfFramed(data);
    // Without descriptions or headers to go by, a fixed size is the one way left to tell packets
    // apart, and the data must be a whole number of them.
    Require(mFormat.mBytesPerPacket != 0 && data.size() % mFormat.mBytesPerPacket == 0, kCairnErr_NoPacketDescriptions);
    for (std::size_t at = 0; at < data.size(); at += mFormat.mBytesPerPacket) {
        WritePacket(data.subspan(at, mFormat.mBytesPerPacket), mFormat.mFramesPerPacket);
    }
}

// Packets that mark where they begin, given whole and in order, are told apart by their headers. What follows the last
// whole packet is damage, and is written as the parser leaves it.
void LibAVAudioFileWriter::WriteSelfFramed(ByteSpan data) {
    AVCodecParserContext* parser = av_parser_init(mStream->codecpar->codec_id);
    Require(parser != nullptr, kCairnErr_NoPacketDescriptions);
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    const auto release = [&] {
        avcodec_free_context(&context);
        av_parser_close(parser);
    };
    // A parser finds the frames of some formats only when it knows the channels, AMR's among them.
    if (!context || avcodec_parameters_to_context(context, mStream->codecpar) < 0) {
        release();
        Throw(kErr_OutOfMemory);
    }
    // Catches what WritePacket or the check throws, so that the parser and the codec context are
    // released before the status is thrown again.
    const Status status = CatchStatus([&] {
        const auto* at = reinterpret_cast<const uint8_t*>(data.data());
        int left = static_cast<int>(data.size());
        // A parser may hold a packet until it sees the next one begin. When the data run out the
        // loop therefore goes on with empty calls, and ends at the first that yields nothing: of
        // three packets, two may come out while data remain and the third from an empty call.
        for (bool flushed = false; !flushed;) {
            flushed = left == 0;  // an empty call hands out the packet that the parser still holds
            uint8_t* packet = nullptr;
            int size = 0;
            const int used =
                av_parser_parse2(parser, context, &packet, &size, at, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            // A call that takes no bytes and yields no packet while data remain would repeat
            // without end.
            Require(used >= 0 && (used > 0 || size > 0 || left == 0), kAudioErr_BadPacket);
            at += used;
            left -= used;
            if (size > 0) {
                WritePacket({reinterpret_cast<const std::byte*>(packet), std::size_t(size)}, mFormat.mFramesPerPacket);
                flushed = false;  // there may be more to flush
            }
        }
    });
    release();
    Check(status);
}

// A number of a CAF packet table: seven bits a byte, high bits first, the last byte without its top bit.
void AppendVarint(std::vector<std::byte>& out, UInt64 number) {
    // Ten groups of seven bits hold a 64-bit number.
    std::byte groups[10];
    std::size_t count = 0;
    do {
        // Groups are cut low bits first and put out in reverse: 300 is cut into 0x2C and 0x02, and
        // goes out as 0x82 0x2C. The loop tests at its end, so 0 still gives one byte.
        groups[count++] = std::byte(number & 0x7F);
        number >>= 7;
    } while (number != 0);
    while (count > 1) out.push_back(groups[--count] | std::byte{0x80});
    out.push_back(groups[0]);
}

// Rewrites the packet table that the trailer ended the file with, and the frames per packet in the description,
// which comes first in the file.
void LibAVAudioFileWriter::StateVaryingFrames() {
    constexpr std::size_t kTableHeaderSize = 24;
    std::vector<std::byte> table(12 + kTableHeaderSize);
    StoreBigEndian<UInt32>(&table[0], "pakt"_4cc);
    StoreBigEndian<UInt64>(&table[12], mWrittenPackets.size());
    StoreBigEndian<SInt64>(&table[20], mFramesWritten);  // valid frames; no priming, no remainder
    for (const WrittenPacket& packet : mWrittenPackets) {
        AppendVarint(table, packet.size);
        AppendVarint(table, packet.frames);
    }
    // The size is known once the numbers are in, and leaves out the chunk's own 12-byte header.
    // Packets of 300 bytes with 960 frames and 90 bytes with 480 take 7 bytes of numbers, which
    // with the 24 of the table header make 31.
    StoreBigEndian<SInt64>(&table[4], static_cast<SInt64>(table.size() - 12));
    // Goes straight to the file, past libav's buffer, at the position that Close has set to where
    // the old table began.
    CheckFile(OutputFile::Write(&mFile, reinterpret_cast<uint8_t*>(table.data()), static_cast<int>(table.size())));
    // The old table may have been longer, and its rest would follow the last chunk. Write does not
    // lower the size, so it is set here.
    if (ftruncate(mFile.descriptor, mFile.position) != 0) Throw(StatusFromErrno(errno));
    mFile.size = mFile.position;

    constexpr SInt64 kFramesPerPacketAt = 8 + 12 + 20;  // the file's header, the chunk's, then the description's
    std::byte none[4] = {};
    mFile.position = kFramesPerPacketAt;
    CheckFile(OutputFile::Write(&mFile, reinterpret_cast<uint8_t*>(none), sizeof none));
}

// Goes through the steps even after a failure, so that the descriptor and libav's memory are given
// back, and throws the first failure at the end. A second call does nothing and reports nothing.
void LibAVAudioFileWriter::Close() {
    if (mClosed) return;
    mClosed = true;
    Status first = mFile.failure;
    // A file that was given no sound gets its header here.
    KeepFirstError(first, CatchStatus([&] { WriteHeader(); }));
    if (mHeaderWritten) {
        // Without this flush, sound still in libav's buffer would be missing from the size, and
        // the table would be written over it.
        avio_flush(mContext->pb);
        const SInt64 dataEnd = mFile.size;  // where the trailer's packet table begins
        KeepFirstError(first, CatchStatus([&] { CheckFile(av_write_trailer(mContext)); }));
        avio_flush(mContext->pb);
        if (mStatesVaryingFrames && first == kNoErr && mFile.failure == kNoErr) {
            mFile.position = dataEnd;
            KeepFirstError(first, CatchStatus([&] { StateVaryingFrames(); }));
        }
    }
    avio_flush(mContext->pb);
    // avio_flush returns nothing, so a write that failed inside it shows in mFile alone.
    KeepFirstError(first, mFile.failure);
    if (mFile.descriptor >= 0) {
        // EINVAL means that the descriptor is of a kind that cannot be synced, which is no loss of
        // data.
        if (fdatasync(mFile.descriptor) != 0 && errno != EINVAL) KeepFirstError(first, StatusFromErrno(errno));
        // The descriptor is given up before the result is known, so Release does not close it
        // again, when the number might already belong to another file.
        if (close(std::exchange(mFile.descriptor, -1)) != 0 && errno != EINTR) {
            KeepFirstError(first, StatusFromErrno(errno));
        }
    }
    Release();
    Check(first);
}

}  // namespace

// The container is looked up before the writer is built, so an unknown file type throws without
// the file being created or emptied.
Ref<AudioFileWriter> AudioFileWriter::Create(const std::filesystem::path& path, FourCC fileType,
                                             const AudioStreamBasicDescription& format) {
    return Adopt<AudioFileWriter>(new LibAVAudioFileWriter(path, ContainerFor(fileType), format));
}

}  // namespace Cairn
