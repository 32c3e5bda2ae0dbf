#include "Cli/MuxFeeds.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "Cli/Console.h"
#include "Cli/FileWritingReport.h"
#include "Cli/MuxFeedsPictures.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Host/UnitProperties.h"
#include "Platform/Video/ImageBufferKeys.h"

namespace Cairn::Cli {
namespace {

// More sample frames than any DV frame holds: 1602 at 525/60, 1920 at 625/50, both at 48 kHz.
constexpr std::size_t kDVSoundFramesPerBuffer = 1920;
constexpr std::size_t kMPEGAudioFrameSize = 1152;  // bytes of a layer II frame at 384 kb/s and 48 kHz
constexpr SInt64 kMPEGAudioFrameSamples = 1152;
constexpr double kMPEGAudioFrameSeconds = 1152.0 / 48000;
// Renders in a row that give no sound, after which a source that has not ended is taken to have no more for now.
constexpr int kEmptyReadsBeforeGivingUp = 64;
// How far silence may run ahead of the pictures read so far, while their end is not yet known.
constexpr double kSilenceLead = 1.0;

constexpr UInt32 kHDVChannels = 2;
constexpr UInt32 kHDV1080Mode = 4;
constexpr UInt32 kHDV720Mode = 3;
constexpr UInt32 kVariableBitRateVbvDelay = 0xFFFF;
// A longer jump of the decode times is a new recording, not a loss.
constexpr double kLongestLoss = 60;
// How far from a break in the pictures the sound that it took may lie in the stream made.
constexpr double kBreakReach = 0.5;

bool IsNTSCFrameSize(std::size_t size) {
    return size == 120'000 || size == 240'000 || size == 480'000;
}

bool IsPALFrameSize(std::size_t size) {
    return size == 144'000 || size == 288'000 || size == 576'000;
}

// How many times 25 Mbit/s a DV frame of that size holds: 1, 2 or 4; 0 for a size that DV has not.
UInt32 DVMultipleOf25(std::size_t size) {
    if (IsNTSCFrameSize(size)) return static_cast<UInt32>(size / 120'000);
    if (IsPALFrameSize(size)) return static_cast<UInt32>(size / 144'000);
    return 0;
}

std::vector<std::byte> CopyBytes(const OrbSampleBuffer& buffer) {
    std::vector<std::byte> bytes;
    if (const OrbBlockBuffer* data = buffer.GetDataBuffer()) {
        bytes.resize(data->GetDataLength());
        data->CopyDataBytes(0, bytes);
    }
    return bytes;
}

constexpr UInt8 kSequenceHeaderCode = 0xB3;
constexpr UInt8 kPictureStartCode = 0x00;
constexpr UInt8 kExtensionStartCode = 0xB5;

constexpr UInt32 kDisplayAspect4To3 = 2;  // aspect_ratio_information
constexpr UInt32 kDisplayAspect16To9 = 3;

// The rates the multiplexer's pictures can be declared at: by the source's rate and scan, whether HDV's mode at this
// size is progressive, and the rate asked. Any other choice would leave the pictures as they are, without a word.
enum class FrameRate { Film, TwentyFive, Thirty, Fifty, Sixty, Other };

FrameRate FrameRateOfCode(UInt32 frameRateCode) {
    switch (frameRateCode) {
    case 1:
    case 2: return FrameRate::Film;
    case 3: return FrameRate::TwentyFive;
    case 4:
    case 5: return FrameRate::Thirty;
    case 6: return FrameRate::Fifty;
    case 7:
    case 8: return FrameRate::Sixty;
    default: return FrameRate::Other;
    }
}

FrameRate FrameRateOfTarget(UInt32 framesPerSecond) {
    switch (framesPerSecond) {
    case 24: return FrameRate::Film;
    case 25: return FrameRate::TwentyFive;
    case 30: return FrameRate::Thirty;
    case 50: return FrameRate::Fifty;
    case 60: return FrameRate::Sixty;
    default: return FrameRate::Other;
    }
}

bool CanDeclare(FrameRate source, bool sourceProgressive, bool outputProgressive, FrameRate target) {
    using enum FrameRate;
    const struct {
        FrameRate source;
        bool sourceProgressive;
        bool outputProgressive;
        FrameRate target;
    } conversions[] = {
        {Thirty, false, true, Film},
        {Film, true, false, Thirty},
        {Sixty, true, true, Film},
        {Film, true, true, Sixty},
        {Fifty, true, true, TwentyFive},
        {TwentyFive, true, true, Fifty},
        {TwentyFive, false, true, TwentyFive},
        {TwentyFive, true, false, TwentyFive},
        {Thirty, false, true, Thirty},
        {Thirty, true, false, Thirty},
    };
    return std::ranges::any_of(conversions, [&](const auto& c) {
        return c.source == source && c.sourceProgressive == sourceProgressive &&
               c.outputProgressive == outputProgressive && c.target == target;
    });
}

// Pictures of a format that tells its pixels' shape, shown narrower than 16:9: 4:3 DV, say.
bool IsShownNarrowerThanHDV(const OrbFormatDescription& format) {
    constexpr double kBetween4To3And16To9 = 1.55;
    const Dictionary* pasp = format.GetExtension(kCVImageBufferPixelAspectRatioKey).As<Dictionary>();
    const VideoDimensions size = format.GetDimensions();
    if (!pasp || size.width <= 0 || size.height <= 0) return false;
    const SInt64 across = pasp->Get(kCVImageBufferPixelAspectRatioHorizontalSpacingKey).AsInteger().value_or(0);
    const SInt64 down = pasp->Get(kCVImageBufferPixelAspectRatioVerticalSpacingKey).AsInteger().value_or(0);
    if (across <= 0 || down <= 0) return false;
    return double(size.width) * double(across) / double(down) / double(size.height) < kBetween4To3And16To9;
}

void WarnOfLostSound(double seconds, double at) {
    char text[128];
    std::snprintf(text, sizeof text, "%.3f s of sound were lost at %.3f s: silence stands in their place", seconds, at);
    Console::Get().Warning(text);
}

double SecondsOf(const OrbSampleBuffer& buffer) {
    const OrbTime duration = buffer.GetDuration();
    return duration.IsNumeric() ? duration.GetSeconds() : 0;
}

}  // namespace

MuxFeeds::MuxFeeds(Graph& graph, Format format, CairnUnit& mux, Port video, Port audio, Inputs inputs)
    : mFormat(format),
      mMux(mux),
      mVideo(video),
      mAudio(audio),
      mInputs(std::move(inputs)),
      mUnreferenced([this](UInt32& flags) { return PullPicture(flags); },
                    [this](const OrbSampleBuffer& picture) { return SecondsLostBefore(picture); },
                    [this](const OrbSampleBuffer& picture) { return StartsNewRecording(picture); }) {
    mSound.sameInput = mInputs.video == mInputs.audio;
    graph.Tap(video);
    graph.Tap(audio);
    graph.Feed(mux, 0, [this] { return PullVideo(); });
    graph.Feed(mux, 1, [this] { return PullAudio(); });
    if (mInputs.soundSource) {
        graph.Observe(*mInputs.soundSource, [this](OrbSampleBuffer* buffer, UInt32) {
            const OrbFormatDescription* format = buffer ? buffer->GetFormatDescription() : nullptr;
            if (!format || format->GetMediaType() != kMediaType_Audio) return;
            if (!mSound.read) mSound.read = format->GetStreamBasicDescription();
            if (mFormat == Format::DV && mInputs.soundTimed) NoteSourceSilence(*buffer);
        });
    }
}

bool MuxFeeds::DVHoldsChannels(double rate, UInt32 channels) {
    const auto near = [rate](double other) { return rate > other - 1 && rate < other + 1; };
    if (near(48000)) return channels == 2 || channels == 4 || channels == 8;
    if (near(44100)) return channels == 2;
    if (near(32000)) return channels == 2 || channels == 4;
    return false;
}

const char* MuxFeeds::DVChannelsAt(double rate) {
    if (rate > 47999 && rate < 48001) return "2, 4 or 8";
    if (rate > 44099 && rate < 44101) return "2";
    return "2 or 4";
}

UInt32 MuxFeeds::DVChannelsHeld(std::size_t frameSize, double rate) {
    const UInt32 kinds = DVMultipleOf25(frameSize);
    const auto near = [rate](double other) { return rate > other - 1 && rate < other + 1; };
    if (kinds == 0) return 0;
    if (near(48000)) return 2 * kinds;  // two channels for each 25 Mbit/s of pictures
    if (near(44100)) return 2;
    if (near(32000)) return 4;  // 25 Mbit/s holds its four in 12 bits
    return 0;
}

double MuxFeeds::GetPaddedSeconds() const {
    return static_cast<double>(mSound.paddedFrames) * mSound.frameSeconds;
}

// A picture that the codecs could not make comes empty and flagged as an error: it is lost, which its codec and the
// jump of the times tell, and the mux goes on with the next one. The pictures after it are numbered on without it, so
// that the file goes on whole.
Ref<OrbSampleBuffer> MuxFeeds::PullPicture(UInt32& flags) {
    bool skipped = false;
    for (;;) {
        RenderResult result = mVideo.unit->Render(mVideo.bus);
        flags = result.flags;
        OrbSampleBuffer* picture = result.buffer.Get();
        if (!picture) return nullptr;
        const OrbBlockBuffer* data = picture->GetDataBuffer();
        if ((picture->GetDiscontinuityFlags() & kDiscontinuity_Error) && (!data || data->GetDataLength() == 0)) {
            skipped = true;
            ++mPictures.undone;
            if (flags & kEndOfStream) return nullptr;
            continue;
        }
        if (skipped) {
            picture->SetDiscontinuityFlags(picture->GetDiscontinuityFlags() &
                                           ~UInt32{kDiscontinuity_Error | kDiscontinuity_DataLost});
        }
        const UInt64 leftOut = mPictures.undone + mUnreferenced.GetLeftOut();
        if (leftOut > 0) picture->SetSequenceNumber(picture->GetSequenceNumber() - leftOut);
        return std::move(result.buffer);
    }
}

// Of the pictures lost right before this one, where a break comes and its decode time jumps on by at least one
// picture, and not so far that it starts a new recording; 0 otherwise.
double MuxFeeds::SecondsLostBefore(const OrbSampleBuffer& picture) const {
    const UInt32 flags = picture.GetDiscontinuityFlags();
    if (mPictures.pictures == 0 || !IsHardDiscontinuity(flags & ~UInt32{kDiscontinuity_TrickPlay})) return 0;
    const OrbTime decodeTime = picture.GetDecodeTimeStamp();
    const double frame = SecondsOf(picture);
    if (!decodeTime.IsNumeric() || !mPictures.nextDecodeTime.IsNumeric() || frame <= 0) return 0;
    const double lost = (decodeTime - mPictures.nextDecodeTime).GetSeconds();
    return lost > frame / 2 && lost < kLongestLoss ? lost : 0;
}

// Whether a break comes before this picture whose decode time runs back, or so far on that a new recording starts.
bool MuxFeeds::StartsNewRecording(const OrbSampleBuffer& picture) const {
    const UInt32 flags = picture.GetDiscontinuityFlags();
    if (mPictures.pictures == 0 || !IsHardDiscontinuity(flags & ~UInt32{kDiscontinuity_TrickPlay})) return false;
    const OrbTime decodeTime = picture.GetDecodeTimeStamp();
    if (!decodeTime.IsNumeric() || !mPictures.nextDecodeTime.IsNumeric()) return false;
    const double jump = (decodeTime - mPictures.nextDecodeTime).GetSeconds();
    return jump < -SecondsOf(picture) / 2 || jump >= kLongestLoss;
}

RenderResult MuxFeeds::PullVideo() {
    return mFormat == Format::HDV ? PullGroupOfPictures() : PullOnePicture();
}

// A whole group of pictures is read before its I picture goes, so that it can say how many pictures the group has.
RenderResult MuxFeeds::PullGroupOfPictures() {
    auto& group = mGroupOfPictures;
    while (group.ready.empty()) {
        RenderResult result = PullOnePicture();
        if (!result.buffer) {
            if (!(result.flags & kEndOfStream) || group.gathering.empty()) return result;
            CountGroupOfPictures();  // the last group ends with the stream
            break;
        }
        const bool isI = PictureCodingType(*result.buffer) == kIPicture;
        if (isI && !group.gathering.empty()) CountGroupOfPictures();
        // Before the first I picture nothing is counted: the unit refuses such a picture itself.
        if (!isI && group.gathering.empty()) return result;
        group.gathering.push_back(std::move(result.buffer));
    }
    Ref<OrbSampleBuffer> picture = std::move(group.ready.front());
    group.ready.pop_front();
    return {std::move(picture), 0};
}

void MuxFeeds::CountGroupOfPictures() {
    auto& group = mGroupOfPictures;
    group.gathering.front()->SetAttachment(kCairnSampleBufferAttachmentKey_NumberOfVideoFramesInGOP,
                                           Value(static_cast<SInt32>(group.gathering.size())));
    for (Ref<OrbSampleBuffer>& picture : group.gathering) group.ready.push_back(std::move(picture));
    group.gathering.clear();
}

RenderResult MuxFeeds::PullOnePicture() {
    UInt32 flags = 0;
    Ref<OrbSampleBuffer> picture = mFormat == Format::HDV ? mUnreferenced.Pull(flags) : PullPicture(flags);
    if (flags & kEndOfStream && !mPictures.ended) {
        mPictures.ended = true;
        if (mFormat == Format::DV) NoteDVLossAtEnd();
        ReadSoundUnderLostPictures();
        if (mPictures.firstOfPair) {
            mPictures.firstOfPair = nullptr;
            Console::Get().Warning("the last picture, half a 720p frame, was read but not written");
        }
    }
    if (!picture) return {nullptr, flags};
    if (!mPictures.checked) CheckFirstPicture(*picture);
    if (mFormat == Format::DV) NoteDVBreak(*picture, NoteDVLoss(*picture));
    if (mFormat == Format::HDV) {
        CheckHDVPicture(*picture);
        NoteSpan(*picture);
        NoteBreak(*picture);
    }

    if (mPictures.pairs) {
        // The second picture of a 720p frame follows the first in the same frame of the file.
        if (!mPictures.firstOfPair) {
            mPictures.firstOfPair = std::move(picture);
            return {nullptr, flags & ~kEndOfStream};
        }
        const Ref<OrbSampleBuffer> first = std::move(mPictures.firstOfPair);
        std::vector<std::byte> bytes = CopyBytes(*first);
        const std::vector<std::byte> second = CopyBytes(*picture);
        bytes.insert(bytes.end(), second.begin(), second.end());
        const std::size_t size = bytes.size();
        const OrbSampleTimingInfo timing{.duration = first->GetDuration() + picture->GetDuration(),
                                         .presentationTimeStamp = first->GetPresentationTimeStamp(),
                                         .decodeTimeStamp = kOrbTimeInvalid};
        picture = OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithMemoryBlock(std::move(bytes)),
                                           .format = Retain(first->GetFormatDescription()),
                                           .numSamples = 1,
                                           .timing = One(timing),
                                           .sizes = One(size),
                                           .sequenceNumber = first->GetSequenceNumber() / 2});
    }
    ++mPictures.pictures;
    mPictures.seconds += SecondsOf(*picture);
    return {std::move(picture), flags};
}

void MuxFeeds::CheckFirstPicture(const OrbSampleBuffer& picture) {
    mPictures.checked = true;
    const OrbFormatDescription* format = picture.GetFormatDescription();
    const FourCC codec = format ? format->GetMediaSubType() : 0;
    const std::size_t size = picture.GetDataBuffer() ? picture.GetDataBuffer()->GetDataLength() : 0;
    if (mFormat == Format::DV) {
        mPictures.pairs = codec == "dvhp"_4cc || codec == "dvhq"_4cc;
        const std::size_t frameSize = mPictures.pairs ? 2 * size : size;
        if (!IsNTSCFrameSize(frameSize) && !IsPALFrameSize(frameSize)) {
            throw CommandError(kCairnErr_BadInputData, mInputs.video.string(),
                               "its pictures are not DV, which a .dv file holds: give --video-codec dv");
        }
        mPictures.frameSize = frameSize;
        mMux.SetProperty<UInt8>(kCairnUnitProperty_DVIsNTSC, IsNTSCFrameSize(frameSize) ? 1 : 0);
        return;
    }

    std::vector<std::byte> bytes = CopyBytes(picture);
    const std::optional<std::size_t> header = FindStartCode(bytes, kSequenceHeaderCode);
    if ((!header || *header + 4 > bytes.size()) && format && IsShownNarrowerThanHDV(*format)) RefuseShape(4, 3);
    if (!header || *header + 4 > bytes.size()) {
        throw CommandError(kCairnErr_BadInputData, mInputs.video.string(),
                           "its pictures are not MPEG-2 video, which HDV holds: give --video-codec mpeg2 --size "
                           "1440x1080");
    }
    BitReader fields(ByteSpan(bytes).subspan(*header, 4));
    const UInt32 width = fields.Read(12);   // horizontal_size_value
    const UInt32 height = fields.Read(12);  // vertical_size_value
    const UInt32 aspect = fields.Read(4);   // aspect_ratio_information
    const UInt32 mode = width == 1440 && height == 1080  ? kHDV1080Mode
                        : width == 1280 && height == 720 ? kHDV720Mode
                                                         : 0;
    if (mode == 0) {
        throw CommandError(kCairnErr_BadInputData, mInputs.video.string(),
                           "its pictures are " + std::to_string(width) + "x" + std::to_string(height) +
                               ", and HDV holds 1440x1080 or 1280x720 at a constant bit rate: give --video-codec "
                               "mpeg2 --size 1440x1080");
    }
    // A decoder shows an HDV stream at 16:9, whatever it says: pictures of another shape would be stretched.
    if (aspect == kDisplayAspect4To3) RefuseShape(4, 3);
    if (aspect != kDisplayAspect16To9) RefuseShape(0, 0);
    mMux.SetProperty<UInt32>(kCairnUnitProperty_MPEG2MuxOperationMode, mode);
    CheckPullDown(ByteSpan(bytes).subspan(*header));
}

void MuxFeeds::RefuseShape(UInt32 width, UInt32 height) const {
    const std::string shape = width ? std::to_string(width) + ":" + std::to_string(height) : "a shape";
    throw CommandError(kCairnErr_BadInputData, mInputs.video.string(),
                       "its pictures are shown at " + shape +
                           ", not at HDV's 16:9, and no size or codec changes that: keep them in a .dv or a .mov");
}

// `sequence` starts behind the sequence header's start code.
void MuxFeeds::CheckPullDown(ByteSpan sequence) {
    const auto target = mMux.GetProperty<UInt32>(kCairnUnitProperty_MPEG2MuxTargetFrameRate);
    if (target == 0 || sequence.size() < 4) return;
    const UInt32 frameRateCode = ToUInt8(sequence[3]) & 0x0F;
    // The sequence extension: extension_start_code_identifier, profile_and_level_indication, progressive_sequence.
    bool progressive = false;
    if (const std::optional<std::size_t> extension = FindStartCode(sequence, kExtensionStartCode);
        extension && *extension + 2 <= sequence.size()) {
        BitReader fields(sequence.subspan(*extension, 2));
        fields.Read(4);
        fields.Read(8);
        progressive = fields.Read(1) == 1;
    }
    const bool outputProgressive = mMux.GetProperty<UInt32>(kCairnUnitProperty_MPEG2MuxOperationMode) == kHDV720Mode;
    if (!CanDeclare(FrameRateOfCode(frameRateCode), progressive, outputProgressive, FrameRateOfTarget(target))) {
        throw CommandError(kCairnErr_BadInputData, mInputs.video.string(),
                           "its pictures cannot be declared at " + std::to_string(target) +
                               " frames a second at their size: --pulldown 30 takes 23.976 at 1080 lines, 60 at "
                               "720");
    }
}

// A break in the pictures, after which the mux goes on from the next I picture, is told once, with what it took
// where the decode times tell: they run on by each picture's duration, and a new recording starts them anew.
void MuxFeeds::NoteBreak(const OrbSampleBuffer& picture) {
    const OrbTime decodeTime = picture.GetDecodeTimeStamp();
    const UInt32 flags = picture.GetDiscontinuityFlags();
    if (mPictures.pictures > 0 && IsHardDiscontinuity(flags & ~UInt32{kDiscontinuity_TrickPlay})) {
        char at[64];
        std::snprintf(at, sizeof at, " at %.3f s (", mPictures.seconds);
        std::string text = std::string("the pictures break") + at + DescribeDiscontinuity(flags) + ")";
        const double frame = SecondsOf(picture);
        const double lost = SecondsLostBefore(picture);
        mPictures.breaksTold.push_back(mPictures.seconds);
        if (lost > 0) {
            const long long pictures = std::llround(lost / frame);
            char count[96];
            std::snprintf(count, sizeof count, "%lld %s (%.3f s) %s lost", pictures,
                          pictures == 1 ? "picture" : "pictures", lost, pictures == 1 ? "was" : "were");
            text = count + std::string(at) + DescribeDiscontinuity(flags) + ")";
            // Its line waits for the sound under the lost pictures, which is left out with them.
            mPictures.lossesToTell.push_back({.text = text,
                                              .resumesAt = mSound.sameInput || mSpans.empty()
                                                               ? decodeTime.GetSeconds() + mPictures.lead
                                                               : mSpans.back().tapeStart,
                                              .from = mPictures.nextDecodeTime.GetSeconds(),
                                              .to = decodeTime.GetSeconds(),
                                              .recording = mSound.sameInput ? mSpans.back().recording : 0});
        } else if (StartsNewRecording(picture)) {
            // The B pictures that lead the new recording's open group were left out, and its sound before its first
            // picture given is left out too: its line waits for that sound.
            if (const UInt64 left = mUnreferenced.GetLeftOutBeforeLast(); left > 0) {
                char leading[160];
                std::snprintf(leading, sizeof leading,
                              ", and the %llu %s that lead the new recording, made against the recording before, %s "
                              "left out",
                              static_cast<unsigned long long>(left), left == 1 ? "picture" : "pictures",
                              left == 1 ? "was" : "were");
                text += leading;
            }
            mPictures.lossesToTell.push_back(
                {.text = text,
                 .resumesAt = mSound.sameInput ? decodeTime.GetSeconds() + mPictures.lead : mSpans.back().tapeStart,
                 .recording = mSound.sameInput ? mSpans.back().recording : 0,
                 .join = true});
        } else {
            Console::Get().Warning(text);
        }
    }
    if (decodeTime.IsNumeric()) mPictures.nextDecodeTime = decodeTime;
    mPictures.nextDecodeTime += picture.GetDuration();
}

// Where the picture goes in the stream made: right after the last, whatever its own times. A picture whose decode
// time does not follow on from the last begins a new span.
void MuxFeeds::NoteSpan(const OrbSampleBuffer& picture) {
    const OrbTime shownAt = picture.GetPresentationTimeStamp();
    const OrbTime decodeAt = picture.GetDecodeTimeStamp();
    const double frame = SecondsOf(picture);
    double decode = 0;
    if (decodeAt.IsNumeric()) {
        decode = decodeAt.GetSeconds();
    } else if (mPictures.nextDecodeTime.IsNumeric()) {
        decode = mPictures.nextDecodeTime.GetSeconds();
    } else if (shownAt.IsNumeric()) {
        decode = shownAt.GetSeconds();
    } else {
        return;
    }
    if (mSpans.empty() && shownAt.IsNumeric()) mPictures.lead = shownAt.GetSeconds() - decode;
    if (mSpans.empty() || std::abs(decode - mSpans.back().nextDecode) > frame / 2) {
        Span span{.firstDecode = decode, .offset = mPictures.seconds - decode};
        if (!mSpans.empty()) {
            const Span& last = mSpans.back();
            const bool newRecording = decode < last.nextDecode || decode > last.nextDecode + kLongestLoss;
            span.recording = last.recording + (newRecording ? 1 : 0);
            span.tapeStart = last.tapeStart + (newRecording ? last.nextDecode : decode) - last.firstDecode;
        }
        mSpans.push_back(span);
    }
    mSpans.back().nextDecode = decode + frame;
}

// The span, from the last frame's on, whose pictures of `recording` were decoded at `decode`; none where they were
// lost, or lie before or after the pictures of that recording. The last span read while the pictures that would tell
// are still to come.
std::optional<std::size_t> MuxFeeds::SpanUnder(double decode, UInt32 recording) {
    for (std::size_t at = mSound.span; at < mSpans.size(); ++at) {
        const Span& span = mSpans[at];
        if (span.recording < recording) continue;
        if (span.recording > recording || decode < span.firstDecode) return std::nullopt;
        if (decode < span.nextDecode || at + 1 == mSpans.size()) return at;
    }
    if (mSpans.empty()) return std::nullopt;
    return mSpans.size() - 1;
}

// The slot, counted in frames from the first picture, of the sound frame that starts at `time` in its input; none
// when its pictures are not in the stream. A frame lies under the pictures decoded while its middle is shown.
std::optional<SInt64> MuxFeeds::SlotOfSound(double time) {
    const double half = mSound.frameSeconds / 2;
    if (mSpans.empty()) return static_cast<SInt64>(mSound.frames);
    const auto [decode, recording] = PicturesUnderSound(time);
    const std::optional<std::size_t> under = SpanUnder(decode, recording);
    if (!under) return std::nullopt;
    mSound.span = *under;
    const double slot = (decode - half + mSpans[*under].offset) / mSound.frameSeconds;
    if (!mSound.fraction) mSound.fraction = slot - std::round(slot);
    return std::llround(slot - *mSound.fraction);
}

// The decode time, in the pictures' input, of the pictures shown under the middle of the sound frame that starts at
// `time`, and their recording.
std::pair<double, UInt32> MuxFeeds::PicturesUnderSound(double time) const {
    const double half = mSound.frameSeconds / 2;
    if (mSound.sameInput || mSpans.empty()) return {time + half - mPictures.lead, mSound.recording};
    // Another file's sound follows the recordings as they were made, one after the other.
    const double tape = time + half;
    std::size_t at = mSound.span;
    while (at + 1 < mSpans.size() && mSpans[at + 1].tapeStart <= tape) ++at;
    return {tape - mSpans[at].tapeStart + mSpans[at].firstDecode, mSpans[at].recording};
}

// A DV timecode that runs on by more than the pictures since the last one tells of pictures lost, which are told
// once; another file's sound leaves out what lay under them. Pictures without a timecode, as where the subcode is
// blank, are in the stream and count as such. A timecode that runs back, or far on, starts a new recording.
bool MuxFeeds::NoteDVLoss(const OrbSampleBuffer& picture) {
    const std::optional<SMPTETime> timecode = GetAttachedSMPTETime(picture);
    if (!timecode || !(timecode->mFlags & kSMPTETimeValid)) {
        ++mPictures.untimed;
        return false;
    }
    const std::optional<UInt32> last = std::exchange(mPictures.lastCounter, timecode->mCounter);
    const UInt64 between = std::exchange(mPictures.untimed, 0);
    const double frame = SecondsOf(picture);
    if (!last || timecode->mCounter <= *last + 1 + between || frame <= 0) return false;
    const auto lost = static_cast<UInt32>(timecode->mCounter - *last - 1 - between);
    if (lost * frame >= kLongestLoss) return false;
    char text[128];
    std::snprintf(text, sizeof text, "%u pictures (%.3f s) were lost at %.3f s (the timecode jumped)", lost,
                  lost * frame, mPictures.seconds);
    Console::Get().Warning(text);
    if (!mSound.sameInput) mSound.skipSeconds += lost * frame;
    return true;
}

// Pictures lost without a timecode to tell (`told` when it did), as where DV is made from a transport stream that lost
// a packet, or whose damaged pictures the decoder could not make: a jump of their times tells, once for each, and the
// sound leaves out as much.
void MuxFeeds::NoteDVBreak(const OrbSampleBuffer& picture, bool told) {
    const OrbTime shownAt = picture.GetPresentationTimeStamp();
    const UInt32 flags = picture.GetDiscontinuityFlags();
    const double frame = SecondsOf(picture);
    double lost = 0;
    if (!told && mPictures.pictures > 0 && shownAt.IsNumeric() && mPictures.nextShown.IsNumeric() && frame > 0) {
        lost = (shownAt - mPictures.nextShown).GetSeconds();
        if (lost <= frame / 2 || lost >= kLongestLoss) lost = 0;
    }
    if (shownAt.IsNumeric()) mPictures.nextShown = shownAt + picture.GetDuration();
    const bool broke = IsHardDiscontinuity(flags & ~UInt32{kDiscontinuity_TrickPlay});
    std::optional<DVLoss> held = std::exchange(mPictures.heldDVLoss, std::nullopt);
    if (held && (lost <= 0 || !broke)) WarnOfDVLoss(*std::exchange(held, std::nullopt));
    if (lost <= 0) return;

    DVLoss loss{
        .seconds = lost, .sound = LeaveOutDVSound(lost), .frame = frame, .at = mPictures.seconds, .flags = flags};
    if (held) {
        // The pictures lost before the last that the source gave before its break, which the break took too.
        loss.seconds += held->seconds;
        loss.sound += held->sound;
    }
    // Without a break, they may be the B pictures shown before the last picture of the source, lost at its end, which
    // it counts itself: the line waits for the next picture.
    if (broke) {
        WarnOfDVLoss(loss);
    } else {
        mPictures.heldDVLoss = loss;
    }
}

// The sound under pictures lost is left out with them, where the sound is another file's or tells its own losses;
// the seconds left out.
double MuxFeeds::LeaveOutDVSound(double lost) {
    if (mSound.sameInput && !mInputs.soundTimed) return 0;
    // Sound that its times say was lost already left out its share.
    const double taken = std::min(lost, mSound.gap.seconds);
    mSound.gap.seconds -= taken;
    mSound.skipSeconds += lost - taken;
    return lost;
}

void MuxFeeds::WarnOfDVLoss(const DVLoss& loss) {
    const long long count = std::llround(loss.seconds / loss.frame);
    char text[96];
    std::snprintf(text, sizeof text, "%lld %s (%.3f s) %s lost at %.3f s", count, count == 1 ? "picture" : "pictures",
                  loss.seconds, count == 1 ? "was" : "were", loss.at);
    std::string line = text;
    if (IsHardDiscontinuity(loss.flags & ~UInt32{kDiscontinuity_TrickPlay}))
        line += " (" + DescribeDiscontinuity(loss.flags) + ")";
    if (loss.sound > 0) {
        const char* them = count == 1 ? "it" : "them";
        char sound[96];
        std::snprintf(sound, sizeof sound, ", and the %.3f s of sound under %s were left out with %s", loss.sound, them,
                      them);
        line += sound;
    }
    Console::Get().Warning(line);
}

void MuxFeeds::TellHeldDVLoss() {
    if (mPictures.heldDVLoss) WarnOfDVLoss(*mPictures.heldDVLoss);
    mPictures.heldDVLoss.reset();
}

// At the end of the pictures, a loss held from the last picture that lies within what the source lost at its end is
// told with that, in one line, and the sound it left out with the sound under it.
void MuxFeeds::NoteDVLossAtEnd() {
    if (!mPictures.heldDVLoss) return;
    const double atEnd = mInputs.picturesLostAtEnd ? mInputs.picturesLostAtEnd() : 0;
    if (mPictures.heldDVLoss->seconds > atEnd + mPictures.heldDVLoss->frame / 2) return TellHeldDVLoss();
    mSound.leftOutBeforeEnd = mPictures.heldDVLoss->sound;
    mPictures.heldDVLoss.reset();
}

// Sound whose times jump lost that much on the way: of a transport stream, whose demultiplexer drops sound while the
// pictures wait for an I picture. The pictures that the break took tell how much of it was theirs; what they do not
// account for waits for them a little, and then becomes silence, which is told.
void MuxFeeds::NoteDVSoundGap(const OrbSampleBuffer& buffer) {
    const OrbTime start = buffer.GetPresentationTimeStamp();
    if (!mInputs.soundTimed || !start.IsNumeric()) return;
    const OrbTime expected = std::exchange(mSound.nextTime, start + buffer.GetDuration());
    if (!expected.IsNumeric()) return;
    const double gap = (start - expected).GetSeconds();
    if (gap <= kMPEGAudioFrameSeconds / 2 || gap >= kLongestLoss) return;
    const double taken = std::min(gap, mSound.skipSeconds);
    mSound.skipSeconds -= taken;
    if (gap - taken <= 0) return;
    if (mSound.gap.seconds == 0) mSound.gap.at = mPictures.seconds;
    mSound.gap.seconds += gap - taken;
}

// A transport stream's sound that its demultiplexer lost and filled with silence, with no gap in the times, before it
// was decoded: each run of it is told once, when sound comes again.
void MuxFeeds::NoteSourceSilence(const OrbSampleBuffer& buffer) {
    const OrbTime start = buffer.GetPresentationTimeStamp();
    auto& silence = mSound.sourceSilence;
    const bool followsOn = start.IsNumeric() && silence.next.IsNumeric() &&
                           std::abs((start - silence.next).GetSeconds()) < kMPEGAudioFrameSeconds / 2;
    silence.next = start.IsNumeric() ? start + buffer.GetDuration() : kOrbTimeInvalid;
    if (followsOn && buffer.GetAttachment(kCairnSampleBufferAttachmentKey_BuffersLost).AsInteger().value_or(0) > 0) {
        if (silence.seconds == 0) silence.at = mPictures.seconds;
        silence.seconds += SecondsOf(buffer);
        return;
    }
    if (silence.seconds > 0) WarnOfLostSound(silence.seconds, silence.at);
    silence.seconds = 0;
}

// Silence in place of the sound that was lost and lay under no lost picture.
void MuxFeeds::FillSoundGap() {
    const double rate = mSound.format ? mSound.format->GetStreamBasicDescription().mSampleRate : 0;
    if (mSound.gap.seconds <= 0 || rate <= 0) return;
    const auto frames = static_cast<std::size_t>(std::llround(mSound.gap.seconds * rate));
    mSound.held.insert(mSound.held.begin(), frames * mSound.bytesPerFrame, std::byte{0});
    WarnOfLostSound(static_cast<double>(frames) / rate, mSound.gap.at);
    mSound.gap = {};
}

// The multiplexer paces the stream by each picture's vbv_delay: a variable rate would let it underflow unseen.
void MuxFeeds::CheckHDVPicture(const OrbSampleBuffer& picture) {
    std::vector<std::byte> scratch;
    const OrbBlockBuffer* data = picture.GetDataBuffer();
    if (!data) return;
    const ByteSpan bytes = data->AccessDataBytes(scratch);
    const std::optional<std::size_t> header = FindStartCode(bytes, kPictureStartCode);
    if (!header || *header + 4 > bytes.size()) return;
    BitReader fields(bytes.subspan(*header, 4));
    fields.Read(10);  // temporal_reference
    fields.Read(3);   // picture_coding_type
    const UInt32 vbvDelay = fields.Read(16);
    if (vbvDelay == kVariableBitRateVbvDelay) {
        throw CommandError(kCairnErr_BadInputData, mInputs.video.string(),
                           "its pictures have a variable bit rate, and HDV a constant one: give --video-codec mpeg2 "
                           "--bit-rate 25000000");
    }
}

void MuxFeeds::NoteSoundFormat(const OrbSampleBuffer& buffer) {
    if (mSound.format) return;
    mSound.format = Retain(buffer.GetFormatDescription());
    if (mFormat == Format::DV) {
        const AudioStreamBasicDescription& format = mSound.format->GetStreamBasicDescription();
        // Sound is never cut to the channels that the frame has room for: 2, 4 or 8, as many as it holds.
        const UInt32 channels = format.mChannelsPerFrame;
        const UInt32 held = DVChannelsHeld(mPictures.frameSize, format.mSampleRate);
        if (!DVHoldsChannels(format.mSampleRate, channels) || (held != 0 && channels > held))
            RefuseDVSound(format, held);
        mSound.bytesPerFrame = format.mBytesPerFrame;
        mSound.frameSeconds = 1 / format.mSampleRate;
    } else {
        mSound.bytesPerFrame = kMPEGAudioFrameSize;
        mSound.frameSeconds = kMPEGAudioFrameSeconds;
        // HDV holds stereo alone: more channels are mixed into it, which is told unless --channels asked for it.
        const UInt32 channels = mSound.read ? mSound.read->mChannelsPerFrame : 0;
        if (channels > kHDVChannels && !mInputs.channelsAsked) {
            Console::Get().Warning(mInputs.audio.string() + ": its sound has " + std::to_string(channels) +
                                   " channels, and HDV holds 2: they are mixed into stereo (--channels 2 asks for "
                                   "that)");
        }
    }
}

// Names the sound as it was read, what the frames hold at the rate it became, and what would do.
void MuxFeeds::RefuseDVSound(const AudioStreamBasicDescription& format, UInt32 held) const {
    const AudioStreamBasicDescription& read = mSound.read.value_or(format);
    const auto hertz = [](double rate) {
        char text[32];
        std::snprintf(text, sizeof text, "%g Hz", rate);
        return std::string(text);
    };
    const std::size_t size = mPictures.frameSize;
    const UInt32 multiple = DVMultipleOf25(size);
    const std::string kind = multiple ? std::to_string(25 * multiple) + " Mbit/s DV" : "DV";
    std::string cause =
        "its sound has " + std::to_string(read.mChannelsPerFrame) + " channels at " + hertz(read.mSampleRate);
    if (read.mSampleRate != format.mSampleRate) cause += " (" + hertz(format.mSampleRate) + " in the frames)";
    cause += ", and " + kind + " holds ";
    cause += held != 0 ? std::to_string(held) + " at " + hertz(format.mSampleRate)
                       : std::string(DVChannelsAt(format.mSampleRate)) + " at that rate";
    cause += ": give --channels 2";
    // A rate at which the frames hold more channels, and as many as the sound has or the most below.
    for (const double rate : {48000.0, 32000.0}) {
        const UInt32 there = DVChannelsHeld(size, rate);
        const UInt32 fits = std::min(there, format.mChannelsPerFrame >= 8   ? 8u
                                            : format.mChannelsPerFrame >= 4 ? 4u
                                                                            : 2u);
        if (fits > std::max<UInt32>(held, 2) && std::abs(rate - format.mSampleRate) >= 1) {
            cause += ", or --rate " + std::to_string(static_cast<UInt32>(rate)) +
                     (fits == format.mChannelsPerFrame ? "" : " --channels " + std::to_string(fits)) + " for " +
                     (fits == 8 ? "eight" : "four") + " channels" +
                     (fits > 2 * DVMultipleOf25(size) ? " in 12 bits" : "");
            break;
        }
    }
    if (held > 2 && format.mChannelsPerFrame != held) cause += ", or --channels " + std::to_string(held);
    throw CommandError(kCairnErr_BadInputData, mInputs.audio.string(), cause);
}

// Silence may follow the sound up to the end of the pictures, or a little beyond those read while they go on.
bool MuxFeeds::SilenceMayFollow() const {
    const double sound = static_cast<double>(mSound.frames) * mSound.frameSeconds;
    return sound < mPictures.seconds + (mPictures.ended ? 0 : kSilenceLead);
}

Ref<OrbSampleBuffer> MuxFeeds::MakeSoundBuffer(std::vector<std::byte> bytes, std::size_t frames) {
    const auto rate = static_cast<SInt32>(mSound.format->GetStreamBasicDescription().mSampleRate);
    const OrbTime frame = mFormat == Format::DV ? OrbTime::Make(1, rate) : OrbTime::Make(kMPEGAudioFrameSamples, rate);
    const OrbSampleTimingInfo timing{.duration = frame,
                                     .presentationTimeStamp = frame * static_cast<SInt64>(mSound.frames),
                                     .decodeTimeStamp = kOrbTimeInvalid};
    mSound.frames += frames;
    return OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithMemoryBlock(std::move(bytes)),
                                    .format = mSound.format,
                                    .numSamples = frames,
                                    .timing = One(timing),
                                    .sizes = One(mSound.bytesPerFrame),
                                    .sequenceNumber = mSound.nextSequenceNumber++});
}

