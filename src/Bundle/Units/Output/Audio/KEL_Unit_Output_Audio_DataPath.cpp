// The data path: the pull side fills elements of one device cycle and queues them live; the device side plays one a
// cycle, or silence.

#include <cstring>

#include "Bundle/Units/Output/Audio/KEL_Unit_Output_Audio.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Core/HostTime.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_Audio.Debug"};

// A buffer of exactly 2.0 seconds still passes; only a longer one is dropped by DoOutput, which
// then sends a sync reset notification.
constexpr double kLongestBufferSeconds = 2.0;
// The input proc returns this with zero packets once the current buffer is used up.
// _ConvertPackets takes it as a normal end of input and not as an error.
constexpr Status kNoMoreInput = Status("NOMO"_4cc);

}  // namespace

void KELUAudioOutput::DoOutput(std::span<const InputState> inputs, UInt32, UInt32&) {
    const CAMutex::Locker lock(mRenderMutex);
    const PlayFlags flags = mPlayState.Load();
    bool flush = flags.Has(PlayFlag::kFlushQueues);
    // This return comes before the reset request is taken, so a request that arrives during a
    // device change stays pending for a later pull.
    if (flags.Has(PlayFlag::kReconfiguringForDefaultDeviceChange)) return _HandleDefaultOutputDeviceChange();
    if (mPlayState.Take(PlayFlag::kResetRequested)) {
        _SendSyncResetNotification();
        flush = true;  // this pull's buffer was made before the reset
    }
    _RunSyncCheck();
    // The generation is compared only after the calls above, so a reset counted by then clears the
    // old audio before this pull's buffer joins the queue.
    _FlushPullSideIfReset();
    if (flush) _ClearSBufInputQueue();

    // When output is disabled, there is no play queue or this pull flushes, the incoming buffer is
    // dropped. A pull without a usable buffer still runs the loop below, so buffers left from
    // earlier pulls get their turn.
    if (IsOutputEnabled() && !flush && mPlayQueue) {
        OrbSampleBuffer* buffer = inputs.empty() ? nullptr : inputs[0].buffer.Get();
        bool tooLong = false;
        if (buffer && buffer->GetDataBuffer()) {
            tooLong = _SBufDurationExceedsBufferQueueSize(*buffer);
            if (tooLong) {
                _SendSyncResetNotification();
            } else {
                // The queue keeps its own reference because the buffer may have to wait several
                // pulls until enough elements are free.
                mSBufInputQueue.push_back(Retain(buffer));
                mStatistics.mFramesIn += buffer->GetNumSamples();
            }
        }
        // Buffers are converted strictly from the front, and only while the free elements can hold
        // the whole front buffer. Otherwise it waits here, not half converted, until the device
        // side has freed more.
        while (!tooLong && !mSBufInputQueue.empty() &&
               _FreeBuffersQueueIsSufficientlyFullToHoldDataFromSBuf(*mSBufInputQueue[0])) {
            // The buffer leaves the queue before it is converted. If _ConvertBuffer throws, the
            // next pull goes on with the following buffer instead of meeting the same one again.
            const Ref<OrbSampleBuffer> front = std::move(mSBufInputQueue.front());
            mSBufInputQueue.erase(mSBufInputQueue.begin());
            _ConvertBuffer(*front);
        }
    }
    // The request to print stays set while the log level is off, and is cleared only once the
    // figures have been handed to the log.
    if (mPrintStatistics && sLog.IsOn(1)) {
        _PrintFrameIOStatistics();
        mPrintStatistics = false;
    }
}

// Audio converted before the last coordinator reset goes: the pulled buffers, the partial element and what the
// converter holds. The device side drops the elements already made.
void KELUAudioOutput::_FlushPullSideIfReset() {
    // One read serves both the comparison and the stored value. A reset counted just after it
    // still differs from mPullResetGeneration on the next pull and is handled then.
    const UInt64 generation = mResetGeneration;
    if (generation == mPullResetGeneration) return;
    mPullResetGeneration = generation;
    _ClearSBufInputQueue();
    if (mPartiallyFilledMixerInputBuffer) mPartiallyFilledMixerInputBuffer->Empty();
    if (AudioConverter* converter = mConversion.Converter()) converter->Reset();
    // With both counts at zero the input proc reports no more input, so nothing of the old buffer
    // can be offered again.
    mCurSBuf = {};
}

