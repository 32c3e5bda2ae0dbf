#include "Bundle/Units/Converter/VideoCompressor/KEL_Unit_Convertor_VideoCompressor.h"
#include "Bundle/Units/Converter/VideoCompressor/KEL_Unit_Convertor_VideoCompressor_Log.h"
#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {

using namespace Helpers;

UInt64 KELUVideoCompressor::NextOutputNumber() const {
    return mLastOutputSequenceNumber == kNoSequenceNumber ? 0 : mLastOutputSequenceNumber + 1;
}

void KELUVideoCompressor::MarkFailure() {
    if (IsThreaded()) {
        CAMutex::Locker lock(mQueueMutex);
        mCompressorQueue.AddPendingFlags(kDiscontinuity_Error);
    } else {
        mOutputDiscontinuityFlags |= kDiscontinuity_Error;
    }
}

Status KELUVideoCompressor::doCompressBuffer(Ref<OrbSampleBuffer> buffer, bool endOfInput, UInt32 flags,
                                             UInt32 dropCount, Ref<OrbSampleBuffer>& output) {
    output = nullptr;
    const Status status = CatchStatus([&] { CompressBuffer(std::move(buffer), endOfInput, flags, dropCount, output); });
    if (status != kNoErr) {
        KEL_LOG(sCompressorLog, 1, "EXCEPTION ON ERROR %d", status);
        mOutputDiscontinuityFlags |= kDiscontinuity_Error;
    }
    return status;
}

