/*
 * Turns the bytes of an MPEG-2 program stream into timed, described sample buffers on a video and
 * an audio queue. ProcessSomeData feeds the program stream parser, whose packets go by kind to the
 * video, audio and AC-3 parsers; the frames those find come back to the Process functions, which
 * describe, stamp and enqueue them. mClocks ties the calls together: it holds the last time given
 * out on the video and audio paths and the pictures still waiting for a presentation time, so
 * frames must arrive in stream order. EndOfStream has to follow the last data to release a waiting
 * picture, and Rewind must precede reading from the start again. The duration estimate stands
 * apart, with parsers of its own.
 */
#include "Bundle/FormatReaders/MPEG2Processor.h"

#include <cstdio>
#include <numeric>

#include "Platform/Core/Bytes.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Video/ImageBufferKeys.h"

namespace KEL::FormatReaders {
namespace {

constexpr SInt64 kUnsetClockStart = 10000;  // where a stream without any stamp begins
// An AC-3 frame holds six blocks of 256 samples per channel at every sample rate.
constexpr UInt32 kAC3FramesPerPacket = 1536;
// Serves the duration estimate twice: as the length of the tail it reads and as the size of each
// read there.
constexpr std::size_t kFeedSize = 1 << 20;
constexpr std::size_t kHeadChunk = 131072;

// Reads past the end give 0, so the header tests below can look ahead in a short unit without a
// bounds check at each byte.
UInt8 At(ByteSpan bytes, std::size_t i) {
    return i < bytes.size() ? ToUInt8(bytes[i]) : 0;
}

// The offset of the next 00 00 01 from `from`, if any.
std::optional<std::size_t> FindStartCode(ByteSpan bytes, std::size_t from) {
    // The bound asks for one byte beyond the prefix, so a caller may read the start code at +3 of
    // any offset returned here.
    for (std::size_t i = from; i + 3 < bytes.size(); ++i) {
        if (At(bytes, i) == 0 && At(bytes, i + 1) == 0 && At(bytes, i + 2) == 1) return i;
    }
    return std::nullopt;
}

Ref<Dictionary> MakeVideoExtensions(const VideoFrameMetadata& sequence, const PictureInformation& picture) {
    Ref<Dictionary> extensions = Dictionary::Create();
    SInt32 fields = 1;
    // An interlaced sequence counts two fields for a single-field picture (structure 1 is top, 2
    // is bottom), and for a frame picture (3) whose top_field_first is 0 or 1. Everything else
    // stays at one field and gets no field detail.
    if (!sequence.progressive_sequence &&
        (picture.picture_structure == 1 || picture.picture_structure == 2 ||
         (picture.picture_structure == 3 && (picture.top_field_first == 1 || picture.top_field_first == 0)))) {
        fields = 2;
    }
    extensions->Set(kCVImageBufferFieldCountKey, fields);
    if (fields == 2) {
        // Field pictures carry one field after the other, so the detail is temporal and the first
        // picture's own parity gives the order. A frame picture interleaves the lines, so the
        // detail is spatial and top_field_first decides.
        const bool fieldPicture = picture.picture_structure != 3;
        const bool topFirst = fieldPicture ? picture.picture_structure == 1 : picture.top_field_first == 1;
        const char* detail = fieldPicture ? (topFirst ? kCVImageBufferFieldDetailTemporalTopFirst
                                                      : kCVImageBufferFieldDetailTemporalBottomFirst)
                                          : (topFirst ? kCVImageBufferFieldDetailSpatialFirstLineEarly
                                                      : kCVImageBufferFieldDetailSpatialFirstLineLate);
        extensions->Set(kCVImageBufferFieldDetailKey, detail);
    }

    const SInt64 w = sequence.displayWidth;
    const SInt64 h = sequence.displayHeight;
    std::optional<std::pair<SInt64, SInt64>> spacing;
    // Code 1 means square samples; the others give the shape of the whole display, so the sample's
    // shape is that ratio times height over width. For 720 by 480, code 2 gives 4 * 480 : 3 * 720
    // = 1920 : 2160, which is 8:9, and code 3 gives 7680 : 6480, which is 32:27. The pair is
    // stored unreduced.
    switch (sequence.aspect_ratio_information) {
    case 1: spacing = {w * h, h * w}; break;
    case 2: spacing = {4 * h, 3 * w}; break;
    case 3: spacing = {16 * h, 9 * w}; break;
    case 4: spacing = {221 * h, 100 * w}; break;
    default: break;  // reserved codes say nothing of the shape
    }
    if (spacing && spacing->first > 0 && spacing->second > 0) {
        extensions->Set(kCVImageBufferPixelAspectRatioKey,
                        Dictionary::Create({{kCVImageBufferPixelAspectRatioHorizontalSpacingKey, spacing->first},
                                            {kCVImageBufferPixelAspectRatioVerticalSpacingKey, spacing->second}}));
    }

    // In this switch and the two after it, a code without a case leaves its key out, so the
    // description makes no claim about that property.
    switch (sequence.colour_primaries) {
    case 1: extensions->Set(kCVImageBufferColorPrimariesKey, kCVImageBufferColorPrimaries_ITU_R_709_2); break;
    case 4:
    case 6:
    case 7: extensions->Set(kCVImageBufferColorPrimariesKey, kCVImageBufferColorPrimaries_SMPTE_C); break;
    case 5: extensions->Set(kCVImageBufferColorPrimariesKey, kCVImageBufferColorPrimaries_EBU_3213); break;
    default: break;
    }
    switch (sequence.transfer_characteristics) {
    case 1:
    case 4:
    case 5:
    case 6: extensions->Set(kCVImageBufferTransferFunctionKey, kCVImageBufferTransferFunction_ITU_R_709_2); break;
    case 7: extensions->Set(kCVImageBufferTransferFunctionKey, kCVImageBufferTransferFunction_SMPTE_240M_1995); break;
    default: break;
    }
    switch (sequence.matrix_coefficients) {
    case 1: extensions->Set(kCVImageBufferYCbCrMatrixKey, kCVImageBufferYCbCrMatrix_ITU_R_709_2); break;
    case 5:
    case 6: extensions->Set(kCVImageBufferYCbCrMatrixKey, kCVImageBufferYCbCrMatrix_ITU_R_601_4); break;
    case 7: extensions->Set(kCVImageBufferYCbCrMatrixKey, kCVImageBufferYCbCrMatrix_SMPTE_240M_1995); break;
    default: break;
    }
    return extensions;
}

// Lists the channels in the order in which AC-3 codes them, with the low-frequency channel last.
// The caller takes its channel count from the length of this list: acmod 7 with lfeon gives 5 + 1
// = 6.
AudioChannelLayout AC3ChannelLayout(UInt32 acmod, bool lfeon) {
    using L = AudioChannelLabel;
    static const std::vector<UInt32> kChannels[8] = {
        {L::kAudioChannelLabel_Left, L::kAudioChannelLabel_Right},
        {L::kAudioChannelLabel_Center},
        {L::kAudioChannelLabel_Left, L::kAudioChannelLabel_Right},
        {L::kAudioChannelLabel_Left, L::kAudioChannelLabel_Center, L::kAudioChannelLabel_Right},
        {L::kAudioChannelLabel_Left, L::kAudioChannelLabel_Right, L::kAudioChannelLabel_CenterSurround},
        {L::kAudioChannelLabel_Left, L::kAudioChannelLabel_Center, L::kAudioChannelLabel_Right,
         L::kAudioChannelLabel_CenterSurround},
        {L::kAudioChannelLabel_Left, L::kAudioChannelLabel_Right, L::kAudioChannelLabel_LeftSurround,
         L::kAudioChannelLabel_RightSurround},
        {L::kAudioChannelLabel_Left, L::kAudioChannelLabel_Center, L::kAudioChannelLabel_Right,
         L::kAudioChannelLabel_LeftSurround, L::kAudioChannelLabel_RightSurround},
    };
    AudioChannelLayout layout;
    for (const UInt32 label : kChannels[acmod & 7]) layout.mChannelDescriptions.push_back({.mChannelLabel = label});
    if (lfeon) layout.mChannelDescriptions.push_back({.mChannelLabel = kAudioChannelLabel_LFEScreen});
    return layout;
}

}  // namespace

// Reads the first sequence header in the unit and the sequence extensions that follow it. Returns
// nothing when there is no such header or it is cut short, which lets the caller try again with a
// later picture.
std::optional<VideoFrameMetadata> ObtainVideoFrameMetadata(ByteSpan unit) {
    std::optional<std::size_t> at = FindStartCode(unit, 0);
    while (at && At(unit, *at + 3) != 0xB3) at = FindStartCode(unit, *at + 3);
    // Twelve bytes are the start code and the eight fixed bytes of a sequence header.
    if (!at || *at + 12 > unit.size()) return std::nullopt;
    // These four bytes hold 12 + 12 + 4 + 4 bits. For example 2D 01 E0 24 reads as width 720,
    // height 480, aspect code 2 and frame rate code 4.
    BitReader header(unit.subspan(*at + 4, 4));
    VideoFrameMetadata m;
    m.width = header.Read(12);
    m.height = header.Read(12);
    m.aspect_ratio_information = header.Read(4);
    m.frame_rate_code = header.Read(4);
    // The display size starts as the coded size and is replaced only by a complete display
    // extension with nonzero dimensions.
    m.displayWidth = m.width;
    m.displayHeight = m.height;

    for (at = FindStartCode(unit, *at + 4); at; at = FindStartCode(unit, *at + 3)) {
        const UInt8 code = At(unit, *at + 3);
        if (code == 0x00) break;  // the picture
        if (code != 0xB5) continue;
        const ByteSpan extension = unit.subspan(*at + 4);
        const UInt8 identifier = At(extension, 0) >> 4;
        // Byte 5 is the last one used here, hence the six bytes. A shorter extension, or a stream
        // without one, leaves these fields at their initial values.
        if (identifier == 1 && extension.size() >= 6) {
            m.progressive_sequence = (At(extension, 1) >> 3) & 1;
            m.low_delay = (At(extension, 5) >> 7) & 1;
            m.frame_rate_extension_n = (At(extension, 5) >> 5) & 3;
            m.frame_rate_extension_d = At(extension, 5) & 0x1F;
        } else if (identifier == 2) {
            BitReader display(extension);
            // Passes the 4-bit identifier and the 3-bit video format; the flag that follows tells
            // whether the three colour bytes are present.
            display.Skip(7);
            if (display.ReadFlag()) {
                m.colour_primaries = display.Read(8);
                m.transfer_characteristics = display.Read(8);
                m.matrix_coefficients = display.Read(8);
            }
            const UInt32 displayWidth = display.Read(14);
            // A marker bit separates the two 14-bit sizes.
            display.Skip(1);
            const UInt32 displayHeight = display.Read(14);
            if (!display.Overran() && displayWidth != 0 && displayHeight != 0) {
                m.displayWidth = displayWidth;
                m.displayHeight = displayHeight;
            }
            // The display extension ends the search, so a sequence extension is taken only if it
            // comes first.
            break;
        }
    }
    return m;
}

// Gives the length of a picture in clock ticks as a reduced fraction, since some rates have no
// whole number of ticks. Code 4 (30000/1001) gives 3003/1, code 7 (60000/1001) gives 3003/2 and
// code 1 (24000/1001) gives 15015/4. The extension fields scale the rate by (n + 1) / (d + 1), so
// d goes to the ticks and n to the parts.
PictureStep PictureStepForFrameRate(const VideoFrameMetadata& sequence) {
    // Pictures a second of each code, as a fraction.
    static constexpr struct {
        SInt64 numerator, denominator;
    } kRates[] = {{0, 1}, {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}, {50, 1}, {60000, 1001}, {60, 1}};
    if (sequence.frame_rate_code == 0 || sequence.frame_rate_code >= std::size(kRates)) return {};
    const auto& rate = kRates[sequence.frame_rate_code];
    const SInt64 ticks = SInt64{kMPEG2Timescale} * rate.denominator * (sequence.frame_rate_extension_d + 1);
    const SInt64 parts = rate.numerator * (sequence.frame_rate_extension_n + 1);
    const SInt64 common = std::gcd(ticks, parts);
    return {ticks / common, parts / common};
}

// Rounds down: 15015/4 gives 3753, not 3753.75. Where the step is fractional, NextPictureTime
// works from the fraction instead, so the lost part does not add up.
SInt32 FrameDurationForFrameRate(const VideoFrameMetadata& sequence) {
    const PictureStep step = PictureStepForFrameRate(sequence);
    return static_cast<SInt32>(step.ticks / step.parts);
}

// The callbacks capture this, so the processor must stay at the same address for as long as its
// parsers can call them.
MPEG2Processor::MPEG2Processor(Ref<OrbBufferQueue> audioQueue, Ref<OrbBufferQueue> videoQueue)
    : mAudioQueue(std::move(audioQueue)), mVideoQueue(std::move(videoQueue)) {
    // A packet that fails its checks is dropped, and the program stream parser counts it as damage.
    mProgramStream.RegisterPESStreamProc(PESKind::Video, [this](const OrbBlockBuffer& p) { mVideoParser.Feed(p); });
    mProgramStream.RegisterPESStreamProc(PESKind::Audio, [this](const OrbBlockBuffer& p) { mAudioParser.Feed(p); });
    mProgramStream.RegisterPESStreamProc(PESKind::PrivateStream1,
                                         [this](const OrbBlockBuffer& p) { HandlePrivateStream1(p); });
    mVideoParser.RegisterFrameProc(
        [this](const OrbBlockBuffer& unit, std::optional<TimeStamps> times, const PictureInformation& picture) {
            ProcessVideoFrame(unit, times, picture);
        });
    mAudioParser.RegisterFrameProc(
        [this](const OrbBlockBuffer& frame, std::optional<TimeStamps> times) { ProcessAudioFrame(frame, times); });
    mAC3Parser.RegisterFrameProc(
        [this](const OrbBlockBuffer& frame, std::optional<TimeStamps> times) { ProcessAC3Frame(frame, times); });
}

// Only the first `length` bytes of `data` count, so a block may be larger than what was read into
// it. A frame that fails in one of the Process functions is recorded in mLastStatus and does not
// stop the feed.
void MPEG2Processor::ProcessSomeData(const OrbBlockBuffer& data, std::size_t length) {
    if (length > 0) mProgramStream.Feed(data, length);
}

void MPEG2Processor::EndOfStream() {
    // The program stream is flushed first, so that anything it still hands over reaches the video
    // parser before that one is flushed in turn.
    mProgramStream.Flush();
    mVideoParser.EOFFlush();
    if (mClocks.correcting) {
        // Resolves the last I or P picture, and is dropped itself.
        const SInt64 time = NextPictureTime(mClocks.list);
        SupplyFrameToPTSCorrector(
            {.picture = {.picture_coding_type = kPictureType_I}, .pts = time, .dts = time, .resolved = true});
    }
}

// Clears parser state and clocks, so the next picture and audio frame seed their times afresh. The
// format descriptions and the chosen AC-3 sub-stream stay, and the queues are not touched.
void MPEG2Processor::Rewind() {
    mProgramStream.Reset();
    mVideoParser.Reset();
    mAudioParser.Reset();
    mAC3Parser.Reset();
    mClocks = {};
}

// Video
// -----------------------------------------------------------------------------------------------------------

void MPEG2Processor::MakeVideoDescription(const OrbBlockBuffer& unit, const PictureInformation& picture) {
    std::vector<std::byte> scratch;
    const std::optional<VideoFrameMetadata> sequence = ObtainVideoFrameMetadata(unit.AccessDataBytes(scratch));
    if (!sequence) return;  // pictures before the first sequence header cannot be decoded
    mFrameDuration = FrameDurationForFrameRate(*sequence);
    mPictureStep = PictureStepForFrameRate(*sequence);
    mLowDelay = sequence->low_delay;
    const Ref<Dictionary> extensions = MakeVideoExtensions(*sequence, picture);
    // The dimensions are the coded size; the display size enters only through the pixel aspect
    // ratio. Once made, the description is kept, and later sequence headers do not change it.
    mVideoDescription = OrbFormatDescription::CreateVideo(
        kMPEG2VideoCodecType, {static_cast<SInt32>(sequence->width), static_cast<SInt32>(sequence->height)},
        extensions.Get());
}

// A picture takes one of two ways. With a stamp on the expected cadence and nothing waiting, it is
// emitted at once. Otherwise it goes to the corrector, either resolved with its own stamp or
// unresolved, to be timed by counting.
void MPEG2Processor::ProcessVideoFrame(const OrbBlockBuffer& unit, std::optional<TimeStamps> times,
                                       const PictureInformation& picture) {
    const Status status = CatchStatus([&] {
        if (!mVideoDescription) MakeVideoDescription(unit, picture);
        if (!mVideoDescription) return;

        CorrectionRecord record{.block = unit.CreateContiguousCopy(), .picture = picture};
        bool hasTime = times.has_value();
        if (hasTime) {
            record.pts = static_cast<SInt64>(times->pts);
            record.dts = static_cast<SInt64>(times->dts);
        }
        if (!mClocks.direct) {
            // The clock starts one picture early, so that the first step lands on the first
            // picture. At 25 pictures a second and a first decode time of 90000, direct is 86400
            // and the expected time is 90000.
            mClocks.direct = hasTime ? record.dts - mFrameDuration : kUnsetClockStart;
            mClocks.firstPicture = hasTime ? record.dts : kUnsetClockStart + mFrameDuration;
        }
        if (hasTime) {
            // A step that is no whole number of ticks is stamped rounded either way; the picture is decoded on the
            // grid, so that each lasts until the next.
            const SInt64 expected = NextPictureTime(mClocks.correcting ? mClocks.list : *mClocks.direct);
            const bool onCadence =
                mPictureStep.parts == 1 ? record.dts == expected : std::abs(record.dts - expected) <= 1;
            if (onCadence) record.dts = expected;
            if (onCadence && !mClocks.correcting) {
                record.resolved = true;
                return EmitSampleBufferForVideoFrame(record);
            }
            // Neither stamp of an off-cadence picture is used, so decode times run on evenly
            // across a jump in the stamps.
            if (!onCadence) hasTime = false;  // replaced by the count
        }
        record.resolved = hasTime;
        SupplyFrameToPTSCorrector(std::move(record));
    });
    if (status != kNoErr) mLastStatus = status;
}

SInt64 MPEG2Processor::NextPictureTime(SInt64 time) const {
    const auto [ticks, parts] = mPictureStep;
    // A step of no ticks would divide by zero below, so it also takes the plain sum.
    if (parts == 1 || ticks == 0) return time + mFrameDuration;
    // The nearest whole step to the time, then the tick nearest the step after it.
    const auto floorDivide = [](SInt64 a, SInt64 b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); };
    // Counting from firstPicture keeps rounding errors from adding up. With a step of 3003/2 and a
    // first picture at 90000, the times that follow are 91502, 93003 and 94505.
    const SInt64 step = floorDivide(2 * (time - mClocks.firstPicture) * parts + ticks, 2 * ticks);
    return mClocks.firstPicture + floorDivide(2 * (step + 1) * ticks + parts, 2 * parts);
}

