/*
 * Writes sound with AudioFileWriter into temporary folders and compares what ffmpeg or
 * AudioFileReader gets back from the files; the reader in turn is checked against ffmpeg and
 * ffprobe. OpenReader opens a path through callbacks, so the reader sees only bytes and a size,
 * not a file name. Compressed input comes from Fixture, described by ffmpeg arguments. A writer
 * has to be closed before its file is read, and several tests check that failures come out as a
 * status at the right call.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include "Platform/Audio/AudioFile.h"
#include "Platform/Core/ScopeExit.h"
#include "Support/Expect.h"
#include "Support/Process.h"

namespace Cairn::Testing {
namespace {

// The callbacks outlive this function, so they share ownership of the stream and keep the size by
// value. The size is taken once, here, so the file must be complete by now.
Ref<AudioFileReader> OpenReader(const Path& path) {
    const auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
    const auto size = static_cast<SInt64>(std::filesystem::file_size(path));
    return AudioFileReader::OpenWithCallbacks({
        .read =
            [file](SInt64 position, MutableByteSpan buffer) {
                // A read that runs into the end leaves the stream in a failed state, in which
                // later seeks and reads would fail too.
                file->clear();
                file->seekg(position);
                file->read(reinterpret_cast<char*>(buffer.data()), std::ssize(buffer));
                // Near the end this is less than was asked for, and past the end it is zero.
                return static_cast<std::size_t>(file->gcount());
            },
        .getSize = [size] { return size; },
    });
}

const AudioStreamBasicDescription kBigEndian16 =
    AudioStreamBasicDescription::PCM(48000, 2, 16, kAudioFormatFlagsBigEndianInteger);
const AudioStreamBasicDescription kBigEndian24 =
    AudioStreamBasicDescription::PCM(44100, 1, 24, kAudioFormatFlagsBigEndianInteger);

TEST(AudioFileWriter, BigEndianPCMDecodesToTheSameSamplesInEveryContainer) {
    TempDir folder;
    const struct {
        FourCC type;
        const char* name;
    } containers[] = {{kAudioFileWAVEType, "a.wav"}, {kAudioFileAIFFType, "a.aiff"}, {kAudioFileCAFType, "a.caf"}};
    const struct {
        AudioStreamBasicDescription format;
        const char* ffmpegForm;
    } forms[] = {{kBigEndian16, "s16be"}, {kBigEndian24, "s24be"}};

    for (const auto& form : forms) {
        // An odd number of frames: with 3 bytes a frame this makes 14,403 bytes. WAVE and AIFF pad
        // odd chunks to an even length, and that extra byte must not turn up as sound.
        const Bytes samples = RandomBytes(form.format.mBytesPerFrame * 4801);
        for (const auto& container : containers) {
            const Path path = folder / container.name;
            const Ref<AudioFileWriter> writer = AudioFileWriter::Create(path, container.type, form.format);
            writer->SetChannelLayout({.mChannelLayoutTag = kAudioChannelLayoutTag_Stereo});
            // In pieces, as a unit writes them.
            const std::size_t half = form.format.mBytesPerFrame * 2400;
            // The pieces differ in length, 2400 and 2401 frames, and the second has to follow the
            // first without a gap. PCM packets have a fixed size, so no descriptions are passed.
            writer->WritePackets(ByteSpan(samples).first(half));
            writer->WritePackets(ByteSpan(samples).subspan(half));
            writer->Close();

            // ffmpeg is told to put out raw samples in the order of the source, so the bytes
            // compare directly whatever order the container uses.
            EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(path) + " -f " + form.ffmpegForm), samples)) << container.name;

            const Ref<AudioFileReader> reader = OpenReader(path);
            EXPECT_EQ(reader->GetDataFormat().mChannelsPerFrame, form.format.mChannelsPerFrame) << container.name;
            EXPECT_EQ(reader->GetDataFormat().mBitsPerChannel, form.format.mBitsPerChannel);
            // A packet of PCM is one frame, so the packet count is the frame count, without any
            // padding.
            ASSERT_EQ(reader->GetPacketCount(), 4801) << container.name;
            Bytes back(samples.size());
            ASSERT_EQ(reader->ReadPackets(0, 4801, back), 4801u);
            // The reader gives the container's own order, and says which it is.
            if (!(reader->GetDataFormat().mFormatFlags & kAudioFormatFlagIsBigEndian)) {
                const std::size_t size = form.format.mBitsPerChannel / 8;
                // Turns each sample round by itself: in 24 bits, 56 34 12 becomes 12 34 56. The
                // size divides the buffer evenly, as it holds whole frames.
                for (std::size_t at = 0; at < back.size(); at += size) {
                    std::reverse(back.begin() + static_cast<std::ptrdiff_t>(at),
                                 back.begin() + static_cast<std::ptrdiff_t>(at + size));
                }
            }
            EXPECT_TRUE(SameBytes(back, samples)) << container.name;
        }
    }
}

TEST(AudioFileWriter, RefusesWhatTheContainerCannotHoldBeforeTouchingTheFile) {
    TempDir folder;
    const AudioStreamBasicDescription alac{
        .mSampleRate = 48000, .mFormatID = kAudioFormatALAC, .mFramesPerPacket = 4096, .mChannelsPerFrame = 2};
    // Two different refusals: here the container is known but cannot hold the format, while below
    // the container type itself is unknown.
    EXPECT_STATUS(kAudioErr_FormatNotSupported, AudioFileWriter::Create(folder / "x.wav", kAudioFileWAVEType, alac));
    EXPECT_STATUS(kAudioFileErr_UnsupportedFileType,
                  AudioFileWriter::Create(folder / "x.xyz", "xyz "_4cc, kBigEndian16));
    // The refusal has to come before the file is opened for writing, or an empty file would stay
    // behind and one already there would be lost.
    EXPECT_FALSE(std::filesystem::exists(folder / "x.wav"));
}

// A container that stores the decoder's configuration is given none: the file is refused, and nothing crashes.
TEST(AudioFileWriter, CompressedSoundWithoutItsConfigurationIsRefusedAtItsFirstPacket) {
    TempDir folder;
    const AudioStreamBasicDescription aac{
        .mSampleRate = 48000, .mFormatID = kAudioFormatAAC, .mFramesPerPacket = 1024, .mChannelsPerFrame = 2};
    // Creating the writer still succeeds, since the configuration could be supplied before the
    // first packet; only the write shows that it is missing.
    const Ref<AudioFileWriter> writer = AudioFileWriter::Create(folder / "x.caf", kAudioFileCAFType, aac);
    const Bytes packet = RandomBytes(300);
    const AudioStreamPacketDescription description{.mStartOffset = 0, .mDataByteSize = 300};
    EXPECT_STATUS(kAudioErr_FormatNotSupported, writer->WritePackets(packet, One(description)));
    // The failure stays with the writer: another packet and the close must give the same status
    // again, not start afresh.
    EXPECT_STATUS(kAudioErr_FormatNotSupported, writer->WritePackets(packet, One(description)));
    EXPECT_STATUS(kAudioErr_FormatNotSupported, writer->Close());
}

TEST(AudioFileWriter, EveryWriteErrorComesOut) {
    // By default this signal ends the process when a file grows past its limit. Ignored, it lets
    // the write fail with an error that the writer can report.
    std::signal(SIGXFSZ, SIG_IGN);
    TempDir folder;
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // Only the soft limit is lowered, so that the old value can be put back afterwards.
    const rlimit limit{10000, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    // Declared before the writer and therefore run after the writer is destroyed, so that even its
    // last writes meet the limit.
    const ScopeExit restore([&] { setrlimit(RLIMIT_FSIZE, &before); });  // the tests after this one write on
    const Ref<AudioFileWriter> writer = AudioFileWriter::Create(folder / "a.caf", kAudioFileCAFType, kBigEndian16);
    Status failure = kNoErr;
    // Up to 40,000 bytes are offered against a limit of 10,000, so the error is certain to arise,
    // though buffering may delay it.
    for (int i = 0; i < 10 && failure == kNoErr; ++i) {
        failure = CatchStatus([&] { writer->WritePackets(RandomBytes(4000)); });
    }
    Status closed = CatchStatus([&] { writer->Close(); });
    // Where the error shows up depends on buffering: in one of the writes, or only when the close
    // flushes the rest. Either will do, but the close must fail in both cases.
    EXPECT_NE(failure == kNoErr ? closed : failure, kNoErr);
    EXPECT_NE(closed, kNoErr) << "the close repeats the first failure";
}

TEST(AudioFileReader, OpensCompressedFilesByTheirContentAndNothingElse) {
    const Path mp3 = Fixture("tone.mp3", "-f lavfi -i sine=f=440:d=2 -c:a libmp3lame -b:a 128k");
    const Ref<AudioFileReader> reader = OpenReader(mp3);
    EXPECT_EQ(reader->GetDataFormat().mFormatID, kAudioFormatMPEGLayer3);
    EXPECT_EQ(reader->GetDataFormat().mFramesPerPacket, 1152u);
    // ffprobe counts by reading the packets, which gives a number independent of the reader's own.
    const std::vector<std::string> probed = FFprobe("-count_packets -show_entries stream=nb_read_packets", mp3);
    ASSERT_EQ(probed.size(), 1u);
    EXPECT_EQ(reader->GetPacketCount(), std::stoll(probed[0]));
    const auto packets = reader->GetPacketDescriptions(3, 2);
    ASSERT_EQ(packets.size(), 2u);
    // The packets vary in size, 417 or 418 bytes at this bit rate and 44.1 kHz, so the buffer is
    // sized from their descriptions.
    Bytes two(packets[0].mDataByteSize + packets[1].mDataByteSize);
    EXPECT_EQ(reader->ReadPackets(3, 2, two), 2u);
    EXPECT_EQ(static_cast<int>(two[0]), 0xFF) << "a frame begins with its sync word";

    TempDir folder;
    // A playlist under an .mp3 name. The reader must go by the content, and must not follow the
    // list to the file that it names.
    WriteFile(folder / "list.mp3", MakeBytes({'#', 'E', 'X', 'T', 'M', '3', 'U', '\n', 'a', '.', 't', 's', '\n'}));
    EXPECT_STATUS(kAudioFileErr_UnsupportedFileType, OpenReader(folder / "list.mp3"));
}

// The encoder's tag states 576 frames of delay, to which the decoder adds 529, and padding: the frames that remain are
// those that ffmpeg decodes. Without the tag nothing is left out.
TEST(AudioFileReader, TellsAnMP3sEncoderDelayAndPaddingFromItsTag) {
    const std::string tone = "-f lavfi -i sine=f=440:sample_rate=44100 -t 3 -ac 2 -c:a libmp3lame -b:a 128k";
    const Path tagged = Fixture("tagged.mp3", tone);
    const Ref<AudioFileReader> reader = OpenReader(tagged);
    const std::optional<AudioFilePacketTableInfo> table = reader->GetPacketTableInfo();
    ASSERT_TRUE(table);
    EXPECT_EQ(table->primingFrames, 1105u);
    // Two channels of 16 bits make 4 bytes a frame.
    EXPECT_EQ(table->validFrames, SInt64(FFmpeg("-i " + Quote(tagged) + " -f s16le").size() / 4));
    // Priming, valid and remaining frames must cover the packets exactly. Asking for the frame of
    // the packet one past the last gives the total.
    EXPECT_EQ(table->primingFrames + table->validFrames + table->remainderFrames,
              reader->GetFrameOfPacket(reader->GetPacketCount()));
    // This option leaves the tag out. The answer is then no table at all, not one filled with
    // zeros.
    EXPECT_FALSE(OpenReader(Fixture("untagged.mp3", tone + " -write_xing 0"))->GetPacketTableInfo());
}

// Packets read from one file and written into a new one of the same type give the same frames back.
TEST(AudioFileWriter, CompressedPacketsGoThroughWithTheirDescriptions) {
    const Path mp2 = Fixture("tone.mp2", "-f lavfi -i sine=f=440:d=1 -ac 2 -ar 48000 -c:a mp2 -b:a 192k -f mp2");
    const Ref<AudioFileReader> reader = OpenReader(mp2);
    ASSERT_EQ(reader->GetDataFormat().mFormatID, kAudioFormatMPEGLayer2);
    const auto count = static_cast<UInt32>(reader->GetPacketCount());
    const std::vector<AudioStreamPacketDescription> packets = reader->GetPacketDescriptions(0, count);
    ASSERT_EQ(packets.size(), count);
    // The end of the last packet is at least the sum of all sizes, so the packets fit even if
    // their offsets leave gaps.
    Bytes data(packets.back().mStartOffset + packets.back().mDataByteSize);
    ASSERT_EQ(reader->ReadPackets(0, count, data), count);

    // Read back to back, the packets follow on.
    std::vector<AudioStreamPacketDescription> backToBack = packets;
    SInt64 offset = 0;
    // The offsets now describe the buffer instead of the source: with packets of 576 bytes they
    // run 0, 576, 1152 and so on.
    for (AudioStreamPacketDescription& packet : backToBack) {
        packet.mStartOffset = offset;
        offset += packet.mDataByteSize;
    }
    TempDir folder;
    const Ref<AudioFileWriter> writer =
        AudioFileWriter::Create(folder / "copy.mp2", kAudioFileMP2Type, reader->GetDataFormat());
    // Only the bytes that the packets fill are passed on; the buffer may be longer than that.
    writer->WritePackets(ByteSpan(data).first(offset), backToBack);
    writer->Close();
    // Both files go through the same stream copy, so the frames are compared and not whatever else
    // the files contain.
    EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(folder / "copy.mp2") + " -c:a copy -f mp2"),
                          FFmpeg("-i " + Quote(mp2) + " -c:a copy -f mp2")));
}

// MPEG audio marks where each frame begins, so chunks of whole frames need no descriptions: the writer finds them.
TEST(AudioFileWriter, FramesThatMarkTheirOwnStartGoThroughWithoutDescriptions) {
    const Path mp2 = Fixture("tone.mp2", "-f lavfi -i sine=f=440:d=1 -ac 2 -ar 48000 -c:a mp2 -b:a 192k -f mp2");
    const Ref<AudioFileReader> reader = OpenReader(mp2);
    const auto count = static_cast<UInt32>(reader->GetPacketCount());
    const std::vector<AudioStreamPacketDescription> packets = reader->GetPacketDescriptions(0, count);
    ASSERT_GT(count, 2u);
    Bytes data;
    for (UInt32 i = 0; i < count; ++i) {
        Bytes packet(packets[i].mDataByteSize);
        ASSERT_EQ(reader->ReadPackets(i, 1, packet), 1u);
        data.insert(data.end(), packet.begin(), packet.end());
    }
    // The cut falls between the second and third packets. A chunk must end on a whole frame, as
    // the writer gets no descriptions to tell it where one stops.
    const std::size_t firstChunk = packets[0].mDataByteSize + packets[1].mDataByteSize;

    const Bytes frames = FFmpeg("-i " + Quote(mp2) + " -c:a copy -f mp2");
    // One container with a structure of its own and one that is a bare run of frames; copied out
    // by ffmpeg, both must give the frames of the source.
    for (const auto& [type, name] :
         {std::pair{kAudioFileCAFType, "copy.caf"}, std::pair{kAudioFileMP2Type, "copy.mp2"}}) {
        TempDir folder;
        const Ref<AudioFileWriter> writer = AudioFileWriter::Create(folder / name, type, reader->GetDataFormat());
        writer->WritePackets(ByteSpan(data).first(firstChunk));
        writer->WritePackets(ByteSpan(data).subspan(firstChunk));
        writer->Close();
        EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(folder / name) + " -c:a copy -f mp2"), frames)) << name;
    }
}

}  // namespace
}  // namespace Cairn::Testing
