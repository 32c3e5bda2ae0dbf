/*
 * Takes at most one video buffer from each pull, checks it and sends it down the coordinated or
 * the uncoordinated path; it also handles the unit's lifecycle and properties. RenderBus runs the
 * base class's pull, in which DoOutput passes the buffer to OutputBuffer. That takes the
 * coordinated path when a coordinator and a timebase are both set, and may still fall back to the
 * other path for the same buffer. Property changes run under mStateMutex, which the coordinated
 * path takes too, and a changed target drops the decoder before the new target is stored.
 */
#include "Bundle/Units/Output/Video/KEL_Unit_Output_Video.h"

#include "Bundle/Utility/CAException.h"
#include "Bundle/Utility/Logging.h"
#include "Bundle/Utility/Preferences.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_Video.Debug"};

constexpr UInt32 kDefaultTimebaseUsage = Output::Video::kTimebaseUsage_Default;

// Decides in GetPropertyInfo and SetProperty whether this class or the base class answers. An id
// with a case in SetOwnProperty but none here would go to the base class and never reach that
// case, so the two lists must grow together.
bool IsOwnProperty(UInt32 id) {
    switch (id) {
    case kCairnUnitProperty_Clock:
    case kCairnUnitProperty_OutputCoordinator:
    case kCairnUnitProperty_AllowedMaximumDecodeMode:
    case kCairnUnitProperty_ClearVisualContextAtTime:
    case kCairnUnitProperty_ClearVisualContextOnNoDataProxy:
    case kCairnUnitProperty_VisualContext:
    case kCairnUnitProperty_DisplayCallback:
    case kCairnUnitProperty_GraphicsWorld:
    case kCairnUnitProperty_DeinterlaceFieldMode:
    case kCairnUnitProperty_CodecAccuracy:
    case kCairnUnitProperty_TimebaseUsage:
    case kCairnUnitProperty_PixelBufferAttributes:
    case kCairnUnitProperty_Timebase: return true;
    default: return false;
    }
}

}  // namespace

// The bare throw raises the current exception again so that the handlers below can sort it by
// type. It needs an exception in flight: called outside a catch block, it would end the process
// through std::terminate.
Status StatusOfCurrentException(const char* unknownMessage, bool exceptionApart) {
    try {
        throw;
    } catch (const StatusError& error) {
        KEL_LOG_ERROR("caught error %d", static_cast<int>(error.GetStatus()));
        return error.GetStatus();
    } catch (const CAException& error) {
        if (exceptionApart) {
            KEL_LOG_ERROR("caught exception %d", static_cast<int>(error.GetError()));
        } else {
            KEL_LOG_ERROR("caught error %d", static_cast<int>(error.GetError()));
        }
        return error.GetError();
    } catch (const std::bad_alloc&) {
        KEL_LOG_ERROR("caught error %d", static_cast<int>(kErr_OutOfMemory));
        return kErr_OutOfMemory;
    } catch (...) {
        KEL_LOG_ERROR("%s", unknownMessage);
        return -1;
    }
}

KELUVideoOutput::KELUVideoOutput(ComponentInstance& instance) : KELUOutputBase(instance, 1) {
    // With the preference unset the value is 0, which means no sleep; the loud log lines below
    // come only with a nonzero value.
    mTrackingCallbackSleep =
        KELPreferencesGetIntegerValue("KEL_Unit_Output_Video.USleep_During_Tracking_Callback").value_or(0);
    if (mTrackingCallbackSleep != 0) {
        KEL_LOG_ERROR("!!!!!");
        KEL_LOG_ERROR("we will be sleeping %d usec every time we decompress a frame",
                      static_cast<int>(mTrackingCallbackSleep));
        KEL_LOG_ERROR("!!!!!");
    }
    mTrackingPrint = Output::Video::TrackingPrintSchedule(
        KELPreferencesGetIntegerValue("KEL_Unit_Output_Video.Print_Tracking_Info_USec_Interval").value_or(0));
    const SInt32 usage = KELPreferencesGetIntegerValue("KEL_Unit_Output_Video.TimebaseUsage").value_or(0);
    // 0 stands for "not set", so it can't be chosen as an override; it gives the default, just as
    // naming the default outright does, and neither is logged.
    if (usage == 0 || usage == static_cast<SInt32>(kDefaultTimebaseUsage)) {
        mTimebaseUsage = Output::Video::TimebaseUsage(kDefaultTimebaseUsage);
    } else {
        // The preference is signed and the usage unsigned, so a negative value wraps: -1 becomes
        // 4294967295.
        mTimebaseUsage = Output::Video::TimebaseUsage(static_cast<UInt32>(usage));
        KEL_LOG_ERROR("overriding default timebase usage of %d to be %d", static_cast<int>(kDefaultTimebaseUsage),
                      static_cast<int>(usage));
    }
}

