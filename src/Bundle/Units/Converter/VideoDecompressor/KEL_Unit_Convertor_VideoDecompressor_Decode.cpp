#include "Bundle/Units/Converter/VideoDecompressor/KEL_Unit_Convertor_VideoDecompressor.h"
#include "Bundle/Units/Converter/VideoDecompressor/KEL_Unit_Convertor_VideoDecompressor_Log.h"
#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Bundle/Utility/Buffer.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {

using namespace Helpers;

namespace {

constexpr UInt32 kHardDiscontinuityMask = 0xFFFF7FFD;

bool HasUsableTime(const OrbTime& time) {
    return time.IsNumeric();
}

}  // namespace

UInt64 KELUVideoDecompressor::NextEmittedSequenceNumber() const {
    return mNumbers.lastEmitted == kNoSequenceNumber ? 0 : mNumbers.lastEmitted + 1;
}

void KELUVideoDecompressor::AppendPending(Ref<OrbSampleBuffer> buffer) {
    mNumbers.lastEmitted = buffer->GetSequenceNumber();
    mPendingOutputs.push_back(std::move(buffer));
    mPendingDiscontinuityFlags = 0;
}

Ref<OrbSampleBuffer> KELUVideoDecompressor::DoOneToOne(OrbSampleBuffer* input, UInt32, UInt32& ioFlags) {
    CAMutex::Locker lock(mStateMutex);
    KEL_LOG(sDecompressorLog, 1, "source data = %p (%d)", static_cast<void*>(input), RetainCountOf(input));
    if (input) KEL_TRACE_BUFFER(sDecompressorLog, 2, this, *input, "4sn=");
    Ref<OrbSampleBuffer> output;
    Status status = kNoErr;
    const bool endOfInput = (ioFlags & kEndOfStream) != 0;
    if (endOfInput) {
        if (mNumbers.currentInput == kNoSequenceNumber) return nullptr;
        status = CatchStatus([&] { output = EmitHeldFrameAtEnd(); });
        flushDecompressionSession();
        if (status != kNoErr) {
            mPendingDiscontinuityFlags |= kDiscontinuity_Error;
            Throw(status);
        }
    } else if (input) {
        status = CatchStatus([&] { output = ProcessInput(*input); });
        if (status != kNoErr) {
            KEL_LOG(sDecompressorLog, 1, "EXCEPTION ON ERROR %d", status);
            mPendingDiscontinuityFlags |= kDiscontinuity_Error;
            Throw(status);  // the base hands nothing on; what is pending waits for the next call
        }
    }

    if (!output && !mPendingOutputs.empty()) {
        output = std::move(mPendingOutputs.front());
        mPendingOutputs.pop_front();
    }
    if (output) {
        KEL_LOG(sDecompressorLog, 1, "returning %p (%d)", static_cast<void*>(output.Get()),
                RetainCountOf(output.Get()));
        if (mTestPatternSelector != 0) tryToApplyTestPattern(*output);
        KEL_TRACE_BUFFER(sDecompressorLog, 2, this, *output, "5sn=");
    }
    if (!mPendingOutputs.empty()) {
        KEL_LOG(sDecompressorLog, 2, "requesting to be pulled again");
        ioFlags |= kPullAgain;
    }
    return output;
}

