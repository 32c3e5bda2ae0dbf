/*
 * Feeds transport stream files to the file input unit and checks the packets that come out. Files
 * are made from random packets, either plain or with four bytes before each, and ReadTSFile runs
 * them through a graph whose collector gathers the buffers. Both layouts must yield the same
 * 188-byte packets. Other tests cover the debug messages, empty and missing files, and which
 * properties Initialize fixes.
 */
#include <gtest/gtest.h>

#include "Support/Expect.h"
#include "Support/Process.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

constexpr std::size_t kPacket = 188;
// A full buffer thus carries 174 * 188 = 32712 bytes of packets.
constexpr std::size_t kPacketsPerBuffer = 174;

// Packets that begin with the sync byte, as a demultiplexer wants them.
Bytes Packets(std::size_t count) {
    Bytes bytes = RandomBytes(count * kPacket);
    for (std::size_t i = 0; i < count; ++i) bytes[i * kPacket] = std::byte{0x47};
    return bytes;
}

// Turns packets of 188 bytes into units of 192. None of the four bytes added is the sync byte
// 0x47, so the first sync byte of the file lies at offset 4. A last piece shorter than a packet
// gets a prefix too and is copied at its own length.
Bytes WithPrefixes(ByteSpan packets) {
    Bytes prefixed;
    for (std::size_t at = 0; at < packets.size(); at += kPacket) {
        Append(prefixed, MakeBytes({0x00, 0x12, 0x34, 0x56}));
        Append(prefixed, packets.subspan(at, std::min(kPacket, packets.size() - at)));
    }
    return prefixed;
}

Buffers ReadTSFile(const Path& path) {
    Graph graph;
    CairnUnit& source = graph.Add(UnitKind::InputFromTSFile);
    source.SetProperty({kCairnUnitProperty_FilePath, Scope::Input, 0}, String::Create(path.string()));
    // The collector is held by the graph, which ends with this function, so the return copies the
    // list of buffers out of it.
    const Collector& collector = graph.Make<Collector>(Port{source});
    EXPECT_TRUE(graph.Run());
    return collector.buffers;
}

TEST(TSFileInput, GivesWholePacketsInBuffersOf174WithOneTickEach) {
    TempDir folder;
    const Bytes packets = Packets(1000);
    const Bytes partial = RandomBytes(100, 3);
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"188", packets},
        {"188 with a part of a packet at the end",
         [&] {
             Bytes file = packets;
             Append(file, partial);
             return file;
         }()},
        {"192", WithPrefixes(packets)},
        {"192 with a part of a packet at the end",
         [&] {
             Bytes file = WithPrefixes(packets);
             // The end of this file is 4 + 100 = 104 bytes, too few for a unit of 192, and none of
             // them may reach the output.
             Append(file, MakeBytes({0, 0, 0, 0}));
             Append(file, partial);
             return file;
         }()},
    };
    for (const auto& c : cases) {
        WriteFile(folder / "in.ts", c.file);
        const Buffers buffers = ReadTSFile(folder / "in.ts");
        EXPECT_TRUE(SameBytes(BytesOf(buffers), packets)) << c.name;
        ASSERT_EQ(buffers.size(), 6u) << c.name;
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            const OrbSampleBuffer& buffer = *buffers[i];
            // 1000 packets fill five buffers of 174, which makes 870, and leave 130 for the sixth.
            EXPECT_EQ(buffer.GetNumSamples(), i < 5 ? kPacketsPerBuffer : 1000 - 5 * kPacketsPerBuffer) << c.name;
            EXPECT_EQ(buffer.GetSampleSize(0), kPacket);
            // Time counts buffers and not packets: buffer 5 starts at 5/8000 although 870 packets
            // came before it.
            EXPECT_EQ(buffer.GetPresentationTimeStamp(), OrbTime::Make(static_cast<SInt64>(i), 8000)) << c.name;
            EXPECT_EQ(buffer.GetSampleTimingInfo(0).duration, OrbTime::Make(1, 8000));
            EXPECT_EQ(buffer.GetSequenceNumber(), i);
            EXPECT_EQ(buffer.GetFormatDescription()->GetMediaSubType(), kMuxedStreamType_MPEG2Transport);
        }
    }
}