// The decoder goes first, since it calls back into the unit and reads the time base; then each of the rest once.
KELUVideoOutput::~KELUVideoOutput() {
    DecoderReset();
    // Does this class's part of the cleanup without the base class's Cleanup. If the unit was
    // cleaned up before, the steps find nothing left: Stop returns at once and the queues are
    // empty.
    _Cleanup();
    mVisualContext = nullptr;
    mTimebase = nullptr;
    mPixelBufferAttributes = nullptr;
    mDecoder.ForgetFormat();
    mDebugFiles.Close();
}

void KELUVideoOutput::SetInitialElementMediaTypes() {
    GetInput(0).FixMediaType(kMediaType_Video);
}

void KELUVideoOutput::Initialize() {
    if (IsInitialized()) return;
    // _Cleanup lets the clock go, so each new initialisation after a cleanup takes the host clock
    // afresh; a clock already held is kept.
    if (!mClock) mClock = Retain(&OrbClock::GetHostTimeClock());
    KELUOutputBase::Initialize();
}

void KELUVideoOutput::Reset() {
    Require(IsInitialized(), kCairnErr_Uninitialized);
    KELUOutputBase::Reset();
    // Worked out afresh because a decoder reset in trick play may have turned it off.
    mCoordinatedPresentation = mCoordinator.GetCoordinator() && mTimebase;
    mLastQueuedPTS = kOrbTimeInvalid;
    mLastQueuedTimescale = 0;
    mDecoder.ForgetFormat();
}

void KELUVideoOutput::Cleanup() {
    // Must come before the base class's Cleanup, because stopping a started unit requires that it
    // is still initialised.
    _Cleanup();
    KELUOutputBase::Cleanup();
}

// Shared by Cleanup and the destructor. It stops the unit while the coordinator is still attached,
// then lets the coordinator go, and only then empties the queues. The visual context, timebase and
// pixel buffer attributes are left alone, so they outlive a cleanup and serve the next
// initialisation; the coordinator has to be set again.
void KELUVideoOutput::_Cleanup() {
    Stop();
    NewOutputCoordinator(nullptr);
    mClock = nullptr;
    ReleasePrimedFrames();
    // Cleared after the coordinator is let go, so that a Reset it posted earlier does not drop the
    // first frames of a later run.
    mCoordinatorHasReset = false;
}

Ref<Array> KELUVideoOutput::AvailableFormats(UInt32) {
    return Array::Create();
}

PropertyInfo KELUVideoOutput::GetPropertyInfo(const PropertyAddress& address) {
    if (!IsOwnProperty(address.id)) return KELUOutputBase::GetPropertyInfo(address);
    // The unit's own properties exist in global scope only; the base class judges the scope of the
    // others.
    RequireScope(address, Scope::Global);
    switch (address.id) {
    case kCairnUnitProperty_Clock: return ReadOnly<OrbClock*>();
    // Not writable while started, matching the check in SetOwnProperty; the timebase follows the
    // same rule.
    case kCairnUnitProperty_OutputCoordinator: return Writable<CairnOutputCoordinator*>(!mStarted);
    case kCairnUnitProperty_ClearVisualContextAtTime: return Writable<OrbTime>();
    case kCairnUnitProperty_ClearVisualContextOnNoDataProxy: return Writable<UInt8>();
    case kCairnUnitProperty_VisualContext: return Writable<QTVisualContext*>();
    case kCairnUnitProperty_DisplayCallback: return Writable<CairnVideoOutputDisplayCallback>();
    case kCairnUnitProperty_GraphicsWorld: return Writable<CairnVideoOutputGraphicsWorld>();
    case kCairnUnitProperty_PixelBufferAttributes: return Writable<Dictionary*>();
    case kCairnUnitProperty_Timebase: return Writable<OrbTimebase*>(!mStarted);
    // Covers the maximum decode mode, the deinterlace field mode, the codec accuracy and the
    // timebase usage. A new property of another type needs its own case, or it would be described
    // as a UInt32.
    default: return Writable<UInt32>();
    }
}