Ref<OrbSampleBuffer> KELUVideoDecompressor::ProcessInput(OrbSampleBuffer& input) {
    const bool wasConfigured = IsConfigured();
    CheckInput(input);

    mNumbers.currentInput = input.GetSequenceNumber();
    if (mNumbers.lastInput != kNoSequenceNumber && mNumbers.currentInput != mNumbers.lastInput + 1) {
        mPendingDiscontinuityFlags |= kDiscontinuity_DataLost;
    }
    mNumbers.lastInput = mNumbers.currentInput;

    OrbSampleTimingInfo timing = kOrbTimingInfoInvalid;
    if (input.GetDataBuffer()) timing = input.GetSampleTimingInfo(0);
    if (input.GetDataBuffer()) {
        Require((HasUsableTime(timing.decodeTimeStamp) || HasUsableTime(timing.presentationTimeStamp)) &&
                    HasUsableTime(timing.duration),
                kCairnErr_NoTiming);
        if (!HasUsableTime(timing.decodeTimeStamp)) timing.decodeTimeStamp = timing.presentationTimeStamp;
        if (!HasUsableTime(timing.presentationTimeStamp)) timing.presentationTimeStamp = timing.decodeTimeStamp;
    }
    const UInt32 inputFlags = input.GetDiscontinuityFlags();
    if (inputFlags & kHardDiscontinuityMask) {
        mDecoderState = DecoderState::kStale;
        KEL_LOG(sDecompressorLog, 1, "hard discontinuity 0x%08x:  resetting decompression session", inputFlags);
    }
    if (wasConfigured && !IsConfigured() && mSkipper.GetHeldFrame()) SendHeldFrameOnBeforeRebuild();
    const UInt64 outputNumber = IsFrameDroppingAllowed() && mIntraOnlyInput && mNumbers.lastOutput != kNoSequenceNumber
                                    ? mNumbers.lastOutput + 1
                                    : input.GetSequenceNumber();

    Ref<OrbSampleBuffer> buffer = Retain(&input);
    if (IsFrameDroppingAllowed() && mIntraOnlyInput && HasUsableTime(timing.duration) && IsConfigured()) {
        buffer = SkipFrames(input, timing, outputNumber);
        if (!buffer) return nullptr;
        if (buffer.Get() != &input) timing = buffer->GetSampleTimingInfo(0);
    }

    mSkipper.FrameWentOn();
    if (buffer.Get() == &input && input.GetSequenceNumber() != outputNumber && input.GetDataBuffer()) {
        buffer = cloneBuffer(input, outputNumber, timing.duration);
    } else if (buffer.Get() == &input && input.GetSequenceNumber() != outputNumber) {
        buffer = input.CreateCopy();
        buffer->SetSequenceNumber(outputNumber);
    }
    if (!IsConfigured()) rebuildVideoDecompressor(*buffer);
    return Deliver(std::move(buffer), inputFlags, timing, outputNumber);
}

// The held frame goes on through the decoder in hand, with the time of every frame dropped after it, so that the
// stream keeps its length.
Ref<OrbSampleBuffer> KELUVideoDecompressor::SendHeldFrame() {
    const OrbSampleBuffer& held = *mSkipper.GetHeldFrame();
    const UInt64 outputNumber =
        mNumbers.lastOutput != kNoSequenceNumber ? mNumbers.lastOutput + 1 : held.GetSequenceNumber();
    Ref<OrbSampleBuffer> buffer = ReEmitHeldFrame(kOrbTimeZero, outputNumber);
    const OrbSampleTimingInfo timing = buffer->GetSampleTimingInfo(0);
    return Deliver(std::move(buffer), 0, timing, outputNumber);
}

// At the end of input the held frame goes on while the decoder still matches its input.
Ref<OrbSampleBuffer> KELUVideoDecompressor::EmitHeldFrameAtEnd() {
    if (!mSkipper.GetHeldFrame() || !IsConfigured()) return nullptr;
    return SendHeldFrame();
}

// A break or a new format ends the decoder: the held frame goes on first, through that decoder, and waits among the
// pending outputs, before the frame that broke.
void KELUVideoDecompressor::SendHeldFrameOnBeforeRebuild() {
    Ref<OrbSampleBuffer> held;
    const Status status = CatchStatus([&] { held = SendHeldFrame(); });
    if (held) mPendingOutputs.push_back(std::move(held));
    Check(status);
}

Ref<OrbSampleBuffer> KELUVideoDecompressor::Deliver(Ref<OrbSampleBuffer> buffer, UInt32 inputFlags,
                                                    const OrbSampleTimingInfo& timing, UInt64 outputNumber) {
    mNumbers.lastOutput = outputNumber;

    OrbBlockBuffer* data = buffer->GetDataBuffer();
    if (!data) {
        const UInt64 number = mSession ? NextEmittedSequenceNumber() : outputNumber;
        Ref<OrbSampleBuffer> marker = createNoDataMarker(*buffer, number);
        mNumbers.lastEmitted = number;
        mPendingDiscontinuityFlags = 0;
        if (mPendingOutputs.empty()) {
            KEL_LOG(sDecompressorLog, 1, "propogating no-data marker buffer %p", static_cast<void*>(marker.Get()));
            return marker;
        }
        KEL_LOG(sDecompressorLog, 1, "pushing no-data marker buffer %p", static_cast<void*>(marker.Get()));
        mPendingOutputs.push_back(std::move(marker));
        return nullptr;
    }
    if (!mSession) return PassThrough(std::move(buffer));

    const MutableByteSpan bytes = data->GetDataPointer();
    SubmitForDecoding(*buffer, inputFlags, timing, ByteSpan(bytes.data(), data->GetDataLength()));
    return nullptr;
}

