/*
 * Runs the compress step: it takes inputs one at a time and turns them into encoded frames,
 * passed-on buffers or no-data markers. doCompressBuffer catches what CompressBuffer throws, and
 * CompressBuffer settles format, numbering, timing and timecode before it picks one of the three
 * ways out. Frames come back from the encoder through encodedFrameOutputHandler and wait in
 * mEncodedBufferQueue under mQueueMutex. Discontinuity flags gather in mOutputDiscontinuityFlags
 * until an output carries them, and mNumbering.lastOutput moves on with that output.
 */
#include "Bundle/Units/Converter/VideoCompressor/KEL_Unit_Convertor_VideoCompressor.h"
#include "Bundle/Units/Converter/VideoCompressor/KEL_Unit_Convertor_VideoCompressor_Log.h"
#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {

using namespace Helpers;

void KELUVideoCompressor::MarkFailure() {
    if (IsThreaded()) {
        CAMutex::Locker lock(mQueueMutex);
        mCompressorQueue.AddPendingFlags(kDiscontinuity_Error);
    } else {
        mOutputDiscontinuityFlags |= kDiscontinuity_Error;
    }
}

// Turns what CompressBuffer throws into a status. The error flag stays behind for the next output,
// so a failure still shows downstream when the caller ignores the status, as the worker's loop
// does.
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
    if (endOfInput) return FinishInput(flags, output);
    if (!buffer) {
        mOutputDiscontinuityFlags |= flags;
        return;
    }

    OrbBlockBuffer* data = buffer->GetDataBuffer();
    // Must come before the test below, because a new format makes the configuration stale and so
    // ends the open session.
    if (data) TakeInputFormat(*buffer, *data);
    const UInt32 hard = buffer->GetDiscontinuityFlags() & ~kSoftDiscontinuities;
    // Frames still inside the old session go out with the flags, times and timecode of their own inputs.
    if ((mConfiguration == Configuration::Stale || hard != 0) && mEncoder.IsOpen()) {
        CompleteSession();
        mSessionChangeFlags |= kDiscontinuity_StreamBreak;
    }
    mOutputDiscontinuityFlags |= flags;
    TakeSequenceNumber(*buffer, dropCount);
    if (data) mTiming.TakeInput(buffer->GetSampleTimingInfo(0));
    // Must come before TakeTimecode: it forgets the timecode of earlier inputs, and in the other
    // order this buffer's own would go.
    if (hard != 0) TakeHardDiscontinuity(hard);
    TakeTimecode(*buffer);
    // Both a new format and a hard discontinuity can make the configuration stale, so the rebuild
    // waits for both, and for this input's timing and timecode.
    if (mConfiguration == Configuration::Stale) rebuildVideoCompressor(*buffer);

    if (!mEncoder.IsOpen()) return PassThrough(std::move(buffer), output);
    if (data && !data->GetDataPointer().empty()) return EncodeFrame(buffer, *data);
    GoOut(NumberedMarkerFor(*buffer, mNumbering.NextOutput()), output);
}

// The flags that wait for the end, those of inputs dropped just before it, go with the frames still inside the
// encoder, or else on a marker of the end's own.
void KELUVideoCompressor::FinishInput(UInt32 flags, Ref<OrbSampleBuffer>& output) {
    mOutputDiscontinuityFlags |= flags;
    CompleteSession();
    // A frame delivered while the session was completed has cleared the field, so flags still set
    // here have gone out with nothing yet. With flags of 0 the test holds and no marker is made.
    if ((mOutputDiscontinuityFlags & flags) == 0) return;
    OrbFormatDescription* format =
        mEncoder.GetLastOutputFormat() ? mEncoder.GetLastOutputFormat() : mEncoder.GetInputFormat();
    const UInt64 number = mNumbering.NextOutput();
    KEL_LOG(sCompressorLog, 1, "end of input with discontinuity 0x%08x:  sending a marker", mOutputDiscontinuityFlags);
    GoOut(CairnSampleBufferCreateNoDataMarker(kNoDataReason_Unknown, format, number,
                                              mOutputDiscontinuityFlags | kDiscontinuity_NoDataMarker),
          output);
    mNumbering.lastOutput = number;
    mOutputDiscontinuityFlags = 0;
}

