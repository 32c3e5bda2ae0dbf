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
// to the next, and whole MPEG-1 layer II frames. B pictures that refer back to a picture lost in a break are left out
// with it. Either unit ends with the first of its inputs to end, so the sound
// never ends before the pictures, and ends with them.
// HDV's sound is kept under its pictures across a break: each frame goes where its pictures went in the stream made,
// so that sound whose pictures were lost is left out with them, and silence stands where sound was lost and the
// pictures go on. Sound of the same file is placed by its times; sound of another file by how far into the
// recording it is, lost pictures counted. DV's timecode tells the pictures lost, or without one their times do, and
// another file's sound leaves out as much; a transport stream's sound, whose times tell what it lost, leaves out the
// rest. Each loss is told once, silence that stands in for sound included.
// Everything runs on the graph's thread.

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Cli/MuxFeedsPictures.h"
#include "Cli/Outputs.h"
#include "Graph/Graph.h"

namespace Cairn::Cli {

class MuxFeeds : Pinned {
public:
    enum class Format { DV, HDV };

    struct Inputs {
        Path video;  // the files that a refusal names
        Path audio;
        std::optional<Port> soundSource;  // the sound as it was read, where it is converted
        bool channelsAsked = false;       // --channels was given
        bool soundTimed = false;          // the sound's times tell where it was lost: a transport stream's
        // Of the pictures that the pictures' source lost at its end, once it has ended: the sound under them is read
        // to its end, or as far as they reached, so that what the mux leaves out with them can be told.
        std::function<double()> picturesLostAtEnd;
    };

    // The sound that the mux left out at the end with the pictures that its source lost there, or, in HDV after a
    // break, under its last pictures.
    struct SoundLeftOut {
        UInt64 frames = 0;  // MPEG audio frames: HDV; none for DV, whose sound is told in seconds
        double seconds = 0;
    };

    // Feeds the mux's input 0 from `video` and input 1 from `audio`, which it renders itself.
    MuxFeeds(Graph& graph, Format format, CairnUnit& mux, Port video, Port audio, Inputs inputs);

    // Of silence added after the sound's end.
    double GetPaddedSeconds() const;
    // After the run.
    SoundLeftOut GetSoundLeftOutAtEnd() const;
    // Tells the losses in the pictures whose line still waits: in HDV for the sound under them. After the run.
    void TellLosses();

    // Whether some DV holds sound of that many channels at that rate: 2, 4 or 8 at 48 kHz, 2 at 44.1 and 2 or 4 at 32.
    static bool DVHoldsChannels(double rate, UInt32 channels);
    // "2, 4 or 8", at one of those rates.
    static const char* DVChannelsAt(double rate);
    // The most channels that a DV frame of that size holds at that rate: 25 Mbit/s holds 4 only at 32 kHz, in 12 bits,
    // 50 Mbit/s 4 and 100 Mbit/s 8 at 48 kHz, and every kind 2 at 44.1 kHz. 0 for a size or a rate that DV has not.
    static UInt32 DVChannelsHeld(std::size_t frameSize, double rate);

private:
    // HDV: a loss whose line waits until the sound has passed it, to tell the sound left out with its pictures.
    struct Loss {
        std::string text;
        double resumesAt = 0;     // where the pictures go on, in the sound's times as the sound is placed
        double from = 0, to = 0;  // the decode times of the lost pictures, in the input
        UInt64 soundFrames = 0;   // under them, left out
        UInt32 recording = 0;     // of the sound that it waits for: where it passes into a later one, it is told
        bool join = false;        // a new recording started, and no pictures were lost before it
    };

    // DV: pictures lost, as a jump of their times tells, and the sound left out under them.
    struct DVLoss {
        double seconds = 0;
        double sound = 0;
        double frame = 0;  // of one picture
        double at = 0;     // of the pictures given before it
        UInt32 flags = 0;  // of the picture after it
    };