void MPEG2Processor::SupplyFrameToPTSCorrector(CorrectionRecord record) {
    // With no reference picture waiting, a B picture can be timed at once, as it is shown when it
    // is decoded.
    if (record.picture.picture_coding_type == kPictureType_B && !mClocks.correcting) {
        record.pts = record.dts = NextPictureTime(*mClocks.direct);
        return EmitSampleBufferForVideoFrame(record);
    }
    if (!mClocks.correcting) {
        mClocks.correcting = true;
        // The list clock goes on from the last emitted picture and then runs ahead of direct,
        // which moves only on emission.
        mClocks.list = *mClocks.direct;
    }
    AppendFrameToCorrectionList(std::move(record));
    ResolveCorrectionList();
}

void MPEG2Processor::AppendFrameToCorrectionList(CorrectionRecord record) {
    // A resolved record keeps its decode time, which was already moved onto the grid; the rest are
    // counted on from the record before.
    if (!record.resolved) record.dts = NextPictureTime(mClocks.list);
    mClocks.list = record.dts;
    mClocks.correctionList.push_back(std::move(record));
}

// Empties the list from the front, so samples leave in decode order. Say the last decode time was
// 90000 at 25 pictures a second and P B B P arrive unstamped: they get 93600, 97200, 100800 and
// 104400. The first P holds back both B pictures until the second P comes, is then shown at
// 104400, and the B pictures follow at their decode times. The second P stays waiting.
void MPEG2Processor::ResolveCorrectionList() {
    while (!mClocks.correctionList.empty()) {
        CorrectionRecord& head = mClocks.correctionList.front();
        if (!head.resolved) {
            if (head.picture.picture_coding_type == kPictureType_B || mLowDelay) {
                // Without reordering a picture is shown as it is decoded.
                head.pts = head.dts;
            } else {
                const auto next = std::find_if(
                    std::next(mClocks.correctionList.begin()), mClocks.correctionList.end(),
                    [](const CorrectionRecord& r) { return r.picture.picture_coding_type != kPictureType_B; });
                if (next == mClocks.correctionList.end()) return;  // until the next I or P picture
                head.pts = next->dts;
            }
            head.resolved = true;
        }
        if (head.block) EmitSampleBufferForVideoFrame(head);
        // Removal follows emission, so a record whose emission throws stays at the front, already
        // resolved, and is tried again with the next picture.
        mClocks.correctionList.pop_front();
    }
    // Reached only with an empty list; from here on, stamped pictures may be emitted directly
    // again.
    mClocks.correcting = false;
}

