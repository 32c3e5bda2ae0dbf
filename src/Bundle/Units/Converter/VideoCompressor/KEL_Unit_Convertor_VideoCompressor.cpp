/*
 * Sets the unit up, keeps its properties and replaces the compression session when it no longer
 * fits. Changes of codec, dimensions or aspect-ratio handling only mark mConfiguration stale;
 * rebuildVideoCompressor later completes the old session, describes the input, opens a new session
 * unless the input passes through, and marks the configuration current. Discontinuity flags
 * gathered on the way go to the compressor queue, for its next entry. The state lock keeps a
 * rebuild from seeing half-changed settings, and the queue lock is taken inside it.
 */
#include "Bundle/Units/Converter/VideoCompressor/KEL_Unit_Convertor_VideoCompressor.h"

#include "Bundle/Units/Converter/VideoCompressor/KEL_Unit_Convertor_VideoCompressor_Log.h"
#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Bundle/Utility/Preferences.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {

using namespace Helpers;

// Both preferences are read once, into const members, so a later change reaches only units made
// afterwards. A missing one means threading stays allowed, or no sleep.
KELUVideoCompressor::KELUVideoCompressor(ComponentInstance& instance)
    : KELUOneToOneBase(instance),
      mDisableThreadedCompression(
          KELPreferencesGetBooleanValue("KEL_Unit_Convertor_VideoCompressor.Disable_Threaded_Compression")
              .value_or(false)),
      mSleepBetweenPulls(
          KELPreferencesGetIntegerValue("KEL_Unit_Convertor_VideoCompressor.USleep_Between_Pulls").value_or(0)) {
    if (mSleepBetweenPulls != 0) {
        KEL_LOG(sCompressorLog, 1,
                "if compressing on a separate thread, we will be sleeping %d usec every time we go to compress a frame",
                mSleepBetweenPulls);
    }
    KEL_LOG(sCompressorLog, 1, "disable threaded compression = %c", TF(mDisableThreadedCompression));
}

KELUVideoCompressor::~KELUVideoCompressor() {
    // Calls _Cleanup directly because Cleanup does nothing on a unit that is not initialized.
    _Cleanup();
}

void KELUVideoCompressor::SetInitialElementMediaTypes() {
    GetInput(0).FixMediaType(kMediaType_Video);
    GetOutput(0).FixMediaType(kMediaType_Video);
}

void KELUVideoCompressor::Initialize() {
    if (IsInitialized()) return;
    _Reset();
    // Made at the first Initialize and kept; later ones only reset it, together with the drop
    // value.
    if (!mInformer) {
        constexpr double kWatermarks[] = {0.50, 0.65, 0.75, 0.83, 0.90, 0.95};
        constexpr UInt32 kFrameDropValues[] = {0, 1, 2, 3, 4, 5};
        mInformer = std::make_unique<ProcessingBandwidthWatermarkInformer>(GetHostUnit(), kWatermarks, kWatermarks,
                                                                           kFrameDropValues);
    }
    mInformer->Reset();
    mFrameDropValue = 0;
    KELUOneToOneBase::Initialize();
}

void KELUVideoCompressor::Reset() {
    _Reset();
    KELUOneToOneBase::Reset();
}

// Clears the running state but leaves the session, its formats and the entries already queued.
// Initialize uses it without the base class's Reset.
void KELUVideoCompressor::_Reset() {
    mNumbering = {};
    mOutputDiscontinuityFlags = mSessionChangeFlags = 0;
    {
        CAMutex::Locker lock(mQueueMutex);
        mCompressorQueue.ForgetFlagsAndEnd();
    }
    mTiming.Reset();
    mTimecode.Reset();
}

void KELUVideoCompressor::Cleanup() {
    if (!IsInitialized()) return;
    _Cleanup();
    KELUOneToOneBase::Cleanup();
}

void KELUVideoCompressor::_Cleanup() {
    // Comes first because the compress step uses the frame options, so none may be running when
    // they are released.
    Stop();
    mEncoder.ReleaseFrameOptions();
}

PropertyInfo KELUVideoCompressor::GetPropertyInfo(const PropertyAddress& address) {
    // Checks the scope, and the element unless told not to, before giving the info out.
    const auto global = [&](PropertyInfo info, bool checkElement = true) {
        RequireScope(address, Scope::Global);
        if (checkElement) RequireElement(address);
        return info;
    };
    switch (address.id) {
    case kCairnUnitProperty_MaintainSourcePixelAspectRatio: return global(Writable<UInt8>(), false);
    case kCairnUnitProperty_CodecType: return global(Writable<FourCC>());
    case kCairnUnitProperty_ICMCompressionOptions: return global(Writable<ICMCompressionSessionOptions*>());
    case kCairnUnitProperty_Dimensions: return global(Writable<VideoDimensions>());
    // This and the next two are writable only before initialization, in step with the check that
    // SetProperty makes for them.
    case kCairnUnitProperty_MaximumLatencyBeforeDropping: return global(Writable<OrbTime>(!IsInitialized()));
    case kCairnUnitProperty_CoprocessingAllowedToDropFrames: return global(Writable<UInt8>(!IsInitialized()));
    case kCairnUnitProperty_CoprocessingQueueSize: return global(Writable<UInt32>(!IsInitialized()));
    default: return KELUOneToOneBase::GetPropertyInfo(address);
    }
}