void KELUAudioOutput::_ConvertBuffer(const OrbSampleBuffer& buffer) {
    if (!mChainReady || !Equal(buffer.GetFormatDescription(), mConversion.Description())) {
        // A set-up that fails is tried again with the next buffer, never half used.
        const CAMutex::Locker lock(mMixerMutex);
        // The flag falls before the set-up calls and rises after both. If either throws it stays
        // false, which forces a fresh set-up even when the next buffer has the same format.
        mChainReady = false;
        _SetupAudioConverter(Retain(buffer.GetFormatDescription()));
        _SetupAudioMixerUnit();
        mChainReady = true;
    }
    // The consumed count starts at zero with each buffer, while the partial element is kept, so
    // one element can hold the end of one buffer and the start of the next.
    mCurSBuf = {.mNumInputPacketsInCurSBuf = static_cast<UInt32>(buffer.GetNumSamples())};
    if (mConversion.Converter()) {
        _ConvertPackets(buffer);
    } else {
        _CopyPackets(buffer);
    }
}

// Runs the converter until it delivers less than the room offered. With 512 frames a pull and 200
// already in the partial element, the first pass asks for 312 and queues the full element. The
// second asks for 512, and if it gets 100, the loop ends and those 100 wait for the next buffer.
void KELUAudioOutput::_ConvertPackets(const OrbSampleBuffer& buffer) {
    // The converter reads the lent buffers during the loop, so this list has to outlive it and the
    // loan ends before the method returns.
    const OrbSampleBuffer::RetainedAudioBufferList input = buffer.GetAudioBufferListWithRetainedBlockBuffer();
    mConversion.Lend(input.buffers, buffer.GetAudioStreamPacketDescriptions());
    const auto inputProc = [this](AudioConverterInput& request) { return _DoConverterInputDataProc(request); };
    for (;;) {
        if (!mPartiallyFilledMixerInputBuffer) {
            mPartiallyFilledMixerInputBuffer =
                std::make_unique<Element>(mConversion.Format().mChannelsPerFrame, mFramesPerPull * kBytesPerSample);
        }
        Element& partial = *mPartiallyFilledMixerInputBuffer;
        // Room is 0 when an earlier call left a full element for want of a free one. That pass
        // then serves to try _EnqueueFullElement again.
        const UInt32 room = mFramesPerPull - partial.mNumFrames;
        // The list is narrowed to the unfilled tail so that the converter appends. With 200 of 512
        // frames held, each channel starts 800 bytes in and offers 1248 bytes.
        for (UInt32 c = 0; c < partial.mNumBuffers; ++c) {
            partial.mBufferList[c] = {1, std::as_writable_bytes(std::span(partial.mDataPointers[c]))
                                             .subspan(std::size_t{partial.mNumFrames} * kBytesPerSample,
                                                      std::size_t{room} * kBytesPerSample)};
        }
        KEL_LOG(sLog, 2, "Pulling converter for %u frames", room);
        const AudioConverter::FillResult result =
            mConversion.Converter()->FillComplexBuffer(inputProc, room, partial.mBufferList);
        KEL_LOG(sLog, 2, "Back from converter with %u frames (converterErr = %d)", result.packetCount,
                static_cast<int>(result.status));
        if (mWriteDebugFiles && mPostConverterDebugFile && result.packetCount > 0) {
            // This has to run before mNumFrames advances: the old count marks where the new frames
            // begin, so the file gets just this pass's frames and not the whole element.
            AudioBufferList converted(partial.mNumBuffers);
            for (UInt32 c = 0; c < partial.mNumBuffers; ++c) {
                converted[c] = {1, std::as_writable_bytes(std::span(partial.mDataPointers[c]))
                                       .subspan(std::size_t{partial.mNumFrames} * kBytesPerSample,
                                                std::size_t{result.packetCount} * kBytesPerSample)};
            }
            // A failed write only costs the file.
            if (CatchStatus([&] { mPostConverterDebugFile->WriteABLAsync(converted, result.packetCount); }) != kNoErr) {
                mPostConverterDebugFile = nullptr;
            }
        }
        partial.mNumFrames += result.packetCount;
        // Restores the buffer list that was narrowed above to full capacity, so that the next user
        // of the element does not see only the tail.
        partial.FullList();
        // An element that fills up with no free element to render into stays partial until the next pull.
        if (partial.mNumFrames == mFramesPerPull && !_EnqueueFullElement()) break;
        // A short fill means that the converter has used up its input. kNoMoreInput with a
        // complete fill does not end the loop, because the converter may still hold frames for
        // another element.
        if (result.packetCount < room || (result.status != kNoErr && result.status != kNoMoreInput)) break;
    }
    mConversion.Unlend();
}

