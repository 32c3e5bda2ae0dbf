#include <map>
#include <sstream>

#include "Bundle/FormatReaders/AudioFileFormatReader.h"
#include "Bundle/FormatReaders/FormatReaderRegistry.h"
#include "Platform/Core/Bytes.h"
#include "Support/Expect.h"
#include "Support/Process.h"

namespace KEL::FormatReaders {
namespace {

using namespace Cairn::Testing;

struct Packets {
    Bytes bytes;
    std::vector<std::size_t> sizes;
    std::vector<Ref<OrbSampleBuffer>> buffers;
};

// Every buffer that a cursor makes as the format-reader input steps it: by each buffer's sample count.
Packets ReadAll(const Path& path) {
    const Ref<OrbByteStream> stream = OrbByteStream::CreateForFile(path);
    const Ref<OrbFormatReader> reader = OrbFormatReaderCreateForStream(*stream);
    EXPECT_EQ(reader->GetTrackCount(), 1);
    const Ref<OrbSampleCursor> cursor =
        reader->CopySampleCursorServiceForTrack(1)->CreateCursorAtFirstSampleInDecodeOrder();
    Packets packets;
    while (true) {
        const Ref<OrbSampleBuffer> buffer = cursor->CreateSampleBuffer();
        std::vector<std::byte> scratch;
        Append(packets.bytes, buffer->GetDataBuffer()->AccessDataBytes(scratch));
        for (std::size_t i = 0; i < buffer->GetNumSamples(); ++i) packets.sizes.push_back(buffer->GetSampleSize(i));
        packets.buffers.push_back(buffer);
        const Status step =
            CatchStatus([&] { cursor->StepInDecodeOrder(static_cast<SInt32>(buffer->GetNumSamples())); });
        if (step == kOrbErr_NoMoreSamples) break;
        EXPECT_EQ(step, kNoErr);
        if (packets.buffers.size() > 100000) break;
    }
    return packets;
}

TEST(AudioFileFormatReader, PCMSamplesArriveExactlyInHalfSecondBuffersWithTheLastCutToWhatIsThere) {
    const struct {
        const char* name;
        const char* codec;
        const char* raw;
    } cases[] = {
        {"pcm.wav", "pcm_s16le", "s16le"}, {"pcm.aiff", "pcm_s16be", "s16be"}, {"pcm.caf", "pcm_s24le", "s24le"}};
    for (const auto& c : cases) {
        // 1.3 s, so that the last buffer holds less than half a second.
        const Path file = Fixture(
            c.name, "-f lavfi -i sine=frequency=1000:sample_rate=48000 -t 1.3 -ac 2 -c:a " + std::string(c.codec));
        const Packets packets = ReadAll(file);
        EXPECT_TRUE(SameBytes(packets.bytes, FFmpeg("-i " + Quote(file) + " -f " + c.raw))) << c.name;
        ASSERT_EQ(packets.buffers.size(), 3u) << c.name;
        EXPECT_EQ(packets.buffers[0]->GetNumSamples(), 24000u) << "half a second of frames";
        EXPECT_EQ(packets.buffers[2]->GetNumSamples(), 62400u - 48000u);
        EXPECT_EQ(packets.buffers[2]->GetDataBuffer()->GetDataLength(),
                  packets.buffers[2]->GetNumSamples() * packets.buffers[2]->GetSampleSize(0));
        EXPECT_EQ(packets.buffers[1]->GetPresentationTimeStamp(), OrbTime::Make(24000, 48000));
    }
}

// ffprobe's packets of a file: where each lies and how long it is.
std::vector<std::pair<std::size_t, std::size_t>> ProbePackets(const Path& file) {
    std::vector<std::pair<std::size_t, std::size_t>> packets;
    for (const std::string& line : FFprobe("-show_entries packet=size,pos", file)) {
        std::istringstream fields(line);
        std::string pos, size;
        std::getline(fields, size, ',');
        std::getline(fields, pos, ',');
        packets.emplace_back(std::stoul(pos), std::stoul(size));
    }
    return packets;
}

// The seconds that ffprobe gives a file's packets, or its stream where the packets tell none.
double ProbeSeconds(const Path& file) {
    double total = 0;
    for (const std::string& seconds : FFprobe("-show_entries packet=duration_time", file)) {
        if (seconds.starts_with("N/A")) return std::stod(FFprobe("-show_entries stream=duration", file).at(0));
        total += std::stod(seconds);
    }
    return total;
}

// An AMR narrow-band file of frames of one type, whose speech bits are noise: the framing is what matters here.
Path AMRFile(const TempDir& dir, UInt8 frameType, std::size_t frames) {
    Bytes bytes = MakeBytes({'#', '!', 'A', 'M', 'R', '\n'});
    const Bytes noise = RandomBytes(frames * 32, frameType);
    for (std::size_t f = 0; f < frames; ++f) {
        bytes.push_back(std::byte(frameType << 3 | 0x04));
        const std::size_t payload = kAmrFrameSizes[frameType] - 1;
        Append(bytes, std::span(noise).subspan(f * 32, payload));
    }
    Path path = dir / "speech.amr";
    WriteFile(path, bytes);
    return path;
}

TEST(AudioFileFormatReader, CompressedPacketsArriveWholeAndInOrder) {
    const TempDir dir;
    const Path files[] = {
        Fixture("tone.mp3", "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -c:a libmp3lame -b:a 128k"),
        Fixture("tone.aac", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:a aac -f adts"),
        Fixture("tone.caf", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:a alac"),
        AMRFile(dir, 7, 120),
    };
    for (const Path& file : files) {
        const std::vector<std::pair<std::size_t, std::size_t>> expected = ProbePackets(file);
        ASSERT_FALSE(expected.empty()) << file;
        const Packets packets = ReadAll(file);
        const Bytes whole = ReadFile(file);
        Bytes wanted;
        std::vector<std::size_t> sizes;
        for (const auto& [pos, size] : expected) {
            Append(wanted, std::span(whole).subspan(pos, size));
            sizes.push_back(size);
        }
        EXPECT_EQ(packets.sizes, sizes) << file;
        EXPECT_TRUE(SameBytes(packets.bytes, wanted)) << file;

        const Ref<OrbByteStream> stream = OrbByteStream::CreateForFile(file);
        const Value duration = OrbFormatReaderCreateForStream(*stream)->CopyProperty(kOrbFormatReaderProperty_Duration);
        EXPECT_NEAR(OrbTime::MakeFromDictionary(duration.As<Dictionary>()).GetSeconds(), ProbeSeconds(file), 1e-4)
            << file;
    }
}

// The chunks of a CAF file by type; the data chunk's size may be left open.
std::map<std::string, ByteSpan> CAFChunks(ByteSpan file) {
    std::map<std::string, ByteSpan> chunks;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const std::string type(reinterpret_cast<const char*>(&file[at]), 4);
        const auto size = LoadBigEndian<SInt64>(&file[at + 4]);
        const std::size_t length = size < 0 ? file.size() - at - 12 : static_cast<std::size_t>(size);
        chunks[type] = file.subspan(at + 12, length);
        at += 12 + length;
    }
    return chunks;
}

// The numbers of a CAF packet table: seven bits a byte, high bits first.
std::vector<UInt64> ReadVarints(ByteSpan bytes) {
    std::vector<UInt64> numbers;
    UInt64 number = 0;
    for (const std::byte b : bytes) {
        number = number << 7 | (ToUInt8(b) & 0x7F);
        if ((ToUInt8(b) & 0x80) == 0) numbers.push_back(std::exchange(number, 0));
    }
    return numbers;
}

void WriteVarint(ByteWriter& out, UInt64 number) {
    std::vector<UInt8> groups{static_cast<UInt8>(number & 0x7F)};
    for (number >>= 7; number != 0; number >>= 7) groups.push_back(static_cast<UInt8>(0x80 | (number & 0x7F)));
    for (auto g = groups.rbegin(); g != groups.rend(); ++g) out.Write<UInt8>(*g);
}

// A CAF file of ALAC packets of different lengths, which says so: frames per packet 0, and each packet's frames in
// its packet table. ffmpeg encodes each part, whose last packet is short; the parts are joined packet by packet.
Path VariableFramesFile(const TempDir& dir) {
    std::vector<std::pair<Bytes, UInt64>> packets;  // and their frames
    Bytes description, cookie;
    for (const UInt64 frames : {5000, 3000, 10000, 30000}) {
        const Path part =
            Fixture("alac-" + std::to_string(frames) + ".caf",
                    "-f lavfi -i sine=frequency=440:sample_rate=44100 -af atrim=end_sample=" + std::to_string(frames) +
                        " -ac 2 -c:a alac -sample_fmt s16p");
        const Bytes file = ReadFile(part);
        std::map<std::string, ByteSpan> chunks = CAFChunks(file);
        description.assign(chunks["desc"].begin(), chunks["desc"].end());
        cookie.assign(chunks["kuki"].begin(), chunks["kuki"].end());
        const UInt64 perPacket = LoadBigEndian<UInt32>(&description[20]);
        const std::vector<UInt64> sizes = ReadVarints(chunks["pakt"].subspan(24));
        ByteSpan data = chunks["data"].subspan(4);  // after the edit count
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const UInt64 length = i + 1 < sizes.size() ? perPacket : frames - perPacket * i;
            packets.emplace_back(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(sizes[i])), length);
            data = data.subspan(sizes[i]);
        }
    }
    StoreBigEndian<UInt32>(&description[20], 0);

