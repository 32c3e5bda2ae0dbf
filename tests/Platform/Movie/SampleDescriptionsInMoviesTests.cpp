/*
 * Makes movies around sample data with MovieFileBuilder, gives them descriptions built from tags,
 * formats and cookies, and lets ffprobe and ffmpeg judge the result. Samples are appended first
 * and their offsets kept in records; the records and a description go into a media, the media into
 * a track, and Finish writes the movie. The file is probed only after that. One test uses random
 * samples, the other repackages packets from files ffmpeg encoded.
 */
#include <sstream>

#include "MovieTestSupport.h"
#include "Platform/Audio/AudioFormat.h"
#include "Platform/Audio/SoundDescription.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Video/ImageDescription.h"
#include "Support/Expect.h"
#include "Support/Process.h"

namespace Cairn::Testing {
namespace {

// Uncompressed pictures and sound in a movie whose descriptions were made from tags and formats: ffmpeg, which
// decodes neither tag from the samples, reads them from the descriptions alone.
TEST(SampleDescriptionsInMovies, FFmpegReadsTheTagsAndTheSoundFormatFromTheDescriptions) {
    constexpr VideoDimensions kSize{64, 48};
    constexpr std::size_t kFrames = 3;
    const std::size_t frameSize = CVPixelBuffer::GetPackedBytesPerRow(kSize.width, kCVPixelFormatType_2vuy) * 48;
    const AudioStreamBasicDescription quad =
        AudioStreamBasicDescription::PCM(48000, 4, 24, kAudioFormatFlagsBigEndianInteger);
    // 4 channels of 3 bytes make 12 bytes a frame, so 4800 frames are 57600 bytes, a tenth of a
    // second.
    const Bytes pcm = RandomBytes(quad.mBytesPerFrame * 4800, 9);

    TempDir dir;
    MovieFileBuilder file(dir / "tagged.mov");
    const Ref<DataReference> self = file.GetDataReference();
    std::vector<SampleReference64Record> pictures;
    // A duration of 1001 at the media's scale of 30000 gives 29.97 frames a second. The seed
    // differs per picture, and so does its content.
    for (std::size_t i = 0; i < kFrames; ++i) {
        pictures.push_back(
            {file.Append(RandomBytes(frameSize, UInt32(i))), static_cast<UInt32>(frameSize), 1001, 1, 0});
    }
    const SInt64 soundOffset = file.Append(pcm);

    ImageDescription picture(kCVPixelFormatType_2vuy, kSize);
    picture.SetTags({.cleanAperture = CleanAperture{{60, 1}, {44, 1}, {0, 1}, {0, 1}},
                     .pixelAspectRatio = PixelAspectRatio{40, 33},
                     .fields = FieldInfo{2, FieldDetail::TemporalTopFirst},
                     .color = kColorInfo_PAL});
    // The low 16 bits of a layout tag hold its channel count, here 4, which has to agree with the
    // format's.
    const SoundDescription sound = QTSoundDescriptionCreate(quad, AudioFormatGetChannelLayoutForTag(108 << 16 | 4), {});

    const Ref<Movie> movie = NewMovie();
    // At this scale both tracks last a whole number of units: 3 * 1001 = 3003 for the pictures,
    // 3000 for the sound.
    movie->SetMovieTimeScale(30000);
    Track& video = movie->NewMovieTrack(IntToFixed(kSize.width), IntToFixed(kSize.height), 0);
    Media& videoMedia = video.NewTrackMedia(kVideoMediaType, 30000, self);
    videoMedia.AddMediaSampleReferences64(picture.GetBytes(), pictures);
    video.InsertMediaIntoTrack(0, 0, static_cast<TimeValue>(videoMedia.GetMediaDisplayDuration()), kFixed1);
    Track& audio = movie->NewMovieTrack(0, 0, 0x100);
    Media& audioMedia = audio.NewTrackMedia(kSoundMediaType, 48000, self);
    // One record covers the whole run of 4800 samples of duration 1, so its size is that of the
    // run, not of one sample.
    const SampleReference64Record soundRecord{soundOffset, static_cast<UInt32>(pcm.size()), 1, 4800, 0};
    audioMedia.AddMediaSampleReferences64(sound, One(soundRecord));
    audio.InsertMediaIntoTrack(0, 0, static_cast<TimeValue>(audioMedia.GetMediaDuration()), kFixed1);
    file.Finish(*movie);

    // ffprobe prints fields in its own order, not the one asked for: the colour values come as
    // matrix, transfer function, primaries, and the field order last.
    EXPECT_EQ(FFprobe("-select_streams v -show_entries stream=codec_tag_string,width,height,sample_aspect_ratio,"
                      "field_order,color_primaries,color_transfer,color_space",
                      file.GetPath()),
              std::vector<std::string>{"2vuy,64,48,40:33,smpte170m,bt709,bt470bg,tt"});  // in ffprobe's order
    EXPECT_EQ(FFprobe("-select_streams a -show_entries stream=codec_name,sample_rate,channels,channel_layout",
                      file.GetPath()),
              std::vector<std::string>{"pcm_s24be,48000,4,quad"});
    // Output in the stored sample format needs no conversion, so equal bytes show that offset,
    // depth, channel count and byte order were all read correctly.
    EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(file.GetPath()) + " -map 0:a -f s24be"), pcm));
}