// Offers the whole current buffer in one call and nothing after that. With 1024 packets, the first
// call hands over 1024 and marks them consumed; the second finds 1024 of 1024 consumed and returns
// kNoMoreInput.
Status KELUAudioOutput::_DoConverterInputDataProc(AudioConverterInput& request) {
    if (mCurSBuf.mNumInputPacketsConsumedFromCurSBuf >= mCurSBuf.mNumInputPacketsInCurSBuf) {
        request.packetCount = 0;
        KEL_LOG(sLog, 2, "converter input proc offers %u packets (err = %d)", 0u, static_cast<int>(kNoMoreInput));
        return kNoMoreInput;
    }
    // The count is set to everything lent, whatever the converter asked for, which is why the
    // consumed count can jump straight to the end.
    request.packetCount = mCurSBuf.mNumInputPacketsInCurSBuf;
    request.packetDescriptions = mConversion.PacketDescriptions();
    const AudioBufferList& lent = mConversion.Buffers();
    for (std::size_t b = 0; b < request.buffers.size() && b < lent.size(); ++b) request.buffers[b] = lent[b];
    mCurSBuf.mNumInputPacketsConsumedFromCurSBuf = mCurSBuf.mNumInputPacketsInCurSBuf;
    KEL_LOG(sLog, 2, "converter input proc offers %u packets (err = %d)", request.packetCount, 0);
    return kNoErr;
}

// The input is already the device side's form: its samples are copied straight into the partial element.
void KELUAudioOutput::_CopyPackets(const OrbSampleBuffer& buffer) {
    const OrbSampleBuffer::RetainedAudioBufferList input = buffer.GetAudioBufferListWithRetainedBlockBuffer();
    const auto timescale = static_cast<SInt32>(mConversion.Format().mSampleRate);
    // With 512 frames a pull, 200 in the partial element and 1024 packets of input, the passes
    // copy 312, 512 and 200. The first two fill an element each, and the last 200 frames stay in
    // the partial one.
    while (mCurSBuf.mNumInputPacketsConsumedFromCurSBuf < mCurSBuf.mNumInputPacketsInCurSBuf) {
        if (!mPartiallyFilledMixerInputBuffer) {
            mPartiallyFilledMixerInputBuffer =
                std::make_unique<Element>(mConversion.Format().mChannelsPerFrame, mFramesPerPull * kBytesPerSample);
        }
        Element& partial = *mPartiallyFilledMixerInputBuffer;
        const UInt32 room = mFramesPerPull - partial.mNumFrames;
        const UInt32 n =
            std::min(room, mCurSBuf.mNumInputPacketsInCurSBuf - mCurSBuf.mNumInputPacketsConsumedFromCurSBuf);
        for (UInt32 c = 0; c < partial.mNumBuffers && c < input.buffers.size(); ++c) {
            const std::size_t offset = std::size_t{mCurSBuf.mNumInputPacketsConsumedFromCurSBuf} * kBytesPerSample;
            // The size is checked before the copy and before either count moves, so a short
            // channel throws without the partial element claiming frames that it lacks.
            if (input.buffers[c].mData.size() < offset + std::size_t{n} * kBytesPerSample)
                Throw(kCairnErr_BadInputData);
            std::memcpy(partial.mDataPointers[c].data() + partial.mNumFrames, input.buffers[c].mData.data() + offset,
                        std::size_t{n} * kBytesPerSample);
        }
        // Only the first samples put into an emptied element set its time; samples from a later
        // buffer keep it. If 312 packets at 48000 Hz were consumed before, the stamp is the
        // buffer's time plus 6.5 ms.
        if (!partial.mTimingInfo.presentationTimeStamp.IsValid()) {
            partial.mTimingInfo.presentationTimeStamp =
                buffer.GetPresentationTimeStamp() +
                OrbTime::Make(mCurSBuf.mNumInputPacketsConsumedFromCurSBuf, timescale);
        }
        partial.mNumFrames += n;
        mCurSBuf.mNumInputPacketsConsumedFromCurSBuf += n;
        if (partial.mNumFrames == mFramesPerPull && !_EnqueueFullElement()) break;
    }
}