void MPEG2Processor::EmitSampleBufferForVideoFrame(const CorrectionRecord& record) {
    mClocks.direct = record.dts;
    // The duration is the distance to the next grid time, so with a step of 3003/2 it alternates
    // between 1502 and 1501 and leaves no gaps.
    const OrbSampleTimingInfo timing{
        .duration = OrbTime::Make(NextPictureTime(record.dts) - record.dts, kMPEG2Timescale),
        .presentationTimeStamp = OrbTime::Make(record.pts, kMPEG2Timescale),
        .decodeTimeStamp = OrbTime::Make(record.dts, kMPEG2Timescale)};
    const std::size_t size = record.block->GetDataLength();
    const Ref<OrbSampleBuffer> buffer = OrbSampleBuffer::Create({.data = record.block,
                                                                 .format = mVideoDescription,
                                                                 .numSamples = 1,
                                                                 .timing = One(timing),
                                                                 .sizes = One(size)});
    const PictureInformation& picture = record.picture;
    if (picture.gop_header_seen) {
        mClocks.gopSeen = true;
        mClocks.lastGOPClosed = picture.closed_gop;
    }
    switch (picture.picture_coding_type) {
    case kPictureType_I:
        if (!mClocks.gopSeen) std::fprintf(stderr, "*** Enqueueing a frame but haven't seen a GOP header\n");
        if (!mClocks.lastGOPClosed) {
            buffer->SetSampleAttachment(0, kOrbSampleAttachmentKey_NotSync, true);
            buffer->SetSampleAttachment(0, kOrbSampleAttachmentKey_PartialSync, true);
        }
        buffer->SetSampleAttachment(0, kOrbSampleAttachmentKey_DependsOnOthers, false);
        buffer->SetSampleAttachment(0, kOrbSampleAttachmentKey_EarlierDisplayTimesAllowed, true);
        break;
    case kPictureType_P:
        buffer->SetSampleAttachment(0, kOrbSampleAttachmentKey_NotSync, true);
        buffer->SetSampleAttachment(0, kOrbSampleAttachmentKey_DependsOnOthers, true);
        buffer->SetSampleAttachment(0, kOrbSampleAttachmentKey_EarlierDisplayTimesAllowed, true);
        break;
    case kPictureType_B:
        buffer->SetSampleAttachment(0, kOrbSampleAttachmentKey_NotSync, true);
        // Marks the sample as one that can be dropped without harming any other.
        buffer->SetSampleAttachment(0, kOrbSampleAttachmentKey_IsDependedOnByOthers, false);
        buffer->SetSampleAttachment(0, kOrbSampleAttachmentKey_DependsOnOthers, true);
        break;
    default: break;
    }
    Require(mVideoQueue->Enqueue(buffer), kOrbErr_BufferQueueFull);
}