void KELUVideoCompressor::CompressBuffer(Ref<OrbSampleBuffer> buffer, bool endOfInput, UInt32 flags, UInt32 dropCount,
                                         Ref<OrbSampleBuffer>& output) {
    if (endOfInput) {
        CompleteSession();
        mOutputDiscontinuityFlags |= flags;
        return;
    }
    if (!buffer) {
        mOutputDiscontinuityFlags |= flags;
        return;
    }

    OrbBlockBuffer* data = buffer->GetDataBuffer();
    if (data) {
        Require(buffer->DataIsReady(), kCairnErr_DataNotReady);
        Require(buffer->GetSampleSizeArray().size() == 1 && buffer->GetSampleTimingInfoArray().size() == 1,
                kCairnErr_BadInputData);
        Require(data->GetDataLength() != 0, kCairnErr_BadInputData);
        Require(data->IsContiguous(), kCairnErr_DataNotContiguous);
        OrbFormatDescription* format = buffer->GetFormatDescription();
        if (format != mInputFormatDescription.Get()) {
            const bool hadOne = mInputFormatDescription != nullptr;
            const bool equal = hadOne && format && mInputFormatDescription->Equals(*format);
            mInputFormatDescription = Retain(format);
            if (!equal) {
                KEL_LOG(sCompressorLog, 1, "input format description changed, resetting compression session");
                mConfigured = false;
                if (hadOne) mSessionChangeFlags |= kDiscontinuity_FormatChanged;
            }
        }
    }
    const UInt32 hard = buffer->GetDiscontinuityFlags() & ~kSoftDiscontinuities;
    // Frames still inside the old session go out with the flags, times and timecode of their own inputs.
    if ((!mConfigured || hard != 0) && mSession) {
        CompleteSession();
        mSessionChangeFlags |= kDiscontinuity_StreamBreak;
    }
    mOutputDiscontinuityFlags |= flags;

    mLastInputSequenceNumber = buffer->GetSequenceNumber();
    if (mCoveredSequenceNumber != kNoSequenceNumber && mLastInputSequenceNumber != mCoveredSequenceNumber + 1) {
        KEL_LOG(sCompressorLog, 1, "invalid seqence number:  %lld (expecting %lld)",
                static_cast<long long>(mLastInputSequenceNumber), static_cast<long long>(mCoveredSequenceNumber + 1));
        mOutputDiscontinuityFlags |= kDiscontinuity_DataLost;
    }
    mCoveredSequenceNumber = mLastInputSequenceNumber + dropCount;

    if (data) {
        OrbSampleTimingInfo timing = buffer->GetSampleTimingInfo(0);
        Require(
            timing.duration.IsValid() && (timing.decodeTimeStamp.IsValid() || timing.presentationTimeStamp.IsValid()),
            kCairnErr_NoTiming);
        if (timing.decodeTimeStamp.IsNumeric()) {
            if (!timing.presentationTimeStamp.IsNumeric()) {
                timing.presentationTimeStamp = timing.decodeTimeStamp;
            } else if (timing.presentationTimeStamp.timescale != timing.decodeTimeStamp.timescale) {
                timing.presentationTimeStamp =
                    timing.presentationTimeStamp.ConvertScale(timing.decodeTimeStamp.timescale);
            }
        } else {
            timing.decodeTimeStamp = timing.presentationTimeStamp;
        }
        if (timing.duration.timescale != timing.decodeTimeStamp.timescale)
            timing.duration = timing.duration.ConvertScale(timing.decodeTimeStamp.timescale);
        mInputTiming = timing;
    }

    if (hard != 0) {
        mTimecode.ForgetInput();
        mConfigured = false;
        KEL_LOG(sCompressorLog, 1, "hard discontinuity 0x%08x:  resetting compression session", hard);
        mSessionChangeFlags |= hard;
        mOutputDiscontinuityFlags |= hard;
    }

    if (!mTimecode.Capture(*buffer)) {
        KEL_LOG(sCompressorLog, 1, "%p (%d - %lld) no timecode available for DTS %lld and PTS %lld",
                static_cast<void*>(buffer.Get()), RetainCountOf(buffer.Get()),
                static_cast<long long>(buffer->GetSequenceNumber()),
                static_cast<long long>(mInputTiming.decodeTimeStamp.value),
                static_cast<long long>(mInputTiming.presentationTimeStamp.value));
    }

    if (!mConfigured) rebuildVideoCompressor(*buffer);

    if (!mSession) {
        UInt64 outgoing = mLastOutputSequenceNumber == kNoSequenceNumber ? buffer->GetSequenceNumber()
                                                                         : mLastOutputSequenceNumber + 1;
        if (data) {
            if (mOutputDiscontinuityFlags != 0) {
                if ((buffer->GetDiscontinuityFlags() & mOutputDiscontinuityFlags) != mOutputDiscontinuityFlags) {
                    Ref<OrbSampleBuffer> copy = buffer->CreateCopy();
                    copy->SetDiscontinuityFlags(copy->GetDiscontinuityFlags() | mOutputDiscontinuityFlags);
                    buffer = std::move(copy);
                }
                mOutputDiscontinuityFlags = 0;
                outgoing = buffer->GetSequenceNumber();
            }
            if (outgoing != buffer->GetSequenceNumber()) {
                KEL_LOG(sCompressorLog, 2,
                        "need to clone for differing sequence buffer numbers:  input %lld, output %lld)",
                        static_cast<long long>(buffer->GetSequenceNumber()), static_cast<long long>(outgoing));
                Ref<OrbSampleBuffer> copy = buffer->CreateCopy();
                copy->SetSequenceNumber(outgoing);
                buffer = std::move(copy);
            }
            mLastOutputSequenceNumber = outgoing;
            return GoOut(std::move(buffer), output);
        }
        Ref<OrbSampleBuffer> marker = createNoDataMarker(*buffer, outgoing);
        mLastOutputSequenceNumber = outgoing;
        mOutputDiscontinuityFlags = 0;
        return GoOut(std::move(marker), output);
    }

    if (!data || data->GetDataPointer().empty()) {
        const UInt64 outgoing = NextOutputNumber();
        Ref<OrbSampleBuffer> marker = createNoDataMarker(*buffer, outgoing);
        mLastOutputSequenceNumber = outgoing;
        mOutputDiscontinuityFlags = 0;
        return GoOut(std::move(marker), output);
    }

    const UInt32 sampleFlags = ICMUtilities::GetMediaSampleFlagsFromSampleBuffer(*buffer);
    const ICMCompressionFrameOptions* frameOptions = nullptr;
    if (!(sampleFlags & mediaSampleNotSync) || (sampleFlags & mediaSamplePartialSync)) {
        frameOptions = mIFrameOptions.Get();
    } else if (sampleFlags & mediaSampleEarlierDisplayTimesAllowed) {
        frameOptions = mPFrameOptions.Get();
    } else if (sampleFlags & mediaSampleIsNotDependedOnByOthers) {
        frameOptions = mBFrameOptions.Get();
    }

    Ref<CVPixelBuffer> pixelBuffer;
    if (auto* source = data->GetAttachment(kCairnBlockBufferAttachmentKey_CVPixelBufferReference).As<CVPixelBuffer>()) {
        KEL_LOG(sCompressorLog, 2, "using CV Pixel Buffer %p from source", static_cast<void*>(source));
        pixelBuffer = Retain(source);
    } else {
        pixelBuffer = mInputImageDescription->CreatePixelBufferForImageData(
            data->GetDataPointer().first(data->GetDataLength()), Ref<Object>(buffer));
    }
    // DV frames carry their own timecode, which the session writes into them.
    if (mTimecode.InputIsValid()) {
        pixelBuffer->SetAttachment(kCairnPixelBufferAttachmentKey_SMPTETime,
                                   Value::FromRecord(mTimecode.GetInputTime()), AttachmentMode::ShouldNotPropagate);
    } else {
        pixelBuffer->SetAttachment(kCairnPixelBufferAttachmentKey_SMPTETime, {}, AttachmentMode::ShouldNotPropagate);
    }
    OrbTime pts = mInputTiming.presentationTimeStamp;
    if (pts.timescale != mSessionTimescale) pts = pts.ConvertScale(mSessionTimescale);
    OrbTime duration = mInputTiming.duration;
    if (duration.timescale != mSessionTimescale) duration = duration.ConvertScale(mSessionTimescale);
    mDurationsInSession[pts.value] = duration;
    mSession->EncodeFrame(*pixelBuffer, pts.value, 0, kICMValidTime_DisplayTimeStampIsValid, frameOptions);
    KEL_LOG(sCompressorLog, 2, "releasing %p (%ld - %lld)", static_cast<void*>(buffer.Get()),
            static_cast<long>(buffer->GetRetainCount()), static_cast<long long>(buffer->GetSequenceNumber()));
}

