// KELUMPEG2Mux: an HDV transport stream from MPEG-2 video (input 0, one coded picture a buffer, in coded order) and
// MPEG-1 Layer II audio (input 1, whole 1152-byte frames). Each render pulls at most one buffer from each input; a
// group (one I or P picture and the B pictures after it) goes out as one buffer of transport packets once the audio
// frames that cover it are in. Either input's end ends the stream after the group in hand, which takes with it all
// that waits in the multiplexer. Pulled on one thread; no lock.

#include <cstdio>

#include "Bundle/KELUPublic/OtherBases/KELUManyToOneBase.h"
#include "Bundle/Units/Helpers/FormatDescriptions/MPEG2FormatDescriptions.h"
#include "Bundle/Units/Mux/MPEG2/KEL_Unit_Mux_MPEG2_GroupMultiplexer.h"
#include "Bundle/Utility/Logging.h"
#include "Bundle/Utility/Preferences.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Mux_MPEG2.Debug"};

constexpr UInt32 kVideoInput = 0;
constexpr UInt32 kAudioInput = 1;
constexpr UInt64 kNone = ~UInt64{0};
constexpr SInt32 kOutputTimescale = 8000;  // a tick per packet
constexpr const char* kDebugFilePath = "/Users/Shared/KELUMPEG2MuxOutput.m2t";

struct PictureScan {
    bool isI = false;
    bool isP = false;
    UInt32 sequenceHeaderOffset = kNoSequenceHeader;
    UInt32 pictureOffset = kNoSequenceHeader;
};

// The last sequence header before the first picture start code, and the picture's coding type.
PictureScan IsIOrPFrame(ByteSpan data) {
    PictureScan scan;
    UInt32 window = 0xFFFFFFFF;
    for (std::size_t i = 0; i < data.size(); ++i) {
        window = window << 8 | ToUInt8(data[i]);
        if (i < 3) continue;
        if (window == 0x000001B3) scan.sequenceHeaderOffset = UInt32(i - 3);
        if (window != 0x00000100) continue;
        Require(i + 2 < data.size(), kCairnErr_BadInputData);
        scan.pictureOffset = UInt32(i + 1);
        const UInt8 type = ToUInt8(data[i + 2]) & 0x38;
        scan.isI = type == 0x08;
        scan.isP = type == 0x10;
        return scan;
    }
    Throw(kCairnErr_BadInputData);
}

}  // namespace

class KELUMPEG2Mux final : public KELUManyToOneBase {
public:
    explicit KELUMPEG2Mux(ComponentInstance& instance) : KELUManyToOneBase(instance, 2) {
        Helpers::MPEG2FormatDescriptions::BuildDescriptions();
        mDescriptionsReady = Helpers::MPEG2FormatDescriptions::GetMuxedDescription() != nullptr;
    }
    ~KELUMPEG2Mux() override { _Cleanup(); }

private:
    // One input's pulling state.
    struct InputTrack {
        UInt64 lastSequenceNumber = kNone;
        UInt32 emptyPulls = 0;
        bool ended = false;
    };

    void SetInitialElementMediaTypes() override {
        GetInput(kVideoInput).FixMediaType(kMediaType_Video);
        GetInput(kAudioInput).FixMediaType(kMediaType_Audio);
        GetOutput(0).FixMediaType(kMediaType_Muxed);
    }

    void Initialize() override {
        Require(mDescriptionsReady, kCairnErr_ObjectMissing);
        KELUManyToOneBase::Initialize();
        if (!mMuxedDescription) {
            mMuxedDescription = Retain(Helpers::MPEG2FormatDescriptions::GetMuxedDescription());
            Require(mMuxedDescription != nullptr, kCairnErr_ObjectMissing);
        }
        if (!mDebugFile && KELPreferencesGetIntegerValue("KEL_Unit_Mux_MPEG2.WriteDebugFile").value_or(0) >= 1) {
            mDebugFile = std::fopen(kDebugFilePath, "wb");
            if (mDebugFile) {
                KEL_LOG(sLog, 1, "writing output to %s", kDebugFilePath);
            } else {
                KEL_LOG(sLog, 1, "could not open %s!", kDebugFilePath);
            }
        }
    }

    void Cleanup() override {
        _Cleanup();
        KELUManyToOneBase::Cleanup();
    }

    void Reset() override {
        _Reset();
        KELUManyToOneBase::Reset();
    }

    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override {
        switch (address.id) {
        case kCairnUnitProperty_MPEG2MuxOperationMode:
        case kCairnUnitProperty_MPEG2MuxTargetFrameRate: RequireGlobalElement(address); return Writable<UInt32>();
        default: return KELUManyToOneBase::GetPropertyInfo(address);
        }
    }