RenderResult MuxFeeds::PullAudio() {
    return mFormat == Format::DV ? PullDVSound() : PullHDVSound();
}

// What lost pictures took is left out of the sound yet to be given.
void MuxFeeds::SkipDVSound() {
    if (!mSound.format || mSound.skipSeconds <= 0) return;
    const double rate = mSound.format->GetStreamBasicDescription().mSampleRate;
    const auto frames = std::min(static_cast<std::size_t>(std::llround(mSound.skipSeconds * rate)),
                                 mSound.held.size() / mSound.bytesPerFrame);
    mSound.held.erase(mSound.held.begin(),
                      mSound.held.begin() + static_cast<std::ptrdiff_t>(frames * mSound.bytesPerFrame));
    mSound.skipSeconds -= static_cast<double>(frames) / rate;
    if (mSound.skipSeconds < 0.5 / rate) mSound.skipSeconds = 0;
}

// Where the pictures given end, in the times of the sound's input: those of the same file, or how far into the
// recordings another file's sound is.
std::optional<double> MuxFeeds::PicturesEndInSound() const {
    if (mSpans.empty()) return std::nullopt;
    const Span& last = mSpans.back();
    if (mSound.sameInput) return last.nextDecode + mPictures.lead;
    return last.tapeStart + last.nextDecode - last.firstDecode;
}