void KELUVideoDecompressor::CheckInput(OrbSampleBuffer& input) {
    OrbBlockBuffer* data = input.GetDataBuffer();
    if (!data) return;
    Require(input.DataIsReady(), kErr_Param);
    Require(input.GetSampleSizeArray().size() == 1 && input.GetSampleTimingInfoArray().size() == 1, kErr_Param);
    Require(data->GetDataLength() != 0 && data->IsContiguous(), kErr_Param);
    OrbFormatDescription* format = input.GetFormatDescription();
    if (format != mInputFormatDescription.Get()) {
        const bool equal = mInputFormatDescription && format && mInputFormatDescription->Equals(*format);
        mInputFormatDescription = Retain(format);
        if (!equal) {
            mDecoderState = DecoderState::kStale;
            KEL_LOG(sDecompressorLog, 1, "input format description changed, resetting decompression session");
        }
    }
}

Ref<OrbSampleBuffer> KELUVideoDecompressor::PassThrough(Ref<OrbSampleBuffer> buffer) {
    mNumbers.lastEmitted = buffer->GetSequenceNumber();
    if (mPendingDiscontinuityFlags != 0 && mPendingDiscontinuityFlags != buffer->GetDiscontinuityFlags()) {
        Ref<OrbSampleBuffer> copy = buffer->CreateCopy();
        copy->SetDiscontinuityFlags(buffer->GetDiscontinuityFlags() | mPendingDiscontinuityFlags);
        buffer = std::move(copy);
    }
    mPendingDiscontinuityFlags = 0;
    KEL_LOG(sDecompressorLog, 1, "passing thru %p (%d)", static_cast<void*>(buffer.Get()), RetainCountOf(buffer.Get()));
    if (mPendingOutputs.empty()) return buffer;
    mPendingOutputs.push_back(std::move(buffer));
    return nullptr;
}

void KELUVideoDecompressor::SubmitForDecoding(OrbSampleBuffer& buffer, UInt32 inputFlags, OrbSampleTimingInfo timing,
                                              ByteSpan data) {
    timing = mTimeline.ToOutputTimescale(timing);
    const SInt32 timescale = mTimeline.GetTimescale();
    const SInt64 pts = timing.presentationTimeStamp.value;
    const SInt64 dts = timing.decodeTimeStamp.value;

    CairnNonSchedDisplayTimeInfo display{.value = pts};
    if (const std::optional<SMPTETime> smpte = GetAttachedSMPTETime(buffer)) {
        display.smpteTime = *smpte;
        KEL_LOG(sDecompressorLog, 1, "DTS %lld PTS %lld:  %2d : %2d : %2d . %2d (%d)", static_cast<long long>(dts),
                static_cast<long long>(pts), smpte->mHours, smpte->mMinutes, smpte->mSeconds, smpte->mFrames,
                smpte->mCounter);
        if (const auto count =
                buffer.GetAttachment(kCairnSampleBufferAttachmentKey_NativeSMPTEFrameCount).AsInteger()) {
            display.nativeSMPTEFrameCount = static_cast<SInt32>(*count);
            display.hasNativeCount = true;
            KEL_LOG(sDecompressorLog, 1, "native SMPTE frame count = %d", display.nativeSMPTEFrameCount);
        }
    } else {
        KEL_LOG(sDecompressorLog, 1, "no timecode available for DTS %lld and PTS %lld", static_cast<long long>(dts),
                static_cast<long long>(pts));
    }
    CairnHosttimeInfo hostTime;
    if (const std::optional<UInt64> attached = GetAttachedHostTime(buffer)) {
        hostTime = {*attached, true};
        KEL_LOG(sDecompressorLog, 1, "hosttime is %lld for DTS %lld and PTS %lld", static_cast<long long>(*attached),
                static_cast<long long>(dts), static_cast<long long>(pts));
    } else {
        KEL_LOG(sDecompressorLog, 1, "no hosttime available for DTS %lld and PTS %lld", static_cast<long long>(dts),
                static_cast<long long>(pts));
    }

    const ICMFrameTimeRecord record{.value = pts,
                                    .scale = timescale,
                                    .duration = timing.duration.value,
                                    .frameNumber = mTimeline.NextFrameNumber(),
                                    .flags = kICMFrameTime_IsNonScheduledDisplayTime | kICMFrameTime_DecodeTimeIsValid,
                                    .decodeTime = dts};
    mCarrySoftFlag = mIntraOnlyInput && (buffer.GetDiscontinuityFlags() & kDiscontinuity_Soft);
    mPendingDiscontinuityFlags |= inputFlags;
    KEL_LOG(sDecompressorLog, 1, "decompressing %p", static_cast<void*>(&buffer));

    // The session's reference to the source goes back through the release notice.
    OrbSampleBuffer* source = Retain(&buffer).Detach();
    if (const Status status = CatchStatus([&] { mSession->DecodeFrame(data, mFrameOptions.Get(), record, source); })) {
        KEL_LOG(sDecompressorLog, 1, "ICMDecompressionSessionDecodeFrame returned error %d", status);
        Throw(status);
    }
    const std::optional<SInt64> released = mTimeline.Submitted(timing, display, hostTime, mImposedLatency);
    if (!released) return;
    KEL_LOG(sDecompressorLog, 1, "setting non-scheduled display time to %lld : %d", static_cast<long long>(*released),
            timescale);
    mSession->SetNonScheduledDisplayTime(*released, timescale, 0);
}

