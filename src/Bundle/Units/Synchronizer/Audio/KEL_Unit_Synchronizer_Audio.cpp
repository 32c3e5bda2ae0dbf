/*
 * Carries audio between a clock's time line and a timebase's, and resamples it when the two might
 * drift apart. DoOneToOne picks the side by direction; the output side runs under
 * mOutputRenderMutex and can hold buffers back until they are released or aligned with video. When
 * resampling, both sides put audio and markers into one queue, which the resampler drains in
 * order. A new format or a marker that meets unfinished audio goes through FlushBefore, which
 * empties the unit first and asks for another pull. _Reset keeps the format and the unit, while
 * _Cleanup drops them.
 */
#include "Bundle/Units/Synchronizer/Audio/KEL_Unit_Synchronizer_Audio.h"

#include <cinttypes>
#include <cstdio>

#include "Bundle/Utility/Logging.h"
#include "Platform/Core/HostTime.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Host/GraphNotifications.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Synchronizer_Audio.Debug"};

constexpr UInt64 kStatisticsInterval = 10 * kNanosecondsPerSecond;
const Key kPrintingFrameIOStatistics{"AudioSynchronizerPrintingFrameIOStatistics"};

// Interleaving means nothing with one channel, so such audio passes without the non-interleaved
// flag.
bool IsAcceptedFormat(const AudioStreamBasicDescription& format) {
    return format.mFormatID == kAudioFormatLinearPCM && (format.mFormatFlags & kAudioFormatFlagIsFloat) &&
           ((format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) || format.mChannelsPerFrame == 1);
}

// Logs a render failure whatever the preferences say, and passes it on.
template <typename Work>
auto Logged(Work&& work) {
    try {
        return work();
    } catch (...) {
        const Status status = CurrentExceptionStatus();
        KEL_LOG_ERROR("### Err %ld", static_cast<long>(status));
        Throw(status);
    }
}

}  // namespace

KELUAudioSynchronizer::KELUAudioSynchronizer(ComponentInstance& instance)
    : KELUSynchronizerBase(instance),
      mWriteDebugFiles(KELModuleDebugLevel("KEL_Unit_Synchronizer_Audio.DebugFiles", 1)) {}

KELUAudioSynchronizer::~KELUAudioSynchronizer() {
    _Cleanup();
}

void KELUAudioSynchronizer::SetInitialElementMediaTypes() {
    GetInput(0).FixMediaType(kMediaType_Audio);
    GetOutput(0).FixMediaType(kMediaType_Audio);
}

void KELUAudioSynchronizer::Initialize() {
    _Reset(true);
    if (mOutputCoordinator) {
        mOutputUnit = mOutputCoordinator->GetOutputUnitForSynchronizerUnit(GetHostUnit());
        if (mOutputUnit) ListenForSyncCorrections();
    }
    KELUSynchronizerBase::Initialize();
}

void KELUAudioSynchronizer::Cleanup() {
    // Printed first, because _Cleanup clears the format and the queue that the statistics need.
    _PrintFrameIOStatistics();
    _Cleanup();
    mHoldOutput = mAlignPending = false;
    KELUSynchronizerBase::Cleanup();
}

void KELUAudioSynchronizer::Reset() {
    KEL_LOG(sLog, 1, "%s", "");
    _Reset(true);
    if (mOutputCoordinator) mOutputCoordinator->Reset();
    KELUSynchronizerBase::Reset();
}

// The format and the resampler's unit stay, so audio of the same format goes on without a new
// setup. FlushBefore passes false, as the numbering has to run on across a flush; the end of a
// stream passes true.
void KELUAudioSynchronizer::_Reset(bool restartSequence) {
    KEL_LOG(sLog, 1, "%s", "");
    mResampler.Reset(restartSequence);
    mInputBufferQueue.Clear();
    mLastStatisticsTime = 0;
    // Goes with the resampler's per-frame correction, which its own Reset has just set to 0.
    mSyncCorrectionAmount = kOrbTimeZero;
}