// The clock has no case here although it is one of the unit's own properties, so the base class
// supplies its value.
void KELUVideoOutput::GetProperty(const PropertyAddress& address, PropertyResult result) {
    switch (address.id) {
    case kCairnUnitProperty_OutputCoordinator: return result.Set(mCoordinator.GetCoordinator());
    case kCairnUnitProperty_AllowedMaximumDecodeMode: return result.Set(mAllowedMaximumDecodeMode);
    // Clearing is an action with nothing stored behind it, so reading it gives the invalid time
    // whatever was last set.
    case kCairnUnitProperty_ClearVisualContextAtTime: return result.Set(kOrbTimeInvalid);
    case kCairnUnitProperty_ClearVisualContextOnNoDataProxy: return result.Set(mClearOnNoDataProxy);
    case kCairnUnitProperty_VisualContext: return result.Set(mVisualContext);
    case kCairnUnitProperty_DisplayCallback: return result.Set(mDisplayCallback);
    case kCairnUnitProperty_GraphicsWorld: return result.Set(mGraphicsWorld);
    case kCairnUnitProperty_DeinterlaceFieldMode: return result.Set(mDeinterlaceFieldMode);
    case kCairnUnitProperty_CodecAccuracy: return result.Set(mCodecAccuracy);
    // This is the usage asked for, which can differ from the one in force until a waiting change
    // has been taken up.
    case kCairnUnitProperty_TimebaseUsage: return result.Set(mTimebaseUsage.GetRequested());
    case kCairnUnitProperty_PixelBufferAttributes:
        // The caller gets a copy, not the dictionary the unit holds, and null when none is set.
        return result.Set(mPixelBufferAttributes ? mPixelBufferAttributes->Copy() : nullptr);
    case kCairnUnitProperty_Timebase: return result.Set(mTimebase);
    default: return KELUOutputBase::GetProperty(address, result);
    }
}

// The lock spans the whole change, so a coordinated pull on another thread sees either the old
// settings or the new. Whatever is thrown below is logged, turned into a status and thrown again
// as that status, so callers meet one kind of failure.
void KELUVideoOutput::SetProperty(const PropertyAddress& address, PropertyValue value) {
    const CAMutex::Locker lock(mStateMutex);
    Status status = kNoErr;
    try {
        if (IsOwnProperty(address.id)) {
            SetOwnProperty(address, value);
        } else {
            KELUOutputBase::SetProperty(address, value);
            // The announcement for base class properties is made here; SetOwnProperty makes its
            // own, case by case.
            PropertyChanged(address);
        }
        return;
    } catch (...) {
        status = StatusOfCurrentException("KELUVideoOutput::SetProperty() - caught an unknown error");
    }
    Throw(status);
}

