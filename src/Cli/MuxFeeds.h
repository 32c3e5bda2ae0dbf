#pragma once

// The host's side of a mux unit's two inputs, which `cairn mux` feeds itself: it checks what the unit would refuse or
// get wrong without a word, sets the properties that the first picture decides, and keeps the sound going with silence
// until the pictures end.
//
//     MuxFeeds& feeds = graph.Make<MuxFeeds>(MuxFeeds::Format::HDV, mux, video, audio, inputs);
//     ... run the graph ...
//     feeds.GetPaddedSeconds();
//
// DV takes one whole frame a buffer (a 720p frame is its pair of pictures) and 16-bit PCM in buffers of 1920 sample
// frames, more than any DV frame holds; HDV one MPEG-2 picture a buffer, each I picture with the number of pictures up
// to the next, and whole MPEG-1 layer II frames. Either unit ends with the first of its inputs to end, so the sound
// never ends before the pictures, and ends with them.
// Everything runs on the graph's thread.

#include <deque>
#include <vector>

#include "Cli/Outputs.h"
#include "Graph/Graph.h"

namespace Cairn::Cli {

class MuxFeeds : Pinned {
public:
    enum class Format { DV, HDV };

    struct Inputs {
        Path video;  // the files that a refusal names
        Path audio;
    };

    // Feeds the mux's input 0 from `video` and input 1 from `audio`, which it renders itself.
    MuxFeeds(Graph& graph, Format format, CairnUnit& mux, Port video, Port audio, Inputs inputs);

    // Of silence added after the sound's end.
    double GetPaddedSeconds() const;

    // Whether DV holds sound of that many channels at that rate: 2, 4 or 8 at 48 kHz, 2 at 44.1 and 2 or 4 at 32.
    static bool DVHoldsChannels(double rate, UInt32 channels);
    // "2, 4 or 8", at one of those rates.
    static const char* DVChannelsAt(double rate);

private:
    RenderResult PullVideo();
    RenderResult PullOnePicture();
    RenderResult PullGroupOfPictures();
    void CountGroupOfPictures();
    RenderResult PullAudio();
    RenderResult PullDVSound();
    RenderResult PullHDVSound();
    Ref<OrbSampleBuffer> PullPicture(UInt32& flags);
    void CheckFirstPicture(const OrbSampleBuffer& picture);
    void NoteBreak(const OrbSampleBuffer& picture);
    void CheckHDVPicture(const OrbSampleBuffer& picture);
    void CheckPullDown(ByteSpan sequence);
    [[noreturn]] void RefuseShape(UInt32 width, UInt32 height) const;  // 0:0 for a shape without a name
    void NoteSoundFormat(const OrbSampleBuffer& buffer);
    void NoteSilentFrame(const OrbSampleBuffer& buffer, std::size_t length);
    bool SilenceMayFollow() const;
    Ref<OrbSampleBuffer> MakeSoundBuffer(std::vector<std::byte> bytes, std::size_t frames);

    const Format mFormat;
    CairnUnit& mMux;
    const Port mVideo;
    const Port mAudio;
    const Inputs mInputs;

    struct {
        bool checked = false;
        bool pairs = false;  // 720p DV: two pictures make a frame
        Ref<OrbSampleBuffer> firstOfPair;
        bool ended = false;
        UInt64 pictures = 0;
        double seconds = 0;  // of the pictures given
        // HDV: the decode time that the next picture would have, from the last that had one and the durations since.
        OrbTime nextDecodeTime;
    } mPictures;

    // HDV: the pictures from an I picture up to the next, held until that one comes so that the first can carry
    // their count, which the video auxiliary packs state.
    struct {
        std::vector<Ref<OrbSampleBuffer>> gathering;
        std::deque<Ref<OrbSampleBuffer>> ready;  // a counted group, given out first
    } mGroupOfPictures;

    struct {
        Ref<OrbFormatDescription> format;
        std::size_t bytesPerFrame = 0;   // of a sample frame, or of a whole MPEG audio frame
        double frameSeconds = 0;         // of one sample frame, or of one MPEG audio frame
        std::vector<std::byte> held;     // DV: what has not yet filled a buffer
        std::vector<std::byte> silence;  // HDV: a silent frame, made from the last real one's header
        bool ended = false;              // of the input; silence follows
        UInt64 frames = 0;               // sample frames or MPEG audio frames given
        UInt64 paddedFrames = 0;
        UInt64 nextSequenceNumber = 0;
    } mSound;
};

}  // namespace Cairn::Cli
