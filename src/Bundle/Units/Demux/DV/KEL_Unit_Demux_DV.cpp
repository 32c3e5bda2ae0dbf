/*
 * Cuts a DV packet stream into frames and turns each frame into muxed, video and audio sample
 * buffers. DoOneToMany passes input to TakeIn, which feeds the framer; OnFrame receives whole
 * frames, which may wait until the stream's format or a changed aspect is settled, and SplitFrame
 * then makes the buffers. These gather in mOutputQueue, from which each render hands out at most
 * one. Every output keeps its own timing, sequence number and pending discontinuity flags, which
 * go out with its next buffer. Flush must empty the waiting stages before timing is reset or new
 * flags are set, so that older frames keep their own times and marks.
 */
#include "Bundle/Units/Demux/DV/KEL_Unit_Demux_DV.h"
#include "Bundle/Units/Demux/DV/KEL_Unit_Demux_DV_Timing.h"
#include "Bundle/Units/Demux/DevicePacketRecords.h"

#include <algorithm>

#include "Bundle/Units/Helpers/FormatDescriptions/DVFormatDescriptions.h"
#include "Bundle/Units/Helpers/FormatDescriptions/DVTimeCode.h"
#include "Bundle/Utility/CAHostTimeBase.h"
#include "Bundle/Utility/Logging.h"
#include "Bundle/Utility/SMPTETimeBase.h"
#include "Platform/Host/PacketAttachments.h"
#include "Platform/MediaCore/DIF.h"