double MuxFeeds::DVSoundKeptSeconds() const {
    if (mSound.bytesPerFrame == 0) return 0;
    const auto held = static_cast<double>(mSound.held.size() / mSound.bytesPerFrame);
    return (static_cast<double>(mSound.frames - mSound.paddedFrames) + held) * mSound.frameSeconds;
}

// Once the pictures end, the sound under those that the source lost at its end is read before the last sound is given,
// though the mux, ending with its pictures, never takes it: what of it is still held when the run ends was left out
// with them. After a break in HDV the sound under the last pictures is read to their end as well: placed in whole
// frames, up to half a frame later than it lay, its last frame may fall past the end, where the mux no longer takes it.
void MuxFeeds::ReadSoundUnderLostPictures() {
    const double lost = mInputs.picturesLostAtEnd ? mInputs.picturesLostAtEnd() : 0;
    if (lost <= 0 && (mFormat == Format::DV || mPictures.breaksTold.empty())) return;
    mSound.lostSeconds = lost;
    if (mFormat == Format::DV) {
        // The mux may take no more sound once its last frame is full: what lies under the lost pictures is read now,
        // while the sound's source, which may give nothing for a while as its decoder waits, gives some.
        mSound.lostUntil = mPictures.seconds + lost - mSound.leftOutBeforeEnd;
        for (int empty = 0; SoundUnderLostPicturesToRead() && empty < kEmptyReadsBeforeGivingUp;) {
            empty = ReadDVSound() ? 0 : empty + 1;
        }
        return;
    }
    if (const std::optional<double> end = PicturesEndInSound()) mSound.lostUntil = *end + lost;
}