void KELUVideoCompressor::GetProperty(const PropertyAddress& address, PropertyResult result) {
    switch (address.id) {
    case kCairnUnitProperty_MaintainSourcePixelAspectRatio:
        return result.Set(static_cast<UInt8>(mSettings.maintainSourcePixelAspectRatio));
    case kCairnUnitProperty_CodecType: return result.Set(mSettings.codecType);
    case kCairnUnitProperty_ICMCompressionOptions:
        // The caller gets a copy, so editing it does not change the unit's options; it has to be
        // set again to count.
        return result.Set(mSettings.compressionOptions ? mSettings.compressionOptions->CreateCopy() : nullptr);
    case kCairnUnitProperty_Dimensions: return result.Set(mSettings.dimensions);
    case kCairnUnitProperty_MaximumLatencyBeforeDropping: return result.Set(mCoprocessing.maximumLatencyBeforeDropping);
    case kCairnUnitProperty_CoprocessingAllowedToDropFrames:
        return result.Set(static_cast<UInt8>(mCoprocessing.allowedToDropFrames));
    case kCairnUnitProperty_CoprocessingQueueSize: return result.Set(mCoprocessing.queueLimit);
    default: return KELUOneToOneBase::GetProperty(address, result);
    }
}

void KELUVideoCompressor::SetProperty(const PropertyAddress& address, PropertyValue value) {
    const auto before = [&] {
        RequireUninitialized();
        RequireScope(address, Scope::Global);
    };
    // For properties that may change while the unit runs. The lock is held over the comparison,
    // the change and its announcement, so a rebuild sees the settings either before or after the
    // whole set.
    const auto locked = [&](auto&& apply) {
        RequireScope(address, Scope::Global);
        CAMutex::Locker lock(mStateMutex);
        // A set that changes nothing is not announced at all.
        if (!apply()) return value.MarkUnannounced();
        PropertyChanged(address);
    };
    switch (address.id) {
    case kCairnUnitProperty_MaintainSourcePixelAspectRatio:
        return locked([&] {
            const bool maintain = value.AsFlag();
            if (maintain == mSettings.maintainSourcePixelAspectRatio) return false;
            mSettings.maintainSourcePixelAspectRatio = maintain;
            // The session is not touched here, since it belongs to the thread of the compress
            // step; that step rebuilds when it finds the configuration stale.
            mConfiguration = Configuration::Stale;
            return true;
        });
    case kCairnUnitProperty_CodecType:
        return locked([&] {
            const FourCC codec = value.As<FourCC>();
            if (codec == mSettings.codecType) return false;
            mSettings.codecType = codec;
            mConfiguration = Configuration::Stale;
            return true;
        });
    case kCairnUnitProperty_ICMCompressionOptions:
        // New options take effect at the next rebuild that something else causes.
        return locked([&] {
            auto* options = value.As<ICMCompressionSessionOptions*>();
            // Compares addresses with the unit's own copy, so options of equal content in another
            // object still count as a change.
            if (options == mSettings.compressionOptions.Get()) return false;
            mSettings.compressionOptions = options ? options->CreateCopy() : nullptr;
            return true;
        });
    case kCairnUnitProperty_Dimensions:
        return locked([&] {
            const VideoDimensions dimensions = value.As<VideoDimensions>();
            if (dimensions == mSettings.dimensions) return false;
            mSettings.dimensions = dimensions;
            mConfiguration = Configuration::Stale;
            return true;
        });
    case kCairnUnitProperty_MaximumLatencyBeforeDropping: {
        before();
        // False means that nothing changed, so nothing is announced.
        if (!mCoprocessing.SetMaximumLatency(value.As<OrbTime>())) return value.MarkUnannounced();
        return PropertyChanged(address);
    }
    case kCairnUnitProperty_CoprocessingAllowedToDropFrames:
        before();
        return Assign(mCoprocessing.allowedToDropFrames, value.AsFlag(), address, value);
    case kCairnUnitProperty_CoprocessingQueueSize: {
        before();
        if (!mCoprocessing.SetQueueLimit(value.As<UInt32>())) return value.MarkUnannounced();
        return PropertyChanged(address);
    }
    default: return KELUOneToOneBase::SetProperty(address, value);
    }
}