    Bytes bytes;
    ByteWriter out(bytes);
    out.WriteBytes(MakeBytes({'c', 'a', 'f', 'f', 0, 1, 0, 0}));
    const auto chunk = [&](const char* type, const auto& write) {
        out.WriteBytes(MakeBytes({type[0], type[1], type[2], type[3]}));
        const std::size_t size = out.Position();
        out.Write<SInt64>(0);
        write();
        out.WriteAt<SInt64>(size, static_cast<SInt64>(out.Position() - size - 8));
    };
    chunk("desc", [&] { out.WriteBytes(description); });
    chunk("kuki", [&] { out.WriteBytes(cookie); });
    chunk("pakt", [&] {
        UInt64 total = 0;
        for (const auto& packet : packets) total += packet.second;
        out.Write<SInt64>(std::ssize(packets));
        out.Write<SInt64>(static_cast<SInt64>(total));
        out.Write<UInt64>(0);  // no priming or remainder frames
        for (const auto& [data, frames] : packets) {
            WriteVarint(out, data.size());
            WriteVarint(out, frames);
        }
    });
    chunk("data", [&] {
        out.Write<UInt32>(1);
        for (const auto& packet : packets) out.WriteBytes(packet.first);
    });
    Path path = dir / "varying.caf";
    WriteFile(path, bytes);
    return path;
}

TEST(AudioFileFormatReader, PacketsOfDifferentLengthsArriveWithTheTimesThatFFprobeReads) {
    const TempDir dir;
    const Path file = VariableFramesFile(dir);
    std::vector<SInt64> starts;
    std::vector<std::size_t> sizes;
    for (const std::string& line : FFprobe("-show_entries packet=pts,size", file)) {
        const std::size_t comma = line.find(',');
        starts.push_back(std::stoll(line.substr(0, comma)));
        sizes.push_back(std::stoul(line.substr(comma + 1)));
    }
    const SInt64 end = std::stoll(FFprobe("-show_entries stream=duration_ts", file).at(0));
    ASSERT_EQ(starts.size(), 14u);
    ASSERT_EQ(starts[2], 5000) << "ffprobe reads the lengths that the file states";

    const Packets packets = ReadAll(file);
    EXPECT_EQ(packets.sizes, sizes);
    std::vector<std::size_t> perBuffer;
    std::vector<OrbSampleTimingInfo> timing;
    for (const Ref<OrbSampleBuffer>& buffer : packets.buffers) {
        perBuffer.push_back(buffer->GetNumSamples());
        const std::span<const OrbSampleTimingInfo> entries = buffer->GetSampleTimingInfoArray();
        ASSERT_EQ(entries.size(), buffer->GetNumSamples()) << "one timing entry for each packet";
        timing.insert(timing.end(), entries.begin(), entries.end());
        const std::vector<AudioStreamPacketDescription> described = buffer->GetAudioStreamPacketDescriptions();
        for (std::size_t i = 0; i < described.size(); ++i) {
            EXPECT_EQ(OrbTime::Make(described[i].mVariableFramesInPacket, 44100), entries[i].duration);
        }
    }
    EXPECT_EQ(perBuffer, (std::vector<std::size_t>{6, 5, 3})) << "the packets that begin within half a second";
    ASSERT_EQ(timing.size(), starts.size());
    for (std::size_t i = 0; i < timing.size(); ++i) {
        const SInt64 next = i + 1 < starts.size() ? starts[i + 1] : end;
        EXPECT_EQ(timing[i].presentationTimeStamp, OrbTime::Make(starts[i], 44100)) << i;
        EXPECT_EQ(timing[i].duration, OrbTime::Make(next - starts[i], 44100)) << i;
        EXPECT_FALSE(timing[i].decodeTimeStamp.IsValid());
    }

    const Ref<OrbByteStream> stream = OrbByteStream::CreateForFile(file);
    const Ref<OrbFormatReader> reader = OrbFormatReaderCreateForStream(*stream);
    const Value format = reader->CopyTrackProperty(1, kOrbTrackProperty_FormatDescription);
    ASSERT_NE(format.As<OrbFormatDescription>(), nullptr);
    EXPECT_EQ(format.As<OrbFormatDescription>()->GetStreamBasicDescription().mFramesPerPacket, 0u);
    EXPECT_EQ(OrbTime::MakeFromDictionary(reader->CopyProperty(kOrbFormatReaderProperty_Duration).As<Dictionary>()),
              OrbTime::Make(end, 44100));
    const Ref<OrbSampleCursorService> service = reader->CopySampleCursorServiceForTrack(1);
    const OrbCursorPlacement inThird =
        service->CreateCursorAtPresentationTimeStamp(OrbTime::Make(starts[2] + 10, 44100));
    EXPECT_EQ(inThird.cursor->GetPresentationTimeStamp(), OrbTime::Make(starts[2], 44100));
    EXPECT_EQ(inThird.cursor->GetDuration(), OrbTime::Make(starts[3] - starts[2], 44100));
    EXPECT_FALSE(inThird.timeIsAfterLastSample);
    EXPECT_TRUE(service->CreateCursorAtPresentationTimeStamp(OrbTime::Make(end, 44100)).timeIsAfterLastSample);
    // Less than a frame before the first is before it too.
    EXPECT_TRUE(service->CreateCursorAtPresentationTimeStamp(OrbTime::Make(-1, 90000)).timeIsBeforeFirstSample);
    const Ref<OrbSampleCursor> last = service->CreateCursorAtLastSampleInDecodeOrder();
    EXPECT_EQ(last->GetPresentationTimeStamp(), OrbTime::Make(starts.back(), 44100));
    EXPECT_EQ(last->GetDuration(), OrbTime::Make(end - starts.back(), 44100));
}

TEST(AudioFileFormatReader, PacketsPerBufferAreAboutHalfASecondRoundedUp) {
    const struct {
        SInt32 rate;
        UInt32 framesPerPacket;
        UInt32 packets;
    } cases[] = {{44100, 1152, 19}, {44100, 1024, 21}, {48000, 1, 24000}, {8000, 160, 25}};
    for (const auto& c : cases) EXPECT_EQ(AudioPacketsPerBuffer(c.rate, c.framesPerPacket), c.packets) << c.rate;
}

TEST(AudioFileFormatReader, ACursorTellsWhereItsPacketLiesAndWhenTheFileEnds) {
    const Path file = Fixture("pcm.wav",
                              "-f lavfi -i sine=frequency=1000:sample_rate=48000 -t 1.3 -ac 2 -c:a "
                              "pcm_s16le");
    const Ref<OrbByteStream> stream = OrbByteStream::CreateForFile(file);
    const Ref<OrbFormatReader> reader = OrbFormatReaderCreateForStream(*stream);
    const Ref<OrbSampleCursorService> service = reader->CopySampleCursorServiceForTrack(1);
    const Ref<OrbSampleCursor> cursor = service->CreateCursorAtFirstSampleInDecodeOrder();
    cursor->StepInDecodeOrder(10);
    const std::vector<OrbByteRange> location = cursor->GetSampleLocation();
    ASSERT_EQ(location.size(), 1u);
    EXPECT_EQ(location[0].size, 4u);
    Bytes bytes(4);
    stream->Read(location[0].offset, bytes);
    Bytes fromBuffer(4);
    cursor->CreateSampleBuffer()->GetDataBuffer()->CopyDataBytes(0, fromBuffer);
    EXPECT_EQ(bytes, fromBuffer);

    EXPECT_STATUS(kOrbErr_NoMoreSamples, cursor->StepInDecodeOrder(100000));
    EXPECT_EQ(cursor->GetPresentationTimeStamp(), OrbTime::Make(62399, 48000)) << "stays on the last";
    EXPECT_EQ(OrbTime::MakeFromDictionary(reader->CopyProperty(kOrbFormatReaderProperty_Duration).As<Dictionary>()),
              OrbTime::Make(62400, 48000));
    EXPECT_STATUS(kOrbErr_TrackNotFound, reader->GetTrackInfo(1));

    char text[128];
    std::snprintf(text, sizeof text, "\tOrbAudioFileFormatReader: stream<<Object %p>>",
                  static_cast<void*>(stream.Get()));
    EXPECT_EQ(reader->CopyDebugDescription(), text);
    std::snprintf(text, sizeof text, "<OrbFormatReader_AudioFile_CursorService %p>{ samplerate 48000 }",
                  static_cast<void*>(service.Get()));
    EXPECT_EQ(service->CopyDebugDescription(), text);
    std::snprintf(text, sizeof text, "<OrbFormatReader_AudioFile_SampleCursor %p>{ curPacketNum 62399 }",
                  static_cast<void*>(cursor.Get()));
    EXPECT_EQ(cursor->CopyDebugDescription(), text);
    EXPECT_STATUS(kOrbErr_PropertyNotSupported, reader->CopyTrackProperty(1, Key("Nothing")));
}

}  // namespace
}  // namespace KEL::FormatReaders