// Whether the sound under the pictures lost at the end is yet to be read.
bool MuxFeeds::SoundUnderLostPicturesToRead() const {
    if (!mSound.lostUntil || mSound.ended) return false;
    if (mFormat == Format::DV) return !mSound.format || DVSoundKeptSeconds() < *mSound.lostUntil;
    return !mSound.lastTime || *mSound.lastTime + kMPEGAudioFrameSeconds < *mSound.lostUntil;
}

MuxFeeds::SoundLeftOut MuxFeeds::GetSoundLeftOutAtEnd() const {
    SoundLeftOut left;
    if (!mSound.lostUntil) return left;
    if (mFormat == Format::DV) {
        const double rest = std::max(mSound.lostSeconds - mSound.leftOutBeforeEnd, 0.0);
        left.seconds = mSound.leftOutBeforeEnd + std::clamp(DVSoundKeptSeconds() - mPictures.seconds, 0.0, rest);
        return left;
    }
    left.frames = static_cast<UInt64>(
        std::ranges::count_if(mSound.waiting, [&](const auto& frame) { return frame.time < *mSound.lostUntil; }));
    left.seconds = static_cast<double>(left.frames) * kMPEGAudioFrameSeconds;
    return left;
}

// One buffer of the sound into what is held; false when none came and the sound goes on.
bool MuxFeeds::ReadDVSound() {
    RenderResult result = mAudio.unit->Render(mAudio.bus);
    if (result.flags & kEndOfStream) mSound.ended = true;
    if (!result.buffer) return mSound.ended;
    NoteSoundFormat(*result.buffer);
    NoteDVSoundGap(*result.buffer);
    const std::vector<std::byte> bytes = CopyBytes(*result.buffer);
    mSound.held.insert(mSound.held.end(), bytes.begin(), bytes.end());
    SkipDVSound();
    return true;
}