void KELUVideoCompressor::CompleteSession() {
    if (!mEncoder.IsOpen()) return;
    const Status status = mEncoder.Complete();
    // Only after Complete, because the frames that come out during it still need the durations
    // kept for them.
    mTiming.ForgetFramesInSession();
    // Without its session the unit is not set up for its input: the next buffer makes a new one.
    mConfiguration = Configuration::Stale;
    if (status != kNoErr) {
        KEL_LOG(sCompressorLog, 1, "completing the session failed: %d", status);
        // A failure does not stop the teardown or reach the caller; it is left as a flag for the
        // output.
        mOutputDiscontinuityFlags |= kDiscontinuity_Error;
    }
}

void KELUVideoCompressor::rebuildVideoCompressor(const OrbSampleBuffer& buffer) {
    // Held for the whole rebuild, so frames that the old session delivers while completing pass
    // through encodedFrameOutputHandler under this lock.
    CAMutex::Locker lock(mStateMutex);
    mEncoder.ReleaseFrameOptions();
    if (mEncoder.IsOpen()) {
        CompleteSession();
        mSessionChangeFlags |= kDiscontinuity_StreamBreak;
    }
    // Must follow the completion, since the old session's last frames are described by what is
    // forgotten here.
    mEncoder.ForgetStreamDescriptions();

    Require(mEncoder.HasInputFormat(), kCairnErr_Uninitialized);
    // A marker has no picture to describe. It leaves the configuration unmarked and
    // mSessionChangeFlags in place, so the next buffer with data finishes the rebuild and passes
    // the flags on.
    if (!buffer.GetDataBuffer()) return;
    const ImageDescription& source = mEncoder.DescribeInput();

    // When the input passes through, no session is opened, but the steps after this block still
    // run and the configuration becomes current.
    if (!mSettings.PassesThrough(mEncoder.GetSourceCodecType())) {
        const VideoDimensions size = mSettings.SessionSizeFor(source);
        Ref<ICMCompressionSessionOptions> options = mSettings.MakeSessionOptions();
        if (mSettings.KeepsSourceTags(size, source)) addClapAndFriendsToCompressionSessionOptions(*options);

        const SInt32 timescale = mTiming.ChooseSessionTimescale();
        const UInt32 keyFrameInterval = SessionTiming::KeyFrameIntervalFor(mTiming.GetInput().duration);
        // The computed interval is an upper bound, and 0 counts as not set. If it is 30, then 0
        // and 300 both become 30, while 12 stays 12.
        if (options->maxKeyFrameInterval == 0 || options->maxKeyFrameInterval > keyFrameInterval) {
            KEL_LOG(sCompressorLog, 1, "Setting max key frame interval to %d", keyFrameInterval);
            options->maxKeyFrameInterval = keyFrameInterval;
        }
        KEL_LOG(sCompressorLog, 1, "new session:  %d x %d, '%.4s', %d", size.width, size.height,
                FourCCString(mSettings.codecType).c_str(), timescale);
        mEncoder.Open(
            size, mSettings.codecType, timescale, std::move(options),
            [this](Status status, ICMEncodedFrame* frame) { return encodedFrameOutputHandler(status, frame); });
        mTiming.StartOutput();
    }

    // Stored after CompleteSession, which marks the configuration stale. A property set waits for
    // the state lock, so its stale mark comes after this store and is not overwritten.
    mConfiguration = Configuration::Current;
    {
        // The order is state lock, then queue lock; code that took them the other way round could
        // deadlock with this.
        CAMutex::Locker queueLock(mQueueMutex);
        mCompressorQueue.AddPendingFlags(mSessionChangeFlags);
    }
    // Cleared once handed over, so that a later rebuild does not report the same break again.
    mSessionChangeFlags = 0;
    // Without a known rate, the timecode keeps the one it had.
    if (const std::optional<double> framesPerTick = mTiming.GetFramesPerTick())
        mTimecode.SetFramesPerTick(*framesPerTick);
}

void KELUVideoCompressor::addClapAndFriendsToCompressionSessionOptions(ICMCompressionSessionOptions& options) {
    const std::optional<ImageDescription>& source = mEncoder.GetInputImageDescription();
    if (!source) return;
    const ImageTags tags = source->GetTags();
    // Only tags the source carries are copied; for a missing one the value already in the options
    // stands.
    if (tags.cleanAperture) options.cleanAperture = tags.cleanAperture;
    if (tags.pixelAspectRatio) options.pixelAspectRatio = tags.pixelAspectRatio;
    if (tags.fields) options.fields = tags.fields;
}

KEL_UNIT_ENTRY(CairnUnitVideoCompressorEntry, KELUVideoCompressor)

}  // namespace KEL::Unit