// The checks run before the encoder takes the format, so a rejected buffer leaves the known format
// as it was. Later steps read only timing entry 0, hence exactly one entry is required.
void KELUVideoCompressor::TakeInputFormat(const OrbSampleBuffer& buffer, const OrbBlockBuffer& data) {
    Require(buffer.DataIsReady(), kCairnErr_DataNotReady);
    Require(buffer.GetSampleSizeArray().size() == 1 && buffer.GetSampleTimingInfoArray().size() == 1,
            kCairnErr_BadInputData);
    Require(data.GetDataLength() != 0, kCairnErr_BadInputData);
    Require(data.IsContiguous(), kCairnErr_DataNotContiguous);
    const EncoderSession::InputFormat taken = mEncoder.TakeInputFormat(buffer.GetFormatDescription());
    if (taken == EncoderSession::InputFormat::Same) return;
    KEL_LOG(sCompressorLog, 1, "input format description changed, resetting compression session");
    mConfiguration = Configuration::Stale;
    if (taken == EncoderSession::InputFormat::Changed) mSessionChangeFlags |= kDiscontinuity_FormatChanged;
}

void KELUVideoCompressor::TakeSequenceNumber(const OrbSampleBuffer& buffer, UInt32 dropCount) {
    // Read before TakeInput, which moves the covered number on. With 7 covered, input 8 with 2
    // drops covers up to 10, so the next must be 11; a 12 is logged as expecting 11 and sets the
    // data-lost flag.
    const UInt64 expected = mNumbering.covered + 1;
    if (mNumbering.TakeInput(buffer.GetSequenceNumber(), dropCount)) return;
    KEL_LOG(sCompressorLog, 1, "invalid seqence number:  %lld (expecting %lld)",
            static_cast<long long>(mNumbering.lastInput), static_cast<long long>(expected));
    mOutputDiscontinuityFlags |= kDiscontinuity_DataLost;
}

void KELUVideoCompressor::TakeHardDiscontinuity(UInt32 hard) {
    mTimecode.ForgetInput();
    mConfiguration = Configuration::Stale;
    KEL_LOG(sCompressorLog, 1, "hard discontinuity 0x%08x:  resetting compression session", hard);
    mSessionChangeFlags |= hard;
    mOutputDiscontinuityFlags |= hard;
}

void KELUVideoCompressor::TakeTimecode(const OrbSampleBuffer& buffer) {
    if (mTimecode.Capture(buffer)) return;
    KEL_LOG(sCompressorLog, 1, "%p (%d - %lld) no timecode available for DTS %lld and PTS %lld",
            static_cast<const void*>(&buffer), RetainCountOf(&buffer),
            static_cast<long long>(buffer.GetSequenceNumber()),
            static_cast<long long>(mTiming.GetInput().decodeTimeStamp.value),
            static_cast<long long>(mTiming.GetInput().presentationTimeStamp.value));
}