// The sound re-cut into buffers of 1920 sample frames, which always cover a frame; silence after its end, for as long
// as the unit asks, since it ends with the pictures.
RenderResult MuxFeeds::PullDVSound() {
    const auto full = [this] {
        return mSound.format && mSound.held.size() >= kDVSoundFramesPerBuffer * mSound.bytesPerFrame;
    };
    // A gap in the sound that no lost pictures came to account for.
    if (mSound.gap.seconds > 0 && (mPictures.ended || mPictures.seconds > mSound.gap.at + kBreakReach)) FillSoundGap();
    SkipDVSound();
    while (!mSound.ended && (!full() || SoundUnderLostPicturesToRead())) {
        if (!ReadDVSound()) return {};
    }
    if (!mSound.format) throw CommandError(kCairnErr_BadInputData, mInputs.audio.string(), "there is no sound in it");

    const std::size_t size = kDVSoundFramesPerBuffer * mSound.bytesPerFrame;
    if (mSound.held.size() < size) {
        if (!SilenceMayFollow()) return {};
        mSound.paddedFrames += (size - mSound.held.size()) / mSound.bytesPerFrame;
        mSound.held.resize(size, std::byte{0});
    }
    std::vector<std::byte> bytes(mSound.held.begin(), mSound.held.begin() + static_cast<std::ptrdiff_t>(size));
    mSound.held.erase(mSound.held.begin(), mSound.held.begin() + static_cast<std::ptrdiff_t>(size));
    return {MakeSoundBuffer(std::move(bytes), kDVSoundFramesPerBuffer), 0};
}

