/*
 * Turns elementary streams into the transport stream that tests inspect. Video is cut into
 * pictures and gathered into groups, audio into frames of one size, and Multiplex hands them to a
 * single multiplexer group by group. The first group also supplies the frame duration and bit rate
 * for the configuration, so it must contain a sequence header. Pictures, frames and packets are
 * views into the caller's bytes, which must stay alive and unchanged while the views are in use.
 */
#include "MuxDriver.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "Platform/Core/Bytes.h"

namespace KEL::Testing {

const VideoKind k1080i2997{"1080i2997.m2v", "testsrc2=s=1440x1080:r=30000/1001",
                           "-b:v 25M -minrate 25M -maxrate 25M -g 15 -flags +ilme+ildct -top 1", "HDV 1080i",
                           30'000.0 / 1001};
const VideoKind k1080i25{"1080i25.m2v", "testsrc2=s=1440x1080:r=25",
                         "-b:v 25M -minrate 25M -maxrate 25M -g 12 -flags +ilme+ildct -top 1", "HDV 1080i", 25};
const VideoKind k720p{"720p5994.m2v", "testsrc2=s=1280x720:r=60000/1001",
                      "-b:v 18300k -minrate 18300k -maxrate 18300k -g 6", "HDV 720p", 60'000.0 / 1001};

Bytes HDVVideo(const VideoKind& kind) {
    std::ostringstream arguments;
    arguments << "-f lavfi -i " << kind.source << " -t 1.2 -c:v mpeg2video -pix_fmt yuv420p -aspect 16:9 -profile:v 4 "
              << "-level:v 6 -bufsize 7340032 -bf 2 -sc_threshold 1000000000 " << kind.coding << " -f mpeg2video";
    return Cairn::Testing::ReadFile(Cairn::Testing::Fixture(kind.name, arguments.str()));
}

const Bytes& NoiseAudio() {
    // Read once and kept for the whole run, so views into it stay valid across tests. The fixed
    // seed makes the noise repeatable.
    static const Bytes audio = Cairn::Testing::ReadFile(Cairn::Testing::Fixture(
        "noise.mp2", "-f lavfi -i anoisesrc=r=48000:a=0.3:seed=7 -t 4 -ac 2 -c:a mp2 -b:a 384k -f mp2"));
    return audio;
}

// Scans for start codes. A sequence header, group header or picture header ends the picture being
// collected, while slices and extensions stay inside it. Headers met between pictures do not move
// the start, so a sequence header, a group header and the picture after them form one entry. Bytes
// before the first start code go to the first picture.
std::vector<CodedPicture> SplitPictures(ByteSpan stream) {
    std::vector<CodedPicture> pictures;
    std::size_t start = 0;          // of the headers in front of the picture being collected
    std::size_t pictureHeader = 0;  // its picture start code, or 0 before the first
    bool inPicture = false;
    const auto finish = [&](std::size_t end) {
        const ByteSpan bytes = stream.subspan(start, end - start);
        const std::size_t offset = pictureHeader + 4 - start;
        pictures.push_back({bytes, offset, SInt8(ToUInt8(bytes[offset + 1]) >> 3 & 7)});
    };
    for (std::size_t i = 0; i + 4 <= stream.size(); ++i) {
        if (LoadBigEndian<UInt32>(&stream[i]) >> 8 != 1) continue;
        const UInt8 code = ToUInt8(stream[i + 3]);
        const bool startsPicture = code == 0xB3 || code == 0xB8 || code == 0x00;
        if (startsPicture && inPicture) {
            finish(i);
            inPicture = false;
            start = i;
        }
        if (code == 0x00) {
            pictureHeader = i;
            inPicture = true;
        }
        // Together with the loop's own increment this skips the four bytes of the start code.
        i += 3;
    }
    // No later header closes the last picture, so it runs to the end of the stream.
    if (inPicture) finish(stream.size());
    return pictures;
}

// An incomplete frame at the end is dropped. At 384 kb/s and 48 kHz a Layer II frame has 144 *
// 384,000 / 48,000 = 1152 bytes, the default size.
std::vector<ByteSpan> SplitAudioFrames(ByteSpan stream, std::size_t frameSize) {
    std::vector<ByteSpan> frames;
    for (std::size_t at = 0; at + frameSize <= stream.size(); at += frameSize)
        frames.push_back(stream.subspan(at, frameSize));
    return frames;
}

namespace {

// Decode order I B B P B B gives two groups by anchor but one by whole GOP. The first picture
// opens a group whatever its type, so back() is valid.
std::vector<std::vector<CodedPicture>> Groups(const std::vector<CodedPicture>& pictures, Grouping grouping) {
    std::vector<std::vector<CodedPicture>> groups;
    for (const CodedPicture& picture : pictures) {
        const bool starts =
            grouping == Grouping::WholeGOP ? picture.type == kPictureType_I : picture.type != kPictureType_B;
        if (starts || groups.empty()) groups.emplace_back();
        groups.back().push_back(picture);
    }
    return groups;
}

}  // namespace

MuxResult Multiplex(ByteSpan video, ByteSpan audio, const MuxOptions& options) {
    const std::vector<CodedPicture> pictures = SplitPictures(video);
    const std::vector<ByteSpan> frames = SplitAudioFrames(audio);
    const auto groups = Groups(pictures, options.grouping);

    Mpeg2TsMultiplexer mux;
    mux.setOperationMode(options.mode);
    mux.numberOfPrograms = 1;
    mux.setImagingFrameRate(options.imagingFrameRate);
    VideoElementaryStream::SequenceHeaderInformation info;

    MuxResult result;
    std::size_t nextFrame = 0, pictureIndex = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::vector<CodedPicture>& group = groups[g];
        std::vector<VideoElementaryStream::Picture> parts;
        std::vector<SInt8> types;
        for (const CodedPicture& picture : group) {
            parts.push_back({picture.bytes, picture.headerOffset});
            types.push_back(picture.type);
        }
        types.push_back(g + 1 < groups.size() ? groups[g + 1].front().type : SInt8(kPictureType_I));
        std::vector<PictureCodingExtensionInformation> records(group.size());
        std::vector<int> vbvDelays(group.size());
        VideoElementaryStream::getSequenceInformation(info, parts, 0, {.vbvDelays = vbvDelays, .records = records});
        // Runs after getSequenceInformation so that the caller's timecode is the last write to
        // each record. The index counts over the whole stream, not within the group.
        if (options.timecode)
            for (std::size_t i = 0; i < records.size(); ++i) options.timecode(pictureIndex + i, records[i]);
        pictureIndex += group.size();

        if (g == 0) {
            const int frameDuration = VideoElementaryStream::getFrameDuration(info);
            // The header's bit rate is in units of 400 bit/s: 62,500 stands for 25 Mb/s.
            const int bitRate = int(info.bit_rate * 400);
            if (frameDuration == 0 || bitRate == 0) throw std::runtime_error("no sequence header");
            mux.audioBitRate = 384'000;
            mux.setVideoBitRate(bitRate);
            mux.audioFrameDuration = 31'752'000;
            mux.videoFrameDuration = frameDuration;
            const int rate = mux.setMaximumBitrate(options.mode == 4                        ? 65'350
                                                   : options.mode == 3 || options.mode == 7 ? 49'400
                                                                                            : 0);
            mux.audioMainBuffer.size = 3'584;
            mux.videoMultiplexBuffer.size = 40'000;
            // The buffer size is in units of 16,384 bits, so 448 gives 917,504 bytes. Widening
            // first keeps the product from overflowing an int.
            mux.videoElementaryBuffer.size = int(SInt64{info.vbv_buffer_size} * 16'384 / 8);
            mux.audioTransportBuffer.leakRate = 2'000'000;
            mux.videoTransportBuffer.leakRate = 72'000'000;
            mux.videoMultiplexBuffer.leakRate = int(bitRate * 1.05);
            // The result does not fall below 80,000: a rate of 150,000 gives 120,000, and from
            // 100,000 down the floor applies.
            mux.systemMainBuffer.leakRate = 4 * rate >= 400'000 ? 4 * rate / 5 : 80'000;
            mux.audioStartDelay = frameDuration;
            SInt64 k = 1;
            if (options.mode != 4 && parts.size() > 1) {
                const double length = double(parts[0].bytes.size() - parts[0].headerOffset + parts[1].headerOffset);
                // Finds how many frame durations lie between decoding the first two pictures: the
                // time their bytes take at the bit rate, corrected by the change in vbv delay, in
                // 90 kHz ticks. For 156,250 bytes at 25 Mb/s that is 4500 ticks; delays of 20,000
                // and 18,503 leave 3003, and times 300 over a frame duration of 900,900 gives 1.
                k = std::lround(((length * 8 / bitRate) * 90'000 - vbvDelays[0] + vbvDelays[1]) * 300 / frameDuration);
            }
            mux.initialDTSCarry = options.mode == 4 ? 2 * SInt64{frameDuration} : 2 * frameDuration * k;
            mux.initialize(&info);
            result.packetPeriod = int(mux.GetPacketPeriod().count());
        }

        // The group's first record decides for all of them: if its field is unset, the multiplexer
        // gets an empty span instead of records.
        const bool withRecords = records.front().top_field_first != PictureCodingExtensionInformation::kNotFound;
        const int needed = mux.getNumAudioAccessUnits(
            int(group.size()), withRecords ? std::span(records) : std::span<PictureCodingExtensionInformation>(),
            info.headerFound ? SInt8(info.progressive_sequence) : SInt8(-1));
        // Keeps the span below inside the frames read. The multiplexer sets the number needed, so
        // longer video needs longer audio.
        if (nextFrame + std::size_t(needed) > frames.size()) throw std::runtime_error("too little audio");
        const std::span<const ByteSpan> groupFrames(frames.data() + nextFrame, std::size_t(needed));
        nextFrame += std::size_t(needed);

        int videoBytes = 0;
        for (const auto& part : parts) videoBytes += int(part.bytes.size());
        const double suggested = mux.getSuggestedMuxedBufferSize(videoBytes) * options.blockFraction;
        // Rounds down to whole packets but keeps at least one: a suggestion of 1000 bytes gives 5
        // packets, or 940 bytes.
        Bytes block(std::max<std::size_t>(std::size_t(suggested) / 188, 1) * 188);
        const std::size_t written = mux.muxOneGroup(
            block, {.audioFrames = groupFrames,
                    .pictures = parts,
                    .pictureTypes = types,
                    .records = withRecords ? std::span(records) : std::span<PictureCodingExtensionInformation>(),
                    .gopLength = 15,
                    .picturesInGroup = int(group.size())});
        result.stream.insert(result.stream.end(), block.begin(), block.begin() + std::ptrdiff_t(written));
        ++result.outputCalls;
    }
    // Calls without pictures flush what still waits, and they do not count in outputCalls. The
    // limit of 100 calls turns a multiplexer that stops making progress into an error instead of
    // an endless loop.
    for (int call = 0; options.drain && mux.GetWaitingBytes() > 0; ++call) {
        if (call == 100) throw std::runtime_error("the multiplexer does not drain");
        Bytes block(std::max<std::size_t>(mux.GetWaitingBytes() * 4, 188 * 100) / 188 * 188);
        const std::size_t written = mux.muxOneGroup(block, {});
        result.stream.insert(result.stream.end(), block.begin(), block.begin() + std::ptrdiff_t(written));
    }
    result.audioFramesUsed = nextFrame;
    return result;
}

// The PID is 13 bits wide; the mask removes the three flag bits above it, so bytes 0x50 0x00 give
// 0x1000.
UInt16 PIDOf(ByteSpan packet) {
    return UInt16((ToUInt8(packet[1]) & 0x1F) << 8 | ToUInt8(packet[2]));
}

// Expects the stream to begin on a packet boundary, as sync bytes are not looked at. The result
// points into the stream.
std::vector<ByteSpan> PacketsOnPID(ByteSpan stream, UInt16 pid) {
    std::vector<ByteSpan> packets;
    for (std::size_t at = 0; at + 188 <= stream.size(); at += 188)
        if (PIDOf(stream.subspan(at, 188)) == pid) packets.push_back(stream.subspan(at, 188));
    return packets;
}

}  // namespace KEL::Testing