// Each read of 192-byte packets tells its running count of bytes under the unit's own key, and 188-byte reads under
// their base's.
TEST(TSFileInput, TellsTheBytesReadUnderTheKeyOfTheUnitThatReadThem) {
    // The parent process only inspects the messages and returns; the reads further down happen in
    // the process started again, where this call gives nothing. The first read of 174 packets
    // brings the count to 32712 and the other 26 bring it to 200 * 188 = 37600, so prefixes are
    // not counted. The plain file's 188 bytes must not appear, as the key of the base is not among
    // the preferences.
    if (const auto run = RerunWithPreferences("Debug = 1\nKEL_Unit_Input_TSFile.Debug = 1")) {
        EXPECT_NE(run->err.find("read 32712 bytes"), std::string::npos) << run->err;
        EXPECT_NE(run->err.find("read 37600 bytes"), std::string::npos) << run->err;
        EXPECT_EQ(run->err.find("read 188 bytes"), std::string::npos) << run->err;
        return;
    }
    TempDir folder;
    WriteFile(folder / "prefixed.ts", WithPrefixes(Packets(200)));
    EXPECT_EQ(ReadTSFile(folder / "prefixed.ts").size(), 2u);
    WriteFile(folder / "plain.ts", Packets(1));
    EXPECT_EQ(ReadTSFile(folder / "plain.ts").size(), 1u);
}

TEST(TSFileInput, AnEmptyFileEndsAtOnceAndAMissingOneFailsToStart) {
    TempDir folder;
    WriteFile(folder / "empty.ts", {});
    EXPECT_TRUE(ReadTSFile(folder / "empty.ts").empty());

    Graph graph;
    CairnUnit& source = graph.Add(UnitKind::InputFromTSFile);
    source.SetProperty({kCairnUnitProperty_FilePath, Scope::Input, 0}, String::Create((folder / "none.ts").string()));
    graph.Make<Collector>(Port{source});
    // Setting the path of a missing file raises nothing; the error comes when the graph starts.
    EXPECT_STATUS(kFileErr_NotFound, graph.Start());
}

TEST(TSFileInput, FixesItsSizesAtInitializeAndOffersTheMuxedDescriptionBefore) {
    Graph graph;
    CairnUnit& source = graph.Add(UnitKind::InputFromTSFile);
    const Ref<Array> formats = source.CopyProperty<Array>({kCairnUnitProperty_AvailableFormats, Scope::Output, 0});
    ASSERT_TRUE(formats);
    ASSERT_EQ(formats->GetCount(), 1u);
    EXPECT_EQ(formats->Get(0).As<OrbFormatDescription>()->GetMediaSubType(), kMuxedStreamType_MPEG2Transport);

    EXPECT_STATUS(kCairnErr_InvalidValue, source.Initialize()) << "no path";
    source.SetProperty({kCairnUnitProperty_FilePath, Scope::Input, 0}, String::Create("/nowhere.ts"));
    source.SetProperty<UInt32>({kCairnUnitProperty_PacketSize, Scope::Global, 0}, 100);
    // Initialize succeeds without the file being there, and it replaces the packet size of 100,
    // which had been accepted, with 188. From then on the property can no longer be written.
    source.Initialize();
    EXPECT_EQ(source.GetProperty<UInt32>({kCairnUnitProperty_PacketSize, Scope::Global, 0}), 188u);
    EXPECT_EQ(source.GetProperty<UInt32>({kCairnUnitProperty_BytesPerRead, Scope::Global, 0}), 188u * 174);
    EXPECT_STATUS(kCairnErr_NotWritable,
                  source.SetProperty<UInt32>({kCairnUnitProperty_PacketSize, Scope::Global, 0}, 100));
}

}  // namespace
}  // namespace Cairn::Testing