// One buffer of the sound into the frames waiting; false when none came and the sound goes on.
bool MuxFeeds::ReadHDVSound(UInt32& flags) {
    RenderResult result = mAudio.unit->Render(mAudio.bus);
    flags = result.flags;
    if (result.flags & kEndOfStream) mSound.ended = true;
    if (!result.buffer) return mSound.ended;
    NoteSoundFormat(*result.buffer);
    std::vector<std::byte> bytes = CopyBytes(*result.buffer);
    const std::size_t frames = bytes.size() / kMPEGAudioFrameSize;
    if (frames > 0) NoteSilentFrame(*result.buffer, bytes.size());
    // Another file's sound runs on as it comes, whatever its times say.
    const OrbTime start = result.buffer->GetPresentationTimeStamp();
    double time = mSound.lastTime ? *mSound.lastTime + kMPEGAudioFrameSeconds : 0;
    if (mSound.sameInput && start.IsNumeric()) time = start.GetSeconds();
    const bool newRecording = mSound.lastTime && (time < *mSound.lastTime || time > *mSound.lastTime + kLongestLoss);
    if (newRecording) ++mSound.recording;
    bool afterBreak = newRecording || (mSound.lastTime && time > *mSound.lastTime + 1.5 * kMPEGAudioFrameSeconds);
    if (afterBreak && !newRecording && mSound.sameInput) NoteSoundUnderLoss(*mSound.lastTime, time);
    // Sound of another time, as of the recording after a join, that the source left out before its first picture.
    const auto leftOut = static_cast<UInt64>(std::max<SInt64>(
        result.buffer->GetAttachment(kCairnSampleBufferAttachmentKey_BuffersLeftOut).AsInteger().value_or(0), 0));
    // Sound that the source lost and filled in place, with no gap in the times, is silence standing in.
    const bool standsIn =
        !afterBreak &&
        result.buffer->GetAttachment(kCairnSampleBufferAttachmentKey_BuffersLost).AsInteger().value_or(0) > 0;
    for (std::size_t frame = 0; frame < frames; ++frame, time += kMPEGAudioFrameSeconds) {
        const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(frame * kMPEGAudioFrameSize);
        mSound.waiting.push_back({std::vector<std::byte>(at, at + kMPEGAudioFrameSize), time, afterBreak, standsIn,
                                  mSound.recording, frame == 0 ? leftOut : 0});
        mSound.lastTime = time;
        afterBreak = false;
    }
    return true;
}

