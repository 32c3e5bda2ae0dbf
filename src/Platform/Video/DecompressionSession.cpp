#include "Platform/Video/DecompressionSession.h"

#include <cstring>
#include <map>

#include "Platform/Core/LibAV.h"
#include "Platform/Video/CodecStatus.h"
#include "Platform/Video/PixelConversion.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

namespace Cairn {

using VideoInternal::PictureView;

void ICMDecompressionFrameOptions::SetProperty(FourCC propertyClass, FourCC propertyID, UInt32 value) {
    const UInt64 key = (UInt64{propertyClass} << 32) | propertyID;
    for (auto& [known, stored] : mProperties) {
        if (known == key) {
            stored = value;
            return;
        }
    }
    mProperties.emplace_back(key, value);
}

namespace {

// The decoder for a codec type; none for uncompressed frames, which are only converted.
std::optional<AVCodecID> CodecFor(FourCC codecType) {
    switch (codecType) {
    case "mp2v"_4cc:
    case "m2v1"_4cc:
    case "hdv2"_4cc: return AV_CODEC_ID_MPEG2VIDEO;
    case kCodecType_DVNTSC:
    case kCodecType_DVPAL:
    case kCodecType_DVCProPAL:
    case kCodecType_DVCPro50NTSC:
    case kCodecType_DVCPro50PAL:
    case kCodecType_DVCProHD720p60:
    case kCodecType_DVCProHD720p50:
    case kCodecType_DVCProHD1080i60:
    case kCodecType_DVCProHD1080i50:
    case kCodecType_DVCProHD1080p30:
    case kCodecType_DVCProHD1080p25: return AV_CODEC_ID_DVVIDEO;
    case kCodecType_H264: return AV_CODEC_ID_H264;
    case kCodecType_JPEG: return AV_CODEC_ID_MJPEG;
    default: return std::nullopt;
    }
}

// The layout of uncompressed input.
int RawFormatFor(const ImageDescription& description) {
    const FourCC type = description.GetPixelFormatType();
    return VideoInternal::AVPixelFormatOf(type);
}

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

FourCC ChoosePixelFormat(const Dictionary* attributes) {
    if (!attributes) return kCVPixelFormatType_2vuy;
    const Value& value = attributes->Get(kCVPixelBufferPixelFormatTypeKey);
    const auto usable = [](const Value& candidate) -> std::optional<FourCC> {
        const std::optional<SInt64> number = candidate.AsInteger();
        if (!number || VideoInternal::AVPixelFormatOf(static_cast<FourCC>(*number)) < 0) return std::nullopt;
        return static_cast<FourCC>(*number);
    };
    if (const Array* list = value.As<Array>()) {
        for (const Value& candidate : *list) {
            if (const auto format = usable(candidate)) return *format;
        }
        Throw(kCodecErr_Unsupported);
    }
    if (value.IsNull()) return kCVPixelFormatType_2vuy;
    const auto format = usable(value);
    Require(format.has_value(), kCodecErr_Unsupported);
    return *format;
}

VideoDimensions ChooseSize(const Dictionary* attributes, VideoDimensions coded) {
    if (!attributes) return coded;
    const std::optional<SInt64> width = attributes->Get(kCVPixelBufferWidthKey).AsInteger();
    const std::optional<SInt64> height = attributes->Get(kCVPixelBufferHeightKey).AsInteger();
    if (!width || !height) return coded;
    Require(*width > 0 && *height > 0 && *width <= 8192 && *height <= 8192, kCodecErr_Unsupported);
    return {static_cast<SInt32>(*width), static_cast<SInt32>(*height)};
}

}  // namespace

class ICMDecompressionSession::Decoder {
public:
    Decoder(const ImageDescription& description, const Dictionary* attributes, TrackingCallback callback)
        : mCallback(std::move(callback)),
          mTags(description.GetTags()),
          mCodedSize(description.GetDimensions()),
          mPixelFormat(ChoosePixelFormat(attributes)),
          mRequestedSize(attributes ? ChooseSize(attributes, {}) : VideoDimensions{}) {
        ConfigureLibAVLogging();
        const std::optional<AVCodecID> codecID = CodecFor(description.GetCodecType());
        if (!codecID) {
            mRawFormat = RawFormatFor(description);
            Require(mRawFormat >= 0, kCodecErr_NoCodec);
            return;
        }
        const AVCodec* codec = avcodec_find_decoder(*codecID);
        Require(codec != nullptr, kCodecErr_NoCodec);
        mContext.reset(avcodec_alloc_context3(codec));
        Require(mContext != nullptr, kErr_OutOfMemory);
        // A frame must be out when its time is released, so slices share the work and no frame waits for a thread.
        mContext->thread_type = FF_THREAD_SLICE;
        mContext->thread_count = VideoInternal::WorkerThreadCount();
        mContext->width = mCodedSize.width;
        mContext->height = mCodedSize.height;
        if (const auto avcC = description.GetExtension(kImageDescriptionExtension_AVCConfiguration)) {
            mContext->extradata = static_cast<uint8_t*>(av_mallocz(avcC->size() + AV_INPUT_BUFFER_PADDING_SIZE));
            Require(mContext->extradata != nullptr, kErr_OutOfMemory);
            std::memcpy(mContext->extradata, avcC->data(), avcC->size());
            mContext->extradata_size = static_cast<int>(avcC->size());
        }
        Require(avcodec_open2(mContext.get(), codec, nullptr) >= 0, kCodecErr_NoCodec);
        mFrame.reset(av_frame_alloc());
        mPacket.reset(av_packet_alloc());
        Require(mFrame && mPacket, kErr_OutOfMemory);
    }

