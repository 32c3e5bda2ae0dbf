#pragma once

// Small DV files of every kind that ffmpeg can make.

#include <ostream>

#include "Support/Files.h"

namespace Cairn::Testing {

struct DVKind {
    const char* name;
    FourCC codecType;
    int width;
    int height;
    const char* pixelFormat;
    const char* rate;       // pictures a second
    std::size_t frameSize;  // at 720p, of a pair of pictures
    int channels;           // ffmpeg writes no audio at 720p

    bool Is525_60() const { return frameSize % 144000 != 0; }
    int PicturesPerFrame() const { return height == 720 ? 2 : 1; }
    friend void PrintTo(const DVKind& kind, std::ostream* stream) { *stream << kind.name; }
};

inline constexpr DVKind kDVNTSC{"NTSC", "dvc "_4cc, 720, 480, "yuv411p", "30000/1001", 120000, 2};
inline constexpr DVKind kDVPAL{"PAL", "dvcp"_4cc, 720, 576, "yuv420p", "25", 144000, 2};
inline constexpr DVKind kDVCProPAL{"DVCProPAL", "dvpp"_4cc, 720, 576, "yuv411p", "25", 144000, 2};
inline constexpr DVKind kDV50NTSC{"DV50NTSC", "dv5n"_4cc, 720, 480, "yuv422p", "30000/1001", 240000, 4};
inline constexpr DVKind kDV50PAL{"DV50PAL", "dv5p"_4cc, 720, 576, "yuv422p", "25", 288000, 4};
inline constexpr DVKind kDV720p60{"HD720p60", "dvhp"_4cc, 960, 720, "yuv422p", "60000/1001", 480000, 0};
inline constexpr DVKind kDV720p50{"HD720p50", "dvhq"_4cc, 960, 720, "yuv422p", "50", 576000, 0};
inline constexpr DVKind kDV1080i60{"HD1080i60", "dvh6"_4cc, 1280, 1080, "yuv422p", "30000/1001", 480000, 8};
inline constexpr DVKind kDV1080i50{"HD1080i50", "dvh5"_4cc, 1440, 1080, "yuv422p", "25", 576000, 8};

inline constexpr DVKind kAllDVKinds[] = {kDVNTSC,   kDVPAL,    kDVCProPAL, kDV50NTSC, kDV50PAL,
                                         kDV720p60, kDV720p50, kDV1080i60, kDV1080i50};

struct DVOptions {
    int frames = 5;
    int sampleRate = 48000;  // ffmpeg takes other rates at 625/50 only
    bool widescreen = false;
    std::string timecode = "00:00:00:00";  // a ';' before the frames means drop frame
};

// A moving test picture, with other noise in every channel.
Path DVFixture(const DVKind& kind, const DVOptions& options = {});

// The frames of a DV file, each of `frameSize` bytes.
std::vector<Bytes> ReadDVFrames(const Path& file, std::size_t frameSize);
void WriteDVFrames(const Path& file, const std::vector<Bytes>& frames);

// The packs that a deck leaves as 0xFF where it could not read them.
enum DVPackArea : unsigned {
    kDVSubcodePacks = 1,
    kDVVAUXPacks = 2,
    kDVAAUXPacks = 4,                  // every audio block's pack
    kDVSecondHalfAAUXSourcePacks = 8,  // the source packs of the second half of each segment's sequences
    kDVAAUXSourceControlPacks = 16,
    kDVEveryPack = kDVSubcodePacks | kDVVAUXPacks | kDVAAUXPacks,
};
void BlankDVPacks(std::span<std::byte> frame, unsigned areas);
// What a misread leaves in a 4:3 frame's VAUX source-control packs: DISP 2 with BCSYS 0, which says 16:9.
void MarkDVWidescreen(std::span<std::byte> frame);

// A DV file's audio as ffmpeg reads it: all its channels, interleaved, 16 bits, big-endian.
Bytes DVAudioByFFmpeg(const Path& file, int channels);

}  // namespace Cairn::Testing