void KELUVideoCompressor::GoOut(Ref<OrbSampleBuffer> buffer, Ref<OrbSampleBuffer>& output) {
    CAMutex::Locker lock(mQueueMutex);
    if (!IsThreaded() && mEncodedBufferQueue.empty() && !output) {
        if (!buffer->GetDataBuffer()) {
            KEL_LOG(sCompressorLog, 2, "propogating no-data marker  %p (%d - %lld)", static_cast<void*>(buffer.Get()),
                    buffer->GetRetainCount(), static_cast<long long>(buffer->GetSequenceNumber()));
        }
        output = std::move(buffer);
        return;
    }
    mEncodedBufferQueue.push_back(buffer);
    KEL_LOG(sCompressorLog, 2, "pushed unencoded %p (%ld - %lld) onto encoded buffer queue (num on queue = %d)",
            static_cast<void*>(buffer.Get()), static_cast<long>(buffer->GetRetainCount() - 1),
            static_cast<long long>(buffer->GetSequenceNumber()), static_cast<int>(mEncodedBufferQueue.size()));
}

Status KELUVideoCompressor::encodedFrameOutputHandler(Status status, ICMEncodedFrame* frame) {
    const Status result = CatchStatus([&] {
        if (!mOutputImageDescription) {
            Require(mSession != nullptr || frame != nullptr, kErr_Param);
        }
        if (status != kNoErr) {
            KEL_LOG(sCompressorLog, 1, "ENCODING ERROR");
            mOutputDiscontinuityFlags |= kDiscontinuity_Error;
            if (!frame) {
                Require(mLastOutputFormatDescription != nullptr, kErr_Param);
                const UInt64 number = NextOutputNumber();
                Ref<OrbSampleBuffer> marker = CairnSampleBufferCreateNoDataMarker(
                    kNoDataReason_CodecError, mLastOutputFormatDescription.Get(), number, mOutputDiscontinuityFlags);
                {
                    CAMutex::Locker lock(mQueueMutex);
                    mEncodedBufferQueue.push_back(marker);
                    KEL_LOG(sCompressorLog, 2,
                            "pushed no-data marker %p (%ld) onto encoded buffer queue (num on queue = %d)",
                            static_cast<void*>(marker.Get()), static_cast<long>(marker->GetRetainCount() - 1),
                            static_cast<int>(mEncodedBufferQueue.size()));
                }
                mLastOutputSequenceNumber = number;
                mOutputDiscontinuityFlags = 0;
                Throw(status);
            }
        }
        Require(frame != nullptr, kErr_Param);
        DeliverEncodedFrame(*frame);
    });
    if (result != kNoErr) {
        KEL_LOG(sCompressorLog, 1, "RETURN ERROR %d", result);
        MarkFailure();
    }
    return result;
}