// Has to bear being run twice: the destructor calls it again after Cleanup.
void KELUAudioSynchronizer::_Cleanup() {
    mSyncCorrectionListener.Remove();
    mOutputUnit = nullptr;
    mResampler.Close();
    mResampler.SetDebugFile(nullptr);
    mInputBufferQueue.Clear();
    mFormatDescription = nullptr;
    mASBD = {};
    mDebugFile = nullptr;
}

PropertyInfo KELUAudioSynchronizer::GetPropertyInfo(const PropertyAddress& address) {
    switch (address.id) {
    // A set of 7171 after Initialize gets past the info, to be refused as the unit's own check says.
    case kCairnUnitProperty_UseTimePitch: RequireGlobalElement(address); return Writable<UInt8>();
    case kCairnUnitProperty_SyncCorrectionAmount: RequireGlobalElement(address); return Writable<OrbTime>();
    default: return KELUSynchronizerBase::GetPropertyInfo(address);
    }
}

void KELUAudioSynchronizer::GetProperty(const PropertyAddress& address, PropertyResult result) {
    switch (address.id) {
    case kCairnUnitProperty_UseTimePitch: return result.Set(static_cast<UInt8>(mUseTimePitch));
    case kCairnUnitProperty_SyncCorrectionAmount: {
        // The output side works under this mutex and its resets write the amount, so it is read
        // under it too.
        const CAMutex::Locker lock(mOutputRenderMutex);
        return result.Set(mSyncCorrectionAmount);
    }
    default: return KELUSynchronizerBase::GetProperty(address, result);
    }
}

void KELUAudioSynchronizer::SetProperty(const PropertyAddress& address, PropertyValue value) {
    const PropertyInfo info = GetPropertyInfo(address);
    Require(value.GetBytes().size() == info.size, kCairnErr_BadSize);
    Require(info.writable, kCairnErr_NotWritable);
    switch (address.id) {
    case kCairnUnitProperty_UseTimePitch: {
        Require(!value.GetBytes().empty(), kCairnErr_InvalidValue);
        Require(!IsInitialized(), kCairnErr_AlreadyInitialized);
        const bool useTimePitch = value.AsFlag();
        if (useTimePitch == mUseTimePitch) return;
        mUseTimePitch = useTimePitch;
        // A unit of the other kind may still exist, and SetupResampler runs only when there is
        // none.
        mResampler.Close();
        return PropertyChanged(address);
    }
    case kCairnUnitProperty_SyncCorrectionAmount: return SetSyncCorrectionAmount(value.As<OrbTime>());
    default: return KELUSynchronizerBase::SetProperty(address, value);
    }
}

// Answers whether the input brings a new format, without storing it, as the callers may first have
// to flush what is queued in the old one. The first format counts as new. An unfit format throws
// here, before the buffer is queued.
bool KELUAudioSynchronizer::CheckFormat(const OrbSampleBuffer& input) const {
    const OrbFormatDescription* format = input.GetFormatDescription();
    if (!format) return false;  // a marker that says nothing of its format
    if (mFormatDescription && format->Equals(*mFormatDescription)) return false;
    Require(format->GetMediaType() == kMediaType_Audio && IsAcceptedFormat(format->GetStreamBasicDescription()),
            kCairnErr_BadInputData);
    return true;
}

// Needs an input for which CheckFormat answered true, since that proves there is a description to
// retain.
void KELUAudioSynchronizer::AcceptFormat(const OrbSampleBuffer& input, bool forceNonInterleaved) {
    mFormatDescription = Retain(input.GetFormatDescription());
    mASBD = mFormatDescription->GetStreamBasicDescription();
    if (forceNonInterleaved) mASBD.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
}

// True when there is a unit that has been fed, or that has audio waiting ahead of the first
// marker. A unit that was never fed has nothing to give when no such audio waits.
bool KELUAudioSynchronizer::NeedsFlush() const {
    return mResampler.Exists() && (mResampler.GetFramesConsumedTotal() != 0 || mInputBufferQueue.GetFrameCount() > 0);
}