// Without a session a buffer goes on as it came, with the flags gathered for it and the next number of the unit's own,
// unless flags or a gap give it its own number again.
void KELUVideoCompressor::PassThrough(Ref<OrbSampleBuffer> buffer, Ref<OrbSampleBuffer>& output) {
    // If the first input is number 40, the first output is 40 as well and the next one 41,
    // whatever number its input has, as long as no flags wait.
    UInt64 outgoing = mNumbering.NextOutput(buffer->GetSequenceNumber());
    if (!buffer->GetDataBuffer()) return GoOut(NumberedMarkerFor(*buffer, outgoing), output);
    if (mOutputDiscontinuityFlags != 0) {
        // Copies only when the buffer lacks a gathered flag, and leaves the input itself
        // unchanged. With 0x5 gathered and 0x1 on the buffer the test yields 0x1, so a copy goes
        // out with 0x5.
        if ((buffer->GetDiscontinuityFlags() & mOutputDiscontinuityFlags) != mOutputDiscontinuityFlags) {
            Ref<OrbSampleBuffer> copy = buffer->CreateCopy();
            copy->SetDiscontinuityFlags(copy->GetDiscontinuityFlags() | mOutputDiscontinuityFlags);
            buffer = std::move(copy);
        }
        mOutputDiscontinuityFlags = 0;
        // With 41 sent last and 45 on this buffer, it goes out as 45 and the next follows as 46.
        // Without flags it would have become 42, on a copy.
        outgoing = buffer->GetSequenceNumber();
    }
    if (outgoing != buffer->GetSequenceNumber()) {
        KEL_LOG(sCompressorLog, 2, "need to clone for differing sequence buffer numbers:  input %lld, output %lld)",
                static_cast<long long>(buffer->GetSequenceNumber()), static_cast<long long>(outgoing));
        Ref<OrbSampleBuffer> copy = buffer->CreateCopy();
        copy->SetSequenceNumber(outgoing);
        buffer = std::move(copy);
    }
    mNumbering.lastOutput = outgoing;
    GoOut(std::move(buffer), output);
}

// Number and flags are settled only once the marker exists, since it carries both. If making it
// throws, they are still there for the next output.
Ref<OrbSampleBuffer> KELUVideoCompressor::NumberedMarkerFor(const OrbSampleBuffer& buffer, UInt64 number) {
    Ref<OrbSampleBuffer> marker = createNoDataMarker(buffer, number);
    mNumbering.lastOutput = number;
    mOutputDiscontinuityFlags = 0;
    return marker;
}

// The picture carries the input's timecode, which a DV encoder writes into its frames.
void KELUVideoCompressor::EncodeFrame(const Ref<OrbSampleBuffer>& buffer, OrbBlockBuffer& data) {
    const UInt32 sampleFlags = ICMUtilities::GetMediaSampleFlagsFromSampleBuffer(*buffer);
    const Ref<CVPixelBuffer> picture = mEncoder.PictureFor(buffer, data);
    if (mTimecode.InputIsValid()) {
        picture->SetAttachment(kCairnPixelBufferAttachmentKey_SMPTETime, Value::FromRecord(mTimecode.GetInputTime()),
                               AttachmentMode::ShouldNotPropagate);
    } else {
        picture->SetAttachment(kCairnPixelBufferAttachmentKey_SMPTETime, {}, AttachmentMode::ShouldNotPropagate);
    }
    // Notes the frame's duration under its display time before the encoder gets the picture,
    // because TakeEncodedFrame looks it up there when the frame comes back.
    const SInt64 displayTimeStamp = mTiming.EnterInput();
    mEncoder.Encode(*picture, displayTimeStamp, sampleFlags);
    KEL_LOG(sCompressorLog, 2, "releasing %p (%ld - %lld)", static_cast<void*>(buffer.Get()),
            static_cast<long>(buffer->GetRetainCount()), static_cast<long long>(buffer->GetSequenceNumber()));
}

// Hands the buffer straight to the caller only on the render thread's path, with nothing queued
// and no output set yet. In any other case it joins the end of the queue, so that it cannot
// overtake frames encoded before it.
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