struct Packet {
    SInt64 position;
    std::size_t size;
};

// Finds where the audio packets lie in the file, so that they can be copied without a demuxer.
// ffprobe prints size before pos although pos is asked for first, hence the order of reading.
std::vector<Packet> PacketsOf(const Path& file) {
    std::vector<Packet> packets;
    for (const std::string& line : FFprobe("-select_streams a -show_entries packet=pos,size", file)) {
        std::istringstream fields(line);
        std::string size, position;
        std::getline(fields, size, ',');
        std::getline(fields, position, ',');
        packets.push_back({std::stoll(position), std::stoul(size)});
    }
    return packets;
}

// The source's packets under a description made from its format and cookie: ffmpeg decodes the same sound. The
// source's edit hides its encoder's priming, which this movie plays.
void ExpectSameSound(const Path& source, const AudioStreamBasicDescription& format, ByteSpan cookie,
                     const char* codecName, std::size_t primingPackets) {
    const Bytes contents = ReadFile(source);
    TempDir dir;
    MovieFileBuilder file(dir / "sound.mov");
    std::vector<SampleReference64Record> records;
    for (const Packet& packet : PacketsOf(source)) {
        const SInt64 offset = file.Append(ByteSpan(contents).subspan(std::size_t(packet.position), packet.size));
        records.push_back(
            {offset, static_cast<UInt32>(packet.size), static_cast<TimeValue>(format.mFramesPerPacket), 1, 0});
    }
    // Keeps the comparison from passing on a nearly empty source; a second of 1024-frame packets
    // gives about 47. A failed ASSERT leaves this function only, and the calling test goes on.
    ASSERT_GT(records.size(), 10u);
    const Ref<Movie> movie = NewMovie();
    Track& track = movie->NewMovieTrack(0, 0, 0x100);
    // With the sample rate as time scale, a packet's duration is simply its frame count.
    Media& media =
        track.NewTrackMedia(kSoundMediaType, static_cast<TimeScale>(format.mSampleRate), file.GetDataReference());
    media.AddMediaSampleReferences64(QTSoundDescriptionCreate(format, std::nullopt, cookie), records);
    track.InsertMediaIntoTrack(0, 0, static_cast<TimeValue>(media.GetMediaDuration()), kFixed1);
    file.Finish(*movie);

    // Rate and channel count are fixed here, so a source has to be 48 kHz stereo.
    EXPECT_EQ(FFprobe("-show_entries stream=codec_name,sample_rate,channels", file.GetPath()),
              std::vector<std::string>{std::string(codecName) + ",48000,2"});
    const std::vector<std::string> decoded = DecodedHashes(file.GetPath(), "a");
    // Leaves at least one hash after the priming is dropped, and keeps the iterator below in
    // range. AAC drops 1 packet, ALAC none.
    ASSERT_GT(decoded.size(), primingPackets);
    EXPECT_EQ(std::vector(decoded.begin() + std::ptrdiff_t(primingPackets), decoded.end()), DecodedHashes(source, "a"));
    EXPECT_EQ(PlaybackErrors(file.GetPath()), "");
}

TEST(SampleDescriptionsInMovies, CompressedSoundPlaysWithTheCookieItsDescriptionCarries) {
    const Path aac =
        Fixture("tone-aac.mov", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -ac 2 -c:a aac -f mov");
    const Bytes audioSpecificConfig = MakeBytes({0x11, 0x90});  // AAC LC, 48 kHz, stereo
    // Bytes per packet and per frame are 0 because compressed packets vary in size; the records
    // carry the real sizes.
    ExpectSameSound(aac, {48000, kAudioFormatAAC, 0, 0, 1024, 0, 2, 0}, audioSpecificConfig, "aac", 1);

    const Path alac =
        Fixture("tone-alac.mov", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -ac 2 -c:a alac -f mov");
    // The configuration inside the source's own 'alac' atom.
    const Bytes contents = ReadFile(alac);
    // The sample description around this atom also has the type 'alac', so the size is part of the
    // pattern. Of the 36 bytes, 12 are size, type, version and flags, which leaves a 24-byte
    // configuration that begins with the frames per packet.
    const Bytes atomHeader = MakeBytes({0, 0, 0, 36, 'a', 'l', 'a', 'c', 0, 0, 0, 0});
    const auto found = std::search(contents.begin(), contents.end(), atomHeader.begin(), atomHeader.end());
    ASSERT_NE(found, contents.end());
    const Bytes config(found + 12, found + 36);
    const UInt32 framesPerPacket = LoadBigEndian<UInt32>(config.data());
    ExpectSameSound(alac, {48000, kAudioFormatALAC, kLosslessFormatFlag_16BitSourceData, 0, framesPerPacket, 0, 2, 0},
                    config, "alac", 0);
}

}  // namespace
}  // namespace Cairn::Testing