void KELUAudioSynchronizer::SetupResampler(const OrbSampleBuffer& input) {
    // The file is made once and kept until _Cleanup, so later formats do not start another. The
    // direction and the object's address in the name keep the synchronizers of one process apart.
    if (mWriteDebugFiles && !mDebugFile) {
        char path[128];
        std::snprintf(path, sizeof path, "/tmp/KEL_Unit_Synchronizer_Audio_(%s)%p.caf",
                      mDirection == kDirection_Input ? "Input" : "Output", static_cast<void*>(this));
        mDebugFile = Helpers::Audio::CairnCAFFile::CreateNew(path, *input.GetFormatDescription());
        mResampler.SetDebugFile(mDebugFile);
    }
    mResampler.Setup(mFormatDescription, mUseTimePitch);
}

ResamplingLines KELUAudioSynchronizer::Lines() const {
    // Input audio is timed by the clock and goes onto the timebase; output audio goes the other
    // way. The references bind to *mClock and *mTimebase, so both must exist and outlive the pass.
    if (mDirection == kDirection_Input) return {*mClock, *mTimebase, " IN", mOutputCoordinator != nullptr};
    return {*mTimebase, *mClock, "OUT", mOutputCoordinator != nullptr};
}

// A format change on the output side leaves its buffer queued without a unit; the next pass makes one.
Ref<OrbSampleBuffer> KELUAudioSynchronizer::RunPass() {
    if (!mResampler.Exists() && !mInputBufferQueue.IsEmpty() && mInputBufferQueue.Front().GetDataBuffer() &&
        mFormatDescription) {
        SetupResampler(mInputBufferQueue.Front());
    }
    return mResampler.Pass(Lines());
}

Ref<OrbSampleBuffer> KELUAudioSynchronizer::DoOneToOne(OrbSampleBuffer* input, UInt32, UInt32& ioFlags) {
    Require(mDirection == kDirection_Input || mDirection == kDirection_Output, kCairnErr_BadDirection);
    Ref<OrbSampleBuffer> output =
        mDirection == kDirection_Input ? DoOneToOneForInput(input, ioFlags) : DoOneToOneForOutput(input, ioFlags);
    if (sLog.IsOn(1) && GetHostTime() - mLastStatisticsTime > kStatisticsInterval) {
        mLastStatisticsTime = GetHostTime();
        if (mDirection == kDirection_Output) PostNotification(kPrintingFrameIOStatistics);
        _PrintFrameIOStatistics();
    }
    return output;
}

Ref<OrbSampleBuffer> KELUAudioSynchronizer::DoOneToOneForInput(OrbSampleBuffer* input, UInt32& ioFlags) {
    if (!mTimebase && !mClock) return Retain(input);
    // The end comes without a buffer: it is looked at first, so that the tail is flushed.
    const bool ended = (ioFlags & kEndOfStream) != 0;
    if (!input && !ended) return nullptr;
    return Logged([&]() -> Ref<OrbSampleBuffer> {
        if (!HasClockAndTimebase()) {
            KEL_LOG(sLog, 2, "invalid timebase/clock values:  %p and %p", mTimebase.Get(), mClock.Get());
            Throw(kCairnErr_WrongState);
        }
        // The master's timebase follows this audio, so the timebase is adjusted to the buffer and
        // the buffer itself is not resampled.
        if (mIsTimebaseMaster) {
            if (input) ResyncTimebaseIfNecessary(*input);
            return Retain(input);
        }
        if (!mClockAndTimebaseMightDrift) {
            KEL_LOG(sLog, 2, "%s", "Just passing thru");
            return Retain(input);
        }
        if (ended) KEL_LOG(sLog, 1, "%s", "End of data detected");

        const bool formatChanged = input && CheckFormat(*input);
        const bool isMarker = input && !input->GetDataBuffer();
        // A new format that the marker carries is not stored here, so the next data buffer in that
        // format is still found changed.
        if (isMarker && !mResampler.Exists()) return Retain(input);
        if ((formatChanged || isMarker) && NeedsFlush()) return FlushBefore(input, formatChanged, true, true, ioFlags);
        // The format comes before the setup, which builds the unit from mFormatDescription, and
        // the push before the pass, so that this buffer counts among the frames to render.
        if (formatChanged) AcceptFormat(*input, true);
        if (input && input->GetDataBuffer() && !mResampler.Exists()) SetupResampler(*input);
        if (input) mInputBufferQueue.Push(Retain(input));
        if (ended) mResampler.SetFlushing();
        Ref<OrbSampleBuffer> output = RunPass();
        if (ended) _Reset(true);
        return output;
    });
}

