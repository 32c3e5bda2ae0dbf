/*
 * Checks the audio file reader against ffmpeg and ffprobe, which read the same files
 * independently. ReadAll walks a file from its first sample to its end and collects bytes, sizes
 * and buffers, and the tests compare these with the tools' decoded samples, packet positions and
 * times. Constant packets, packets of varying length, cursor placement and debug texts are
 * covered.
 */
#include <sstream>

#include "Bundle/FormatReaders/AudioFileFormatReader.h"
#include "Bundle/FormatReaders/FormatReaderRegistry.h"
#include "Support/AudioFixtures.h"
#include "Support/Expect.h"
#include "Support/Process.h"

namespace KEL::FormatReaders {
namespace {

using namespace Cairn::Testing;

// sizes has one entry for each sample, while buffers has one for each sample buffer, so the two
// differ in length when buffers hold several samples.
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
        // Running out of samples is reported by a throw; CatchStatus turns it into a value, so the
        // loop can tell the normal end from a real failure.
        const Status step =
            CatchStatus([&] { cursor->StepInDecodeOrder(static_cast<SInt32>(buffer->GetNumSamples())); });
        if (step == kOrbErr_NoMoreSamples) break;
        EXPECT_EQ(step, kNoErr);
        // Ends the walk if a cursor never reports the end, so that the test fails instead of
        // hanging.
        if (packets.buffers.size() > 100000) break;
    }
    return packets;
}

// At 48000 Hz, 1.3 s is 62400 frames: two buffers of 24000 and a last one of 14400.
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
        // The raw format asked of ffmpeg matches the codec in the file, byte order included, so
        // the samples are compared without any conversion.
        EXPECT_TRUE(SameBytes(packets.bytes, FFmpeg("-i " + Quote(file) + " -f " + c.raw))) << c.name;
        ASSERT_EQ(packets.buffers.size(), 3u) << c.name;
        EXPECT_EQ(packets.buffers[0]->GetNumSamples(), 24000u) << "half a second of frames";
        EXPECT_EQ(packets.buffers[2]->GetNumSamples(), 62400u - 48000u);
        // Guards against a last buffer that counts 14400 frames but still carries the bytes of a
        // full one.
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
        // ffprobe prints fields in its own fixed order, size before position. The pair is stored
        // the other way round, position first.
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
        // One packet without a duration makes the sum useless, so what was added up is dropped for
        // the stream's own duration.
        if (seconds.starts_with("N/A")) return std::stod(FFprobe("-show_entries stream=duration", file).at(0));
        total += std::stod(seconds);
    }
    return total;
}