    void GetProperty(const PropertyAddress& address, PropertyResult result) override {
        switch (address.id) {
        case kCairnUnitProperty_MPEG2MuxOperationMode: return result.Set(mOperationMode);
        case kCairnUnitProperty_MPEG2MuxTargetFrameRate: return result.Set(mTargetFrameRate);
        default: return KELUManyToOneBase::GetProperty(address, result);
        }
    }

    void SetProperty(const PropertyAddress& address, PropertyValue value) override {
        switch (address.id) {
        case kCairnUnitProperty_MPEG2MuxOperationMode:
        case kCairnUnitProperty_MPEG2MuxTargetFrameRate: {
            RequireScope(address, Scope::Global);
            UInt32& member = address.id == kCairnUnitProperty_MPEG2MuxOperationMode ? mOperationMode : mTargetFrameRate;
            const UInt32 wanted = value.As<UInt32>(kCairnErr_InvalidValue);
            if (wanted == member) return;
            member = wanted;
            mMultiplexerMade = false;  // the next group makes a new one
            PropertyChanged(address);
            return;
        }
        default: return KELUManyToOneBase::SetProperty(address, value);
        }
    }

    Ref<OrbSampleBuffer> DoManyToOne(std::span<InputState>, UInt32, UInt32&) override { return nullptr; }

