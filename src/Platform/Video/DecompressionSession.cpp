/*
 * Turns compressed or raw frames into pixel buffers and hands them to a tracking callback, and to
 * a visual context if there is one. The public session only forwards to Impl, which chooses a path
 * by the frame's time: none decodes and emits at once, a non-scheduled time parks the picture
 * until the display time reaches it, and a time base goes through a FrameScheduler that calls back
 * into Impl. The paths share one Decoder under its own mutex, while parked and kept pictures sit
 * under a second one. Impl holds neither mutex when it calls the callback.
 */
#include "Platform/Video/DecompressionSession.h"

#include <cstring>
#include <map>

#include "Platform/Core/LibAV.h"
#include "Platform/Video/CodecStatus.h"
#include "Platform/Video/FrameScheduler.h"
#include "Platform/Video/PixelConversion.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

namespace Cairn {

using VideoInternal::DecodedPicture;
using VideoInternal::DecodeOutcome;
using VideoInternal::PictureView;

void ICMDecompressionFrameOptions::SetProperty(FourCC propertyClass, FourCC propertyID, UInt32 value) {
    // The class fills the upper half and the ID the lower: class 1 with ID 2 gives
    // 0x0000000100000002. Widening comes first because shifting a 32-bit value by 32 is undefined.
    const UInt64 key = (UInt64{propertyClass} << 32) | propertyID;
    for (auto& [known, stored] : mProperties) {
        if (known == key) {
            // Setting a known key again replaces its value, so the list holds each key once.
            stored = value;
            return;
        }
    }
    mProperties.emplace_back(key, value);
}

namespace {

// The decoder for a codec type; none for uncompressed frames, which are only converted.
std::optional<AVCodecID> CodecFor(FourCC codecType) {
    if (IsMPEG2VideoCodecType(codecType)) return AV_CODEC_ID_MPEG2VIDEO;
    switch (codecType) {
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
    // Unknown codec types end up here too. The Decoder then looks for a raw pixel layout and gives
    // up with kCodecErr_NoCodec if there is none.
    default: return std::nullopt;
    }
}

// The layout of uncompressed input.
int RawFormatFor(const ImageDescription& description) {
    const FourCC type = description.GetPixelFormatType();
    // Negative when the type has no libav counterpart; the Decoder's constructor tests for that.
    return VideoInternal::AVPixelFormatOf(type);
}

struct CodecContextDeleter {
    // This also frees the extradata that the Decoder's constructor attaches, so nothing else may
    // free it.
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// Picks the output pixel format. Without attributes or without the key it is 2vuy. A single value
// must be convertible, and from a list the first convertible entry wins, so the caller's order is
// the order of preference. A list with no usable entry, even an empty one, throws instead of
// falling back to 2vuy.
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
    // Width and height count only as a pair; with one of them missing the request is ignored.
    if (!width || !height) return coded;
    // Tested on the 64-bit values, before the narrowing below could turn a huge number into a
    // plausible one.
    Require(*width > 0 && *height > 0 && *width <= 8192 && *height <= 8192, kCodecErr_Unsupported);
    return {static_cast<SInt32>(*width), static_cast<SInt32>(*height)};
}

}  // namespace

// The codec itself: frames in, pictures out, with no callbacks. One thread at a time.
class ICMDecompressionSession::Decoder {
public:
    Decoder(const ImageDescription& description, const Dictionary* attributes)
        : mTags(description.GetTags()),
          mCodedSize(description.GetDimensions()),
          mPixelFormat(ChoosePixelFormat(attributes)),
          mRequestedSize(attributes ? ChooseSize(attributes, {}) : VideoDimensions{}) {
        ConfigureLibAVLogging();
        const std::optional<AVCodecID> codecID = CodecFor(description.GetCodecType());
        if (!codecID) {
            mRawFormat = RawFormatFor(description);
            // From here on a null mContext marks raw input: Decode and Drain branch on it, and no
            // frame or packet is allocated.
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
        // Each MPEG-2 picture comes out as soon as it is decoded, and the session orders them by time: otherwise a
        // reference picture stays inside until the next one comes, and the first picture of a start-up never shows.
        if (*codecID == AV_CODEC_ID_MPEG2VIDEO) mContext->flags |= AV_CODEC_FLAG_LOW_DELAY;
        mContext->width = mCodedSize.width;
        mContext->height = mCodedSize.height;
        if (const auto avcC = description.GetExtension(kImageDescriptionExtension_AVCConfiguration)) {
            // libavcodec's bit readers may run past the end of the extradata, so it needs zeroed
            // padding behind it; av_mallocz clears the whole block.
            mContext->extradata = static_cast<uint8_t*>(av_mallocz(avcC->size() + AV_INPUT_BUFFER_PADDING_SIZE));
            Require(mContext->extradata != nullptr, kErr_OutOfMemory);
            std::memcpy(mContext->extradata, avcC->data(), avcC->size());
            mContext->extradata_size = static_cast<int>(avcC->size());
        }
        // Threads, flags, size and extradata have to be in place before this call, which reads
        // them to set up the decoder.
        Require(avcodec_open2(mContext.get(), codec, nullptr) >= 0, kCodecErr_NoCodec);
        mFrame.reset(av_frame_alloc());
        mPacket.reset(av_packet_alloc());
        Require(mFrame && mPacket, kErr_OutOfMemory);
    }

    DecodeOutcome Decode(ByteSpan data, const ICMFrameTimeRecord& time) {
        DecodeOutcome outcome;
        // A frame that never gives a picture leaves its duration behind; the oldest of those go.
        while (mPending.size() >= kMostPending) mPending.erase(mPending.begin());
        // Stored before decoding because the picture may come out within this same call, and Make
        // looks its duration up by time. At 64 entries the one with the smallest time goes first,
        // so the map stays bounded on a damaged stream.
        mPending.emplace(time.value, time.duration);
        outcome.result = mContext ? Submit(data, time) : Convert(data, time, outcome);
        // Runs even when Submit failed, so that pictures already finished inside the decoder still
        // come out.
        if (mContext) Receive(outcome);
        return outcome;
    }

    // Drains the decoder, so that it takes a new stream.
    DecodeOutcome Drain() {
        DecodeOutcome outcome;
        if (!mContext) return outcome;
        // A null packet starts the drain, after which Receive collects pictures until the decoder
        // reports its end.
        if (avcodec_send_packet(mContext.get(), nullptr) >= 0) Receive(outcome);
        // A drained decoder refuses packets until it is flushed. Durations still pending belong to
        // the old stream and would otherwise be matched to equal times in the new one.
        avcodec_flush_buffers(mContext.get());
        mPending.clear();
        return outcome;
    }

private:
    Status Submit(ByteSpan data, const ICMFrameTimeRecord& time) {
        if (av_new_packet(mPacket.get(), static_cast<int>(data.size())) < 0) return kErr_OutOfMemory;
        // The packet holds its own padded copy, so the decoder does not read the caller's bytes
        // after this call.
        std::memcpy(mPacket->data, data.data(), data.size());
        mPacket->pts = time.value;
        // Without a valid decode time the presentation time stands in for it.
        mPacket->dts = (time.flags & kICMFrameTime_DecodeTimeIsValid) ? time.decodeTime : time.value;
        mPacket->duration = time.duration;
        // Decode calls Receive after each packet until the decoder wants more input, so a send
        // does not find it blocked by waiting pictures.
        const int result = avcodec_send_packet(mContext.get(), mPacket.get());
        av_packet_unref(mPacket.get());
        return result < 0 ? Status{kCodecErr_BadData} : Status{kNoErr};
    }

    // Uncompressed input needs only its pixels converted.
    Status Convert(ByteSpan data, const ICMFrameTimeRecord& time, DecodeOutcome& outcome) {
        PictureView view{.width = mCodedSize.width, .height = mCodedSize.height, .format = mRawFormat};
        // Points the planes into the caller's data without copying and returns the size of the
        // picture with unpadded rows. For 720 by 480 at 2 bytes per pixel that is 691200 bytes;
        // fewer are refused as bad data, extra ones ignored.
        const int needed = av_image_fill_arrays(reinterpret_cast<uint8_t**>(view.data.data()), view.linesize.data(),
                                                reinterpret_cast<const uint8_t*>(data.data()),
                                                static_cast<AVPixelFormat>(mRawFormat), view.width, view.height, 1);
        if (needed < 0 || static_cast<std::size_t>(needed) > data.size()) return kCodecErr_BadData;
        // The view borrows the caller's bytes, so the conversion has to finish here. A failure
        // becomes the frame's status instead of leaving Decode as an exception.
        return CatchStatus([&] { outcome.pictures.push_back(Make(view, time.value, false)); });
    }

    void Receive(DecodeOutcome& outcome) {
        // One packet may yield no picture or several, so this loops until the decoder asks for
        // more input or reaches its end.
        for (;;) {
            const int result = avcodec_receive_frame(mContext.get(), mFrame.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
            if (result < 0) {
                outcome.errors.push_back(kCodecErr_BadData);
                return;
            }
            // Size and format come from the decoded frame and not from the description, so a
            // change within the stream is followed.
            PictureView view{.width = mFrame->width, .height = mFrame->height, .format = mFrame->format};
            for (int plane = 0; plane < 4; ++plane) {
                view.data[plane] = reinterpret_cast<std::byte*>(mFrame->data[plane]);
                view.linesize[plane] = mFrame->linesize[plane];
            }
            // A frame without its own stamp takes libavcodec's estimate, so that it still has a
            // place in time.
            const SInt64 pts = mFrame->pts != AV_NOPTS_VALUE ? mFrame->pts : mFrame->best_effort_timestamp;
            // Either the frame's flag or the description's field tags is enough to convert it as
            // interlaced.
            const bool interlaced = mFrame->interlaced_frame || (mTags.fields && mTags.fields->IsInterlaced());
            const Status made = CatchStatus([&] { outcome.pictures.push_back(Make(view, pts, interlaced)); });
            // One picture that cannot be converted costs only itself; the loop goes on to the
            // next.
            if (made != kNoErr) outcome.errors.push_back(made);
            av_frame_unref(mFrame.get());
        }
    }

    DecodedPicture Make(const PictureView& picture, SInt64 time, bool interlaced) {
        const VideoDimensions source{picture.width, picture.height};
        const VideoDimensions size = mRequestedSize.width > 0 ? mRequestedSize : source;
        // The pool and its tags depend on the output size alone, so they are rebuilt together when
        // it changes. Without a requested size, a stream going from 1440 by 1080 to 1920 by 1080
        // gets a new pool here and tags scaled to match.
        if (!mPool || mPool->GetDimensions() != size) {
            mPool = CVPixelBufferPool::Create(size, mPixelFormat);
            mOutputTags = VideoInternal::ScaleTags(mTags, mCodedSize, size);
        }
        Ref<CVPixelBuffer> buffer = mPool->CreatePixelBuffer();
        mConverter.Convert(picture, VideoInternal::ViewOf(*buffer), interlaced);
        buffer->SetTags(mOutputTags);

        SInt64 duration = 0;
        // Each picture uses up one entry, so two frames with the same time both find a duration. A
        // picture whose time is not in the map keeps a duration of 0.
        if (const auto pending = mPending.find(time); pending != mPending.end()) {
            duration = pending->second;
            mPending.erase(pending);
        }
        return {time, duration, std::move(buffer)};
    }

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

    static constexpr std::size_t kMostPending = 64;
    std::multimap<SInt64, SInt64> mPending;  // durations of frames under way, by presentation time
};

// The three kinds of frame time over one decoder, and the callbacks.
class ICMDecompressionSession::Impl final : public VideoInternal::FrameScheduler::Client {
public:
    Impl(const ImageDescription& description, const Dictionary* attributes, TrackingCallback callback,
         QTVisualContext* context)
        : mDecoder(description, attributes),
          mCodecType(description.GetCodecType()),
          mCallback(std::move(callback)),
          mContext(Retain(context)) {}

    // The scheduler works through this object's Client methods, so it goes while the decoder, the
    // maps and the callback still exist. Pictures still parked are dropped without being emitted;
    // Flush is what hands them out.
    ~Impl() { mScheduler.reset(); }

    void SetImageQueueTracking(QTVisualContext::ImageTracking tracking) {
        const std::lock_guard lock(mMutex);
        mImageQueueTracking = std::move(tracking);
    }

    void DecodeFrame(ByteSpan data, const ICMFrameTimeRecord* time, void* source) {
        if (!time) return DecodeAndShow(data, source);
        // Tested before the time base, so a frame with this flag is non-scheduled even if it names
        // a base.
        if (time->flags & kICMFrameTime_IsNonScheduledDisplayTime) return DecodeNonScheduled(data, *time, source);
        if (!time->base) {
            // The source goes back through the callback before the throw, so its owner can let go
            // of it. A DecompressionSequence completes and frees its record this way.
            Release(source, kCodecErr_Unsupported);
            Throw(kCodecErr_Unsupported);
        }
        Schedule({.data = data,
                  .time = *time,
                  .source = source,
                  .droppable = VideoInternal::IsDroppablePicture(mCodecType, data)});
    }

    void QueueEmptyFrame(const ICMFrameTimeRecord* time) {
        // An empty frame exists only as an entry in a visual context's queue, so without a context
        // there is nowhere to put it.
        Require(mContext != nullptr, kCodecErr_Unsupported);
        if (time && time->base) return Schedule({.time = *time, .empty = true});
        Show(nullptr, 0, time ? *time : ICMFrameTimeRecord{}, nullptr);
    }

    void SetDisplayTime(SInt64 value) {
        {
            // The lock ends before EmitDue, because TakeParked locks the same mutex and std::mutex
            // is not recursive. With pictures parked at 100, 200 and 300, a value of 200 emits the
            // first two in that order.
            const std::lock_guard lock(mMutex);
            mReleased = value;
        }
        EmitDue();
    }

    void NoMoreInput() {
        DecodeOutcome outcome = WithDecoder([&] { return mDecoder.Drain(); });
        // The last pictures still obey the display time: those beyond it stay parked until
        // SetDisplayTime or Flush.
        Park(std::move(outcome), std::nullopt);
        EmitDue();
    }

    void Flush() {
        NoMoreInput();
        for (;;) {
            // Takes parked pictures in order of time whether or not they are due, one at a time,
            // so that the mutex is free during each callback.
            std::optional<DecodedPicture> first = TakeParked(true);
            if (!first) break;
            Emit(*first, nullptr);
        }
        const std::lock_guard lock(mMutex);
        // Forgetting the limit makes the next stream's non-scheduled pictures wait for a new
        // display time, and clearing the kept ones stops an old picture from answering to an equal
        // time.
        mReleased.reset();
        mKept.clear();
    }

private:
    template <typename Work>
    DecodeOutcome WithDecoder(Work&& work) {
        // The caller's thread and the scheduler may both want the decoder. The lock covers only
        // the decoding, and the outcome is handled after it is released.
        const std::lock_guard lock(mDecoderMutex);
        return work();
    }

    void DecodeNonScheduled(ByteSpan data, const ICMFrameTimeRecord& time, void* source) {
        DecodeOutcome outcome = WithDecoder([&] { return mDecoder.Decode(data, time); });
        // The source is released as soon as it is decoded, before any emission. The pictures
        // follow later, when due, with a null reference.
        Release(source, outcome.result);
        const bool keep = (time.flags & kICMFrameTime_DoNotDisplay) != 0;
        Park(std::move(outcome), keep ? std::optional(time.value) : std::nullopt);
        EmitDue();
    }

    void DecodeAndShow(ByteSpan data, void* source) {
        // These frames carry no time, so a running count 0, 1, 2 stamps them and lets the decoder
        // match each picture to its frame.
        DecodeOutcome outcome = WithDecoder([&] { return mDecoder.Decode(data, {.value = mNextImmediateTime++}); });
        for (const Status error : outcome.errors) mCallback({.result = error});
        // The source goes with the first picture only, as the exchange leaves null for the others.
        // If no picture came out, the line below releases it, so it is handed back once either
        // way.
        for (const DecodedPicture& picture : outcome.pictures) Emit(picture, std::exchange(source, nullptr));
        if (source) Release(source, outcome.result);
    }

    void Schedule(VideoInternal::ScheduledFrame frame) {
        if (!mScheduler) mScheduler = std::make_unique<VideoInternal::FrameScheduler>(*this);
        mScheduler->Submit(frame);
    }

    // Pictures of the frame shown at `keptTime` are kept for a later submission instead of being parked.
    void Park(DecodeOutcome outcome, std::optional<SInt64> keptTime) {
        // Errors are reported before the lock is taken, as the callback may call back into the
        // session and need the same mutex.
        for (const Status error : outcome.errors) mCallback({.result = error});
        const std::lock_guard lock(mMutex);
        for (DecodedPicture& picture : outcome.pictures) {
            // The decoder may hand out pictures of earlier frames as well, so the time decides.
            // With keptTime 300, pictures at 200 and 300 split into one parked and one kept. An
            // absent keptTime equals no time, so everything is parked.
            if (keptTime == picture.time) {
                mKept.emplace(picture.time, std::move(picture.buffer));
            } else {
                const SInt64 time = picture.time;
                mParked.emplace(time, std::move(picture));
            }
        }
    }

    std::optional<DecodedPicture> TakeParked(bool evenIfNotDue) {
        const std::lock_guard lock(mMutex);
        if (mParked.empty()) return std::nullopt;
        // Until a display time has been set nothing is due. The map is sorted by time, so testing
        // its first entry is enough.
        if (!evenIfNotDue && (!mReleased || mParked.begin()->first > *mReleased)) return std::nullopt;
        return std::move(mParked.extract(mParked.begin()).mapped());
    }

    // The lock is taken afresh for each picture, so a display time set from within the callback
    // takes effect on the next turn.
    void EmitDue() {
        while (std::optional<DecodedPicture> due = TakeParked(false)) Emit(*due, nullptr);
    }

    // One callback for the emission and, when it has one, the release of its source.
    void Emit(const DecodedPicture& picture, void* source) {
        TrackingInfo info{
            .trackingFlags = kICMDecompressionTracking_EmittingFrame | kICMDecompressionTracking_FrameDecoded,
            .pixelBuffer = picture.buffer.Get(),
            .displayTime = picture.time,
            .displayDuration = picture.duration,
            .validTimeFlags = kICMValidTime_DisplayTimeStampIsValid | kICMValidTime_DisplayDurationIsValid,
            .sourceFrameRefCon = source};
        if (source) info.trackingFlags |= kICMDecompressionTracking_ReleaseSourceData;
        // The callback sees the picture before the visual context receives it.
        mCallback(info);
        if (mContext) Enqueue(picture.buffer, OrbTime::Make(picture.time, mLastScale));
    }

    void Enqueue(Ref<CVPixelBuffer> picture, const OrbTime& displayTime) {
        QTVisualContext::ImageTracking tracking;
        {
            const std::lock_guard lock(mMutex);
            // Copied under the lock and used after it, so a change made from another thread cannot
            // disturb the call, and the context is not entered with the mutex held.
            tracking = mImageQueueTracking;
        }
        mContext->EnqueueImage(std::move(picture), GetHostTime(), displayTime, std::move(tracking));
    }

    void Release(void* source, Status result) override {
        mCallback({.result = result,
                   .trackingFlags = kICMDecompressionTracking_ReleaseSourceData,
                   .sourceFrameRefCon = source});
    }

    // The scheduler's side.
    DecodeOutcome Decode(ByteSpan data, const ICMFrameTimeRecord& time) override {
        return WithDecoder([&] { return mDecoder.Decode(data, time); });
    }
    Ref<CVPixelBuffer> TakeKeptPicture(SInt64 time) override {
        const std::lock_guard lock(mMutex);
        const auto kept = mKept.find(time);
        if (kept == mKept.end()) return nullptr;
        // The picture leaves the map, so it is given out once. The time has to match exactly;
        // otherwise the answer is null.
        return std::move(mKept.extract(kept).mapped());
    }
    void Show(CVPixelBuffer* picture, SInt64 duration, const ICMFrameTimeRecord& time, void* source) override {
        // No picture means an empty frame: it goes to the visual context, if any, and the tracking
        // callback is not called.
        if (!picture) {
            if (mContext) Enqueue(nullptr, OrbTime::Make(time.value, time.scale));
            return;
        }
        // Set before Emit, which reads it to build the display time for the visual context.
        mLastScale = time.scale;
        Emit({time.value, duration, Retain(picture)}, source);
    }
    void ReportError(Status result) override { mCallback({.result = result}); }

    Decoder mDecoder;
    // Not taken together with mMutex, so the two need no order between them.
    std::mutex mDecoderMutex;
    const FourCC mCodecType;
    const TrackingCallback mCallback;
    const Ref<QTVisualContext> mContext;

    std::mutex mMutex;                                // guards what follows
    std::multimap<SInt64, DecodedPicture> mParked;    // decoded non-scheduled frames, by presentation time
    std::multimap<SInt64, Ref<CVPixelBuffer>> mKept;  // pictures not to be shown until submitted again
    std::optional<SInt64> mReleased;                  // non-scheduled frames up to this time are due
    QTVisualContext::ImageTracking mImageQueueTracking;

    // Atomic because Show may write it on the scheduler's thread while Emit reads it on another,
    // outside both mutexes.
    std::atomic<SInt32> mLastScale = 0;
    // Advanced inside WithDecoder, and so under the decoder's mutex.
    SInt64 mNextImmediateTime = 0;
    std::unique_ptr<VideoInternal::FrameScheduler> mScheduler;  // made at the first scheduled frame
};

Ref<ICMDecompressionSession> ICMDecompressionSession::Create(const ImageDescription& description,
                                                             const ICMDecompressionSessionOptions*,
                                                             const Dictionary* pixelBufferAttributes,
                                                             TrackingCallback callback) {
    // Impl calls the callback without testing it, so an empty one is refused here.
    Require(static_cast<bool>(callback), kErr_Param);
    return Adopt(new ICMDecompressionSession(
        std::make_unique<Impl>(description, pixelBufferAttributes, std::move(callback), nullptr)));
}

Ref<ICMDecompressionSession> ICMDecompressionSession::CreateForVisualContext(const ImageDescription& description,
                                                                             const ICMDecompressionSessionOptions*,
                                                                             QTVisualContext& context,
                                                                             TrackingCallback callback) {
    Require(static_cast<bool>(callback), kErr_Param);
    // Null attributes mean that pictures for a visual context come out as 2vuy in their decoded
    // size.
    return Adopt(
        new ICMDecompressionSession(std::make_unique<Impl>(description, nullptr, std::move(callback), &context)));
}

ICMDecompressionSession::ICMDecompressionSession(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
ICMDecompressionSession::~ICMDecompressionSession() = default;

void ICMDecompressionSession::SetImageQueueTracking(QTVisualContext::ImageTracking tracking) {
    mImpl->SetImageQueueTracking(std::move(tracking));
}

void ICMDecompressionSession::DecodeFrame(ByteSpan data, const ICMDecompressionFrameOptions*,
                                          const ICMFrameTimeRecord& time, void* sourceFrameRefCon) {
    // The address is not null, so this overload does not reach the immediate path; a frame without
    // a time goes through the pointer overload below.
    mImpl->DecodeFrame(data, &time, sourceFrameRefCon);
}

void ICMDecompressionSession::DecodeFrame(ByteSpan data, const ICMDecompressionFrameOptions*,
                                          const ICMFrameTimeRecord* time, void* sourceFrameRefCon) {
    mImpl->DecodeFrame(data, time, sourceFrameRefCon);
}

void ICMDecompressionSession::QueueEmptyFrame(const ICMFrameTimeRecord* time) {
    mImpl->QueueEmptyFrame(time);
}

void ICMDecompressionSession::SetNonScheduledDisplayTime(SInt64 value, SInt32, UInt32) {
    // The scale and flags are not used. The value is compared directly with the frames' stamps, so
    // it has to be in the same units.
    mImpl->SetDisplayTime(value);
}

void ICMDecompressionSession::NoMoreInput() {
    mImpl->NoMoreInput();
}

void ICMDecompressionSession::Flush() {
    mImpl->Flush();
}

}  // namespace Cairn