// Audio
// -----------------------------------------------------------------------------------------------------------

void MPEG2Processor::EmitAudio(const OrbBlockBuffer& frame, std::optional<TimeStamps> times,
                               std::optional<SInt64>& clock, SInt64 frameTicks,
                               const Ref<OrbFormatDescription>& format) {
    // Only the first frame's stamp is used; after that the clock counts frames. It starts one
    // frame early because the next line adds one: at 2160 ticks a frame and a stamp of 90000, it
    // goes from 87840 to 90000, then 92160.
    if (!clock) clock = times ? static_cast<SInt64>(times->pts) - frameTicks : kUnsetClockStart;
    *clock += frameTicks;
    // Both kinds of audio share the queue, and the duration of the kind described last.
    const AudioStreamBasicDescription& last = mAudioStreamDescription;
    const OrbSampleTimingInfo timing{
        .duration = OrbTime::Make(last.mFramesPerPacket, static_cast<SInt32>(last.mSampleRate)),
        .presentationTimeStamp = OrbTime::Make(*clock, kMPEG2Timescale)};
    const std::size_t size = frame.GetDataLength();
    const Ref<OrbSampleBuffer> buffer = OrbSampleBuffer::Create({.data = frame.CreateContiguousCopy(),
                                                                 .format = format,
                                                                 .numSamples = 1,
                                                                 .timing = One(timing),
                                                                 .sizes = One(size)});
    Require(mAudioQueue->Enqueue(buffer), kOrbErr_BufferQueueFull);
}

