/*
 * Runs cairn's convert command on transport streams and checks the exit code, both output streams
 * and the bytes written. Inputs come from TransportStream, with or without a four-byte prefix on
 * each packet, and every test writes into a temporary folder of its own. A run that succeeds
 * prints just the path of its file on standard output and keeps messages for standard error; one
 * that is refused or fails prints nothing on standard output. Expected bytes come from the input
 * file, so a copy passes only if it is exact.
 */
#include <gtest/gtest.h>

#include "Support/Expect.h"
#include "Support/Process.h"

namespace Cairn::Testing {
namespace {

constexpr std::size_t kPacket = 188;

// Two seconds of MPEG-2 video with MP2 sound. The m2ts mode puts four bytes before each 188-byte
// packet, so a prefixed file advances by 192 bytes a packet.
Path TransportStream(bool prefixed) {
    return Fixture(prefixed ? "clip.m2ts" : "clip.m2t",
                   "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=f=440 -t 2 -c:v mpeg2video -c:a mp2 "
                   "-f mpegts" +
                       std::string(prefixed ? " -mpegts_m2ts_mode 1" : ""));
}

Bytes WithoutPrefixes(ByteSpan file) {
    Bytes packets;
    // The bound asks for a whole prefixed packet, so a cut one at the end is dropped and subspan
    // stays in range. A file of 384 bytes has packets at 0 and 192 and gives 376 bytes.
    for (std::size_t at = 0; at + kPacket + 4 <= file.size(); at += kPacket + 4)
        Append(packets, file.subspan(at + 4, kPacket));
    return packets;
}

TEST(ConvertTransportStream, CopiesEveryPacketAndNamesTheFile) {
    for (const bool prefixed : {false, true}) {
        // Each pass needs a new folder: the second would otherwise find the first one's copy under
        // the same name and be refused without --force.
        TempDir folder;
        const Path input = TransportStream(prefixed);
        const ProcessResult run = RunCairn("convert " + Quote(input) + " " + Quote(folder / "my copy.m2t"));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, (folder / "my copy.m2t").string() + "\n");
        EXPECT_NE(run.err.find("cairn: finished: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("; 1 file, "), std::string::npos) << run.err;

        const Bytes copy = ReadFile(folder / "my copy.m2t");
        EXPECT_TRUE(SameBytes(copy, prefixed ? WithoutPrefixes(ReadFile(input)) : ReadFile(input)));
        // Independent judges read the copy as the stream that it was.
        EXPECT_EQ(FFprobe("-count_packets -show_entries stream=codec_name,nb_read_packets", folder / "my copy.m2t"),
                  FFprobe("-count_packets -show_entries stream=codec_name,nb_read_packets", input));
        EXPECT_NE(OutputOf("tsinfo " + Quote(folder / "my copy.m2t")).find("H.262"), std::string::npos);
    }
}

TEST(ConvertTransportStream, RefusesWhatWouldLoseOrOverwriteWithoutBeingAsked) {
    TempDir folder;
    const Path input = TransportStream(false);
    WriteFile(folder / "old.ts", MakeBytes({1, 2, 3}));
    // Only the name of a follow-on file is taken: taken.ts itself is free, yet a run that writes
    // to it must be refused.
    WriteFile(folder / "taken 2.ts", MakeBytes({1}));
    Bytes noise = RandomBytes(5000);
    noise[0] = noise[4] = std::byte{0x47};  // a sync byte where either framing puts the first, and none after
    noise[188] = noise[196] = std::byte{0};
    WriteFile(folder / "noise.ts", noise);
    const struct {
        std::string arguments;
        // 1 where the files themselves stand in the way, 2 where an option or the output's
        // extension does.
        int exitCode;
    } cases[] = {
        {Quote(input) + " " + Quote(folder / "old.ts"), 1},
        {Quote(input) + " " + Quote(folder / "taken.ts"), 1},
        {Quote(input) + " " + Quote(input) + " --force", 1},
        {Quote(input) + " " + Quote(folder / "cut.ts") + " --duration 1", 2},
        {Quote(input) + " " + Quote(folder / "pictures.xyz"), 2},
        {Quote(folder / "missing.ts") + " " + Quote(folder / "out.ts"), 1},
        {Quote(folder / "noise.ts") + " " + Quote(folder / "noise copy.ts"), 1},
    };
    for (const auto& c : cases) {
        const ProcessResult run = RunCairn("convert " + c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.err;
        EXPECT_TRUE(run.out.empty()) << c.arguments;
        EXPECT_NE(run.err.find("cairn: "), std::string::npos) << c.arguments << " gives no reason";
    }
    // This has to come before the forced run below, which replaces old.ts.
    EXPECT_TRUE(SameBytes(ReadFile(folder / "old.ts"), MakeBytes({1, 2, 3})));
    EXPECT_FALSE(std::filesystem::exists(folder / "noise copy.ts"))
        << "bytes that are no transport stream are not copied";

    const ProcessResult forced = RunCairn("convert " + Quote(input) + " " + Quote(folder / "old.ts") + " --force");
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_TRUE(SameBytes(ReadFile(folder / "old.ts"), ReadFile(input)));
}

// The recording ends before the file would pass the limit; what was left out is reported.
TEST(ConvertTransportStream, TheMaximumSizeEndsTheRecordingWithinTheLimit) {
    TempDir folder;
    const Path input = TransportStream(false);
    const ProcessResult run =
        RunCairn("convert " + Quote(input) + " " + Quote(folder / "part.ts") + " --max-size 100000");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, (folder / "part.ts").string() + "\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "part 2.ts"));

    const Bytes part = ReadFile(folder / "part.ts");
    const Bytes whole = ReadFile(input);
    // The input must be larger than the limit, or nothing would be cut.
    ASSERT_GT(whole.size(), 100000u);
    EXPECT_LE(part.size(), 100000u);
    // Whole packets within the limit come to at most 531 * 188 = 99828 bytes. This lower bound
    // keeps an empty or tiny file from passing the checks around it.
    EXPECT_GT(part.size(), 50000u);
    EXPECT_EQ(part.size() % kPacket, 0u);
    EXPECT_TRUE(SameBytes(part, Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(part.size()))));
    EXPECT_NE(run.err.find("maximum file size"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("read but not written"), std::string::npos) << run.err;
}

// With the signal ignored, a write past the file-size limit fails as a full disk would, even for root.
TEST(ConvertTransportStream, AFileThatWasNotWrittenWholeFailsTheRunAndIsNotNamedAsFinished) {
    TempDir folder;
    // The ignored signal and the limit both carry over through exec, so they are set before it.
    // The fixture is made while this string is built, before the shell starts, and does not fall
    // under the limit.
    const ProcessResult run = RunShell("trap '' XFSZ; ulimit -f 100; exec " + CairnProgram() + " convert " +
                                       Quote(TransportStream(false)) + " " + Quote(folder / "big.ts"));
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_NE(run.err.find((folder / "big.ts").string()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("(-34)"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("finished"), std::string::npos) << "a failed run has no closing summary\n" << run.err;
}

}  // namespace
}  // namespace Cairn::Testing