namespace KEL::Unit {

constinit LogModule sDVDemuxLog{"KEL_Unit_Demux_DV.Debug"};

namespace {

using namespace DVTiming;
using Helpers::DVFormatDescriptions;
using Helpers::DVFrameMinder;

// Frames of both systems last a whole number of these units: 1001/30000 s is 12012 and 1/25 s is
// 14400.
constexpr SInt32 kVideoTimescale = 360000;
constexpr SInt32 kAudioTimescale = 48000;
// In bytes. A frame of 1920 samples in four channels takes 2 * 4 * 1920 = 15360, so the tuner's
// input need not grow while it renders such frames.
constexpr std::size_t kTunerInputSize = 32000;
constexpr OrbTime kQueueExtraDuration = OrbTime::Make(400, 2398);
constexpr UInt32 kQueueExtraCount = 4;

// The device's interval between two frames, in milliseconds, by its DV mode.
bool IsFrameIntervalExpected(UInt8 mode, SInt64 milliseconds) {
    // A 525/60 frame lasts about 33.4 ms and a 625/50 frame 40 ms, so each window leaves about two
    // milliseconds for jitter. A mode in neither list fails whatever the interval, and
    // CheckHostTime then marks a break.
    constexpr UInt8 k525_60Modes[] = {0x00, 0x04, 0x08, 0x70, 0x74, 0x78};
    constexpr UInt8 k625_50Modes[] = {0x80, 0x84, 0x88, 0xF0, 0xF4, 0xF8};
    if (std::ranges::count(k525_60Modes, mode)) return milliseconds >= 31 && milliseconds <= 35;
    if (std::ranges::count(k625_50Modes, mode)) return milliseconds >= 38 && milliseconds <= 42;
    KEL_LOG(sDVDemuxLog, 1, "bad DV mode of %d!!!", mode);
    return false;
}

SMPTETime SMPTETimeOf(const Helpers::DVTimeCode& timecode, bool is625_50) {
    // The drop-frame flag counts for 525/60 only; 625/50 has type 25 whatever the flag says.
    UInt32 type = is625_50 ? kSMPTETimeType25 : timecode.dropFrame ? kSMPTETimeType30Drop : kSMPTETimeType30;
    return {.mCounter = timecode.counter,
            .mType = type,
            .mFlags = kSMPTETimeValid,
            .mHours = static_cast<SInt16>(timecode.hours),
            .mMinutes = static_cast<SInt16>(timecode.minutes),
            .mSeconds = static_cast<SInt16>(timecode.seconds),
            .mFrames = static_cast<SInt16>(timecode.frames)};
}

}  // namespace

KELUDVDemux::KELUDVDemux(ComponentInstance& instance) : KELUOneToManyBase(instance, kDemuxBusCount) {
    mTuner.Reset();
    // A failure is kept as a flag here rather than thrown from the constructor; Initialize and
    // DoOneToMany report it.
    mDescriptionsBuilt = CatchStatus([] { DVFormatDescriptions::BuildDescriptions(); }) == kNoErr &&
                         DVFormatDescriptions::GetMuxedDescription() != nullptr;
    // The warm-up of a platform decoder is left out: ours needs none.
}

KELUDVDemux::~KELUDVDemux() {
    ReleaseQueues();
    CloseDebugFiles();
}

void KELUDVDemux::SetInitialElementMediaTypes() {
    GetInput(0).FixMediaType(kMediaType_Muxed);
    for (UInt32 bus = 0; bus < kDemuxBusCount; ++bus) GetOutput(bus).FixMediaType(kDemuxBusMediaTypes[bus]);
}

void KELUDVDemux::Initialize() {
    Require(mDescriptionsBuilt, kErr_OutOfMemory);
    _Reset();
    mTuner.ReserveInput(kTunerInputSize);
    if (KELModuleDebugLevel("KEL_Unit_Demux_DV.WriteAudioDebugFile", 1)) OpenDebugFiles();
    mInitialized = true;
    KELUOneToManyBase::Initialize();
}

void KELUDVDemux::Cleanup() {
    ReleaseQueues();
    // Without a framer DoOneToMany reports kCairnErr_ObjectMissing until _Reset makes a new one.
    mFramer.reset();
    mDetector = {};
    mTuner.Cleanup();
    CloseDebugFiles();
    mInitialized = false;
    KELUOneToManyBase::Cleanup();
}

void KELUDVDemux::Reset() {
    _Reset();
    KELUOneToManyBase::Reset();
}

// Sequence numbers and the current descriptions go on across it.
void KELUDVDemux::_Reset() {
    mFramer.reset();
    mDetector = {};
    mShootingRate.reset();
    mPhaseShiftDone = false;
    mTuner.Reset();
    mPreviousLocked = false;
    ReleaseQueues();
    // EmitNoDataMarkers falls back on these defaults while an output has no current description.
    Out(kDemuxBus_Muxed).defaultDescription = Retain(DVFormatDescriptions::GetMuxedDescriptionByIndex(0, 0));
    Out(kDemuxBus_Video).defaultDescription = Retain(DVFormatDescriptions::GetVideoDescriptionByIndex(0));
    Out(kDemuxBus_Audio).defaultDescription = Retain(DVFormatDescriptions::GetAudioDescriptionByIndeces(0, 0));
    mAudioValid = false;
    mStreamHasAudio = false;
    mLastVideo.reset();
    mStreamLayout.reset();
    mAwaitingFormat = {};
    mSilenceCounter = 0;
    for (OutputState& output : mOutputs) output.pendingFlags = 0;
    // The first frame has no predecessor, so CheckHostTime skips the interval test for it.
    mFirstFrame = true;
    mPreviousHostTime = kHostTimeNever;
    ResetTiming();
    // Made last, when the state that OnFrame works on has been set anew. The framer takes the mode
    // here, which is why SetProperty refuses to change it on an initialized unit.
    mFramer = std::make_unique<VantaDVFramer>(static_cast<VantaDVFramer::Client&>(*this), mDVMode);
}

void KELUDVDemux::ResetTiming() {
    // Each output starts at time zero in its own timescale. This also runs after a discontinuity
    // or a no-data marker, so times begin again from zero there.
    for (UInt32 bus = 0; bus < kDemuxBusCount; ++bus) {
        const SInt32 timescale = bus == kDemuxBus_Audio ? kAudioTimescale : kVideoTimescale;
        Out(bus).timing = {.duration = OrbTime::Make(0, timescale),
                           .presentationTimeStamp = OrbTime::Make(0, timescale)};
    }
}

void KELUDVDemux::ReleaseQueues() {
    // Drops whatever waits without sending it out, unlike Flush, which splits the waiting frames
    // first.
    mAwaitingFormat = {};
    mAwaitingAspect = {};
    mVideoQueue.clear();
    mOutputQueue.clear();
}

void KELUDVDemux::OpenDebugFiles() {
    for (std::size_t i = 0; i < mDebugFiles.size(); ++i) {
        const std::string path = "/Users/Shared/DVDemuxAudioOutput_" + std::to_string(i + 1);
        mDebugFiles[i] = std::fopen(path.c_str(), "wb");
        if (!mDebugFiles[i]) {
            KEL_LOG(sDVDemuxLog, 1, "could not open /Users/Shared/DVDemuxAudioOutput_*!");
            // Either all the files are open or none: one failure closes those already opened.
            return CloseDebugFiles();
        }
    }
    KEL_LOG(sDVDemuxLog, 1, "writing output to /Users/Shared/DVDemuxAudioOutput_* (PCM audio)");
}

void KELUDVDemux::CloseDebugFiles() {
    for (std::FILE*& file : mDebugFiles) {
        // The pointer is nulled as the file closes, so the destructor may call this again after
        // Cleanup.
        if (file) std::fclose(std::exchange(file, nullptr));
    }
}

PropertyInfo KELUDVDemux::GetPropertyInfo(const PropertyAddress& address) {
    if (address.id == kCairnUnitProperty_DVSilencedSound) {
        RequireScope(address, Scope::Global);
        return ReadOnly<CairnDVSilencedSound>();
    }
    if (address.id != kCairnUnitProperty_DVMode) return KELUOneToManyBase::GetPropertyInfo(address);
    RequireScope(address, Scope::Global);
    return Writable<UInt8>(!IsInitialized());
}

void KELUDVDemux::GetProperty(const PropertyAddress& address, PropertyResult result) {
    if (address.id == kCairnUnitProperty_DVSilencedSound) {
        RequireScope(address, Scope::Global);
        const auto seconds = [](UInt64 nanoseconds) {
            return static_cast<double>(nanoseconds) / kNanosecondsPerSecond;
        };
        // These are running totals, which _Reset leaves alone.
        return result.Set(CairnDVSilencedSound{.frames = mSilencedFrames,
                                               .seconds = seconds(mSilencedNanoseconds),
                                               .framesAtNoSoundSpeed = mSilencedAtSpeedFrames,
                                               .secondsAtNoSoundSpeed = seconds(mSilencedAtSpeedNanoseconds)});
    }
    if (address.id != kCairnUnitProperty_DVMode) return KELUOneToManyBase::GetProperty(address, result);
    RequireScope(address, Scope::Global);
    result.Set(mDVMode);
}

void KELUDVDemux::SetProperty(const PropertyAddress& address, PropertyValue value) {
    if (address.id != kCairnUnitProperty_DVMode) return KELUOneToManyBase::SetProperty(address, value);
    RequireScope(address, Scope::Global);
    const auto mode = value.As<UInt8>();
    // The framer was built with the old mode, so a new one may come only before Initialize.
    RequireUninitialized();
    Assign(mDVMode, mode, address);
}

void KELUDVDemux::SetQueueLimit(UInt32 bus, const CairnUnitQueueLimit& suggested) {
    CairnUnitQueueLimit limit = suggested;
    // The video and audio outputs get room for more than was suggested: 1 s becomes about 1.167 s,
    // and a count of 10 becomes 14. A duration that is not numeric and a count of zero stay as
    // they are, and so does the muxed output's limit.
    if (bus != kDemuxBus_Muxed) {
        if (limit.maximumDuration.IsNumeric()) {
            limit.maximumDuration += kQueueExtraDuration;
            KEL_LOG(sDVDemuxLog, 1, "queue %d using maximum duration %lf instead of %lf", bus,
                    limit.maximumDuration.GetSeconds(), suggested.maximumDuration.GetSeconds());
        }
        if (limit.maximumCount != 0) {
            limit.maximumCount += kQueueExtraCount;
            KEL_LOG(sDVDemuxLog, 1, "queue %d using maximum number of elements of %d instead of %d", bus,
                    limit.maximumCount, suggested.maximumCount);
        }
    }
    KELUOneToManyBase::SetQueueLimit(bus, limit);
}

void KELUDVDemux::DoOneToMany(OrbSampleBuffer* input, UInt32, std::span<const bool> wanted,
                              std::span<RenderedBusInfo> results, bool& pullAgain) {
    pullAgain = false;
    // The one failure that fails the render: a no-data marker whose reason is not a number.
    if (input && !input->GetDataBuffer()) {
        const Value reason = input->GetAttachment(kCairnSampleBufferAttachmentKey_NoDataMarker);
        Require(reason.IsNull() || reason.AsInteger().has_value(), kCairnErr_BadInputData);
    }

    // Failures are caught so that buffers already queued, even those made just before the failure,
    // can still go out below.
    const Status status = CatchStatus([&] {
        Require(mDescriptionsBuilt, kErr_OutOfMemory);
        Require(mFramer != nullptr, kCairnErr_ObjectMissing);
        if (input) return TakeIn(*input);
        // Waiting pictures and audio are given up at the end, whichever outputs are pulled.
        const bool ended = std::ranges::any_of(results, [](const auto& result) { return result.flags & kEndOfStream; });
        if (ended) Flush();
    });

    if (!mOutputQueue.empty()) {
        Ref<OrbSampleBuffer> buffer = std::move(mOutputQueue.front());
        // The buffer leaves the queue before it is known whether its output is wanted. One that
        // nobody wants is dropped here, or it would block those behind it.
        mOutputQueue.pop_front();
        const OrbFormatDescription* format = buffer->GetFormatDescription();
        for (UInt32 bus = 0; bus < kDemuxBusCount && format; ++bus) {
            if (format->GetMediaType() == kDemuxBusMediaTypes[bus] && wanted[bus]) {
                results[bus].buffer = std::move(buffer);
                break;
            }
        }
    }
    // One buffer goes out per call, so with three queued this call takes the first and asks for
    // another pull for the remaining two.
    pullAgain = !mOutputQueue.empty();

    if (status != kNoErr) {
        KEL_LOG(sDVDemuxLog, 1, "error %d occured", status);
        for (RenderedBusInfo& result : results) {
            // An output that got a buffer keeps its good status; only the others report the
            // failure.
            if (!result.buffer) result.status = status;
        }
    }
}

void KELUDVDemux::TakeIn(OrbSampleBuffer& input) {
    const OrbBlockBuffer* data = input.GetDataBuffer();
    // All checks come before any state changes, so a refused buffer neither flushes nor resets
    // anything.
    if (data) {
        const auto sizes = input.GetSampleSizeArray();
        Require(sizes.size() == 1, kCairnErr_BadInputData);
        Require(input.DataIsReady(), kCairnErr_DataNotReady);
        Require(data->GetDataLength() != 0, kCairnErr_BadInputData);
        Require(data->IsContiguous(), kCairnErr_DataNotContiguous);
        // The test for zero must come first, as it guards this remainder and the division in
        // FeedPackets.
        Require(sizes[0] != 0 && data->GetDataLength() % sizes[0] == 0, kCairnErr_BadInputData);
    }

    if (const UInt32 flags = input.GetDiscontinuityFlags(); flags != 0) {
        // The order matters: frames from before the discontinuity leave with their old times and
        // without the new flags, which then wait on all three outputs for the first buffer after
        // it.
        Flush();
        ResetTiming();
        for (OutputState& output : mOutputs) output.pendingFlags |= flags;
    }

    if (data) return FeedPackets(input);
    if (const std::optional<SInt64> reason =
            input.GetAttachment(kCairnSampleBufferAttachmentKey_NoDataMarker).AsInteger()) {
        // As above, older frames go out ahead of the markers. A buffer with neither data nor a
        // reason does nothing beyond its flags.
        Flush();
        ResetTiming();
        EmitNoDataMarkers(static_cast<SInt32>(*reason));
    }
}

void KELUDVDemux::Flush() {
    // The framer finishes first, so that a frame it hands to OnFrame now can still be released by
    // the next steps.
    mFramer->Finish();
    SplitFramesWithoutFormat();
    SplitFramesAwaitingAspect(std::nullopt);
    DrainVideoQueue();
    mDetector = {};
    mPhaseShiftDone = false;
    // Draining must precede the tuner's Reset, which discards the converter and the samples it
    // holds. The stream's last aspect and sound layout are kept across a flush.
    DrainTuner();
    mTuner.Reset();
    mFramer->Reset();
}

void KELUDVDemux::EmitNoDataMarkers(SInt32 reason) {
    for (UInt32 bus = 0; bus < kDemuxBusCount; ++bus) {
        OutputState& output = Out(bus);
        // A marker needs a description even before the first frame, hence the default.
        OrbFormatDescription* description = output.current ? output.current : output.defaultDescription.Get();
        const Status status = CatchStatus([&] {
            mOutputQueue.push_back(CairnSampleBufferCreateNoDataMarker(reason, description, output.sequenceNumber + 1,
                                                                       output.pendingFlags));
        });
        if (status == kNoErr) {
            // The number advances only for a marker that was queued, so a failure leaves no gap;
            // its flags stay pending and gain one more.
            ++output.sequenceNumber;
            output.pendingFlags = 0;
        } else {
            output.pendingFlags |= kDiscontinuity_UnusableFormat;
        }
    }
}

// The device's records give each source packet its length, DV mode and host time, where they are trusted. The framer
// keeps a packet's mode for the frame that begins in it.
void KELUDVDemux::FeedPackets(const OrbSampleBuffer& input) {
    const OrbBlockBuffer& data = *input.GetDataBuffer();
    const std::size_t length = data.GetDataLength();
    const std::size_t sampleSize = input.GetSampleSizeArray()[0];
    const std::size_t packets = length / sampleSize;

    DevicePacketRecords records(input, packets, DevicePacketRecords::Fields::AllOfThem, sDVDemuxLog);
    records.DistrustLengthsPast(length);

    std::size_t offset = 0;
    for (std::size_t i = 0; i < packets && offset < length; ++i) {
        // Packets lie back to back at their recorded lengths. Where no length is trusted the
        // sample size stands in, so 4800 bytes in samples of 480 give ten packets at offsets 0,
        // 480 and so on up to 4320.
        const std::size_t packetLength = records.GetLength(i).value_or(sampleSize);
        mFramer->NextDVSourcePacket(data, offset, packetLength, records.GetHostTime(i), records.GetDVMode(i));
        offset += packetLength;
    }
}

void KELUDVDemux::OnBlocksMissing() {
    // The frames before the loss go out before its mark.
    SplitFramesWithoutFormat();
    SplitFramesAwaitingAspect(std::nullopt);
    constexpr UInt32 kMessage = 1;
    KEL_LOG(sDVDemuxLog, 1, "invalid DV Framer frame (message %ld)", static_cast<long>(kMessage));
    // Setting the muxed flag is enough, because SplitFrame copies it to video and audio with the
    // next frame.
    Out(kDemuxBus_Muxed).pendingFlags |= kDiscontinuity_StreamBreak;
}

// Frames at the stream's start that do not tell its aspect or its sound wait until the frames have told both: a 16:9
// recording whose first frames are blank would otherwise begin as 4:3, and its sound after its first pictures.
void KELUDVDemux::OnFrame(const VantaDVFramerFrame& source) {
    if (!source.data || source.data->GetDataLength() == 0) return;
    const DVFrameMinder minder(source.data->GetDataPointer());
    // Read without any fallback, so that a blank frame counts as telling nothing.
    const FramesAwaitingFormat::Told own{minder.GetVideoParameters(), minder.GetAudioParameters()};
    // Say frames 0 and 1 are blank and frame 2 tells 16:9 and the sound. Frame 2 waits as well,
    // because one reading of the aspect is not enough; frame 3 tells 16:9 again and ends the wait,
    // so 0 to 2 go out as 16:9 and frame 3 follows.
    if (mAwaitingFormat.Keep(source, own)) {
        if (mAwaitingFormat.IsFull()) SplitFramesWithoutFormat();
        return;
    }
    // Earlier frames must go ahead of the one that ended the wait. Once nothing waits, this does
    // nothing.
    SplitFramesWithoutFormat();
    SplitOrAwaitAspect(source, own.video);
}

// The waiting frames go out, in the aspect and with the sound that one of them or the frame after them told, or else
// in the format that their headers give.
void KELUDVDemux::SplitFramesWithoutFormat() {
    if (mAwaitingFormat.IsEmpty()) return;
    const FramesAwaitingFormat::Told told = mAwaitingFormat.GetTold();
    // Both are settled before the first frame is split, since SplitFrame falls back on mLastVideo
    // for a blank frame. What the stream already has is not replaced.
    if (told.video && !mLastVideo) mLastVideo = told.video;
    if (told.audio && !mStreamHasAudio) BeginSound(*told.audio);
    for (const VantaDVFramerFrame& frame : mAwaitingFormat.Release()) SplitFrame(frame);
}

// A frame that begins the stream's aspect or changes it alone waits for the next frame that tells one, which decides
// whether it begins a recording or misread its pack.
void KELUDVDemux::SplitOrAwaitAspect(const VantaDVFramerFrame& source,
                                     const std::optional<DVFrameMinder::VideoParameters>& video) {
    if (!mAwaitingAspect.IsEmpty()) {
        if (!video) {
            mAwaitingAspect.Keep(source);
            // After 30 frames without an answer the new aspect counts as unconfirmed.
            if (mAwaitingAspect.IsFull()) SplitFramesAwaitingAspect(std::nullopt);
            return;
        }
        // In a 4:3 stream, frame A tells 16:9 and blank frame B joins it. If frame C tells 16:9, A
        // and B go out as 16:9 and C is no longer in doubt; if C tells 4:3, A and B go out as 4:3.
        SplitFramesAwaitingAspect(video);
    }
    if (video && IsAspectInDoubt(*video)) return mAwaitingAspect.Begin(source, video->is4x3);
    SplitFrame(source);
}

// Only where the aspect names another description: the DVCPRO HD descriptions have one aspect each.
bool KELUDVDemux::IsAspectInDoubt(const DVFrameMinder::VideoParameters& video) const {
    using enum DVFrameMinder::DVType;
    if (video.type != DV && video.type != DVCPro && video.type != DVCPro50) return false;
    // A change of type or of line system along with the aspect is not doubted, and such a frame is
    // split at once.
    return !mLastVideo || (video.is4x3 != mLastVideo->is4x3 && video.type == mLastVideo->type &&
                           video.is525_60 == mLastVideo->is525_60);
}

// An aspect that the next frame to tell one does not confirm is the stream's; at the stream's start, that frame's. A
// frame that nothing follows and nothing came before keeps its own.
void KELUDVDemux::SplitFramesAwaitingAspect(const std::optional<DVFrameMinder::VideoParameters>& next) {
    if (mAwaitingAspect.IsEmpty()) return;
    const bool confirmed = next && next->is4x3 == mAwaitingAspect.Is4x3();
    // Nothing has set the stream's aspect yet, so the next frame's reading becomes it. Without a
    // next frame this stays empty, and SplitFrame then leaves the first frame its own aspect.
    if (!confirmed && !mLastVideo) mLastVideo = next;
    bool first = true;
    for (const VantaDVFramerFrame& frame : mAwaitingAspect.Release()) {
        // Only the first waiting frame told an aspect, so only that one can need overruling; the
        // blank ones take the stream's through mLastVideo.
        SplitFrame(frame, !confirmed && std::exchange(first, false));
    }
}

// The sound that a frame tells begins at the first waiting frame, which gets silence.
void KELUDVDemux::BeginSound(DVFrameMinder::AudioParameters audio) {
    // This may rewrite the layout in the parameter, which is a copy, so the description has to be
    // looked up afterwards.
    KeepStreamLayout(audio);
    OrbFormatDescription* description = DVFormatDescriptions::GetAudioDescription(DVFrameMinder::GetHertz(audio.rate),
                                                                                  audio.channels, audio.layoutIndex);
    if (!description) return;
    Out(kDemuxBus_Audio).current = description;
    // The audio clock starts where the muxed output stands, at the first waiting frame, which
    // keeps sound and picture together.
    Out(kDemuxBus_Audio).timing.presentationTimeStamp = Out(kDemuxBus_Muxed).timing.presentationTimeStamp;
    mStreamHasAudio = true;
}

void KELUDVDemux::SplitFrame(const VantaDVFramerFrame& source, bool keepStreamAspect) {
    const ByteSpan bytes = source.data->GetDataPointer();
    const DVFrameMinder minder(bytes);

    Frame frame{.source = source, .bytes = bytes};
    frame.video = minder.GetVideoParameters(mLastVideo);
    if (keepStreamAspect && mLastVideo) {
        // The overruled aspect is not stored in mLastVideo, so one misread pack cannot change how
        // later blank frames are shown.
        frame.video.is4x3 = mLastVideo->is4x3;
    } else if (const auto own = minder.GetVideoParameters()) {
        mLastVideo = own;
    }
    frame.audio = minder.GetAudioParameters();
    if (frame.audio) KeepStreamLayout(*frame.audio);
    const bool is625_50 = !minder.Is525_60();
    // The timecode is looked for only in a frame that holds at least one full segment.
    if (bytes.size() >= DIF::SegmentSize(minder.Is525_60())) {
        if (const auto timecode = Helpers::DVExtractTimeCodeFromFrame(bytes, is625_50)) {
            frame.smpteTime = SMPTETimeOf(*timecode, is625_50);
        }
    }
    // Must run before the flags are copied below, as it may add a break to the muxed output, and
    // before mFirstFrame is cleared, as it reads it.
    frame.hostTime = CheckHostTime(source);

    // Copied before MakeMuxedBuffer, which clears the muxed flags once its buffer is queued.
    for (const UInt32 bus : {kDemuxBus_Video, kDemuxBus_Audio})
        Out(bus).pendingFlags |= Out(kDemuxBus_Muxed).pendingFlags;
    mFirstFrame = false;
    // Taken now because MakeMuxedBuffer moves the muxed time on to the next frame.
    mFrameTime = Out(kDemuxBus_Muxed).timing.presentationTimeStamp;

    MakeMuxedBuffer(frame);
    MakeVideoBuffers(frame);
    MakeAudioBuffer(frame);
}

// A frame that lacks one half's source pack has the stream's layout. So has every frame of a stream whose layout was
// never told, so that a layout read late is no change of format; a change of rate or channels decides it anew.
void KELUDVDemux::KeepStreamLayout(DVFrameMinder::AudioParameters& audio) {
    const bool sameSound =
        mStreamLayout && mStreamLayout->rate == audio.rate && mStreamLayout->channels == audio.channels;
    // If the stream began with an unknown layout at index 0, a later frame that tells index 2 at
    // the same rate and channels still gets 0. Two known layouts that differ do replace one
    // another.
    if (sameSound && (!audio.layoutKnown || !mStreamLayout->known)) {
        audio.layoutIndex = mStreamLayout->layoutIndex;
        return;
    }
    mStreamLayout = StreamLayout{audio.rate, audio.channels, audio.layoutIndex, audio.layoutKnown};
}

// A frame without a host time after frames with one, and the other way round, is a break.
std::optional<UInt64> KELUDVDemux::CheckHostTime(const VantaDVFramerFrame& frame) {
    const UInt64 now = frame.startTimeStamp;
    if (now == kHostTimeNever) {
        // Only the first frame without a time marks the break; those after it find no earlier time
        // and pass quietly.
        if (std::exchange(mPreviousHostTime, kHostTimeNever) != kHostTimeNever) {
            Out(kDemuxBus_Muxed).pendingFlags |= kDiscontinuity_StreamBreak;
        }
        return std::nullopt;
    }
    if (!mFirstFrame) {
        // The unsigned difference is cast to signed, so a clock that runs backwards gives a
        // negative interval, which no window accepts. 33.37 ms is cut to 33 and passes for 525/60,
        // while a skipped frame gives 66 and marks a break.
        const auto milliseconds = static_cast<SInt64>(CAHostTimeBase::ConvertToNanos(now) -
                                                      CAHostTimeBase::ConvertToNanos(mPreviousHostTime)) /
                                  static_cast<SInt64>(kNanosecondsPerMillisecond);
        if (mPreviousHostTime == kHostTimeNever || !IsFrameIntervalExpected(frame.dvMode, milliseconds)) {
            KEL_LOG(sDVDemuxLog, 1, "invalid frame delta of %d for DV mode (prev hosttime %lld, now %lld",
                    static_cast<int>(milliseconds), static_cast<long long>(mPreviousHostTime),
                    static_cast<long long>(now));
            Out(kDemuxBus_Muxed).pendingFlags |= kDiscontinuity_StreamBreak;
        }
    }
    mPreviousHostTime = now;
    return now;
}

void KELUDVDemux::MakeMuxedBuffer(const Frame& frame) {
    OutputState& output = Out(kDemuxBus_Muxed);
    // A frame without sound has the stream's, or else the description without constituents at the rate of its
    // pictures.
    std::optional<DVFrameMinder::AudioParameters> sound = frame.audio;
    // Taking the stream's rate and channels keeps a frame that lacks its audio pack on the same
    // muxed description, where one exists for them.
    if (!sound && mStreamLayout)
        sound = DVFrameMinder::AudioParameters{.rate = mStreamLayout->rate, .channels = mStreamLayout->channels};
    std::optional<DVFormatDescriptions::FrameFormat> format;
    if (sound) format = DVFormatDescriptions::GetMuxedDescription(frame.video, *sound);
    if (!format || !format->description) {
        const auto video = DVFormatDescriptions::GetVideoDescription(frame.video);
        OrbFormatDescription* kept = DVFormatDescriptions::GetMuxedDescription();
        // The description without constituents serves only frames of a stream that has told no
        // sound. If sound is known but has no matching description, the format is unusable, and
        // the flag waits for the next muxed buffer.
        if (sound || !video || !kept) {
            output.pendingFlags |= kDiscontinuity_UnusableFormat;
            return;
        }
        format = DVFormatDescriptions::FrameFormat{kept, video->codecType, video->nominalRate};
    }
    // The first description is no change, as there is none before it. The current one survives
    // _Reset, so a different format after a reset is still flagged.
    if (output.current && output.current != format->description) output.pendingFlags |= kDiscontinuity_FormatChanged;
    output.current = format->description;

    const std::optional<FrameTiming> timing = TimingOfRate(format->nominalRate);
    if (!timing) {
        output.pendingFlags |= kDiscontinuity_UnusableFormat;
        return;
    }
    // A frame lasts as long as the pictures it holds.
    const SInt64 pictures = Is720p(format->codecType) ? 2 : 1;
    output.timing.duration = OrbTime::Make(pictures * timing->duration, timing->timescale);
    // The running time moves to the timescale of the duration, so that adding the two below stays
    // in one scale.
    output.timing.presentationTimeStamp = InTimescale(output.timing.presentationTimeStamp, timing->timescale);

    const std::size_t size = frame.bytes.size();
    const Status status = CatchStatus([&] {
        Ref<OrbSampleBuffer> buffer = OrbSampleBuffer::Create({.data = frame.source.data,
                                                               .format = Retain(output.current),
                                                               .numSamples = 1,
                                                               .timing = One(output.timing),
                                                               .sizes = One(size),
                                                               .sequenceNumber = output.sequenceNumber + 1,
                                                               .discontinuityFlags = output.pendingFlags});
        if (frame.smpteTime) AttachSMPTETime(*buffer, *frame.smpteTime);
        if (frame.hostTime) AttachHostTime(*buffer, *frame.hostTime);
        KEL_LOG(sDVDemuxLog, 2, "M - PTS = %lld : %d",
                static_cast<long long>(output.timing.presentationTimeStamp.value),
                output.timing.presentationTimeStamp.timescale);
        mOutputQueue.push_back(std::move(buffer));
    });
    if (status != kNoErr) {
        output.pendingFlags |= kDiscontinuity_UnusableFormat;
        return;
    }
    // Number, flags and time move on only once the buffer is queued; after a failure the flags
    // stay pending for the next one.
    ++output.sequenceNumber;
    output.pendingFlags = 0;
    output.timing.presentationTimeStamp += output.timing.duration;
}

KEL_UNIT_ENTRY(CairnUnitDVDemuxEntry, KELUDVDemux)

}  // namespace KEL::Unit