Status KELUVideoDecompressor::flushDecompressionSession() {
    if (!mSession) return kNoErr;
    // The last frames come only by draining, so the decoder gives them up before their times are released.
    Status status = CatchStatus([&] { mSession->NoMoreInput(); });
    const SInt32 timescale = mTimeline.GetTimescale();
    while (const std::optional<SInt64> released = mTimeline.ReleaseQueued()) {
        KEL_LOG(sDecompressorLog, 1, "setting non-scheduled display time to %lld : %d",
                static_cast<long long>(*released), timescale);
        const Status set = CatchStatus([&] { mSession->SetNonScheduledDisplayTime(*released, timescale, 0); });
        if (set != kNoErr) {
            KEL_LOG(sDecompressorLog, 1, "ICMDecompressionSessionSetNonScheduledDisplayTime returned error %d", set);
        }
    }
    mTimeline.ForgetHostTimes();
    KEL_LOG(sDecompressorLog, 1, "calling ICMDecompressionSessionFlush()");
    KeepFirstError(status, CatchStatus([&] { mSession->Flush(); }));
    mSession = nullptr;
    mFrameOptions = nullptr;
    // Without its session the unit is no longer set up for its input: the next buffer builds a new one.
    mDecoderState = DecoderState::kStale;
    return status;
}

void KELUVideoDecompressor::decompressionTrackingHandler(const ICMDecompressionSession::TrackingInfo& info) {
    if (info.trackingFlags & kICMDecompressionTracking_ReleaseSourceData) {
        Adopt(static_cast<OrbSampleBuffer*>(info.sourceFrameRefCon));
    }
    Status failure = kNoErr;
    if (info.result != kNoErr) {
        if (info.trackingFlags & kICMDecompressionTracking_LastCall) {
            KEL_LOG(sDecompressorLog, 1, "LAST CALL, tracking flags = 0x%08x", info.trackingFlags);
        } else {
            KEL_LOG(sDecompressorLog, 1, "DECODING ERROR %d", info.result);
            mPendingDiscontinuityFlags |= kDiscontinuity_Error;
            failure = info.result;
        }
    }
    if (info.trackingFlags & kICMDecompressionTracking_EmittingFrame) {
        const Status emitted = CatchStatus([&] {
            if (!info.pixelBuffer) {
                KEL_LOG(sDecompressorLog, 1, "NULL pixel buffer -- returning error");
                Throw(kErr_Param);
            }
            EmitFrame(*info.pixelBuffer, info.displayTime, info.displayDuration);
        });
        KeepFirstError(failure, emitted);
    } else if (failure != kNoErr && mLastOutputFormatDescription) {
        const UInt64 number = NextEmittedSequenceNumber();
        AppendPending(CairnSampleBufferCreateNoDataMarker(kNoDataReason_CodecError, mLastOutputFormatDescription.Get(),
                                                          number, mPendingDiscontinuityFlags));
    }
    if (failure != kNoErr) {
        KEL_LOG(sDecompressorLog, 1, "RETURN ERROR %d", failure);
        mPendingDiscontinuityFlags |= kDiscontinuity_Error;
    }
}