void KELUVideoOutput::SetOwnProperty(const PropertyAddress& address, PropertyValue value) {
    Require(address.id != kCairnUnitProperty_Clock, kCairnErr_NotWritable);
    RequireScope(address, Scope::Global);
    const auto told = [&] { PropertyChanged({address.id, Scope::Global, address.element}); };
    // Run before the comparison with the current value, so while the unit is started even setting
    // the same coordinator or timebase again is refused.
    const auto startedCheck = [&] { Require(!mStarted, kCairnErr_NotWritable); };
    switch (address.id) {
    case kCairnUnitProperty_OutputCoordinator: {
        auto* coordinator = value.As<CairnOutputCoordinator*>();
        startedCheck();
        if (coordinator == mCoordinator.GetCoordinator().Get()) return value.MarkUnannounced();
        if (const Status status = NewOutputCoordinator(coordinator); status != kNoErr) {
            // A failure is logged but not thrown. The old coordinator is gone by then and the unit
            // holds none, so the property has changed and is announced all the same.
            KEL_LOG_ERROR("NewOutputCoordinator returned error %d!!!", static_cast<int>(status));
        }
        return told();
    }
    case kCairnUnitProperty_AllowedMaximumDecodeMode: {
        const auto mode = value.As<UInt32>();
        if (mode == mAllowedMaximumDecodeMode) return value.MarkUnannounced();
        mAllowedMaximumDecodeMode = mode;
        return told();
    }
    // A clearing is an act, not a stored value; neither it nor the no-data choice is announced.
    case kCairnUnitProperty_ClearVisualContextAtTime:
        ClearQTVisualContext(value.As<OrbTime>());
        return value.MarkUnannounced();
    case kCairnUnitProperty_ClearVisualContextOnNoDataProxy:
        mClearOnNoDataProxy = value.As<UInt8>();
        return value.MarkUnannounced();
    case kCairnUnitProperty_VisualContext: {
        auto* context = value.As<QTVisualContext*>();
        if (context == mVisualContext.Get()) return value.MarkUnannounced();
        KEL_LOG(sLog, 1, "reset session because of new visual context");
        // Comes before the assignment, so that the decoder is dropped while the unit still holds
        // its reference to the old context.
        NewTarget(TargetChange::VisualContext);
        mVisualContext = Retain(context);
        return;
    }
    case kCairnUnitProperty_DisplayCallback: {
        const auto callback = value.As<CairnVideoOutputDisplayCallback>();
        // Both parts count: the same procedure with another refCon is a new callback and drops the
        // session.
        if (callback.proc == mDisplayCallback.proc && callback.refCon == mDisplayCallback.refCon)
            return value.MarkUnannounced();
        KEL_LOG(sLog, 1, "reset session because of new display callback");
        NewTarget(TargetChange::DisplayCallback);
        mDisplayCallback = callback;
        return;
    }
    case kCairnUnitProperty_GraphicsWorld: {
        const auto world = value.As<CairnVideoOutputGraphicsWorld>();
        if (world.port == mGraphicsWorld.port && world.device == mGraphicsWorld.device) return value.MarkUnannounced();
        KEL_LOG(sLog, 1, "reset session because of new graphics world");
        NewTarget(TargetChange::GraphicsWorld);
        mGraphicsWorld = world;
        return;
    }
    case kCairnUnitProperty_DeinterlaceFieldMode: {
        const auto mode = value.As<UInt32>();
        if (mode == mDeinterlaceFieldMode) return value.MarkUnannounced();
        mDeinterlaceFieldMode = mode;
        // Handed on to the existing DecoderSession; unlike a new target, a new field mode does not
        // go through NewTarget. The codec accuracy below works the same way.
        mDecoder.SetFieldMode(mode);
        KEL_LOG(sLog, 1, "new deinterlace field mode = %d", static_cast<int>(mode));
        return told();
    }
    case kCairnUnitProperty_CodecAccuracy: {
        const auto accuracy = value.As<UInt32>();
        if (accuracy == mCodecAccuracy) return value.MarkUnannounced();
        mCodecAccuracy = accuracy;
        mDecoder.SetAccuracy(accuracy);
        KEL_LOG(sLog, 1, "new codec accuracy = %d", static_cast<int>(accuracy));
        return told();
    }
    case kCairnUnitProperty_TimebaseUsage: {
        const auto usage = value.As<UInt32>();
        if (usage == mTimebaseUsage.GetRequested()) return value.MarkUnannounced();
        // Only files the request. DecoderResetFor sees the waiting change at the next buffer on
        // the coordinated path and has the decoder reset for it.
        mTimebaseUsage.Request(usage);
        return told();
    }
    case kCairnUnitProperty_PixelBufferAttributes: {
        auto* attributes = value.As<Dictionary*>();
        // Compares addresses, not contents: a dictionary with equal entries at another address
        // still drops the decoder, while null over null changes nothing.
        if (attributes == mPixelBufferAttributes.Get()) return value.MarkUnannounced();
        if (!attributes) {
            KEL_LOG(sLog, 1, "kCairnUnitProperty_PixelBufferAttributes: new attributes: NULL");
        } else {
            KEL_LOG(sLog, 1, "kCairnUnitProperty_PixelBufferAttributes: new attributes:");
            KEL_LOG(sLog, 1, "%s", attributes->CopyDebugDescription().c_str());
        }
        NewTarget(TargetChange::PixelBufferAttributes);
        // Keeps a copy, so that the unit does not depend on the caller's own dictionary.
        mPixelBufferAttributes = attributes ? attributes->Copy() : nullptr;
        return;
    }
    case kCairnUnitProperty_Timebase: {
        auto* timebase = value.As<OrbTimebase*>();
        startedCheck();
        if (timebase == mTimebase.Get()) return value.MarkUnannounced();
        mTimebase = Retain(timebase);
        return told();
    }
    default: Throw(kCairnErr_InvalidProperty);
    }
}