Ref<OrbSampleBuffer> KELUAudioSynchronizer::DoOneToOneForOutput(OrbSampleBuffer* input, UInt32& ioFlags) {
    const CAMutex::Locker lock(mOutputRenderMutex);
    mAlignedThisCall = false;
    Ref<OrbSampleBuffer> output;
    // A failure is caught here and raised again at the end, so that the statistics below are
    // brought up to date in that case too.
    const Status status = CatchStatus([&] {
        output = Logged([&]() -> Ref<OrbSampleBuffer> {
            if (!mTimebase && !mClock) {
                KEL_LOG(sLog, 2, "Non-realtime output - just passing thru sbuf %p", input);
                return Retain(input);
            }
            if (!HasClockAndTimebase()) {
                KEL_LOG(sLog, 2, "invalid timebase/clock values:  %p and %p", mTimebase.Get(), mClock.Get());
                Throw(kCairnErr_WrongState);
            }
            if (mOutputCoordinator) mOutputCoordinator->Idle();
            const bool ended = (ioFlags & kEndOfStream) != 0;
            if (ended) KEL_LOG(sLog, 1, "%s", "End of data detected");

            bool formatChanged = false;
            if (input) {
                if (IsHardDiscontinuity(input->GetDiscontinuityFlags()) && mOutputCoordinator) {
                    mOutputCoordinator->Reset();  // its Reset notification comes back on this thread, now
                }
                // Without resampling the answer is not used; the call then only refuses formats
                // that this unit does not take.
                formatChanged = CheckFormat(*input);
            }
            if (mClockAndTimebaseMightDrift) return ResampleOnOutputSide(input, formatChanged, ended, ioFlags);

            if (input) {
                KEL_LOG(sLog, 2, "(No resampling needed): Queuing new output sbuf %p", input);
                mInputBufferQueue.Push(Retain(input));
            }
            if (mAlignPending) {
                try {
                    if (_AlignInputBufferQueueWithEarliestVideoPTS()) mAlignedThisCall = true;
                } catch (...) {
                    // Takes back the buffer queued just above, so the failed call leaves nothing
                    // of it behind.
                    if (input) mInputBufferQueue.PopBack();
                    throw;
                }
            } else if (input) {
                // Not counted while alignment is pending, because RestartStatistics then counts
                // all that is queued.
                mFramesIn += FramesOf(*input);
            }
            if (mHoldOutput || mAlignPending || mInputBufferQueue.IsEmpty()) return nullptr;
            // One buffer a call. With three queued when the hold ends and no new input, the first
            // two calls set kPullAgain and the third does not.
            Ref<OrbSampleBuffer> front = mInputBufferQueue.TakeFront();
            KEL_LOG(sLog, 2, "(No resampling needed): releasing sbuf %p", front.Get());
            if (!mInputBufferQueue.IsEmpty()) {
                KEL_LOG(sLog, 2, "%s", "(No resampling needed): marking PullAgain");
                ioFlags |= kPullAgain;
            }
            return front;
        });
    });
    if (output && output->GetDataBuffer()) mFramesOut += FramesOf(*output);
    // Runs after the count above and sets it back to 0, so a buffer that leaves in the aligning
    // call counts neither as in nor as out.
    if (mAlignedThisCall) RestartStatistics();
    Check(status);
    return output;
}