TEST(AudioFileFormatReader, CompressedPacketsArriveWholeAndInOrder) {
    const TempDir dir;
    const Path files[] = {
        Fixture("tone.mp3", "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -c:a libmp3lame -b:a 128k"),
        Fixture("tone.aac", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:a aac -f adts"),
        Fixture("tone.caf", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:a alac"),
        AMRFile(dir.Get(), 7, 120),
    };
    for (const Path& file : files) {
        const std::vector<std::pair<std::size_t, std::size_t>> expected = ProbePackets(file);
        // Without this, a probe that found nothing would leave little to compare against.
        ASSERT_FALSE(expected.empty()) << file;
        const Packets packets = ReadAll(file);
        const Bytes whole = ReadFile(file);
        Bytes wanted;
        std::vector<std::size_t> sizes;
        for (const auto& [pos, size] : expected) {
            // Cut from the file at ffprobe's positions, so headers and other bytes between packets
            // are not part of what is wanted.
            Append(wanted, std::span(whole).subspan(pos, size));
            sizes.push_back(size);
        }
        // Joined bytes alone would still match if packets were split at the wrong places; the
        // sizes catch that.
        EXPECT_EQ(packets.sizes, sizes) << file;
        EXPECT_TRUE(SameBytes(packets.bytes, wanted)) << file;

        const Ref<OrbByteStream> stream = OrbByteStream::CreateForFile(file);
        const Value duration = OrbFormatReaderCreateForStream(*stream)->CopyProperty(kOrbFormatReaderProperty_Duration);
        // ffprobe prints seconds as rounded decimals, so the durations can't be compared exactly.
        EXPECT_NEAR(OrbTime::MakeFromDictionary(duration.As<Dictionary>()).GetSeconds(), ProbeSeconds(file), 1e-4)
            << file;
    }
}

// Here a packet's duration can't come from a constant. It is taken as the distance to the next
// packet's start, and the test checks it in the timing entries, in the packet descriptions and
// through cursors.
TEST(AudioFileFormatReader, PacketsOfDifferentLengthsArriveWithTheTimesThatFFprobeReads) {
    const TempDir dir;
    const Path file = VariableFramesFile(dir.Get());
    std::vector<SInt64> starts;
    std::vector<std::size_t> sizes;
    for (const std::string& line : FFprobe("-show_entries packet=pts,size", file)) {
        const std::size_t comma = line.find(',');
        starts.push_back(std::stoll(line.substr(0, comma)));
        sizes.push_back(std::stoul(line.substr(comma + 1)));
    }
    // The last packet has no successor to measure against, so the end of the stream stands in for
    // the next start.
    const SInt64 end = std::stoll(FFprobe("-show_entries stream=duration_ts", file).at(0));
    // These two check the fixture and ffprobe themselves, before anything is blamed on the reader.
    ASSERT_EQ(starts.size(), 14u);
    ASSERT_EQ(starts[2], 5000) << "ffprobe reads the lengths that the file states";

    const Packets packets = ReadAll(file);
    EXPECT_EQ(packets.sizes, sizes);
    std::vector<std::size_t> perBuffer;
    std::vector<OrbSampleTimingInfo> timing;
    for (const Ref<OrbSampleBuffer>& buffer : packets.buffers) {
        perBuffer.push_back(buffer->GetNumSamples());
        const std::span<const OrbSampleTimingInfo> entries = buffer->GetSampleTimingInfoArray();
        // An assertion, not an expectation, because the loop below indexes entries by packet.
        ASSERT_EQ(entries.size(), buffer->GetNumSamples()) << "one timing entry for each packet";
        timing.insert(timing.end(), entries.begin(), entries.end());
        const std::vector<AudioStreamPacketDescription> described = buffer->GetAudioStreamPacketDescriptions();
        for (std::size_t i = 0; i < described.size(); ++i) {
            EXPECT_EQ(OrbTime::Make(described[i].mVariableFramesInPacket, 44100), entries[i].duration);
        }
    }
    // Six, five and three make up the 14 packets. The counts differ because a buffer is filled by
    // time, not by a fixed number of packets.
    EXPECT_EQ(perBuffer, (std::vector<std::size_t>{6, 5, 3})) << "the packets that begin within half a second";
    ASSERT_EQ(timing.size(), starts.size());
    for (std::size_t i = 0; i < timing.size(); ++i) {
        // For every packet but the last this is the following start; for the last it is the end of
        // the stream.
        const SInt64 next = i + 1 < starts.size() ? starts[i + 1] : end;
        EXPECT_EQ(timing[i].presentationTimeStamp, OrbTime::Make(starts[i], 44100)) << i;
        EXPECT_EQ(timing[i].duration, OrbTime::Make(next - starts[i], 44100)) << i;
        EXPECT_FALSE(timing[i].decodeTimeStamp.IsValid());
    }

    const Ref<OrbByteStream> stream = OrbByteStream::CreateForFile(file);
    const Ref<OrbFormatReader> reader = OrbFormatReaderCreateForStream(*stream);
    const Value format = reader->CopyTrackProperty(1, kOrbTrackProperty_FormatDescription);
    ASSERT_NE(format.As<OrbFormatDescription>(), nullptr);
    // Zero frames per packet is how a stream description says that the count varies.
    EXPECT_EQ(format.As<OrbFormatDescription>()->GetStreamBasicDescription().mFramesPerPacket, 0u);
    EXPECT_EQ(OrbTime::MakeFromDictionary(reader->CopyProperty(kOrbFormatReaderProperty_Duration).As<Dictionary>()),
              OrbTime::Make(end, 44100));
    const Ref<OrbSampleCursorService> service = reader->CopySampleCursorServiceForTrack(1);
    // Ten frames into the third packet, at 5010, the cursor must land on the packet that holds
    // that time and report its start, 5000.
    const OrbCursorPlacement inThird =
        service->CreateCursorAtPresentationTimeStamp(OrbTime::Make(starts[2] + 10, 44100));
    EXPECT_EQ(inThird.cursor->GetPresentationTimeStamp(), OrbTime::Make(starts[2], 44100));
    EXPECT_EQ(inThird.cursor->GetDuration(), OrbTime::Make(starts[3] - starts[2], 44100));
    EXPECT_FALSE(inThird.timeIsAfterLastSample);
    // A packet's time runs up to its end but does not include it, so the end of the file already
    // lies after the last sample.
    EXPECT_TRUE(service->CreateCursorAtPresentationTimeStamp(OrbTime::Make(end, 44100)).timeIsAfterLastSample);
    // Less than a frame before the first is before it too.
    EXPECT_TRUE(service->CreateCursorAtPresentationTimeStamp(OrbTime::Make(-1, 90000)).timeIsBeforeFirstSample);
    const Ref<OrbSampleCursor> last = service->CreateCursorAtLastSampleInDecodeOrder();
    EXPECT_EQ(last->GetPresentationTimeStamp(), OrbTime::Make(starts.back(), 44100));
    EXPECT_EQ(last->GetDuration(), OrbTime::Make(end - starts.back(), 44100));
}

// Half a second at 44100 Hz is 22050 frames, which is 19.14 packets of 1152 or 21.53 of 1024, and
// the counts expected are 19 and 21. The other two cases divide evenly: 24000 / 1 and 4000 / 160.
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
    // Each PCM frame is a packet of its own: two channels of 16 bits make 4 bytes.
    EXPECT_EQ(location[0].size, 4u);
    Bytes bytes(4);
    // Reads the file at the place the cursor names and compares that with the start of the
    // cursor's own buffer, so a wrong offset shows up as different bytes.
    stream->Read(location[0].offset, bytes);
    Bytes fromBuffer(4);
    cursor->CreateSampleBuffer()->GetDataBuffer()->CopyDataBytes(0, fromBuffer);
    EXPECT_EQ(bytes, fromBuffer);

    // The step is refused, yet it moves the cursor from frame 10 to the last frame, 62400 - 1 =
    // 62399.
    EXPECT_STATUS(kOrbErr_NoMoreSamples, cursor->StepInDecodeOrder(100000));
    EXPECT_EQ(cursor->GetPresentationTimeStamp(), OrbTime::Make(62399, 48000)) << "stays on the last";
    EXPECT_EQ(OrbTime::MakeFromDictionary(reader->CopyProperty(kOrbFormatReaderProperty_Duration).As<Dictionary>()),
              OrbTime::Make(62400, 48000));
    // GetTrackInfo refuses the same track number that gave a cursor service above.
    EXPECT_STATUS(kOrbErr_TrackNotFound, reader->GetTrackInfo(1));

    char text[128];
    // The address is printed from the same object with the same %p, so the whole text can be
    // compared exactly.
    std::snprintf(text, sizeof text, "\tOrbAudioFileFormatReader: stream<<Object %p>>",
                  static_cast<void*>(stream.Get()));
    EXPECT_EQ(reader->CopyDebugDescription(), text);
    std::snprintf(text, sizeof text, "<OrbFormatReader_AudioFile_CursorService %p>{ samplerate 48000 }",
                  static_cast<void*>(service.Get()));
    EXPECT_EQ(service->CopyDebugDescription(), text);
    // The packet number comes from the overlong step above, so this check has to follow it.
    std::snprintf(text, sizeof text, "<OrbFormatReader_AudioFile_SampleCursor %p>{ curPacketNum 62399 }",
                  static_cast<void*>(cursor.Get()));
    EXPECT_EQ(cursor->CopyDebugDescription(), text);
    EXPECT_STATUS(kOrbErr_PropertyNotSupported, reader->CopyTrackProperty(1, Key("Nothing")));
}

}  // namespace
}  // namespace KEL::FormatReaders