// A new target needs a new decoder; the graphics world's sequence stays for a new display procedure.
void KELUVideoOutput::NewTarget(TargetChange change) {
    mDecoder.Drop(change == TargetChange::DisplayCallback
                      ? Output::Video::DecoderSession::Dropping::SessionOnly
                      : Output::Video::DecoderSession::Dropping::SessionAndSequence);
    mTimingTracker.Reset();
}

Ref<OrbSampleBuffer> KELUVideoOutput::RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags) {
    // Cleared before the base class's pull and set by DoOutput, so afterwards it tells whether
    // this pull already went through the output code.
    mOutputCalled = false;
    Ref<OrbSampleBuffer> none = KELUOutputBase::RenderBus(bus, flags, ioFlags);
    // The coordinated path runs on every pull, so that waiting frames go out even when no new one comes.
    if (!mOutputCalled && IsInitialized() && mCoordinator.GetCoordinator() && mTimebase && IsOutputEnabled()) {
        // With no buffer, the coordinated path skips the flag and timing checks but still takes up
        // a pending Reset and can schedule waiting frames.
        OutputBuffer(nullptr);
    }
    return none;
}

void KELUVideoOutput::DoOutput(std::span<const InputState> inputs, UInt32, UInt32&) {
    mOutputCalled = true;
    if (!IsInitialized()) {
        KEL_LOG_ERROR("not initialized!");
        Throw(kCairnErr_Uninitialized);
    }
    // While output is disabled the frame is dropped without an error.
    if (!IsOutputEnabled()) return;
    // Only the first input is used, since the unit has a single video stream.
    OutputBuffer(inputs.empty() ? nullptr : inputs[0].buffer.Get());
}

void KELUVideoOutput::OutputBuffer(OrbSampleBuffer* buffer) {
    ByteSpan data;
    // A buffer without a data block is not an error: it goes on with an empty span, because its
    // discontinuity flags may still matter to the coordinated path.
    if (buffer && buffer->GetDataBuffer()) {
        // The later steps treat a buffer as one frame with one timing entry, held in one unbroken
        // run of bytes. A buffer with two samples, no bytes or scattered data is refused here,
        // before it can reach a decoder.
        Require(buffer->GetSampleSizeArray().size() == 1, kCairnErr_BadInputData);
        Require(buffer->GetSampleTimingInfoArray().size() == 1, kCairnErr_BadInputData);
        Require(buffer->DataIsReady(), kCairnErr_DataNotReady);
        const OrbBlockBuffer& block = *buffer->GetDataBuffer();
        const std::size_t length = block.GetDataLength();
        Require(length != 0, kCairnErr_BadInputData);
        Require(block.IsRangeContiguous(0, length), kCairnErr_DataNotContiguous);
        data = block.GetDataPointer(0).first(length);
    }
    if (mCoordinator.GetCoordinator() && mTimebase) {
        bool runUncoordinated = false;
        Check(DoCoordinatedOutput(buffer, data, runUncoordinated));
        // The coordinated path can hand the frame back, as in trick play. A pull without a buffer
        // has nothing to show, hence the second test.
        if (runUncoordinated && buffer) Check(DoUncoordinatedOutput(buffer, data));
        return;
    }
    if (buffer) Check(DoUncoordinatedOutput(buffer, data));
}

KEL_UNIT_ENTRY(CairnUnitVideoOutputEntry, KELUVideoOutput)

}  // namespace KEL::Unit