void MPEG2Processor::ProcessAudioFrame(const OrbBlockBuffer& frame, std::optional<TimeStamps> times) {
    const Status status = CatchStatus([&] {
        std::byte bytes[4];
        frame.CopyDataBytes(0, bytes);
        const UInt32 header = LoadBigEndian<UInt32>(bytes);
        if (!mAudioDescription) {
            static constexpr UInt32 kSampleRate[4] = {44100, 48000, 32000, 0};
            const UInt32 layer = (header >> 17) & 3;
            const UInt32 rate = kSampleRate[(header >> 10) & 3];
            const UInt32 channels = ((header >> 6) & 3) == 3 ? 1 : 2;
            const UInt32 framesPerPacket = layer == 3 ? 384 : 1152;
            const AudioStreamBasicDescription format{.mSampleRate = static_cast<double>(rate),
                                                     .mFormatID = kAudioFormatMPEG,
                                                     .mFramesPerPacket = framesPerPacket,
                                                     .mChannelsPerFrame = channels};
            mAudioDescription = OrbFormatDescription::CreateAudio(
                format, AudioChannelLayout{.mChannelLayoutTag = channels == 1 ? kAudioChannelLayoutTag_Mono
                                                                              : kAudioChannelLayoutTag_Stereo});
            mAudioStreamDescription = format;
            mAudioFrameTicks = SInt64{framesPerPacket} * kMPEG2Timescale / rate;
        }
        EmitAudio(frame, times, mClocks.audio, mAudioFrameTicks, mAudioDescription);
    });
    if (status != kNoErr) mLastStatus = status;
}

