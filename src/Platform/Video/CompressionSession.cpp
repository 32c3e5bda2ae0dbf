/*
 * Encodes pixel buffers into movie frames, through libavcodec or as packed 4:2:2, and hands each
 * result to the session's callback. A picture is queued first; once the frame rate is settled the
 * encoder opens, and the queue is converted and sent in order. Inside the encoder time is a frame
 * index, so caller stamps are turned into indexes on the way in and looked up again on the way
 * out, since packets may arrive in decode order. CompleteFrames must end a run: it drains delayed
 * packets and closes the encoder, and a later picture starts a new run with indexes from 0.
 */
#include "Platform/Video/CompressionSession.h"

#include <cmath>
#include <cstring>
#include <deque>
#include <map>

#include "Platform/Core/Bytes.h"
#include "Platform/Core/LibAV.h"
#include "Platform/MediaCore/DIF.h"
#include "Platform/Video/CodecStatus.h"
#include "Platform/Video/PixelConversion.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace Cairn {
namespace {

struct FrameRate {
    int numerator;
    int denominator;

    double Value() const { return double(numerator) / denominator; }
};

constexpr FrameRate kStandardRates[] = {{24000, 1001}, {24, 1}, {25, 1},       {30000, 1001},
                                        {30, 1},       {50, 1}, {60000, 1001}, {60, 1}};
constexpr FrameRate kRate2997{30000, 1001};
constexpr FrameRate kRate25{25, 1};

// The standard rate nearest to one frame in `ticks`.
FrameRate SnapRate(double framesPerSecond) {
    // Distance is the logarithm of the ratio, so it counts relative error and not the difference
    // in frames. 40 fps lies 10 from both 30 and 50, but ln(40/30) is 0.288 and ln(50/40) is
    // 0.223, so 50 is chosen. The argument must be positive; InferRate sees to that.
    const FrameRate* best = &kRate2997;
    for (const FrameRate& rate : kStandardRates) {
        if (std::abs(std::log(rate.Value() / framesPerSecond)) < std::abs(std::log(best->Value() / framesPerSecond)))
            best = &rate;
    }
    return *best;
}

struct CodecPlan {
    std::optional<AVCodecID> codec;  // none: packed 4:2:2 frames as they are
    // Null takes libavcodec's default encoder for the codec ID.
    const char* encoderName = nullptr;
    int pixelFormat = AV_PIX_FMT_NONE;
    const char* name = "";
    // DV has one size and one rate for each type.
    std::optional<VideoDimensions> fixedSize;
    // When set, the encoder can open on the first picture, with no second stamp to measure from.
    std::optional<FrameRate> fixedRate;
};

// Throws for a type that has no plan. The Encoder constructor calls this in its initializer list,
// so such a session is never created.
CodecPlan PlanFor(FourCC codecType) {
    const auto dv = [](int format, VideoDimensions size, FrameRate rate, const char* name) {
        return CodecPlan{AV_CODEC_ID_DVVIDEO, nullptr, format, name, size, rate};
    };
    switch (codecType) {
    case kCodecType_MPEG2Video: return {AV_CODEC_ID_MPEG2VIDEO, nullptr, AV_PIX_FMT_YUV420P, "MPEG-2 Video"};
    case kCodecType_H264: return {AV_CODEC_ID_H264, "libx264", AV_PIX_FMT_YUV420P, "H.264"};
    case kCodecType_JPEG: return {AV_CODEC_ID_MJPEG, nullptr, AV_PIX_FMT_YUVJ422P, "Photo - JPEG"};
    case kCVPixelFormatType_2vuy: return {std::nullopt, nullptr, AV_PIX_FMT_UYVY422, "Component Video - CCIR-601 uyvy"};
    case kCodecType_DVNTSC: return dv(AV_PIX_FMT_YUV411P, {720, 480}, kRate2997, "DV - NTSC");
    case kCodecType_DVPAL: return dv(AV_PIX_FMT_YUV420P, {720, 576}, kRate25, "DV - PAL");
    case kCodecType_DVCProPAL: return dv(AV_PIX_FMT_YUV411P, {720, 576}, kRate25, "DVCPRO - PAL");
    case kCodecType_DVCPro50NTSC: return dv(AV_PIX_FMT_YUV422P, {720, 480}, kRate2997, "DVCPRO50 - NTSC");
    case kCodecType_DVCPro50PAL: return dv(AV_PIX_FMT_YUV422P, {720, 576}, kRate25, "DVCPRO50 - PAL");
    case kCodecType_DVCProHD1080i60: return dv(AV_PIX_FMT_YUV422P, {1280, 1080}, kRate2997, "DVCPRO HD 1080i60");
    case kCodecType_DVCProHD1080i50: return dv(AV_PIX_FMT_YUV422P, {1440, 1080}, kRate25, "DVCPRO HD 1080i50");
    case kCodecType_DVCProHD720p60:
        return dv(AV_PIX_FMT_YUV422P, {960, 720}, FrameRate{60000, 1001}, "DVCPRO HD 720p60");
    case kCodecType_DVCProHD720p50: return dv(AV_PIX_FMT_YUV422P, {960, 720}, FrameRate{50, 1}, "DVCPRO HD 720p50");
    default: Throw(kCodecErr_NoCodec);
    }
}

bool IsHDVSize(VideoDimensions size) {
    return size == VideoDimensions{1440, 1080} || size == VideoDimensions{1280, 720};
}

// The libav free functions take the address of a pointer and null it. Here that is the deleter's
// own parameter, so the unique_ptr's pointer is not touched.
struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// Where each NAL unit of an Annex B stream starts and ends, without its start code.
std::vector<ByteSpan> SplitAnnexB(ByteSpan stream) {
    // The spans point into `stream` and own nothing, so they must not outlive it. Bytes before the
    // first start code are dropped.
    std::vector<ByteSpan> units;
    // npos means that no start code has been seen yet.
    std::size_t start = std::string::npos;
    std::size_t i = 0;
    while (i + 3 <= stream.size()) {
        if (stream[i] == std::byte{0} && stream[i + 1] == std::byte{0} && stream[i + 2] == std::byte{1}) {
            if (start != std::string::npos) {
                // A 4-byte start code is found at its second byte, which leaves its first zero at
                // the end of the unit before. In 00 00 00 01 67 AA 00 00 00 01 68 BB the second
                // match is at 7, so `end` steps back from 7 to 6 and the unit is 67 AA. Trimming
                // loses no data, because a NAL unit does not end in a zero byte.
                std::size_t end = i;
                while (end > start && stream[end - 1] == std::byte{0}) --end;
                units.push_back(stream.subspan(start, end - start));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    // The last unit has no start code after it, so it runs to the end of the stream.
    if (start != std::string::npos && start < stream.size()) units.push_back(stream.subspan(start));
    return units;
}

constexpr UInt8 kNALTypeSPS = 7;
constexpr UInt8 kNALTypePPS = 8;

UInt8 NALTypeOf(ByteSpan unit) {
    // The type is the low five bits of the header byte: 0x67 gives 7 and 0x68 gives 8. An empty
    // unit gives 0, which matches no type tested here.
    return unit.empty() ? 0 : ToUInt8(unit[0]) & 0x1F;
}

// The decoder configuration record of a stream whose parameter sets are in Annex B form.
std::vector<std::byte> MakeAVCConfiguration(ByteSpan headers) {
    std::vector<ByteSpan> sps, pps;
    for (const ByteSpan unit : SplitAnnexB(headers)) {
        if (NALTypeOf(unit) == kNALTypeSPS) sps.push_back(unit);
        if (NALTypeOf(unit) == kNALTypePPS) pps.push_back(unit);
    }
    // The record copies bytes 1 to 3 of the first SPS, hence at least 4 bytes.
    Require(!sps.empty() && sps[0].size() >= 4 && !pps.empty(), kCodecErr_EncodingFailed);
    // Version 1, then the profile, compatibility and level bytes of the SPS. The low two bits of
    // 0xFF say that NAL lengths take 4 bytes, which must agree with what ToLengthPrefixed writes.
    // The count of SPS units sits in the low five bits under three set bits, so one SPS gives
    // 0xE1.
    std::vector<std::byte> record{std::byte{1}, sps[0][1],       sps[0][2],
                                  sps[0][3],    std::byte{0xFF}, std::byte(0xE0 | sps.size())};
    const auto append = [&](ByteSpan unit) {
        // Parameter sets carry a 16-bit length, high byte first, unlike the 4-byte lengths of the
        // frames.
        record.push_back(std::byte(unit.size() >> 8));
        record.push_back(std::byte(unit.size() & 0xFF));
        record.insert(record.end(), unit.begin(), unit.end());
    };
    for (const ByteSpan unit : sps) append(unit);
    record.push_back(std::byte(pps.size()));
    for (const ByteSpan unit : pps) append(unit);
    return record;
}

// Each NAL unit behind a 4-byte length, parameter sets left to the configuration record.
std::vector<std::byte> ToLengthPrefixed(ByteSpan stream) {
    std::vector<std::byte> out;
    // A length replaces a start code of 3 or 4 bytes, so the output grows by at most one byte for
    // a unit; 16 spare bytes usually avoid a reallocation.
    out.reserve(stream.size() + 16);
    for (const ByteSpan unit : SplitAnnexB(stream)) {
        const UInt8 type = NALTypeOf(unit);
        if (type == kNALTypeSPS || type == kNALTypePPS || type == 9) continue;  // 9: access unit delimiter
        const UInt32 size = static_cast<UInt32>(unit.size());
        // High byte first: a unit of 0x1234 bytes gets 00 00 12 34.
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::byte((size >> shift) & 0xFF));
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

UInt8 ToBCD(UInt32 value) {
    // Tens go in the high four bits and units in the low four, so 29 becomes 0x29. Hundreds are
    // dropped.
    return static_cast<UInt8>((value / 10 % 10) << 4 | value % 10);
}

bool IsDropFrame(UInt32 type) {
    return type == kSMPTETimeType30Drop || type == kSMPTETimeType2997Drop || type == kSMPTETimeType60Drop ||
           type == kSMPTETimeType5994Drop;
}

// Writes the timecode into every sync block of the frame's subcode, where the encoder leaves empty packs.
void StampDVTimecode(MutableByteSpan frame, const SMPTETime& time) {
    // The time runs from frames up to hours, with the drop-frame flag in bit 6 of the frames byte.
    // Drop-frame 01:02:03;04 gives 0x44, 0x03, 0x02, 0x01 after the pack's type byte.
    const std::array<UInt8, DIF::kPackSize> pack{
        DIF::kTimecodePack, static_cast<UInt8>(ToBCD(time.mFrames) | (IsDropFrame(time.mType) ? 0x40 : 0)),
        ToBCD(time.mSeconds), ToBCD(time.mMinutes), ToBCD(time.mHours)};
    // A DV frame is a row of DIF sequences of equal size, each with its own subcode. The bound
    // leaves a partial sequence at the end untouched, so no write passes the end of the frame.
    for (std::size_t sequence = 0; sequence + DIF::kSequenceSize <= frame.size(); sequence += DIF::kSequenceSize) {
        for (std::size_t block = 0; block < DIF::kSubcodeBlocks; ++block) {
            for (std::size_t syncBlock = 0; syncBlock < DIF::kSyncBlocksPerSubcodeBlock; ++syncBlock) {
                std::byte* target = &frame[sequence + DIF::SubcodePackOffset(block, syncBlock)];
                std::memcpy(target, pack.data(), pack.size());
            }
        }
    }
}

UInt32 SampleFlagsFor(FourCC frameType, bool intraOnly) {
    // In a stream of intra frames each one is a key frame, which is stated as 0.
    if (intraOnly) return 0;
    switch (frameType) {
    case 'P':
        return mediaSampleEarlierDisplayTimesAllowed | mediaSampleDependsOnOthers | mediaSampleIsDependedOnByOthers |
               mediaSampleNotSync;
    case 'B': return mediaSampleDependsOnOthers | mediaSampleIsNotDependedOnByOthers | mediaSampleNotSync;
    default:
        return mediaSampleEarlierDisplayTimesAllowed | mediaSampleDoesNotDependOnOthers |
               mediaSampleIsDependedOnByOthers;
    }
}

}  // namespace

// Either closed, with pictures gathering in mWaiting, or open, with the rate, the first stamp and
// any codec context fixed. Open and CompleteFrames move between the two. The description comes
// from the first picture of all and outlasts each run.
class ICMCompressionSession::Encoder {
public:
    Encoder(VideoDimensions dimensions, FourCC codecType, SInt32 timescale, const ICMCompressionSessionOptions* options,
            EncodedFrameOutputCallback callback)
        : mCodecType(codecType),
          mPlan(PlanFor(codecType)),
          mAskedSize(dimensions),
          mSize(mPlan.fixedSize.value_or(dimensions)),
          mTimescale(timescale),
          mSettings(options ? CompressionSettings(*options) : CompressionSettings{}),
          mCallback(std::move(callback)) {
        ConfigureLibAVLogging();
        // Both sides must be even because the planned formats share chroma samples between
        // neighbouring pixels. For DV the plan's own size is tested, not the size asked for.
        Require(mSize.width > 0 && mSize.height > 0 && mSize.width % 2 == 0 && mSize.height % 2 == 0,
                kCodecErr_Unsupported);
        Require(timescale > 0, kErr_Param);
        if (mPlan.codec) {
            // H.264 asks for its encoder by name because Open sets options that belong to libx264,
            // such as crf and preset.
            const AVCodec* codec = mPlan.encoderName ? avcodec_find_encoder_by_name(mPlan.encoderName)
                                                     : avcodec_find_encoder(*mPlan.codec);
            Require(codec != nullptr, kCodecErr_NoCodec);
            mCodec = codec;
        }
        // One packet serves every Receive call, which unreferences it after copying the contents
        // out.
        mPacket.reset(av_packet_alloc());
        Require(mPacket != nullptr, kErr_OutOfMemory);
    }

    void EncodeFrame(const CVPixelBuffer& picture, SInt64 stamp) {
        if (!mDescription) MakeDescription(picture);
        // The picture may have to wait for a later call, so the queue holds a reference. The cast
        // is needed only because Ref holds a non-const type; the picture is read, not changed.
        mWaiting.push_back({Retain(const_cast<CVPixelBuffer*>(&picture)), stamp});
        if (!mOpen) {
            // The rate is taken from the distance between the first two stamps, so the first
            // picture waits for a second. Plans with a fixed rate and packed frames go ahead at
            // once.
            if (mWaiting.size() < 2 && !mPlan.fixedRate && mPlan.codec) return;
            Open();
        }
        SendWaiting();
    }

    void CompleteFrames() {
        if (mWaiting.empty() && !mOpen) return;
        // A run of a single picture is still unopened here; InferRate then chooses a rate by the
        // picture's height.
        if (!mOpen) Open();
        SendWaiting();
        if (mContext) {
            // A null frame tells the encoder that no more input comes, so it releases the frames
            // it held back for reordering and lookahead, and Receive reads until the end of the
            // stream.
            Check(Send(nullptr));
            Receive();
        }
        // A drained encoder takes no more frames, so the context is dropped and the next picture
        // opens another. Indexes then restart from a new first stamp, and entries left in the maps
        // would be matched to the wrong frames.
        mContext.reset();
        mOpen = false;
        mStamps.clear();
        mTimecodes.clear();
    }

    std::optional<ImageDescription> GetDescription() const { return mDescription; }

private:
    struct Waiting {
        Ref<CVPixelBuffer> picture;
        SInt64 stamp;
    };

    void MakeDescription(const CVPixelBuffer& picture) {
        ImageDescription description(mCodecType, mSize);
        description.SetName(mPlan.name);
        // Zero marks a codec without frames that depend on others. An empty `codec` compares
        // unequal to both IDs, so packed frames count as such too.
        if (mPlan.codec != AV_CODEC_ID_MPEG2VIDEO && mPlan.codec != AV_CODEC_ID_H264) description.SetTemporalQuality(0);
        const ImageTags source = picture.GetTags();
        ImageTags tags = VideoInternal::ScaleTags(source, picture.GetDimensions(), mSize);
        // The settings describe pictures of the size asked; a codec of one size shows them at its own.
        const ImageTags asked = VideoInternal::ScaleTags(
            {.cleanAperture = mSettings.cleanAperture, .pixelAspectRatio = mSettings.pixelAspectRatio}, mAskedSize,
            mSize);
        // Settings are applied after the picture's own tags, so they win where both are given.
        if (mSettings.cleanAperture) tags.cleanAperture = asked.cleanAperture;
        if (mSettings.pixelAspectRatio) tags.pixelAspectRatio = asked.pixelAspectRatio;
        if (mSettings.fields) tags.fields = mSettings.fields;
        // Decided once, from the first picture and the settings; conversion and encoder flags
        // follow it for all later pictures.
        mInterlaced = tags.fields && tags.fields->IsInterlaced();
        description.SetTags(tags);
        mDescription = description;
    }

    // Needs at least one waiting picture, whose stamp becomes the origin of the frame indexes.
    // Both callers make sure of it.
    void Open() {
        const FrameRate rate = mPlan.fixedRate ? *mPlan.fixedRate : InferRate();
        mRate = rate;
        mFirstStamp = mWaiting.front().stamp;
        mLastIndex.reset();
        if (!mPlan.codec) {
            mOpen = true;
            return;
        }
        mContext.reset(avcodec_alloc_context3(mCodec));
        Require(mContext != nullptr, kErr_OutOfMemory);
        AVCodecContext& context = *mContext;
        context.width = mSize.width;
        context.height = mSize.height;
        context.pix_fmt = static_cast<AVPixelFormat>(mPlan.pixelFormat);
        // One tick of the encoder's clock is one frame, 1001/30000 s at 29.97 fps, so a frame
        // index serves directly as a pts.
        context.time_base = {rate.denominator, rate.numerator};
        context.framerate = {rate.numerator, rate.denominator};
        if (mDescription) {
            const ImageTags tags = mDescription->GetTags();
            if (tags.pixelAspectRatio) {
                context.sample_aspect_ratio = {static_cast<int>(tags.pixelAspectRatio->horizontalSpacing),
                                               static_cast<int>(tags.pixelAspectRatio->verticalSpacing)};
            }
        }
        const int threads = VideoInternal::WorkerThreadCount();
        if (mPlan.codec == AV_CODEC_ID_H264) {
            // Puts the SPS and PPS into extradata when the encoder opens. The configuration record
            // below is built from there, and without the flag the check on extradata_size would
            // fail.
            context.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
            context.thread_count = std::min(threads, 4);
            if (mSettings.averageBitRate > 0) {
                context.bit_rate = mSettings.averageBitRate;
            } else {
                // Without a bit rate, constant quality is used and the size of the stream follows
                // the content.
                av_opt_set(context.priv_data, "crf", "18", 0);
            }
            av_opt_set(context.priv_data, "preset", "faster", 0);
            av_opt_set_int(context.priv_data, "rc-lookahead", 10, 0);
            if (mSettings.maxKeyFrameInterval > 0) context.gop_size = static_cast<int>(mSettings.maxKeyFrameInterval);
        } else if (mPlan.codec == AV_CODEC_ID_DVVIDEO) {
            context.thread_count = 1;  // a DV frame is small and quick to encode
        } else {
            // Slice threads split the work within a picture, so they do not add the frame of delay
            // per thread that frame threading does.
            context.thread_type = FF_THREAD_SLICE;
            context.thread_count = threads;
        }
        if (mPlan.codec == AV_CODEC_ID_MPEG2VIDEO) ConfigureMPEG2(context);
        if (mPlan.codec == AV_CODEC_ID_MJPEG) {
            if (mSettings.averageBitRate > 0) {
                context.bit_rate = mSettings.averageBitRate;
            } else {
                // A fixed quantizer of 2; libavcodec wants it in lambda units, hence the factor.
                context.flags |= AV_CODEC_FLAG_QSCALE;
                context.global_quality = FF_QP2LAMBDA * 2;
            }
        }
        // DV is interlaced by its standard, and JPEG codes whole pictures only.
        if (mInterlaced && (mPlan.codec == AV_CODEC_ID_MPEG2VIDEO || mPlan.codec == AV_CODEC_ID_H264))
            context.flags |= AV_CODEC_FLAG_INTERLACED_DCT;
        Require(avcodec_open2(mContext.get(), mCodec, nullptr) >= 0, kCodecErr_Unsupported);
        if (mPlan.codec == AV_CODEC_ID_H264 && mDescription) {
            Require(context.extradata_size > 0, kCodecErr_EncodingFailed);
            // The record exists only once the encoder is open, so a description read while the
            // first picture still waits does not have it yet.
            mDescription->SetExtension(
                kImageDescriptionExtension_AVCConfiguration,
                MakeAVCConfiguration(ByteSpan(reinterpret_cast<const std::byte*>(context.extradata),
                                              static_cast<std::size_t>(context.extradata_size))));
        }
        mOpen = true;
    }

    void ConfigureMPEG2(AVCodecContext& context) {
        context.max_b_frames = 2;
        // Closed groups, so that each I picture is a place to start; the encoder then cuts no group at a scene change.
        context.flags |= AV_CODEC_FLAG_CLOSED_GOP;
        av_opt_set_int(&context, "sc_threshold", 1'000'000'000, AV_OPT_SEARCH_CHILDREN);
        // This holds for other sizes than HDV; the HDV branch below replaces it, even when a key
        // frame interval was set.
        context.gop_size = mSettings.maxKeyFrameInterval > 0 ? static_cast<int>(mSettings.maxKeyFrameInterval) : 15;
        if (IsHDVSize(mSize)) {
            // HDV: a constant rate, its group of pictures, and no I picture where a scene changes.
            const bool is1080 = mSize.height == 1080;
            const SInt64 bitRate =
                mSettings.averageBitRate > 0 ? mSettings.averageBitRate : (is1080 ? 25'000'000 : 19'700'000);
            // Equal minimum and maximum rates make the stream constant; the buffer size then
            // limits how far single pictures may stray from the average.
            context.bit_rate = context.rc_max_rate = context.rc_min_rate = bitRate;
            context.rc_buffer_size = 7'340'032;
            // Three quarters of 7,340,032 is 5,505,024 bits. The product before the division still
            // fits an int.
            context.rc_initial_buffer_occupancy = context.rc_buffer_size * 3 / 4;
            context.gop_size = is1080 ? 15 : 6;
            context.max_b_frames = 2;
        } else if (mSettings.averageBitRate > 0) {
            context.bit_rate = mSettings.averageBitRate;
        } else {
            context.flags |= AV_CODEC_FLAG_QSCALE;
            context.global_quality = FF_QP2LAMBDA * 2;
        }
    }

    FrameRate InferRate() const {
        if (mWaiting.size() >= 2) {
            // Only the first two stamps count. At timescale 600, stamps 0 and 25 give 600 / 25 =
            // 24 fps. Equal or falling stamps tell nothing, so the height decides instead.
            const SInt64 ticks = mWaiting[1].stamp - mWaiting[0].stamp;
            if (ticks > 0) return SnapRate(double(mTimescale) / double(ticks));
        }
        // 576 lines, or 288 for half height, are taken as PAL at 25 fps; any other height gets
        // 29.97.
        return mSize.height == 576 || mSize.height == 288 ? kRate25 : kRate2997;
    }

    SInt64 IndexOf(SInt64 stamp) {
        // Rounding absorbs small errors in the stamps: at 29.97 fps and timescale 30000, stamp
        // 1000 gives 0.999 and so index 1, as 1001 does. A gap in the stamps stays a gap in the
        // indexes.
        const double frames = double(stamp - mFirstStamp) * mRate.numerator / (double(mRate.denominator) * mTimescale);
        SInt64 index = std::llround(frames);
        // Encoders need rising pts values, and mStamps holds one entry for an index. A repeated or
        // earlier stamp therefore takes the next free index: stamps 0 and 0 become 0 and 1, and
        // each still gets its own stamp back in Deliver.
        if (mLastIndex && index <= *mLastIndex) index = *mLastIndex + 1;
        mLastIndex = index;
        return index;
    }

    SInt64 StampOf(SInt64 index) const {
        // Counts from the first stamp each time, so rounding errors do not add up. At 29.97 fps
        // and timescale 600, index 24 is 480.48, so 480, and index 25 is 500.5, so 501; that frame
        // lasts 21 ticks where most last 20.
        return mFirstStamp + std::llround(double(index) * mRate.denominator * mTimescale / mRate.numerator);
    }

    void SendWaiting() {
        while (!mWaiting.empty()) {
            const Waiting waiting = std::move(mWaiting.front());
            // Taken off the queue before encoding, so a picture whose encoding throws is not sent
            // again.
            mWaiting.pop_front();
            const SInt64 index = IndexOf(waiting.stamp);
            // Recorded before sending, because SendPicture may already deliver this frame through
            // Receive.
            mStamps[index] = waiting.stamp;
            if (const auto timecode =
                    waiting.picture->GetAttachment(kCairnPixelBufferAttachmentKey_SMPTETime).AsRecord<SMPTETime>()) {
                if (timecode->mFlags & kSMPTETimeValid) mTimecodes[index] = *timecode;
            }
            if (!mPlan.codec) {
                DeliverRaw(*waiting.picture, index);
                continue;
            }
            Check(SendPicture(*waiting.picture, index));
        }
    }

    Status SendPicture(const CVPixelBuffer& picture, SInt64 index) {
        // Each picture gets a new frame, since the encoder may keep a reference to earlier ones
        // while it reorders.
        std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
        Require(frame != nullptr, kErr_OutOfMemory);
        frame->width = mSize.width;
        frame->height = mSize.height;
        frame->format = mPlan.pixelFormat;
        Require(av_frame_get_buffer(frame.get(), 0) >= 0, kErr_OutOfMemory);
        VideoInternal::PictureView to{.width = mSize.width, .height = mSize.height, .format = mPlan.pixelFormat};
        for (int plane = 0; plane < 4; ++plane) {
            to.data[plane] = reinterpret_cast<std::byte*>(frame->data[plane]);
            to.linesize[plane] = frame->linesize[plane];
        }
        mConverter.Convert(VideoInternal::ViewOf(picture), to, mInterlaced);
        frame->pts = index;
        frame->interlaced_frame = mInterlaced;
        // Interlaced pictures count as top field first unless the description says bottom first.
        frame->top_field_first = mInterlaced && !(mDescription && mDescription->GetTags().fields &&
                                                  mDescription->GetTags().fields->IsBottomFirst());
        // Frame-type hints are only hints: forcing an I picture for each would leave a stream without P frames.
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        const Status status = Send(frame.get());
        // Emptying the encoder after each picture keeps its output from filling up, which would
        // make it refuse the next one.
        if (status == kNoErr) Receive();
        return status;
    }

    Status Send(AVFrame* frame) {
        return avcodec_send_frame(mContext.get(), frame) < 0 ? Status{kCodecErr_EncodingFailed} : Status{kNoErr};
    }

    void Receive() {
        for (;;) {
            const int result = avcodec_receive_packet(mContext.get(), mPacket.get());
            // EAGAIN means that the encoder wants more input, EOF that it is drained. Neither is a
            // failure.
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
            if (result < 0) {
                Check(mCallback(kCodecErr_EncodingFailed, nullptr));
                return;
            }
            // The key flag alone cannot tell B from P. Where the encoder attaches quality
            // statistics, their fifth byte holds the picture type and overrides the guess.
            FourCC frameType = 'P';
            if (mPacket->flags & AV_PKT_FLAG_KEY) frameType = 'I';
            std::size_t statsSize = 0;
            if (const uint8_t* stats = av_packet_get_side_data(mPacket.get(), AV_PKT_DATA_QUALITY_STATS, &statsSize);
                stats && statsSize >= 5) {
                if (stats[4] == AV_PICTURE_TYPE_I) frameType = 'I';
                if (stats[4] == AV_PICTURE_TYPE_P) frameType = 'P';
                if (stats[4] == AV_PICTURE_TYPE_B) frameType = 'B';
            }
            const ByteSpan bytes(reinterpret_cast<const std::byte*>(mPacket->data), std::size_t(mPacket->size));
            // Data and times are copied out before av_packet_unref, after which `bytes` would
            // point to freed memory.
            ICMEncodedFrame::Contents contents;
            contents.data = mPlan.codec == AV_CODEC_ID_H264 ? ToLengthPrefixed(bytes)
                                                            : std::vector<std::byte>(bytes.begin(), bytes.end());
            contents.frameType = frameType;
            const SInt64 pts = mPacket->pts;
            const SInt64 dts = mPacket->dts != AV_NOPTS_VALUE ? mPacket->dts : pts;
            av_packet_unref(mPacket.get());
            if (mPlan.codec == AV_CODEC_ID_DVVIDEO) {
                // The timecode is looked up by pts, and so belongs to the picture that was encoded
                // and not to the one sent last.
                if (const auto timecode = mTimecodes.find(pts); timecode != mTimecodes.end()) {
                    StampDVTimecode(contents.data, timecode->second);
                }
            }
            // Done for every codec, though only DV uses the value, so that the map does not grow
            // through a long run.
            mTimecodes.erase(pts);
            Deliver(std::move(contents), pts, dts);
        }
    }

    void DeliverRaw(const CVPixelBuffer& picture, SInt64 index) {
        ICMEncodedFrame::Contents contents;
        const std::size_t rowBytes = CVPixelBuffer::GetPackedBytesPerRow(mSize.width, kCVPixelFormatType_2vuy);
        // The picture is converted straight into the frame's own data, with no encoder and no
        // delay, so decode and display index are the same.
        contents.data.resize(rowBytes * std::size_t(mSize.height));
        VideoInternal::PictureView to{.width = mSize.width, .height = mSize.height, .format = mPlan.pixelFormat};
        to.data[0] = contents.data.data();
        to.linesize[0] = static_cast<int>(rowBytes);
        mConverter.Convert(VideoInternal::ViewOf(picture), to, mInterlaced);
        contents.frameType = 'I';
        mTimecodes.erase(index);
        Deliver(std::move(contents), index, index);
    }

    void Deliver(ICMEncodedFrame::Contents contents, SInt64 pts, SInt64 dts) {
        const auto stamp = mStamps.find(pts);
        // The caller's exact stamp is preferred to the one worked out from the index, which may
        // differ by the rounding in IndexOf.
        contents.displayTimeStamp = stamp != mStamps.end() ? stamp->second : StampOf(pts);
        if (stamp != mStamps.end()) mStamps.erase(stamp);
        // With B frames the first dts may be negative, which gives a time before the first stamp:
        // at 25 fps and timescale 600, a dts of -1 is 24 ticks earlier.
        contents.decodeTimeStamp = StampOf(dts);
        contents.displayDuration = StampOf(pts + 1) - StampOf(pts);
        contents.validTimeFlags = kICMValidTime_DisplayTimeStampIsValid | kICMValidTime_DecodeTimeStampIsValid |
                                  kICMValidTime_DisplayDurationIsValid;
        contents.mediaSampleFlags = SampleFlagsFor(
            contents.frameType, mPlan.codec != AV_CODEC_ID_MPEG2VIDEO && mPlan.codec != AV_CODEC_ID_H264);
        const Ref<ICMEncodedFrame> frame = ICMEncodedFrame::Create(std::move(contents));
        Check(mCallback(kNoErr, frame.Get()));
    }

    const FourCC mCodecType;
    const CodecPlan mPlan;
    const VideoDimensions mAskedSize;
    // Must stay declared after mPlan, whose fixed size it reads during construction.
    const VideoDimensions mSize;
    const SInt32 mTimescale;
    const CompressionSettings mSettings;
    const EncodedFrameOutputCallback mCallback;
    // Belongs to libavcodec and is not freed here. Null for packed frames.
    const AVCodec* mCodec = nullptr;

    std::optional<ImageDescription> mDescription;
    bool mInterlaced = false;
    bool mOpen = false;
    FrameRate mRate = kRate2997;
    SInt64 mFirstStamp = 0;
    std::optional<SInt64> mLastIndex;
    std::deque<Waiting> mWaiting;      // until the rate is known
    // Deliver removes an entry when its frame comes out, and CompleteFrames clears what is left.
    std::map<SInt64, SInt64> mStamps;  // the stamps of frames under way, by frame index
    std::map<SInt64, SMPTETime> mTimecodes;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> mContext;
    std::unique_ptr<AVPacket, PacketDeleter> mPacket;
    VideoInternal::PixelConverter mConverter;
};

Ref<ICMCompressionSession> ICMCompressionSession::Create(VideoDimensions dimensions, FourCC codecType, SInt32 timescale,
                                                         const ICMCompressionSessionOptions* options,
                                                         EncodedFrameOutputCallback callback) {
    Require(static_cast<bool>(callback), kErr_Param);
    return Adopt(new ICMCompressionSession(
        std::make_unique<Encoder>(dimensions, codecType, timescale, options, std::move(callback))));
}

ICMCompressionSession::ICMCompressionSession(std::unique_ptr<Encoder> encoder) : mEncoder(std::move(encoder)) {}
// Defined here because Encoder is complete only in this file, and unique_ptr needs the whole type
// to delete it.
ICMCompressionSession::~ICMCompressionSession() = default;

void ICMCompressionSession::EncodeFrame(const CVPixelBuffer& pixelBuffer, SInt64 displayTimeStamp, SInt64,
                                        UInt32 validTimeFlags, const ICMCompressionFrameOptions*) {
    // The rate and the order of frames are worked out from display stamps, so a picture without
    // one is refused. The duration and the frame options are not used.
    Require((validTimeFlags & kICMValidTime_DisplayTimeStampIsValid) != 0, kErr_Param);
    mEncoder->EncodeFrame(pixelBuffer, displayTimeStamp);
}

void ICMCompressionSession::CompleteFrames() {
    mEncoder->CompleteFrames();
}

std::optional<ImageDescription> ICMCompressionSession::GetImageDescription() const {
    // Empty until the first picture has been given to EncodeFrame.
    return mEncoder->GetDescription();
}

}  // namespace Cairn