// Reports failures as a status and through MarkFailure. An error that comes with a frame still
// delivers the frame, flagged, and returns kNoErr if that works. An error without a frame queues a
// marker in its place and returns the error. No error and no frame gives kErr_Param.
Status KELUVideoCompressor::encodedFrameOutputHandler(Status status, ICMEncodedFrame* frame) {
    const Status result = CatchStatus([&] {
        if (!mEncoder.HasOutputImageDescription()) {
            Require(mEncoder.IsOpen() || frame != nullptr, kErr_Param);
        }
        if (status != kNoErr) {
            KEL_LOG(sCompressorLog, 1, "ENCODING ERROR");
            mOutputDiscontinuityFlags |= kDiscontinuity_Error;
            if (!frame) {
                // The marker takes its format from the last output. Before there is one, no marker
                // is queued and kErr_Param goes back in place of the encoder's status.
                Require(mEncoder.GetLastOutputFormat() != nullptr, kErr_Param);
                const UInt64 number = mNumbering.NextOutput();
                Ref<OrbSampleBuffer> marker = CairnSampleBufferCreateNoDataMarker(
                    kNoDataReason_CodecError, mEncoder.GetLastOutputFormat(), number, mOutputDiscontinuityFlags);
                {
                    // The inner scope releases the mutex before Throw, as MarkFailure takes it
                    // again on the worker's path.
                    CAMutex::Locker lock(mQueueMutex);
                    mEncodedBufferQueue.push_back(marker);
                    KEL_LOG(sCompressorLog, 2,
                            "pushed no-data marker %p (%ld) onto encoded buffer queue (num on queue = %d)",
                            static_cast<void*>(marker.Get()), static_cast<long>(marker->GetRetainCount() - 1),
                            static_cast<int>(mEncodedBufferQueue.size()));
                }
                mNumbering.lastOutput = number;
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
    const Ref<OrbFormatDescription> format = mEncoder.GetOutputFormat();
    Require(!frame.GetData().empty(), kErr_Param);
    const UInt64 number = mNumbering.NextOutput();
    const SessionTiming::EncodedTiming encoded = mTiming.TakeEncodedFrame(frame);
    mTimecode.Restamp(encoded.presentation, mTiming.GetSessionTimescale(), mTiming.GetInput().presentationTimeStamp);

    // The block is built on the frame's own bytes, so it is given a reference that keeps the frame
    // alive for as long as the block.
    const Ref<ICMEncodedFrame> retained = Retain(&frame);
    Ref<OrbBlockBuffer> block = OrbBlockBuffer::CreateWithOwnedMemory(frame.GetMutableData(), Ref<Object>(retained));
    const std::size_t sizes[] = {frame.GetData().size()};
    Ref<OrbSampleBuffer> output = OrbSampleBuffer::Create({.data = std::move(block),
                                                           .format = format,
                                                           .numSamples = 1,
                                                           .timing = std::span(&encoded.timing, 1),
                                                           .sizes = sizes,
                                                           .sequenceNumber = number,
                                                           .discontinuityFlags = mOutputDiscontinuityFlags});
    if (frame.GetMediaSampleFlags() != 0)
        ICMUtilities::AttachMediaSampleFlagsToSampleBuffer(frame.GetMediaSampleFlags(), *output);
    // Everything is attached before the push: once the lock is released, a render on another
    // thread can pop the buffer.
    mTimecode.AttachTo(*output);
    {
        CAMutex::Locker lock(mQueueMutex);
        mEncodedBufferQueue.push_back(output);
        KEL_LOG(sCompressorLog, 2, "pushed %p (%ld) onto encoded buffer queue (num on queue = %d)",
                static_cast<void*>(output.Get()), static_cast<long>(output->GetRetainCount() - 1),
                static_cast<int>(mEncodedBufferQueue.size()));
    }
    // Reached only when the buffer is queued; a throw further up leaves the number unused and the
    // flags waiting.
    mNumbering.lastOutput = number;
    mOutputDiscontinuityFlags = 0;
}

Ref<OrbSampleBuffer> KELUVideoCompressor::createNoDataMarker(const OrbSampleBuffer& buffer, UInt64 sequenceNumber) {
    const SInt32 reason = GetNoDataReason(buffer).value_or(0);
    KEL_LOG(sCompressorLog, 1, "no-data event = %d", reason);
    mOutputDiscontinuityFlags |= buffer.GetDiscontinuityFlags() | kDiscontinuity_NoDataMarker;
    // The last output's format is preferred, so a marker amid encoded frames matches them; before
    // the first output the input's own has to do.
    OrbFormatDescription* format =
        mEncoder.GetLastOutputFormat() ? mEncoder.GetLastOutputFormat() : buffer.GetFormatDescription();
    return CairnSampleBufferCreateNoDataMarker(reason, format, sequenceNumber, mOutputDiscontinuityFlags);
}

// Builds a new buffer around the same data block and format, with the given number and, if
// replaceDuration is set, the given duration. The input stays unchanged and must have data, one
// size and one timing entry.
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