    Ref<OrbSampleBuffer> RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags) override {
        ioFlags = 0;
        Require(HasInput(kVideoInput) && HasInput(kAudioInput), kCairnErr_NoConnection);
        if (mEndDelivered) {
            ioFlags |= kEndOfStream;
            return nullptr;
        }
        Require(bus == 0, kErr_Param);

        try {
            if (mAudioFramesNeeded == 0) {
                if (!CollectVideo(flags, ioFlags)) return nullptr;
                if (mVideoList.empty()) {  // the video ended with nothing in hand
                    ReleaseLists(false);
                    mEndDelivered = true;
                    ioFlags |= kEndOfStream;
                    return nullptr;
                }
                StartGroup();
            }
            if (!CollectAudio(flags, ioFlags)) return nullptr;
        } catch (...) {
            ReleaseLists(mNextGroupStarted);
            mGroupReady = mNextGroupStarted = false;
            mVideo.emptyPulls = mAudio.emptyPulls = 0;
            mAudioFramesNeeded = 0;
            throw;
        }
        return MuxGroup();
    }

    // Pulls one picture; true once the group in hand is complete, or the video has ended.
    bool CollectVideo(UInt32 flags, UInt32& ioFlags) {
        Ref<OrbSampleBuffer> buffer = PullOnInput(kVideoInput, flags, ioFlags, mVideo);
        if (!buffer) return mVideo.ended;

        PictureScan scan;
        const Status scanned = CatchStatus([&] { scan = IsIOrPFrame(buffer->GetDataBuffer()->GetDataPointer()); });
        if (scanned != kNoErr) {
            KEL_LOG_ERROR("IsIOrPFrame returned error %d", scanned);
            Throw(scanned);
        }
        if (mVideoList.empty() && !scan.isI) {
            KEL_LOG_ERROR("First video frame pulled is not an I-Frame!  This is NOT GOOD!");
            Throw(kCairnErr_BadInputData);
        }
        if (scan.isI) {
            mGopOfNextGroup = DetermineGopNOfNextGroup(*buffer);
            if (mVideoList.empty()) mGopOfThisGroup = mGopOfNextGroup;
        }
        const bool wasEmpty = mVideoList.empty();
        mVideoList.push_back({.buffer = std::move(buffer),
                              .sequenceHeaderOffset = scan.sequenceHeaderOffset,
                              .pictureOffset = scan.pictureOffset,
                              .type = SInt8(scan.isI   ? kPictureType_I
                                            : scan.isP ? kPictureType_P
                                                       : kPictureType_B)});
        if (!wasEmpty && (scan.isI || scan.isP)) {
            mNextGroupStarted = true;
            return true;
        }
        return mVideo.ended;
    }

    void StartGroup() {
        const std::size_t count = mVideoList.size() - (mNextGroupStarted ? 1 : 0);
        const std::span<const MuxPicture> group(mVideoList.data(), count);
        if (!mMultiplexerMade) {
            mMultiplexer.Create(mOperationMode, mTargetFrameRate, group.front());
            mMultiplexerMade = true;
        }
        mAudioFramesNeeded = mMultiplexer.PrepareVideo(group, mNextGroupStarted ? &mVideoList.back() : nullptr);
        mPictureCount = UInt32(count);
    }

    // Takes audio frames until the group has all it needs; true when it has, or the audio has ended.
    bool CollectAudio(UInt32 flags, UInt32& ioFlags) {
        if (!mCurrentAudio.buffer) {
            Ref<OrbSampleBuffer> buffer = PullOnInput(kAudioInput, flags, ioFlags, mAudio);
            if (buffer) {
                const std::size_t frames = buffer->GetDataBuffer()->GetDataLength() / kMPEGAudioFrameSize;
                mCurrentAudio = {.buffer = std::move(buffer), .frames = UInt32(frames), .left = UInt32(frames)};
            }
        }
        while (mAudioFramesNeeded > 0 && mCurrentAudio.left > 0) {
            mAudioList.push_back({mCurrentAudio.buffer, mCurrentAudio.frames - mCurrentAudio.left});
            --mAudioFramesNeeded;
            --mCurrentAudio.left;
        }
        if (mCurrentAudio.buffer && mCurrentAudio.left == 0) mCurrentAudio = {};
        if (mAudio.ended) mAudioFramesNeeded = 0;
        mGroupReady = mAudioFramesNeeded == 0;
        return mGroupReady;
    }

    Ref<OrbSampleBuffer> MuxGroup() {
        if (mVideo.ended || mAudio.ended) mEndDelivered = true;
        Ref<OrbSampleBuffer> output;
        const Status status = CatchStatus([&] { output = MakeOutput(); });
        ReleaseLists(mNextGroupStarted && !mEndDelivered);
        if (mNextGroupStarted) mGopOfThisGroup = mGopOfNextGroup;
        mGroupReady = mNextGroupStarted = false;
        Check(status);
        return output;
    }

    Ref<OrbSampleBuffer> MakeOutput() {
        Ref<OrbBlockBuffer> stream = mMultiplexer.Mux(mAudioList, mGopOfThisGroup, mEndDelivered);
        if (!stream) return nullptr;
        const std::size_t size = stream->GetDataLength();
        if (mDebugFile && std::fwrite(stream->GetDataPointer().data(), 1, size, mDebugFile) != size) {
            KEL_LOG_ERROR("could not write data to debug file... closing");
            CloseDebugFile();
        }

        const OrbTime duration = OrbTime::Make(SInt64(size / 188), kOutputTimescale);
        const OrbSampleTimingInfo timing{.duration = duration,
                                         .presentationTimeStamp = OrbTime::Make(mPresentationTime, kOutputTimescale),
                                         .decodeTimeStamp = kOrbTimeInvalid};
        mPresentationTime += duration.value;
        Ref<OrbSampleBuffer> output = OrbSampleBuffer::Create({.data = std::move(stream),
                                                               .format = mMuxedDescription,
                                                               .numSamples = 1,
                                                               .timing = One(timing),
                                                               .sizes = One(size),
                                                               .sequenceNumber = ++mOutputSequenceNumber});
        output->SetAttachment(kCairnSampleBufferAttachmentKey_NumberOfVideoFramesInBuffer,
                              Value(SInt32(mPictureCount)));
        return output;
    }

    // One buffer or none; the input's end and its empty pulls are counted in `track`. A buffer that fails its checks
    // is released.
    Ref<OrbSampleBuffer> PullOnInput(UInt32 input, UInt32 flags, UInt32& ioFlags, InputTrack& track) {
        Ref<OrbSampleBuffer> buffer;
        if (const Status status = CatchStatus([&] { PullAndCheck(input, flags, ioFlags, track, buffer); })) {
            KEL_LOG_ERROR("PullOnInput for %s returned error %d and buffer %p",
                          input == kVideoInput ? "video" : "audio", status, static_cast<void*>(buffer.Get()));
            Throw(status);
        }
        return buffer;
    }

    void PullAndCheck(UInt32 input, UInt32 flags, UInt32& ioFlags, InputTrack& track, Ref<OrbSampleBuffer>& buffer) {
        UInt32 pullFlags = 0;
        const Status status = CatchStatus([&] { buffer = PullInput(input, flags, pullFlags); });
        ioFlags |= pullFlags & ~UInt32{kEndOfStream};
        if (status != kNoErr) {
            KEL_LOG_ERROR("PullInput for bus %d returned error %d and buffer %p", int(input), status,
                          static_cast<void*>(buffer.Get()));
            Throw(status);
        }
        if (pullFlags & kEndOfStream) track.ended = true;
        if (!buffer) {
            if (track.ended) return;
            if (track.emptyPulls < GetInput(input).GetRetryLimit()) {
                ++track.emptyPulls;
                return;
            }
            track.emptyPulls = 0;
            KEL_LOG_ERROR("too many NULL buffers returned for bus %d", int(input));
            Throw(kCairnErr_TooManyEmptyPulls);
        }
        track.emptyPulls = 0;
        const OrbBlockBuffer* pulled = buffer->GetDataBuffer();
        KEL_LOG(sLog, 1, "%llu: input %u, retain count %d, data %p, %zu bytes", (unsigned long long)++mPullCount, input,
                RetainCountOf(buffer.Get()),
                pulled ? static_cast<const void*>(pulled->GetDataPointer().data()) : nullptr,
                pulled ? pulled->GetDataLength() : std::size_t{0});

        // A discontinuity costs nothing that came: the multiplexer times every group on from the last, and a picture
        // whose references a break took is still sent, for a decoder to show what it can of it.
        if (const UInt32 discontinuity = buffer->GetDiscontinuityFlags()) {
            KEL_LOG(sLog, 1, "discontinuity 0x%08x found on bus %d)", discontinuity, int(input));
        }
        const UInt64 number = buffer->GetSequenceNumber();
        if (track.lastSequenceNumber != kNone && number != track.lastSequenceNumber + 1) {
            KEL_LOG_ERROR("expected sequence number %lld but got sequence number %lld",
                          (long long)(track.lastSequenceNumber + 1), (long long)number);
        }
        track.lastSequenceNumber = number;

        OrbBlockBuffer* data = buffer->GetDataBuffer();
        if (!data) {
            KEL_LOG_ERROR("no block buffer!");
            Throw(kCairnErr_NoBlockBuffer);
        }
        Require(buffer->DataIsReady(), kCairnErr_DataNotReady);
        Require(data->GetDataLength() > 0, kCairnErr_BadInputData);
        if (input == kVideoInput) {
            Require(buffer->GetSampleSizeArray().size() == 1, kCairnErr_BadInputData);
            Require(data->IsContiguous(), kCairnErr_DataNotContiguous);
        } else {
            Require(!buffer->GetSampleSizeArray().empty() && data->GetDataLength() % kMPEGAudioFrameSize == 0,
                    kCairnErr_BadInputData);
        }
    }

    UInt32 DetermineGopNOfNextGroup(const OrbSampleBuffer& buffer) const {
        if (const std::optional<SInt64> n =
                buffer.GetAttachment(kCairnSampleBufferAttachmentKey_NumberOfVideoFramesInGOP).AsInteger())
            return UInt32(*n);
        const UInt32 fallback = mOperationMode == 3 || mOperationMode == 7 ? 6 : mOperationMode == 4 ? 15 : 0;
        KEL_LOG(sLog, 1, "buffer %p: fallback; setting mGopNOfNextGroup to %d", static_cast<const void*>(&buffer),
                int(fallback));
        return fallback;
    }

    // Keeps the next group's first picture when asked.
    void ReleaseLists(bool keepNextPicture) {
        std::optional<MuxPicture> kept;
        if (keepNextPicture && !mVideoList.empty()) kept = std::move(mVideoList.back());
        mVideoList.clear();
        if (kept) mVideoList.push_back(std::move(*kept));
        mAudioList.clear();
    }

    void _Reset() {
        ReleaseLists(false);
        mCurrentAudio = {};
        mMultiplexer.Destroy();
        mMultiplexerMade = false;
        mVideo = {};
        mAudio = {};
        mEndDelivered = false;
        mAudioFramesNeeded = 0;
        mGroupReady = mNextGroupStarted = false;
        mOutputSequenceNumber = kNone;
        mPresentationTime = 0;
    }

    void _Cleanup() {
        _Reset();
        mMuxedDescription = nullptr;
        CloseDebugFile();
    }

    void CloseDebugFile() {
        if (!mDebugFile) return;
        KEL_LOG(sLog, 1, "closing %s", kDebugFilePath);
        std::fclose(mDebugFile);
        mDebugFile = nullptr;
    }

    struct CurrentAudio {
        Ref<OrbSampleBuffer> buffer;
        UInt32 frames = 0;
        UInt32 left = 0;
    };

    InputTrack mVideo;
    InputTrack mAudio;
    UInt64 mOutputSequenceNumber = kNone;
    UInt64 mPullCount = 0;
    GroupMultiplexer mMultiplexer;
    CurrentAudio mCurrentAudio;
    Ref<OrbFormatDescription> mMuxedDescription;
    std::FILE* mDebugFile = nullptr;
    UInt32 mOperationMode = 0;
    UInt32 mTargetFrameRate = 0;
    UInt32 mAudioFramesNeeded = 0;  // 0 while collecting video
    UInt32 mPictureCount = 0;
    UInt32 mGopOfThisGroup = 0;
    UInt32 mGopOfNextGroup = 0;
    SInt64 mPresentationTime = 0;  // 1/8000 s
    bool mDescriptionsReady = false;
    bool mMultiplexerMade = false;
    bool mGroupReady = false;
    bool mNextGroupStarted = false;  // the last picture of the video list starts the next group
    bool mEndDelivered = false;
    std::vector<MuxPicture> mVideoList;
    std::vector<MuxAudioFrame> mAudioList;
};

KEL_UNIT_ENTRY(CairnUnitMPEG2MuxEntry, KELUMPEG2Mux)

}  // namespace KEL::Unit