    void DecodeFrame(ByteSpan data, const ICMFrameTimeRecord& time, void* source) {
        mPending.emplace(time.value, time.duration);
        const Status result = mContext ? Submit(data, time) : Convert(data, time);
        TrackingInfo release{.result = result,
                             .trackingFlags = kICMDecompressionTracking_ReleaseSourceData,
                             .sourceFrameRefCon = source};
        mCallback(release);
        if (mContext) Receive();
        EmitDue();
    }

    void SetDisplayTime(SInt64 value) {
        mReleased = value;
        EmitDue();
    }

    void NoMoreInput() {
        if (!mContext) return;
        if (avcodec_send_packet(mContext.get(), nullptr) >= 0) Receive();
        avcodec_flush_buffers(mContext.get());
        mPending.clear();
        EmitDue();
    }

    void Flush() {
        NoMoreInput();
        while (!mParked.empty()) EmitFirst();
        mReleased.reset();
        mPending.clear();
    }

    FourCC GetPixelFormat() const { return mPixelFormat; }
    VideoDimensions GetOutputSize() const { return mRequestedSize.width > 0 ? mRequestedSize : mCodedSize; }

private:
    struct Parked {
        Ref<CVPixelBuffer> buffer;
        SInt64 duration = 0;
    };

    Status Submit(ByteSpan data, const ICMFrameTimeRecord& time) {
        if (av_new_packet(mPacket.get(), static_cast<int>(data.size())) < 0) return kErr_OutOfMemory;
        std::memcpy(mPacket->data, data.data(), data.size());
        mPacket->pts = time.value;
        mPacket->dts = (time.flags & kICMFrameTime_DecodeTimeIsValid) ? time.decodeTime : time.value;
        mPacket->duration = time.duration;
        const int result = avcodec_send_packet(mContext.get(), mPacket.get());
        av_packet_unref(mPacket.get());
        return result < 0 ? Status{kCodecErr_BadData} : Status{kNoErr};
    }

    // Uncompressed input needs only its pixels converted.
    Status Convert(ByteSpan data, const ICMFrameTimeRecord& time) {
        PictureView view{.width = mCodedSize.width, .height = mCodedSize.height, .format = mRawFormat};
        const int needed = av_image_fill_arrays(reinterpret_cast<uint8_t**>(view.data.data()), view.linesize.data(),
                                                reinterpret_cast<const uint8_t*>(data.data()),
                                                static_cast<AVPixelFormat>(mRawFormat), view.width, view.height, 1);
        if (needed < 0 || static_cast<std::size_t>(needed) > data.size()) return kCodecErr_BadData;
        return CatchStatus([&] { Park(view, time.value, false); });
    }