void MPEG2Processor::HandlePrivateStream1(const OrbBlockBuffer& packet) {
    std::vector<std::byte> scratch;
    const std::optional<PESHeader> header = ParsePESHeader(packet, PESKind::PrivateStream1);
    // Four bytes precede the AC-3 data: the sub-stream number, a frame count and a two-byte
    // pointer.
    if (!header || header->payloadOffset + 4 > packet.GetDataLength()) Throw(kParserErr_Rejected);
    const UInt8 subStream = At(packet.AccessDataBytes(header->payloadOffset, 1, scratch), 0);
    // Keeps sub-streams 80 to 87, the AC-3 range; other private data is passed over without an
    // error.
    if ((subStream & 0xF8) != 0x80) return;
    // Zero means that none is chosen yet, which no accepted number can be mistaken for.
    if (mAC3SubStream == 0) mAC3SubStream = subStream;
    if (subStream != mAC3SubStream) return;
    mAC3Parser.Feed(packet, header->payloadOffset + 4, header->times);
}

void MPEG2Processor::ProcessAC3Frame(const OrbBlockBuffer& frame, std::optional<TimeStamps> times) {
    const Status status = CatchStatus([&] {
        if (!mAC3Description) {
            std::vector<std::byte> scratch;
            const ByteSpan bytes = frame.AccessDataBytes(0, std::min<std::size_t>(frame.GetDataLength(), 8), scratch);
            // Byte 6 is the last one read below, so seven are needed.
            if (bytes.size() < 7) Throw(kCairnErr_BadInputData);
            static constexpr UInt32 kSampleRate[4] = {48000, 44100, 32000, 0};
            const UInt32 rate = kSampleRate[At(bytes, 4) >> 6];
            // The reserved rate code has to stop here, because the frame's length in ticks is
            // divided by the rate.
            if (rate == 0) Throw(kCairnErr_BadInputData);
            const UInt32 acmod = At(bytes, 6) >> 5;
            // Optional 2-bit mix fields stand between acmod and the LFE flag: none for modes 0 and
            // 1, two for 5 and 7, one for the rest. A byte of E1 has acmod 7 and its flag in bit
            // 0, which is set, so it describes six channels.
            const unsigned lfeBit = acmod <= 1 ? 4 : (acmod == 5 || acmod == 7) ? 0 : 2;
            const bool lfeon = (At(bytes, 6) >> lfeBit) & 1;
            const AudioChannelLayout layout = AC3ChannelLayout(acmod, lfeon);
            const AudioStreamBasicDescription format{
                .mSampleRate = static_cast<double>(rate),
                .mFormatID = kAudioFormatAC3,
                .mFramesPerPacket = kAC3FramesPerPacket,
                .mChannelsPerFrame = static_cast<UInt32>(layout.mChannelDescriptions.size())};
            mAC3Description = OrbFormatDescription::CreateAudio(format, layout);
            mAudioStreamDescription = format;
            mAC3FrameTicks = SInt64{kAC3FramesPerPacket} * kMPEG2Timescale / rate;
        }
        EmitAudio(frame, times, mClocks.ac3, mAC3FrameTicks, mAC3Description);
    });
    if (status != kNoErr) mLastStatus = status;
}