Ref<OrbSampleBuffer> KELUAudioSynchronizer::ResampleOnOutputSide(OrbSampleBuffer* input, bool formatChanged, bool ended,
                                                                 UInt32& ioFlags) {
    const bool isMarker = input && !input->GetDataBuffer();
    if (formatChanged || isMarker) {
        KEL_LOG(sLog, 2, "(Resampling): formatChanged = %d, isNoDataEvent = %d", formatChanged, isMarker);
    }
    // While output is held or alignment is due, giveHeld is false: the queued audio is dropped and
    // not sent ahead of its time.
    if ((formatChanged || isMarker) && NeedsFlush())
        return FlushBefore(input, formatChanged, false, !mHoldOutput && !mAlignPending, ioFlags);
    if (formatChanged) AcceptFormat(*input, false);
    if (input) {
        if (input->GetDataBuffer() && !mResampler.Exists()) SetupResampler(*input);
        mInputBufferQueue.Push(Retain(input));
    }
    if (mAlignPending) {
        try {
            if (_AlignInputBufferQueueWithEarliestVideoPTS()) mAlignedThisCall = true;
        } catch (...) {
            if (input) mInputBufferQueue.PopBack();
            throw;
        }
    } else if (input && input->GetDataBuffer()) {
        mFramesIn += FramesOf(*input);
    }
    if (ended) mResampler.SetFlushing();
    Ref<OrbSampleBuffer> output = mHoldOutput || mAlignPending ? nullptr : RunPass();
    if (ended) _Reset(true);
    return output;
}

// Starts the input count at what is queued, so that the input used up, which is in less queued,
// begins at 0.
void KELUAudioSynchronizer::RestartStatistics() {
    mFramesOut = 0;
    mResampler.SetLastRate(1.0);
    mFramesIn = mInputBufferQueue.GetFrameCount();
    mLastStatisticsTime = mStatisticsStartTime = GetHostTime();
}

void KELUAudioSynchronizer::_PrintFrameIOStatistics() {
    if (!sLog.IsOn(2) || !mFormatDescription) return;
    const UInt64 elapsed = mLastStatisticsTime - mStatisticsStartTime;
    const UInt64 queued = mInputBufferQueue.GetFrameCount();
    const auto hertz = [&](UInt64 frames) {
        return elapsed == 0 ? 0.0 : static_cast<double>(frames) * 1e9 / static_cast<double>(elapsed);
    };
    // Output frames per input frame used: 48000 in, 1000 still queued and 47047 out give 1.001.
    // The resampler's last rate is input per output, so the two move in opposite directions. The
    // guard keeps the unsigned subtraction from wrapping and the divisor from being 0.
    const double rate = mFramesOut == 0 || mFramesIn <= queued
                            ? 1.0
                            : static_cast<double>(mFramesOut) / static_cast<double>(mFramesIn - queued);
    KEL_LOG_ERROR("%sframesIn = %" PRIu64 " (%.6f Hz), out = %" PRIu64 " (%.6f Hz), inQueue = %4" PRIu64
                  ", rate = %.6f, lastRate = %.6f",
                  mDirection == kDirection_Input ? "IN : " : "OUT: ", mFramesIn, hertz(mFramesIn), mFramesOut,
                  hertz(mFramesOut), queued, rate, mResampler.GetLastRate());
}

void KELUAudioSynchronizer::PostNotification(Key name) {
    CairnGraphGetNotificationCenter().PostNotification(name, GetHostUnit());
}

KEL_UNIT_ENTRY(CairnUnitAudioSynchronizerEntry, KELUAudioSynchronizer)

Ref<OrbSampleBuffer> KELUAudioSynchronizer::FlushBefore(OrbSampleBuffer* input, bool formatChanged,
                                                        bool forceNonInterleaved, bool giveHeld, UInt32& ioFlags) {
    // The order matters. The old unit renders what is left while it still exists, the reset then
    // empties the queue, and only after that is the input pushed, or it would be cleared as well.
    // With 500 frames waiting and a marker as input, this call gives the last audio and the next
    // pass gives the marker.
    mResampler.SetFlushing();
    Ref<OrbSampleBuffer> flushed = giveHeld ? RunPass() : nullptr;
    _Reset(false);
    ioFlags |= kPullAgain;
    KEL_LOG(sLog, 2, "%s", "(Resampling) Setting the pull again flag (flushing data in the old format)");
    mInputBufferQueue.Push(Retain(input));
    // Closing lets RunPass build a unit for the new format at the next pass; a marker in the same
    // format keeps the unit.
    if (formatChanged) {
        mResampler.Close();
        AcceptFormat(*input, forceNonInterleaved);
    }
    return flushed;
}

}  // namespace KEL::Unit