// Mixes the full partial element into a free one and queues that live. False when no element is free.
bool KELUAudioOutput::_EnqueueFullElement() {
    // The free element is taken before the partial one is touched, so a false return leaves the
    // partial element full and ready for another try.
    Element* target = mPlayQueue->TakeFree();
    if (!target) return false;
    Element& partial = *mPartiallyFilledMixerInputBuffer;
    partial.FullList();
    const UInt32 frames = partial.mNumFrames;
    partial.mTimingInfo.duration = OrbTime::Make(frames, _DeviceTimescale());
    target->Empty();
    UInt32 actionFlags = 0;
    AudioTimeStamp time;
    time.mSampleTime = mMixerSampleTime;
    time.mFlags = kAudioTimeStampSampleTimeValid;
    try {
        // _ConvertBuffer holds the same mutex while it sets the mixer up, so a render cannot
        // overlap that set-up.
        const CAMutex::Locker lock(mMixerMutex);
        mMixerUnit->Render(actionFlags, time, 0, frames, target->FullList());
    } catch (...) {
        // The element cannot go back to the free queue from here, since only the device side may
        // add to that queue. It is kept for the next TakeFree instead.
        mPlayQueue->KeepSpare(target);
        KEL_LOG_ERROR("### Err %ld", static_cast<long>(CurrentExceptionStatus()));
        throw;
    }
    // The mixer's clock advances only after a successful render, so consecutive elements get
    // contiguous sample times.
    mMixerSampleTime += frames;
    target->mNumFrames = frames;
    target->mTimingInfo = partial.mTimingInfo;
    // This is the generation the pull side last flushed for, not the current one. If a reset is
    // counted during this pull, the element is older than it and the device side discards it
    // unplayed.
    target->mResetGeneration = mPullResetGeneration;
    partial.Empty();
    if (!mPlayQueue->QueueLive(target)) {
        KEL_LOG_ERROR("### Err %ld", static_cast<long>(kOrbErr_SimpleQueueFull));
        Throw(kOrbErr_SimpleQueueFull);
    }
    KEL_LOG(sLog, 2, "Enqueuing %lu frames into liveBuffersQueue", static_cast<unsigned long>(frames));
    return true;
}

bool KELUAudioOutput::_FreeBuffersQueueIsSufficientlyFullToHoldDataFromSBuf(const OrbSampleBuffer& buffer) const {
    // For example, 10 free elements of 512 frames at 48000 Hz hold about 0.107 seconds, so a 0.1
    // second buffer is let through and a 0.2 second one waits.
    return static_cast<double>(mPlayQueue->FreeCount()) * mFramesPerPull / _DeviceRate() >=
           buffer.GetDuration().GetSeconds();
}