// Duration
// -----------------------------------------------------------------------------------------------------------

double MPEG2EstimateDuration(const OrbByteStream& stream) {
    // Takes the earliest and latest presentation stamps from the head and the last mebibyte of the
    // stream, and adds one picture for the time the last one is shown. With stamps from 90000 to
    // 990000 at 25 pictures a second, that is (900000 + 3600) / 90000 = 10.04 seconds.
    std::optional<VideoFrameMetadata> sequence;
    std::optional<UInt64> smallest, largest;
    bool pictureSeen = false;

    // Each pass has fresh parsers, since the tail does not continue the bytes of the head.
    const auto pass = [&](SInt64 offset, bool headOnly) {
        PSParser programStream;
        VideoPESParser video;
        video.RegisterFrameProc(
            [&](const OrbBlockBuffer& unit, std::optional<TimeStamps> times, const PictureInformation&) {
                if (!sequence) {
                    std::vector<std::byte> scratch;
                    sequence = ObtainVideoFrameMetadata(unit.AccessDataBytes(scratch));
                }
                pictureSeen = true;
                if (!times) return;
                // Pictures come in decode order, so the first and last stamps seen need not be the
                // smallest and largest.
                smallest = std::min(smallest.value_or(times->pts), times->pts);
                largest = std::max(largest.value_or(times->pts), times->pts);
            });
        programStream.RegisterPESStreamProc(
            PESKind::Video, [&](const OrbBlockBuffer& packet) { CatchStatus([&] { video.Feed(packet); }); });
        const std::size_t chunk = headOnly ? kHeadChunk : kFeedSize;
        while (true) {
            const Ref<OrbBlockBuffer> block = OrbBlockBuffer::Create(chunk);
            std::size_t got = 0;
            // A failed read ends the pass without failing the estimate; a short one only moves the
            // offset by what it brought.
            if (CatchStatus([&] { got = stream.Read(offset, block->GetDataPointer()); }) != kNoErr) break;
            programStream.Feed(*block, got);
            offset += static_cast<SInt64>(got);
            if (headOnly && pictureSeen) break;
        }
    };
    pass(0, true);
    const std::optional<SInt64> length = stream.CopyProperty(kOrbByteStreamProperty_Length).AsInteger();
    // A stream shorter than a mebibyte, or one that reports no length, is read from its start.
    // Meeting the head twice does not alter the smallest or largest stamp.
    pass(std::max<SInt64>(0, length.value_or(0) - static_cast<SInt64>(kFeedSize)), false);

    Require(smallest.has_value(), kOrbErr_ValueNotAvailable);
    // Without a sequence header the picture length is unknown, and the estimate leaves the last
    // picture's time out.
    const SInt64 frame = sequence ? FrameDurationForFrameRate(*sequence) : 0;
    return static_cast<double>(static_cast<SInt64>(*largest - *smallest) + frame) / 90000.0;
}

}  // namespace KEL::FormatReaders