void KELUVideoCompressor::DeliverEncodedFrame(ICMEncodedFrame& frame) {
    if (!mOutputFormatDescription) {
        // The session that delivers is the current one, or the one being completed; both know the description.
        std::optional<ImageDescription> description;
        if (mSession) description = mSession->GetImageDescription();
        Require(description.has_value() || mOutputImageDescription.has_value(), kErr_Param);
        if (description) mOutputImageDescription = description;
        Ref<OrbFormatDescription> format = ICMUtilities::CreateVideoFormatDescription(*mOutputImageDescription);
        if (ICMUtilities::CodecOnlyHasIFrames(mOutputImageDescription->GetCodecType())) {
            Ref<Dictionary> extensions = format->GetExtensions().Copy();
            extensions->Set(kCairnFormatDescriptionExtensionKey_OnlyHasIFrames, true);
            format =
                OrbFormatDescription::CreateVideo(format->GetMediaSubType(), format->GetDimensions(), extensions.Get());
        }
        KEL_LOG(sCompressorLog, 1, "new output format");
        mOutputFormatDescription = format;
        mLastOutputFormatDescription = format;
    }
    Require(!frame.GetData().empty(), kErr_Param);
    const UInt64 number = NextOutputNumber();

    const UInt32 valid = frame.GetValidTimeFlags();
    Require((valid & (kICMValidTime_DisplayTimeStampIsValid | kICMValidTime_DecodeTimeStampIsValid)) != 0,
            kCairnErr_NoTiming);
    OrbSampleTimingInfo timing{.duration = mOutputTiming.duration};
    SInt64 presentation = frame.GetDecodeTimeStamp();
    if (valid & kICMValidTime_DisplayTimeStampIsValid) {
        presentation = frame.GetDisplayTimeStamp();
        if (const auto entry = mDurationsInSession.find(presentation); entry != mDurationsInSession.end()) {
            timing.duration = entry->second;
            mDurationsInSession.erase(entry);
        }
        mOutputTiming.presentationTimeStamp = OrbTime::Make(presentation, mSessionTimescale);
        mOutputTiming.decodeTimeStamp = OrbTime::Make(frame.GetDecodeTimeStamp(), mSessionTimescale);
        timing.presentationTimeStamp = mOutputTiming.presentationTimeStamp;
        timing.decodeTimeStamp = mOutputTiming.decodeTimeStamp;
    }

    mTimecode.Restamp(presentation, mSessionTimescale, mInputTiming.presentationTimeStamp);

    const Ref<ICMEncodedFrame> retained = Retain(&frame);
    Ref<OrbBlockBuffer> block = OrbBlockBuffer::CreateWithOwnedMemory(frame.GetMutableData(), Ref<Object>(retained));
    const std::size_t sizes[] = {frame.GetData().size()};
    Ref<OrbSampleBuffer> output = OrbSampleBuffer::Create({.data = std::move(block),
                                                           .format = mOutputFormatDescription,
                                                           .numSamples = 1,
                                                           .timing = std::span(&timing, 1),
                                                           .sizes = sizes,
                                                           .sequenceNumber = number,
                                                           .discontinuityFlags = mOutputDiscontinuityFlags});
    if (frame.GetMediaSampleFlags() != 0)
        ICMUtilities::AttachMediaSampleFlagsToSampleBuffer(frame.GetMediaSampleFlags(), *output);
    mTimecode.AttachTo(*output);
    {
        CAMutex::Locker lock(mQueueMutex);
        mEncodedBufferQueue.push_back(output);
        KEL_LOG(sCompressorLog, 2, "pushed %p (%ld) onto encoded buffer queue (num on queue = %d)",
                static_cast<void*>(output.Get()), static_cast<long>(output->GetRetainCount() - 1),
                static_cast<int>(mEncodedBufferQueue.size()));
    }
    mLastOutputSequenceNumber = number;
    mOutputDiscontinuityFlags = 0;
}

Ref<OrbSampleBuffer> KELUVideoCompressor::createNoDataMarker(const OrbSampleBuffer& buffer, UInt64 sequenceNumber) {
    const SInt32 reason = GetNoDataReason(buffer).value_or(0);
    KEL_LOG(sCompressorLog, 1, "no-data event = %d", reason);
    mOutputDiscontinuityFlags |= buffer.GetDiscontinuityFlags() | kDiscontinuity_NoDataMarker;
    OrbFormatDescription* format =
        mLastOutputFormatDescription ? mLastOutputFormatDescription.Get() : buffer.GetFormatDescription();
    return CairnSampleBufferCreateNoDataMarker(reason, format, sequenceNumber, mOutputDiscontinuityFlags);
}

Ref<OrbSampleBuffer> KELUVideoCompressor::cloneBuffer(const OrbSampleBuffer& buffer, UInt64 sequenceNumber,
                                                      const OrbTime& duration, bool replaceDuration) {
    Require(buffer.GetDataBuffer() != nullptr, kCairnErr_NoBlockBuffer);
    Require(buffer.GetSampleSizeArray().size() == 1 && buffer.GetSampleTimingInfoArray().size() == 1,
            kCairnErr_BadInputData);
    OrbSampleTimingInfo timing = buffer.GetSampleTimingInfoArray()[0];
    if (replaceDuration) timing.duration = duration;
    Ref<OrbSampleBuffer> clone = OrbSampleBuffer::Create({.data = Retain(buffer.GetDataBuffer()),
                                                          .format = Retain(buffer.GetFormatDescription()),
                                                          .numSamples = buffer.GetNumSamples(),
                                                          .timing = std::span(&timing, 1),
                                                          .sizes = buffer.GetSampleSizeArray(),
                                                          .sequenceNumber = sequenceNumber,
                                                          .discontinuityFlags = buffer.GetDiscontinuityFlags()});
    clone->CopyAllAttachments(buffer);
    return clone;
}

}  // namespace KEL::Unit