bool KELUAudioOutput::_SBufDurationExceedsBufferQueueSize(const OrbSampleBuffer& buffer) const {
    return buffer.GetDuration().GetSeconds() > kLongestBufferSeconds;
}

void KELUAudioOutput::_ClearSBufInputQueue() {
    while (!mSBufInputQueue.empty()) mSBufInputQueue.pop_back();
}

// On the device's IO thread: no lock, no allocation, no coordinator call.
Status KELUAudioOutput::_DoDeviceUnitRender(const AudioIOCycle& cycle) {
    const UInt32 frames = cycle.frames;
    AudioBufferList& device = cycle.data;
    // A silent cycle is a success to the device: it fills each buffer to its full size and returns
    // kNoErr.
    const auto zeros = [&] {
        for (AudioBuffer& buffer : device) std::memset(buffer.mData.data(), 0, buffer.mData.size());
        return kNoErr;
    };
    PlayQueue& queue = *mPlayQueue;

    // Every element made before the last coordinator reset goes back to the pool unplayed. The flags that decide the
    // cycle are read after the generation, so that they are at least as new as the reset it counts.
    if (!mPlayState.Has(PlayFlag::kReconfiguringForDefaultDeviceChange)) queue.RecycleStale(mResetGeneration);
    const PlayFlags flags = mPlayState.Load();
    // The fill is measured after the sweep above, so stale elements do not count as audio ready to
    // play.
    const CycleDecision decision = DecideCycle(flags, {.fill = queue.Fill(),
                                                       .playing = queue.HasPlaying(),
                                                       .coordinated = mOutputCoordinator != nullptr,
                                                       .messageChannelOpen = mMessageChannel.IsOpen()});
    switch (decision.action) {
    case CycleAction::kSilenceWhileReconfiguring:
        KEL_LOG(sLog, 2, "Blowing zeros because mReconfiguringForDefaultDeviceChange is true");
        return zeros();
    case CycleAction::kSilenceWhileStopped: {
        KEL_LOG(sLog, 2, "Blowing zeros because mRunning is false");
        // Skipping gives up one element for this silent cycle, the begun one first. If nothing is
        // queued the optional is empty and there is nothing to recycle.
        const std::optional<Element*> skipped = decision.skipOne ? queue.TakePlayingOrLive() : std::nullopt;
        zeros();
        if (skipped) queue.Recycle(*skipped);
        return kNoErr;
    }
    case CycleAction::kSilenceWhileHeld:
        KEL_LOG(sLog, 2, "Blowing zeros because coordinator hasn't given us the green light yet");
        if (decision.flush) queue.RecycleAll();
        return zeros();
    default: break;
    }

    // Counted only past the reconfiguring, stopped and held cases, so the difference between
    // requested and out in the statistics leaves those silences out.
    mStatistics.mFramesRequested += frames;
    if (decision.action == CycleAction::kSilenceRanDry) {
        if (decision.askReset) {
            const Status status = _SendMachMessageWithSignature(kMessage_Reset);
            if (status != kNoErr) return status;
            KEL_LOG(sLog, 1,
                    "*** We had the green light to play, but ran out of prepared buffers.  Blowing zeros and reseting "
                    "coordinator");
        }
        mPlayState.Set(PlayFlag::kWaitingForQueueToFill);
        return zeros();
    }
    if (decision.action == CycleAction::kSilenceWhileFilling) {
        KEL_LOG(sLog, 2, "Still waiting for live buffer queue to become 5%% full (1/10th of a second)");
        return zeros();
    }
    // Waiting ends before the drop and the primed message, so a cycle that resumes can trim the
    // queue, announce itself and play at once.
    if (decision.stopWaiting) mPlayState.Clear(PlayFlag::kWaitingForQueueToFill);
    if (decision.dropToResume) {
        const UInt32 dropped = queue.DropDownTo(kResumeFill);
        KEL_LOG(sLog, 2, "Dropped %u buffers because the HAL queue was full", dropped);
    }
    if (decision.action == CycleAction::kSilenceUnprimed) {
        KEL_LOG(sLog, 1,
                "Trying to send audio output primed notification, but mach message wasn't set up yet!  Blowing "
                "zeros");
        return zeros();
    }
    if (decision.sendPrimed) {
        const Status status = _SendMachMessageWithSignature(kMessage_Primed);
        if (status != kNoErr) return status;
        KEL_LOG(sLog, 1, "Successfully sent mach message that we're starting up audio");
        // The flag is cleared only after the message went out. A failed send returns above with
        // the flag still set, so the note remains due.
        mPlayState.Clear(PlayFlag::kSendPrimedNoteOnFirstPlay);
        mLastSyncCheckTime = GetHostTime();
        // One element is left out of the latency: 5 live elements of 512 frames give 2048. The
        // signed arithmetic keeps an empty live queue from wrapping round; it gives -512.
        mInitialQueueLatencyFrames = SInt64{mFramesPerPull} * (static_cast<SInt64>(queue.LiveCount()) - 1);
    }

    // Cycles of varying size may begin or end in the middle of an element, which PlayAcross keeps
    // track of. PlayOne takes a whole element a cycle and needs one in the live queue, so the
    // decision must not let an empty queue get this far.
    if (mVariableFramesPerPull) {
        const UInt32 played = queue.PlayAcross(device, frames);
        KEL_LOG(sLog, 2, "Copying %u frames into HAL's buffers (requested = %u)", played, frames);
        mStatistics.mFramesOut += played;
        return kNoErr;
    }
    mStatistics.mFramesOut += queue.PlayOne(device, frames);
    return kNoErr;
}