// The frames in their slots, with silence where sound was lost and frames left out whose pictures were; then silent
// frames until they cover the pictures, and then the end, which ends the stream.
RenderResult MuxFeeds::PullHDVSound() {
    for (;;) {
        if ((mSound.waiting.empty() && !mSound.ended) || SoundUnderLostPicturesToRead()) {
            UInt32 flags = 0;
            if (!ReadHDVSound(flags)) return {nullptr, flags};
            continue;
        }
        if (mSound.waiting.empty()) break;
        const std::optional<SInt64> slot = SlotOfSound(mSound.waiting.front().time);
        mSound.broken = mSound.broken || mSound.waiting.front().afterBreak || mSound.waiting.front().standsIn;
        mSound.waiting.front().afterBreak = false;
        if (const UInt64 left = std::exchange(mSound.waiting.front().leftOutBefore, 0); left > 0) {
            if (Loss* join = JoinOf(mSound.waiting.front().recording)) join->soundFrames += left;
        }
        if (!slot || *slot < static_cast<SInt64>(mSound.frames)) {
            // Its pictures are not in the stream, or its slot has gone: the sound after a loss need not fall on a
            // slot of its own, and a frame whose slot went to the last before the loss is left out with it.
            const double time = mSound.waiting.front().time;
            if (Loss* loss = slot ? LossEndingAt(time) : LossUnder(PicturesUnderSound(time).first)) ++loss->soundFrames;
            mSound.waiting.pop_front();
            continue;
        }
        TellLossesBefore(mSound.waiting.front().time + mSound.frameSeconds / 2, mSound.waiting.front().recording);
        if (*slot > static_cast<SInt64>(mSound.frames)) return GiveSoundFrame(mSound.silence, true);
        const bool standsIn = mSound.waiting.front().standsIn;
        std::vector<std::byte> bytes = std::move(mSound.waiting.front().bytes);
        mSound.waiting.pop_front();
        return GiveSoundFrame(std::move(bytes), standsIn);
    }
    TellLostSound();  // the sound ended: what follows is the padding
    if (!mSound.format) throw CommandError(kCairnErr_BadInputData, mInputs.audio.string(), "there is no sound in it");
    if (!SilenceMayFollow()) return {nullptr, mPictures.ended ? UInt32{kEndOfStream} : 0};
    if (mSound.silence.empty()) {
        throw CommandError(kCairnErr_BadInputData, mInputs.audio.string(), "its sound holds no whole MPEG audio frame");
    }
    ++mSound.paddedFrames;
    return {MakeSoundBuffer(mSound.silence, 1), 0};
}