    void Receive() {
        for (;;) {
            const int result = avcodec_receive_frame(mContext.get(), mFrame.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
            if (result < 0) {
                mCallback({.result = kCodecErr_BadData});
                return;
            }
            PictureView view{.width = mFrame->width, .height = mFrame->height, .format = mFrame->format};
            for (int plane = 0; plane < 4; ++plane) {
                view.data[plane] = reinterpret_cast<std::byte*>(mFrame->data[plane]);
                view.linesize[plane] = mFrame->linesize[plane];
            }
            const SInt64 pts = mFrame->pts != AV_NOPTS_VALUE ? mFrame->pts : mFrame->best_effort_timestamp;
            const bool interlaced = mFrame->interlaced_frame || (mTags.fields && mTags.fields->IsInterlaced());
            const Status parked = CatchStatus([&] { Park(view, pts, interlaced); });
            if (parked != kNoErr) mCallback({.result = parked});
            av_frame_unref(mFrame.get());
        }
    }

    void Park(const PictureView& picture, SInt64 time, bool interlaced) {
        const VideoDimensions source{picture.width, picture.height};
        const VideoDimensions size = mRequestedSize.width > 0 ? mRequestedSize : source;
        if (!mPool || mPool->GetDimensions() != size) {
            mPool = CVPixelBufferPool::Create(size, mPixelFormat);
            mOutputTags = VideoInternal::ScaleTags(mTags, mCodedSize, size);
        }
        Ref<CVPixelBuffer> buffer = mPool->CreatePixelBuffer();
        mConverter.Convert(picture, VideoInternal::ViewOf(*buffer), interlaced);
        buffer->SetTags(mOutputTags);

        SInt64 duration = 0;
        if (const auto pending = mPending.find(time); pending != mPending.end()) {
            duration = pending->second;
            mPending.erase(pending);
        }
        mParked.emplace(time, Parked{std::move(buffer), duration});
    }

    void EmitDue() {
        while (!mParked.empty() && mReleased && mParked.begin()->first <= *mReleased) EmitFirst();
    }

    void EmitFirst() {
        auto first = mParked.extract(mParked.begin());
        TrackingInfo info{
            .trackingFlags = kICMDecompressionTracking_EmittingFrame | kICMDecompressionTracking_FrameDecoded,
            .pixelBuffer = first.mapped().buffer.Get(),
            .displayTime = first.key(),
            .displayDuration = first.mapped().duration,
            .validTimeFlags = kICMValidTime_DisplayTimeStampIsValid | kICMValidTime_DisplayDurationIsValid};
        mCallback(info);
    }

    const TrackingCallback mCallback;
    const ImageTags mTags;
    const VideoDimensions mCodedSize;
    const FourCC mPixelFormat;
    const VideoDimensions mRequestedSize;  // zero for the coded size
    int mRawFormat = -1;

    std::unique_ptr<AVCodecContext, CodecContextDeleter> mContext;
    std::unique_ptr<AVFrame, FrameDeleter> mFrame;
    std::unique_ptr<AVPacket, PacketDeleter> mPacket;
    VideoInternal::PixelConverter mConverter;
    Ref<CVPixelBufferPool> mPool;
    ImageTags mOutputTags;

    std::multimap<SInt64, SInt64> mPending;  // durations of frames under way, by presentation time
    std::multimap<SInt64, Parked> mParked;   // decoded frames, by presentation time
    std::optional<SInt64> mReleased;         // frames up to this time are due
};

Ref<ICMDecompressionSession> ICMDecompressionSession::Create(const ImageDescription& description,
                                                             const ICMDecompressionSessionOptions*,
                                                             const Dictionary* pixelBufferAttributes,
                                                             TrackingCallback callback) {
    Require(static_cast<bool>(callback), kErr_Param);
    return Adopt(new ICMDecompressionSession(
        std::make_unique<Decoder>(description, pixelBufferAttributes, std::move(callback))));
}

ICMDecompressionSession::ICMDecompressionSession(std::unique_ptr<Decoder> decoder) : mDecoder(std::move(decoder)) {}
ICMDecompressionSession::~ICMDecompressionSession() = default;

void ICMDecompressionSession::DecodeFrame(ByteSpan data, const ICMDecompressionFrameOptions*,
                                          const ICMFrameTimeRecord& time, void* sourceFrameRefCon) {
    Require((time.flags & kICMFrameTime_IsNonScheduledDisplayTime) != 0, kCodecErr_Unsupported);
    mDecoder->DecodeFrame(data, time, sourceFrameRefCon);
}

void ICMDecompressionSession::SetNonScheduledDisplayTime(SInt64 value, SInt32, UInt32) {
    mDecoder->SetDisplayTime(value);
}

void ICMDecompressionSession::NoMoreInput() {
    mDecoder->NoMoreInput();
}

void ICMDecompressionSession::Flush() {
    mDecoder->Flush();
}

FourCC ICMDecompressionSession::GetPixelFormatType() const {
    return mDecoder->GetPixelFormat();
}

VideoDimensions ICMDecompressionSession::GetOutputDimensions() const {
    return mDecoder->GetOutputSize();
}

}  // namespace Cairn