void KELUAudioOutput::_PrintFrameIOStatistics() {
    if (!sLog.IsOn(1) || mOutput.mDeviceFormat.mSampleRate == 0 || !mPlayQueue) return;
    // The counters are copied once so that both log lines work from the same numbers while the
    // device side goes on counting.
    const UInt64 framesIn = mStatistics.mFramesIn;
    const UInt64 framesOut = mStatistics.mFramesOut;
    const UInt64 framesRequested = mStatistics.mFramesRequested;
    const double elapsed = static_cast<double>(GetHostTime() - mStatistics.mStatisticsStartTime) * 1e-9;
    // Frames in are counted before conversion, so they are divided by the conversion format's
    // rate. The device rate stands in while that rate is still 0.
    const double inRate = mConversion.Format().mSampleRate > 0 ? mConversion.Format().mSampleRate : _DeviceRate();
    const double in = static_cast<double>(framesIn) / inRate;
    const double out = static_cast<double>(framesOut) / _DeviceRate();
    // Counts whole live elements only; the partial element and the one being played are left out.
    const auto queued = static_cast<unsigned long>(mPlayQueue->LiveCount() * mFramesPerPull);
    const double requested = static_cast<double>(framesRequested) / _DeviceRate();
    KEL_LOG(sLog, 1,
            "       framesIn = %llu (%.6f s), out = %llu (%.6f s), inQueue = %4lu (%.6f s), requested = %llu (%.6f s)",
            static_cast<unsigned long long>(framesIn), in, static_cast<unsigned long long>(framesOut), out, queued,
            queued / _DeviceRate(), static_cast<unsigned long long>(framesRequested), requested);
    // The rate compares audio time with host time: 480000 frames requested at 48000 Hz over 10
    // seconds of host time give 1.0. Where no time has elapsed, 0 is printed instead of dividing.
    KEL_LOG(sLog, 1, "       in - out (%.6f s), req - out (%.6f s), rate = %.6f, +Queue = %.6f\n", in - out,
            requested - out, elapsed > 0 ? requested / elapsed : 0.0,
            elapsed > 0 ? ((static_cast<double>(framesRequested) + queued) / _DeviceRate()) / elapsed : 0.0);
}

}  // namespace KEL::Unit