void KELUVideoDecompressor::EmitFrame(CVPixelBuffer& decoded, SInt64 displayTime, SInt64 displayDuration) {
    if (!mDescriptions.output) {
        KEL_LOG(sDecompressorLog, 1, "input pixel buffer: '%.4s' %d x %d",
                FourCCString(decoded.GetPixelFormatType()).c_str(), decoded.GetWidth(), decoded.GetHeight());
        MakeOutputDescriptions(decoded);
    }
    Require(!decoded.IsPlanar(), kCairnErr_BadInputData);
    QuarterFrameResizer& quarterFrame = mDescriptions.quarterFrame;
    Ref<CVPixelBuffer> picture = quarterFrame.IsActive() ? quarterFrame.Resize(decoded) : Retain(&decoded);
    const std::size_t size = picture->GetBytesPerRow() * std::size_t(mDescriptions.output->GetHeight());
    if (picture->GetBaseAddress() == nullptr || size == 0) {
        KEL_LOG(sDecompressorLog, 1, "dataPtr (%p) or dataSize (%d) is zero", picture->GetBaseAddress(),
                static_cast<int>(size));
        Throw(kErr_Param);
    }
    Require(size <= picture->GetBytes().size(), kErr_Param);

    Ref<OrbBlockBuffer> block =
        OrbBlockBuffer::CreateWithOwnedMemory(picture->GetBytes().first(size), Ref<Object>(picture));
    block->SetAttachment(kCairnBlockBufferAttachmentKey_CVPixelBufferReference, Ref<Object>(picture),
                         AttachmentMode::ShouldNotPropagate);

    const SInt32 timescale = mTimeline.GetTimescale();
    const OrbSampleTimingInfo timing{.duration = OrbTime::Make(displayDuration, timescale),
                                     .presentationTimeStamp = OrbTime::Make(displayTime, timescale),
                                     .decodeTimeStamp = OrbTime::Make(displayTime, timescale)};
    const std::size_t sizes[] = {size};
    const UInt64 number = NextEmittedSequenceNumber();
    Ref<OrbSampleBuffer> output = OrbSampleBuffer::Create(
        {.data = std::move(block),
         .format = mDescriptions.outputFormat,
         .numSamples = 1,
         .timing = std::span(&timing, 1),
         .sizes = sizes,
         .sequenceNumber = number,
         .discontinuityFlags = mPendingDiscontinuityFlags | (mCarrySoftFlag ? UInt32{kDiscontinuity_Soft} : 0u)});
    const DisplayTimeline::Released& released = mTimeline.GetReleased();
    if (released.display.smpteTime.mFlags & kSMPTETimeValid) AttachSMPTETime(*output, released.display.smpteTime);
    if (released.display.hasNativeCount) {
        output->SetAttachment(kCairnSampleBufferAttachmentKey_NativeSMPTEFrameCount,
                              released.display.nativeSMPTEFrameCount);
    }
    if (released.hostTime.valid) AttachHostTime(*output, released.hostTime.hostTime);
    AppendPending(std::move(output));
}

Ref<OrbSampleBuffer> KELUVideoDecompressor::cloneBuffer(const OrbSampleBuffer& buffer, UInt64 sequenceNumber,
                                                        const OrbTime& duration) {
    Require(buffer.GetSampleSizeArray().size() == 1 && buffer.GetSampleTimingInfoArray().size() == 1,
            kCairnErr_BadInputData);
    Require(buffer.GetDataBuffer() != nullptr, kCairnErr_NoBlockBuffer);
    OrbSampleTimingInfo timing = buffer.GetSampleTimingInfoArray()[0];
    UInt32 flags = buffer.GetDiscontinuityFlags();
    if (!(timing.duration == duration)) {
        timing.duration = duration;
        flags |= kDiscontinuity_Soft;
    }
    Ref<OrbSampleBuffer> clone = OrbSampleBuffer::Create({.data = Retain(buffer.GetDataBuffer()),
                                                          .format = Retain(buffer.GetFormatDescription()),
                                                          .numSamples = buffer.GetNumSamples(),
                                                          .timing = std::span(&timing, 1),
                                                          .sizes = buffer.GetSampleSizeArray(),
                                                          .sequenceNumber = sequenceNumber,
                                                          .discontinuityFlags = flags});
    clone->CopyAllAttachments(buffer);
    return clone;
}

Ref<OrbSampleBuffer> KELUVideoDecompressor::createNoDataMarker(const OrbSampleBuffer& buffer, UInt64 sequenceNumber) {
    const SInt32 reason = GetNoDataReason(buffer).value_or(0);
    KEL_LOG(sDecompressorLog, 1, "no-data event = %d", reason);
    mPendingDiscontinuityFlags |= buffer.GetDiscontinuityFlags() | kDiscontinuity_NoDataMarker;
    OrbFormatDescription* format =
        mLastOutputFormatDescription ? mLastOutputFormatDescription.Get() : buffer.GetFormatDescription();
    return CairnSampleBufferCreateNoDataMarker(reason, format, sequenceNumber, mPendingDiscontinuityFlags);
}

}  // namespace KEL::Unit