// A frame in the next slot: silence that this host or the source put there, or sound.
RenderResult MuxFeeds::GiveSoundFrame(std::vector<std::byte> bytes, bool silent) {
    if (silent) {
        ++mSound.silentRun;
    } else {
        TellLostSound();
    }
    return {MakeSoundBuffer(std::move(bytes), 1), 0};
}

// Silence that stands in for lost sound is told once, when sound comes again or ends, unless the break in the
// pictures that took it is told; a run of it that only keeps the sound under its pictures is not.
void MuxFeeds::TellLostSound() {
    const double lost = static_cast<double>(mSound.silentRun) * mSound.frameSeconds;
    const double end = static_cast<double>(mSound.frames) * mSound.frameSeconds;
    const bool told = mSound.sameInput && std::ranges::any_of(mPictures.breaksTold, [&](double at) {
                          return at > end - lost - kBreakReach && at < end + kBreakReach;
                      });
    if (mSound.silentRun > 0 && mSound.broken && !told) WarnOfLostSound(lost, end - lost);
    mSound.silentRun = 0;
    mSound.broken = false;
}

// The last frame's header with no CRC and no padding, and every allocation 0: a frame of silence.
void MuxFeeds::NoteSilentFrame(const OrbSampleBuffer& buffer, std::size_t length) {
    std::array<std::byte, 4> header;
    buffer.GetDataBuffer()->CopyDataBytes(length / kMPEGAudioFrameSize * kMPEGAudioFrameSize - kMPEGAudioFrameSize,
                                          header);
    mSound.silence.assign(kMPEGAudioFrameSize, std::byte{0});
    std::ranges::copy(header, mSound.silence.begin());
    mSound.silence[1] |= std::byte{0x01};
    mSound.silence[2] &= ~std::byte{0x02};
}

// Sound of the same file that never came, between the frames at `from` and `to`: the frames of it that lay under lost
// pictures are left out with them.
void MuxFeeds::NoteSoundUnderLoss(double from, double to) {
    const double half = kMPEGAudioFrameSeconds / 2;
    for (double time = from + kMPEGAudioFrameSeconds; time < to - half; time += kMPEGAudioFrameSeconds) {
        const double decode = time + half - mPictures.lead;
        for (auto& loss : mPictures.lossesToTell) {
            if (decode >= loss.from && decode < loss.to) ++loss.soundFrames;
        }
    }
}

// The loss yet to be told that took the pictures decoded at `decode`, or else the last.
MuxFeeds::Loss* MuxFeeds::LossUnder(double decode) {
    auto& losses = mPictures.lossesToTell;
    const auto took = [&](const Loss& loss) { return decode >= loss.from && decode < loss.to; };
    if (const auto loss = std::ranges::find_if(losses, took); loss != losses.end()) return &*loss;
    return losses.empty() ? nullptr : &losses.back();
}

// The last loss yet to be told after which the pictures go on within a frame of the sound from `time`.
MuxFeeds::Loss* MuxFeeds::LossEndingAt(double time) {
    const auto ended = [&](const Loss& loss) { return loss.resumesAt <= time + mSound.frameSeconds; };
    const auto last = std::ranges::find_if(mPictures.lossesToTell.rbegin(), mPictures.lossesToTell.rend(), ended);
    return last == mPictures.lossesToTell.rend() ? nullptr : &*last;
}

// The join yet to be told that started `recording`, or none.
MuxFeeds::Loss* MuxFeeds::JoinOf(UInt32 recording) {
    const auto of = [&](const Loss& loss) { return loss.join && loss.recording == recording; };
    const auto join = std::ranges::find_if(mPictures.lossesToTell, of);
    return join == mPictures.lossesToTell.end() ? nullptr : &*join;
}

// A loss is told once the sound given has passed it, with the sound left out under its pictures: `seconds` is where
// the sound given is, in its input's times, or how far into the recordings another file's sound is.
void MuxFeeds::TellLossesBefore(double seconds, UInt32 recording) {
    const auto passed = [&](const Loss& loss) {
        return loss.recording < recording || (loss.recording == recording && loss.resumesAt <= seconds);
    };
    while (!mPictures.lossesToTell.empty() && passed(mPictures.lossesToTell.front())) {
        const auto& loss = mPictures.lossesToTell.front();
        std::string text = loss.text;
        if (loss.soundFrames > 0 && loss.join) {
            char sound[128];
            std::snprintf(
                sound, sizeof sound, ", and the %llu audio %s (%.3f s) at the join under no picture %s left out",
                static_cast<unsigned long long>(loss.soundFrames), loss.soundFrames == 1 ? "frame" : "frames",
                static_cast<double>(loss.soundFrames) * kMPEGAudioFrameSeconds, loss.soundFrames == 1 ? "was" : "were");
            text += sound;
        } else if (loss.soundFrames > 0) {
            char sound[128];
            std::snprintf(sound, sizeof sound, ", and the %llu audio %s (%.3f s) under them %s left out with them",
                          static_cast<unsigned long long>(loss.soundFrames), loss.soundFrames == 1 ? "frame" : "frames",
                          static_cast<double>(loss.soundFrames) * kMPEGAudioFrameSeconds,
                          loss.soundFrames == 1 ? "was" : "were");
            text += sound;
        }
        Console::Get().Warning(text);
        mPictures.lossesToTell.pop_front();
    }
}

void MuxFeeds::TellLosses() {
    TellHeldDVLoss();
    TellLossesBefore(std::numeric_limits<double>::infinity(), std::numeric_limits<UInt32>::max());
}

}  // namespace Cairn::Cli