    RenderResult PullVideo();
    RenderResult PullOnePicture();
    RenderResult PullGroupOfPictures();
    void CountGroupOfPictures();
    RenderResult PullAudio();
    RenderResult PullDVSound();
    RenderResult PullHDVSound();
    bool ReadHDVSound(UInt32& flags);  // whether a buffer came or the sound ended
    bool ReadDVSound();                // the same
    void SkipDVSound();
    void ReadSoundUnderLostPictures();
    bool SoundUnderLostPicturesToRead() const;
    std::optional<double> PicturesEndInSound() const;  // in the sound input's times
    double DVSoundKeptSeconds() const;                 // given to the mux or held, less what lost pictures took
    Ref<OrbSampleBuffer> PullPicture(UInt32& flags);
    double SecondsLostBefore(const OrbSampleBuffer& picture) const;  // of pictures lost at a break before it
    bool StartsNewRecording(const OrbSampleBuffer& picture) const;   // at a break whose decode times start anew
    void CheckFirstPicture(const OrbSampleBuffer& picture);
    void NoteBreak(const OrbSampleBuffer& picture);
    void NoteSpan(const OrbSampleBuffer& picture);
    bool NoteDVLoss(const OrbSampleBuffer& picture);  // whether it told a loss
    void NoteDVBreak(const OrbSampleBuffer& picture, bool told);
    double LeaveOutDVSound(double lost);
    void WarnOfDVLoss(const DVLoss& loss);
    void TellHeldDVLoss();
    void NoteDVLossAtEnd();
    void NoteDVSoundGap(const OrbSampleBuffer& buffer);
    void FillSoundGap();
    void NoteSourceSilence(const OrbSampleBuffer& buffer);
    std::optional<SInt64> SlotOfSound(double time);
    std::pair<double, UInt32> PicturesUnderSound(double time) const;
    std::optional<std::size_t> SpanUnder(double decode, UInt32 recording);
    RenderResult GiveSoundFrame(std::vector<std::byte> bytes, bool silent);
    void NoteSoundUnderLoss(double from, double to);
    void TellLossesBefore(double seconds, UInt32 recording);
    Loss* LossUnder(double decode);
    Loss* LossEndingAt(double time);
    Loss* JoinOf(UInt32 recording);
    void TellLostSound();
    void CheckHDVPicture(const OrbSampleBuffer& picture);
    void CheckPullDown(ByteSpan sequence);
    [[noreturn]] void RefuseShape(UInt32 width, UInt32 height) const;  // 0:0 for a shape without a name
    void NoteSoundFormat(const OrbSampleBuffer& buffer);
    [[noreturn]] void RefuseDVSound(const AudioStreamBasicDescription& format, UInt32 held) const;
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
        bool pairs = false;         // 720p DV: two pictures make a frame
        std::size_t frameSize = 0;  // DV
        Ref<OrbSampleBuffer> firstOfPair;
        bool ended = false;
        UInt64 pictures = 0;
        UInt64 undone = 0;   // pictures that the codecs could not make, left out
        double seconds = 0;  // of the pictures given
        // HDV: the decode time that the next picture would have, from the last that had one and the durations since.
        OrbTime nextDecodeTime;
        double lead = 0;                 // HDV: the first picture's presentation time less its decode time
        std::vector<double> breaksTold;  // where in the stream made
        std::deque<Loss> lossesToTell;
        std::optional<UInt32> lastCounter;  // DV: of the last picture's timecode
        UInt64 untimed = 0;                 // DV: pictures without a timecode since that one
        OrbTime nextShown;                  // DV: the presentation time that the next picture would have
        std::optional<DVLoss> heldDVLoss;   // told before the last picture given, without a break: its line waits
    } mPictures;

    // HDV: a run of pictures whose decode times follow on, and where it went in the stream made. A jump back in
    // time, or a long one forward, starts a new recording.
    struct Span {
        UInt32 recording = 0;
        double firstDecode = 0;  // of the input
        double nextDecode = 0;   // after its last picture
        double offset = 0;       // the stream's decode time less the input's
        double tapeStart = 0;    // how far into the recordings its first picture is, lost pictures counted
    };
    std::vector<Span> mSpans;

    UnreferencedPictures mUnreferenced;  // HDV: the pictures pulled, less the B pictures a loss took the past of

    // HDV: the pictures from an I picture up to the next, held until that one comes so that the first can carry
    // their count, which the video auxiliary packs state.
    struct {
        std::vector<Ref<OrbSampleBuffer>> gathering;
        std::deque<Ref<OrbSampleBuffer>> ready;  // a counted group, given out first
    } mGroupOfPictures;

    struct {
        Ref<OrbFormatDescription> format;
        std::optional<AudioStreamBasicDescription> read;  // the first format of the sound as it was read
        std::size_t bytesPerFrame = 0;                    // of a sample frame, or of a whole MPEG audio frame
        double frameSeconds = 0;                          // of one sample frame, or of one MPEG audio frame
        std::vector<std::byte> held;                      // DV: what has not yet filled a buffer
        std::vector<std::byte> silence;                   // HDV: a silent frame, made from the last real one's header
        bool ended = false;                               // of the input; silence follows
        UInt64 frames = 0;                                // sample frames or MPEG audio frames given
        UInt64 paddedFrames = 0;
        double skipSeconds = 0;  // DV: of the sound under lost pictures that is yet to be left out
        OrbTime nextTime;        // DV: the time that the next sound buffer would have, where its times tell
        struct {
            double seconds = 0;  // lost by the sound and not yet by the pictures
            double at = 0;       // of the pictures given when it was found
        } gap;                   // DV
        struct {
            OrbTime next;        // of the sound as it was read
            double seconds = 0;  // of silence that its source gave, not yet told
            double at = 0;       // of the pictures given when it began
        } sourceSilence;         // DV, of a transport stream
        UInt64 nextSequenceNumber = 0;
        // HDV: the frames pulled and not yet placed.
        struct Frame {
            std::vector<std::byte> bytes;
            double time = 0;           // in its input
            bool afterBreak = false;   // sound before it was lost, or it begins a new recording
            bool standsIn = false;     // silence that the source gave for sound it lost
            UInt32 recording = 0;      // from its times
            UInt64 leftOutBefore = 0;  // frames that the source left out right before it
        };
        std::deque<Frame> waiting;
        bool sameInput = false;          // placed by the times of the pictures' input
        std::size_t span = 0;            // the span that the last frame placed lay under
        UInt32 recording = 0;            // of the last frame, from its times
        std::optional<double> lastTime;  // of the last frame pulled
        std::optional<double> fraction;  // of a slot, where the first frame placed fell
        UInt64 silentRun = 0;            // frames of silence not yet told
        bool broken = false;             // a break in the sound since the last frame given
        std::optional<double>
            lostUntil;           // where the pictures that the source lost at its end end, in the sound's times
        double lostSeconds = 0;  // of those pictures
        // DV: of the sound left out under those of them that were shown before the last picture given.
        double leftOutBeforeEnd = 0;
    } mSound;
};

}  // namespace Cairn::Cli
