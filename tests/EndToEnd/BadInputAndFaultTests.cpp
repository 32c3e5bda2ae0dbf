// Every command, given damaged input or an output that fails, ends in a result or in one clear error line: no crash,
// hang, runaway memory, or exit 0 without the media. Inputs are never changed.

#include <gtest/gtest.h>

#include <sstream>

#include "Support/DVFixtures.h"
#include "Support/Expect.h"
#include "Support/Process.h"

namespace Cairn::Testing {
namespace {

// A run that passes these is stuck or runs away. The sanitizers reserve more address space than any limit allows.
constexpr const char* kTimeLimit = "timeout -k 5 60 ";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* kMemoryLimit = "";
#else
// The unit is KiB, and the limit binds the whole shell that runs the case, so cat and other
// helpers in its pipelines are held to it too.
constexpr const char* kMemoryLimit = "ulimit -v 1048576; ";  // 1 GiB
#endif

// EitherWay is for damage after which both ends are acceptable; the run must still end clearly,
// with media or with one error line.
enum class Ends { InAResult, InAnError, EitherWay };

std::string Describe(Ends ends) {
    return ends == Ends::InAResult ? "a result" : ends == Ends::InAnError ? "an error" : "a result or an error";
}

// Whether ffprobe finds a stream in the file; a file of decoded frames only has to hold some.
bool HoldsMedia(const Path& file) {
    // The overload with an error_code reports a missing file instead of throwing, so a path that
    // was printed but never written simply counts as holding no media.
    std::error_code missing;
    const auto size = std::filesystem::file_size(file, missing);
    if (missing || size == 0) return false;
    // Raw frames carry no header for ffprobe to recognise, so any size above zero has to do.
    if (file.extension() == ".uyvy") return true;
    const ProcessResult probe = RunShell("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + Quote(file));
    return probe.exitCode == 0 && !probe.out.empty();
}

// Empty lines are dropped, so output without text yields no paths to check and no errors to count.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// One shell command and the way it has to end. Trailing members may be left out of the braces and
// are then empty: no watched inputs, no named outputs, no further limits.
struct Case {
    std::string name;
    std::string command;  // for the shell, in which CAIRN stands for the program
    Ends ends;
    std::vector<Path> inputs;  // that must not change
    std::vector<Path> made;    // that must hold media after a success, besides the paths on standard output
    std::string limits;        // shell commands before it
};

// Runs the case under the limits and judges how it ended.
void ExpectAClearEnd(const Case& c) {
    // The trace puts the case's name on each failure below. An ASSERT leaves only this function,
    // so the loop in the calling test still goes on to its next case.
    SCOPED_TRACE(c.name);
    // The inputs are read before the run, as the comparison at the end needs their bytes from
    // before the command could touch them.
    std::vector<Bytes> before;
    for (const Path& input : c.inputs) before.push_back(ReadFile(input));

    std::string command = c.command;
    // The time limit is put before the program itself and not before the shell line, so it also
    // works inside a pipeline or behind a redirection. What still runs 5 seconds after the first
    // signal is killed.
    const std::string program = kTimeLimit + CairnProgram() + " --quiet";
    for (std::size_t at = command.find("CAIRN"); at != std::string::npos; at = command.find("CAIRN", at)) {
        command.replace(at, 5, program);
        // The search goes on behind the inserted text; a program path that itself held the word
        // CAIRN would otherwise be replaced again without end.
        at += program.size();
    }
    const ProcessResult run = RunShell(kMemoryLimit + c.limits + command);

    std::vector<std::string> errors;
    for (const std::string& line : Lines(run.err)) {
        // Warnings may accompany a result as well as an error, so they are set aside before the
        // error lines are counted.
        if (!line.starts_with("cairn: warning: ")) errors.push_back(line);
    }
    const bool succeeded = run.exitCode == 0;
    // Statuses 1 and 2 are the errors that the program reports itself. Others point to the time
    // limit or a crash: a shell gives 128 plus the signal's number, such as 139 for a segmentation
    // fault. The checks below would add nothing then, so this one ends the function.
    ASSERT_TRUE(run.exitCode == 0 || run.exitCode == 1 || run.exitCode == 2)
        << "it ended with " << run.exitCode << " (124: the time ran out)\n"
        << run.err;
    EXPECT_TRUE(c.ends == Ends::EitherWay || succeeded == (c.ends == Ends::InAResult))
        << "it was to end in " << Describe(c.ends) << ", and ended with " << run.exitCode << ":\n"
        << run.err;
    if (succeeded) {
        EXPECT_TRUE(errors.empty()) << run.err;
        // A success needs a file to show for it, named in the case or printed as a path, one to a
        // line. Exit 0 with neither fails, and so does a path to an empty or unreadable file.
        std::vector<Path> made = c.made;
        for (const std::string& line : Lines(run.out)) made.emplace_back(line);
        EXPECT_FALSE(made.empty()) << "it made nothing";
        for (const Path& file : made) EXPECT_TRUE(HoldsMedia(file)) << file << " holds no media";
    } else {
        ASSERT_EQ(errors.size(), 1u) << "one line tells the failure:\n" << run.err;
        EXPECT_TRUE(errors[0].starts_with("cairn: ")) << errors[0];
        // With status 2 the line may end in any way; with status 1 it has to close with a
        // parenthesis.
        EXPECT_TRUE(run.exitCode == 2 || errors[0].ends_with(")")) << "the status comes last: " << errors[0];
    }
    // This is reached after a result and after a reported error alike, since a failed run has no
    // more right to change its inputs.
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
        EXPECT_TRUE(SameBytes(ReadFile(c.inputs[i]), before[i])) << c.inputs[i] << " was changed";
    }
}

enum class Damage { Truncated, BitFlipped, Spliced, Empty, WrongFormat };

struct DamageKind {
    Damage damage;
    const char* name;
};

constexpr DamageKind kDamages[] = {{Damage::Truncated, "truncated"},
                                   {Damage::BitFlipped, "flipped"},
                                   {Damage::Spliced, "spliced"},
                                   {Damage::Empty, "empty"},
                                   {Damage::WrongFormat, "wrong"}};

// The source's bytes damaged, in a file named like it. Cuts and splices fall inside packets and blocks.
Path Damaged(const Path& source, Damage damage, const Path& folder, const Path& otherFormat, const char* name) {
    const Bytes bytes = ReadFile(source);
    const std::size_t size = bytes.size();
    Bytes damaged;
    switch (damage) {
    // Of ten PAL frames, 1440000 bytes, this keeps 648007: four whole frames and about half of the
    // fifth. The odd 7 bytes end the file inside an 80-byte DV block.
    case Damage::Truncated: damaged.assign(bytes.begin(), bytes.begin() + size * 45 / 100 + 7); break;
    case Damage::BitFlipped:
        damaged = bytes;
        // One bit changes in every 1009th byte, and as 1009 % 8 is 1, the bit moves up by one each
        // time: bit 4 of byte 100, bit 5 of byte 1109, bit 6 of byte 2118. The first hundred bytes
        // stay as they were. A PAL frame of 144000 bytes takes about 143 such hits.
        for (std::size_t at = 100; at < size; at += 1009) damaged[at] ^= std::byte(1 << (at % 8));
        break;
    case Damage::Spliced:
        // The tail starts before the point where the head stopped, so about a tenth of the source
        // comes twice. For 1440000 bytes, the first 576013 are followed by those from 432077 on.
        // The 13 and the 77 differ, so the DV blocks after the join no longer lie on the grid of
        // those before it.
        damaged.assign(bytes.begin(), bytes.begin() + size * 4 / 10 + 13);
        damaged.insert(damaged.end(), bytes.begin() + size * 3 / 10 + 77, bytes.end());
        break;
    case Damage::Empty: break;
    case Damage::WrongFormat: damaged = ReadFile(otherFormat); break;
    }
    Path path = folder / (std::string(name) + source.extension().string());
    // A file already there is taken as it is, so cases can share one damaged copy. Within a
    // folder, a name and extension must therefore stand for a single source and damage; the tests
    // keep to this by using sources with different extensions.
    if (!std::filesystem::exists(path)) WriteFile(path, damaged);
    return path;
}

Path DV() {
    return DVFixture(kDVPAL, {.frames = 10});
}

// One second at HDV's size and constant rate, in two groups.
Path HDV() {
    // 1.001 seconds at 30000/1001 pictures a second are 30 pictures, and -g 15 makes two groups of
    // them. The huge scene threshold keeps a change of picture from starting a further group.
    return Fixture("short-hdv.m2t",
                   "-f lavfi -i testsrc2=s=1440x1080:r=30000/1001 -f lavfi -i sine=r=48000 -t 1.001 -pix_fmt yuv420p "
                   "-aspect 16:9 -c:v mpeg2video -profile:v 4 -level:v 6 -b:v 25M -minrate 25M -maxrate 25M -bufsize "
                   "7340032 -g 15 -bf 2 -sc_threshold 1000000000 -flags +ilme+ildct -top 1 -c:a mp2 -b:a 384k -ac 2 "
                   "-f mpegts");
}

Path ProgramStream() {
    return Fixture("short.vob",
                   "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=f=440:sample_rate=48000 -t 1 "
                   "-c:v mpeg2video -g 12 -bf 2 -c:a mp2 -b:a 192k -f vob");
}

Path Wave() {
    return Fixture("short.wav", "-f lavfi -i sine=f=330:sample_rate=44100 -t 1 -ac 2 -c:a pcm_s16le");
}

Path MP3() {
    return Fixture("short.mp3", "-f lavfi -i sine=f=300:sample_rate=44100 -t 1 -ac 2 -b:a 128k");
}

// Bytes that no command takes where the source's kind is expected. A WAVE file named .vob is read as the sound it is,
// so a program stream gets DV.
Path OtherFormatThan(const Path& source) {
    // The choice goes by the extension alone: DV and transport streams get the WAVE file, the
    // other three kinds get DV.
    const Path extension = source.extension();
    return extension == ".wav" || extension == ".mp3" || extension == ".vob" ? DV() : Wave();
}

// How a damaged copy of a good source may end: damage that leaves whole frames leaves a result.
Ends EndingOf(Damage damage, Ends whenFlipped = Ends::InAResult) {
    // Only flipped bits depend on the kind of source, so only that ending is left to the caller.
    // An empty file or one of another kind has nothing to save and must be refused.
    switch (damage) {
    case Damage::Truncated:
    case Damage::Spliced: return Ends::InAResult;
    case Damage::BitFlipped: return whenFlipped;
    case Damage::Empty:
    case Damage::WrongFormat: return Ends::InAnError;
    }
    // Each enumerator returns above; only a value outside the enumeration would come here.
    return Ends::EitherWay;
}

// Output faults: a folder that is not there, a file that cannot grow (the process's file size limit, as a full disk),
// and a standard output that is closed.
// A command whose standard output goes through a pipe into the file; it ends as the command does.
std::string Piped(const std::string& command, const Path& file) {
    // A plain pipeline would end with the status of cat. So the command's status is written to
    // descriptor 3, which bypasses cat and leads to the outer pipe, where the last group reads it
    // and exits with it. Standard output stays free of media, which ExpectAClearEnd would take for
    // paths.
    return "{ { " + command + "; echo $? >&3; } | cat > " + Quote(file) + "; } 3>&1 | { read status; exit $status; }";
}

// The unit is 512 or 1024 bytes, depending on the shell, so a file stops at 16 KiB or less; a
// second of sound at 192 kbit/s already needs about 24000 bytes. A write past the limit raises
// SIGXFSZ, which kills a process by default, yet the cases demand an ordinary error status.
constexpr const char* kFullDisk = "ulimit -f 16; ";

// The sources have 24 outputs between them. Five kinds of damage make 120 cases, the two output
// faults 48 more, and two single cases follow, 170 in all.
TEST(BadInput, ConvertEndsInAResultOrOneErrorForEveryRoad) {
    const TempDir folder;
    const struct {
        Path source;
        std::vector<const char*> outputs;
        Ends whenFlipped;  // a transport stream flipped this often keeps no whole group of pictures
    } sources[] = {
        {DV(), {".mov", ".dv", ".wav", ".aiff", ".caf", ".uyvy"}, Ends::InAResult},
        {HDV(), {".mov", ".m2t", ".m2v", ".mp2", ".uyvy", ".wav", ".dv"}, Ends::EitherWay},
        {ProgramStream(), {".m2v", ".mp2", ".mov", ".dv", ".wav", ".uyvy"}, Ends::InAResult},
        {Wave(), {".wav", ".caf", ".mp2"}, Ends::InAResult},
        {MP3(), {".caf", ".wav"}, Ends::InAResult},
    };
    std::vector<Case> cases;
    int number = 0;
    for (const auto& source : sources) {
        for (const auto& [damage, name] : kDamages) {
            const Path input = Damaged(source.source, damage, folder.Get(), OtherFormatThan(source.source), name);
            for (const char* extension : source.outputs) {
                // The running number gives each case an output of its own, so a file left by an
                // earlier case cannot pass for this one's result.
                const Path output = folder / ("out " + std::to_string(++number) + extension);
                cases.push_back({input.filename().string() + " to " + extension,
                                 "CAIRN convert " + Quote(input) + " " + Quote(output),
                                 EndingOf(damage, source.whenFlipped),
                                 {input}});
            }
        }
        // The output faults use the undamaged source, so that the output is the one thing that can
        // fail.
        for (const char* extension : source.outputs) {
            const Path output = folder / ("out " + std::to_string(++number) + extension);
            const std::string convert = "CAIRN convert " + Quote(source.source) + " ";
            cases.push_back({std::string("to a full disk: ") + extension,
                             convert + Quote(output),
                             Ends::InAnError,
                             {source.source},
                             {},
                             kFullDisk});
            // The folder "missing" is never created, so opening the output has to fail.
            cases.push_back({std::string("to a missing folder: ") + extension,
                             convert + Quote(folder / "missing" / ("x" + std::string(extension))),
                             Ends::InAnError,
                             {source.source}});
        }
    }
    const Path dv = DV();
    // The input is the copy that the loop above made of the DV source, found again by its name.
    // This sends a cut stream through an encoder as well.
    cases.push_back(
        {"DV encoded, truncated",
         "CAIRN convert " + Quote(folder / "truncated.dv") + " " + Quote(folder / "h264.mov") + " --video-codec h264",
         Ends::InAResult,
         {folder / "truncated.dv"}});
    // The media goes to a file here, and what cannot be written is the path that the command
    // prints on success. That alone has to make it fail.
    cases.push_back({"with standard output closed",
                     "CAIRN convert " + Quote(dv) + " " + Quote(folder / "x.dv") + " >&-",
                     Ends::InAnError,
                     {dv}});
    for (const Case& c : cases) ExpectAClearEnd(c);
}

// A dump spliced off the block grid: the stream goes on at the next frame, and the warnings tell the bytes passed
// over and the frame that the splice cut. Nothing else is lost without a word.
TEST(BadInput, ConvertGoesOnAfterASpliceOffTheBlockGridAndTellsWhatWasLost) {
    constexpr int kFrames = 20;
    Bytes file = ReadFile(DVFixture(kDVPAL, {.frames = kFrames}));
    // The cut lies in the tenth frame, which starts at byte 9 * 144000 = 1296000. Byte 54321 of it
    // is one byte into an 80-byte block, and 37 is no multiple of 80, so everything behind it
    // moves off the grid.
    const std::size_t at = 9 * kDVPAL.frameSize + 54321;
    file.erase(file.begin() + std::ptrdiff_t(at), file.begin() + std::ptrdiff_t(at + 37));
    const TempDir folder;
    const Path input = folder / "spliced.dv";
    WriteFile(input, file);

    for (const char* name : {"tape.dv", "tape.mov"}) {
        const ProcessResult run = RunCairn("convert " + Quote(input) + " " + Quote(folder / name));
        ASSERT_EQ(run.exitCode, 0) << name << "\n" << run.err;
        int frames = 0;
        // The command may print more than one path, so the pictures are summed over all files it
        // made. They are counted by decoding, not taken from a header.
        for (const std::string& path : Lines(run.out)) {
            const auto counts = FFprobe("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames", path);
            ASSERT_EQ(counts.size(), 1u) << path;
            frames += std::stoi(counts[0]);
        }
        // "2 pictures (0.080 s) and 2 sound buffers (0.080 s) were read but not written"
        int leftOut = 0;
        for (const std::string& line : Lines(run.err)) {
            // The text ": warning: " has 11 characters, so count is where the message itself
            // begins, and stoi reads the number that opens it: 2 in the example above. A line that
            // tells only of sound has no " picture" and is skipped.
            const std::size_t count = line.find(": warning: ") + 11;
            if (line.ends_with(" were read but not written") && line.find(" picture", count) != std::string::npos) {
                leftOut = std::stoi(line.substr(count));
            }
        }
        // The cut frame is the only one that may be lost, so 19 of the 20 are either in the files
        // or named in the warning.
        EXPECT_EQ(frames + leftOut, kFrames - 1) << name << "\n" << run.err;
        // A movie's file output may leave pictures out at a break, and says how many.
        if (std::string(name) == "tape.dv") {
            EXPECT_EQ(frames, kFrames - 1) << run.err;
        }
        // The damaged frame is 37 bytes short: 144000 - 37 = 143963, counted from its start at
        // 1296000 to the next whole frame.
        EXPECT_NE(run.err.find("warning: 143963 bytes from byte 1296000 of the file were off the block grid and were "
                               "passed over to the next frame, and at least 1 frame with them"),
                  std::string::npos)
            << name << "\n"
            << run.err;
        EXPECT_NE(run.err.find("at a break in the stream"), std::string::npos) << name << "\n" << run.err;
        // The loss has to be reported where it happened; the stream's end is whole and must not be
        // blamed.
        EXPECT_EQ(run.err.find("at the end"), std::string::npos) << name << "\n" << run.err;
    }
}

// Each damage is tried on the pictures, on the sound, and on a single file given for both. With
// two output faults that makes 17 cases for each road.
TEST(BadInput, MuxEndsInAResultOrOneErrorWhicheverInputIsDamaged) {
    const TempDir folder;
    const struct {
        Path video;
        const char* output;
        Ends whenFlipped;
    } roads[] = {{DV(), ".dv", Ends::InAResult}, {HDV(), ".m2t", Ends::EitherWay}};
    const Path sound = Wave();
    std::vector<Case> cases;
    int number = 0;
    for (const auto& road : roads) {
        // Each call counts up, so it must be called once for each case and its result not reused.
        const auto output = [&] { return Quote(folder / ("out " + std::to_string(++number) + road.output)); };
        for (const auto& [damage, name] : kDamages) {
            const Path video = Damaged(road.video, damage, folder.Get(), Wave(), name);
            // The second road finds these files already made by the first, as the folder and the
            // names are the same.
            const Path audio = Damaged(sound, damage, folder.Get(), DV(), name);
            cases.push_back({"damaged pictures: " + video.filename().string(),
                             "CAIRN mux " + Quote(video) + " " + Quote(sound) + " " + output(),
                             EndingOf(damage, road.whenFlipped),
                             {video, sound}});
            // The pictures are whole here, so flipped bits in plain sound samples leave no excuse
            // on either road, and the default ending of a result applies.
            cases.push_back({"damaged sound: " + audio.filename().string() + " to " + road.output,
                             "CAIRN mux " + Quote(road.video) + " " + Quote(audio) + " " + output(),
                             EndingOf(damage),
                             {road.video, audio}});
            cases.push_back({"both in one damaged file: " + video.filename().string(),
                             "CAIRN mux " + Quote(video) + " " + Quote(video) + " " + output(),
                             // DV's own sound is cut with its pictures; the wrong format has neither.
                             EndingOf(damage, road.whenFlipped),
                             {video}});
        }
        const std::string mux = "CAIRN mux " + Quote(road.video) + " " + Quote(sound) + " ";
        cases.push_back({std::string("to a full disk: ") + road.output,
                         mux + output(),
                         Ends::InAnError,
                         {road.video, sound},
                         {},
                         kFullDisk});
        cases.push_back({std::string("to a missing folder: ") + road.output,
                         mux + Quote(folder / "missing" / ("x" + std::string(road.output))),
                         Ends::InAnError,
                         {road.video, sound}});
    }
    for (const Case& c : cases) ExpectAClearEnd(c);
}

// The good file comes first and the damaged one second, so a mix has to cope with a bad input
// after it has accepted a good one. Both are checked for changes.
TEST(BadInput, MixEndsInAResultOrOneErrorWhateverAnInputHolds) {
    const TempDir folder;
    const Path good = Wave();
    std::vector<Case> cases;
    int number = 0;
    for (const Path& source : {Wave(), MP3()}) {
        for (const auto& [damage, name] : kDamages) {
            const Path input = Damaged(source, damage, folder.Get(), DV(), name);
            cases.push_back({input.filename().string(),
                             "CAIRN mix " + Quote(good) + " " + Quote(input) + " --output " +
                                 Quote(folder / ("mix " + std::to_string(++number) + ".wav")),
                             EndingOf(damage),
                             {good, input}});
        }
    }
    const std::string mix = "CAIRN mix " + Quote(good) + " " + Quote(MP3()) + " --output ";
    cases.push_back({"to a full disk", mix + Quote(folder / "full.wav"), Ends::InAnError, {good}, {}, kFullDisk});
    cases.push_back({"to a missing folder", mix + Quote(folder / "missing" / "x.wav"), Ends::InAnError, {good}});
    for (const Case& c : cases) ExpectAClearEnd(c);
}

// Each damaged stream is recorded to a movie and to its own kind of file, once named as a file and
// once through a pipe: 40 cases, before the faults of output and input.
TEST(BadInput, CaptureEndsInAResultOrOneErrorFromAFileAndFromAPipe) {
    const TempDir folder;
    const struct {
        Path source;
        const char* stream;  // the file of the stream as it is
        Ends whenFlipped;    // to a movie, as for convert
    } sources[] = {{DV(), ".dv", Ends::InAResult}, {HDV(), ".m2t", Ends::EitherWay}};
    std::vector<Case> cases;
    int number = 0;
    for (const auto& source : sources) {
        for (const auto& [damage, name] : kDamages) {
            const Path input = Damaged(source.source, damage, folder.Get(), Wave(), name);
            for (const char* extension : {".mov", source.stream}) {
                // This compares pointers, not text, which works because extension is a copy of
                // source.stream itself. A stream kept as it is needs no decodable pictures, so
                // flipped bits must still leave a result there, while a movie made from HDV may
                // fail.
                const Ends ends = EndingOf(damage, extension == source.stream ? Ends::InAResult : source.whenFlipped);
                const auto output = [&] { return Quote(folder / ("capture " + std::to_string(++number) + extension)); };
                const std::string label = input.filename().string() + " to " + extension;
                cases.push_back(
                    {"replayed: " + label, "CAIRN capture " + output() + " --stream " + Quote(input), ends, {input}});
                // A pipeline ends with the status of its last command, which is cairn, so the case
                // judges the capture and not cat.
                cases.push_back({"piped: " + label,
                                 "cat " + Quote(input) + " | CAIRN capture " + output() + " --stream -",
                                 ends,
                                 {input}});
            }
        }
        const std::string piped = "cat " + Quote(source.source) + " | CAIRN capture ";
        cases.push_back({"to a full disk",
                         piped + Quote(folder / "full.mov") + " --stream -",
                         Ends::InAnError,
                         {source.source},
                         {},
                         kFullDisk});
        cases.push_back({"to a missing folder",
                         piped + Quote(folder / "missing" / "x.mov") + " --stream -",
                         Ends::InAnError,
                         {source.source}});
    }
    // There is no input file to watch: descriptor 0 is closed before the program starts, and
    // reading from it has to end in the error line.
    cases.push_back({"from a closed standard input",
                     "CAIRN capture " + Quote(folder / "closed.mov") + " --stream - <&-", Ends::InAnError});
    for (const Case& c : cases) ExpectAClearEnd(c);
}

// Flipped bits must leave a result for HDV too, unlike in convert, since sending passes the bytes
// on.
TEST(BadInput, SendEndsInAResultOrOneErrorToAFileAPipeOrAFullDevice) {
    const TempDir folder;
    std::vector<Case> cases;
    int number = 0;
    for (const Path& source : {DV(), HDV()}) {
        for (const auto& [damage, name] : kDamages) {
            const Path input = Damaged(source, damage, folder.Get(), Wave(), name);
            const Path file = folder / ("sent " + std::to_string(++number) + source.extension().string());
            // The number is not counted up again, so the file and the pipe of one damage share it
            // and differ in their first word.
            const Path piped = folder / ("piped " + std::to_string(number) + source.extension().string());
            // The output is named in the case, so its media is checked whether or not the command
            // prints a path.
            cases.push_back({"to a file: " + input.filename().string(),
                             "CAIRN send " + Quote(input) + " " + Quote(file),
                             EndingOf(damage),
                             {input},
                             {file}});
            cases.push_back({"to a pipe: " + input.filename().string(),
                             Piped("CAIRN send " + Quote(input) + " -", piped),
                             EndingOf(damage),
                             {input},
                             {piped}});
        }
        const std::string send = "CAIRN send " + Quote(source) + " ";
        // /dev/full can be opened like any device, but each write to it fails with "no space
        // left", so the error has to come from writing and not from opening.
        cases.push_back({"to a full device", send + "/dev/full", Ends::InAnError, {source}});
        cases.push_back({"to a full disk",
                         send + Quote(folder / ("full" + source.extension().string())),
                         Ends::InAnError,
                         {source},
                         {},
                         kFullDisk});
        cases.push_back({"to a missing folder", send + Quote(folder / "missing" / "x.dv"), Ends::InAnError, {source}});
        cases.push_back({"to a closed standard output", send + "- >&-", Ends::InAnError, {source}});
    }
    for (const Case& c : cases) ExpectAClearEnd(c);
}

TEST(BadInput, UnitsFailsWhenItCannotTellItsList) {
    // The list is all that this command makes, so exit 0 without having written it would be a
    // false success.
    ExpectAClearEnd({"to a closed standard output", "CAIRN units >&-", Ends::InAnError});
}

}  // namespace
}  // namespace Cairn::Testing
