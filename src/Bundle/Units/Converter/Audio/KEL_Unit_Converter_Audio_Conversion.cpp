/*
 * Carries one input through the converter and dresses what comes out as a sample buffer.
 * DoOneToOne takes the lock, lets TakeInput settle formats, discontinuities and the start of the
 * time line, then has Convert run a fill. During the fill the converter calls back into an input
 * procedure, which lends it the pending input and feeds the timestamp generator. Output times are
 * counted on from the previous output, not copied from each input. A fill error is not thrown but
 * kept as a flag that makes the next input a discontinuity.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "Bundle/Units/Converter/Audio/KEL_Unit_Converter_Audio.h"
#include "Bundle/Units/Helpers/Audio/AudioHelpers.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Audio/AudioFormat.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {

using namespace Helpers::Audio;

namespace {

constinit LogModule sLog{"KEL_Unit_Converter_Audio.Debug"};

// Tells the converter that there is no input for now, without saying that the stream has ended.
// CarryFillStatus therefore does not treat it as an error.
constexpr Status kStatusMore = static_cast<Status>("MORE"_4cc);
constexpr UInt32 kPacketsWithoutSize = 1024;

SInt32 RateTimescale(double sampleRate) {
    return static_cast<SInt32>(sampleRate);
}

}  // namespace

// The file is created from the first buffer's format and kept until _Cleanup lets go of it.
// Failures are thrown, so when the file is wanted they end the DoOneToOne call before anything is
// converted.
void KELUAudioConverter::WriteDebugFile(const OrbSampleBuffer& input) {
    if (!mDebugFile) {
        char path[80];
        std::snprintf(path, sizeof path, "/tmp/KEL_Unit_Converter_Audio_[%p].caf", static_cast<void*>(this));
        const Status status = CatchStatus(
            [&] { mDebugFile = Helpers::Audio::CairnCAFFile::CreateNew(path, *input.GetFormatDescription()); });
        if (status != kNoErr) {
            KEL_LOG_ERROR("[%p] could not create the debug file:  0x%lx, 0x%.4s", static_cast<void*>(this),
                          static_cast<unsigned long>(status), FourCCString(static_cast<FourCC>(status)).c_str());
            Throw(status);
        }
    }
    const Status status = CatchStatus([&] { mDebugFile->WriteSBufAsync(input); });
    if (status != kNoErr) {
        KEL_LOG_ERROR(" Failed to write sbuf to debug file:  0x%lx, 0x%.4s", static_cast<unsigned long>(status),
                      FourCCString(static_cast<FourCC>(status)).c_str());
        Throw(status);
    }
}

Ref<OrbSampleBuffer> KELUAudioConverter::DoOneToOne(OrbSampleBuffer* input, UInt32, UInt32& ioFlags) {
    CAMutex::Locker lock(mMutex);
    const bool endOfInput = (ioFlags & kEndOfStream) != 0;
    Ref<OrbSampleBuffer> output;
    // Failures are caught here so that the flags and the log are dealt with before the status is
    // thrown on.
    const Status status = CatchStatus([&] {
        if (mDebugFileWanted && input) WriteDebugFile(*input);
        // Until TakeInput has recorded a sequence number, the converter has been fed nothing and
        // has nothing to flush.
        if (endOfInput && mLastInputSequenceNumber == kNoSequenceNumber) return;

        bool hasData = false;
        if (input && !mPendingInput) {
            bool done = false;
            output = TakeInput(*input, done);
            if (done) return;
            hasData =
                mPendingInput && mPendingInput->GetDataBuffer() && mPendingInput->GetDataBuffer()->GetDataLength() != 0;
        }
        if (!hasData && !endOfInput) {
            // An input without data but with flags becomes a marker; a call made only to repeat makes nothing.
            if (input && mPendingInput.Get() == input) output = MakeNoDataMarker(*input);
        } else {
            // Flushing is only for an end without data. In that mode the procedure hands the
            // converter nothing, so data arriving together with the end must go the ordinary way
            // or it would never be read.
            output = Convert(mPendingInput.Get(), endOfInput && !hasData);
        }
        // The input procedure normally takes the input; this drops one that the converter did not
        // ask for, so that the next call can accept another.
        mPendingInput = nullptr;
        // The flags wait until some output has carried them. If the fill after a discontinuity
        // gives no packets, they go out with the next buffer instead.
        if (output && !mPassThrough) mPendingDiscontinuityFlags = 0;
    });
    if (mPendingInput) ioFlags |= kPullAgain;
    KEL_LOG(sLog, 1, "[%p] returning buffer %p", static_cast<void*>(this), static_cast<void*>(output.Get()));
    if (status != kNoErr) {
        KEL_LOG(sLog, 1, "[%p] Exception %ld caught!", static_cast<void*>(this), static_cast<long>(status));
        Throw(status);
    }
    return output;
}

// Sets done when the call is finished, with the returned buffer or null as its result. Otherwise
// it returns null and leaves the input in mPendingInput, with flags and output time prepared for
// Convert.
Ref<OrbSampleBuffer> KELUAudioConverter::TakeInput(OrbSampleBuffer& input, bool& done) {
    bool sourceChanged = false;
    // An input without this attachment leaves the last source description in force.
    if (auto* source = input.GetAttachment(kCairnSampleBufferAttachmentKey_SourceAudioFormatDescription)
                           .As<OrbFormatDescription>()) {
        sourceChanged = !mSourceFormatDescription || !mSourceFormatDescription->Equals(*source);
        mSourceFormatDescription = Retain(source);
    }
    // Having neither pass-through nor a converter covers the first input, a reset from
    // pass-through and a rebuild that failed.
    if (GetInput(0).FormatChanged() || sourceChanged || (!mPassThrough && !mConverter) ||
        (mInputFormatDescription && input.GetFormatDescription() &&
         !mInputFormatDescription->Equals(*input.GetFormatDescription()))) {
        SetUpOutputFormat(input);
    }
    if (mPassThrough) {
        done = true;
        return Retain(&input);
    }
    Require(mConverter != nullptr, kCairnErr_Uninitialized);

    UInt32 flags = input.GetDiscontinuityFlags();
    const bool hasData = input.GetDataBuffer() && input.GetDataBuffer()->GetDataLength() != 0;
    if (!hasData && flags == 0) {
        done = true;
        return nullptr;
    }
    // Made pending only after the set-up above, whose _Cleanup would have dropped it.
    mPendingInput = Retain(&input);
    // After number 7, an input numbered 9 is not the expected 8, so it is marked as following lost
    // data.
    if (mLastInputSequenceNumber != kNoSequenceNumber && input.GetSequenceNumber() != mLastInputSequenceNumber + 1)
        flags |= kDiscontinuity_DataLost;
    // The number is kept through a discontinuity, so that an end still flushes and the next gap is seen.
    mLastInputSequenceNumber = input.GetSequenceNumber();
    // An error from an earlier fill surfaces here as a discontinuity, and is cleared so that it is
    // reported once.
    if (mCarriedErrorFlags != 0) flags |= static_cast<UInt32>(std::exchange(mCarriedErrorFlags, 0));
    if (flags != 0) {
        KEL_LOG(sLog, 1, "[%p] discontinuity detected", static_cast<void*>(this));
        // What the converter holds from before the break must not run into what follows.
        if (!mPCMOnly) mConverter->Reset();
        mPendingDiscontinuityFlags = flags;
        // An invalid time makes the next input with data start the time line again from its own
        // stamp.
        mNextOutputPresentationTime = kOrbTimeInvalid;
    }
    // Set only at the start of a time line; afterwards TimeOutput moves it. A stamp of 66150 at
    // 44100, which is 1.5 seconds, becomes 72000 at 48000.
    if (!mNextOutputPresentationTime.IsValid() && hasData) {
        mNextOutputPresentationTime =
            input.GetPresentationTimeStamp().ConvertScale(RateTimescale(mOutputASBD.mSampleRate));
    }
    return nullptr;
}

// The marker draws its number from the same count as converted buffers, so the output sequence has
// no gap around it.
Ref<OrbSampleBuffer> KELUAudioConverter::MakeNoDataMarker(const OrbSampleBuffer& input) {
    return CairnSampleBufferCreateNoDataMarker(GetNoDataReason(input).value_or(0), mOutputFormatDescription.Get(),
                                               ++mOutputSequenceNumber, mPendingDiscontinuityFlags);
}

UInt32 KELUAudioConverter::PacketsToPull(const OrbSampleBuffer* input, bool endOfInput, SInt32 outputTimescale) const {
    UInt32 packets = kPacketsWithoutSize;
    if (!endOfInput && input) {
        // Rounded up twice, in frames and then in packets, so that the request covers the whole
        // input. 1024 frames at 44100 last 1114.6 frames at 48000, which becomes 1115: that is
        // 1115 packets of PCM, or 2 packets of 1024 frames.
        const OrbTime duration =
            GetOrbAudioSampleBufferDuration(*input).ConvertScale(outputTimescale, Rounding::AwayFromZero);
        if (mOutputASBD.mFramesPerPacket != 0) {
            packets =
                static_cast<UInt32>((duration.value + mOutputASBD.mFramesPerPacket - 1) / mOutputASBD.mFramesPerPacket);
        }
        // The list has kPacketsWithoutSize entries, and each packet of the output needs one.
        if (!mOutputPacketDescriptions.empty() && packets > kPacketsWithoutSize) {
            KEL_LOG(sLog, 1, "[%p] ### Uh-oh, we should be pulling for %u packets, but only have %u aspd's",
                    static_cast<const void*>(this), packets, kPacketsWithoutSize);
            packets = kPacketsWithoutSize;
        }
    } else if (mOutputASBD.IsPCM() && mInputASBD.mFramesPerPacket > kPacketsWithoutSize) {
        // For a flush to PCM, room is made for at least one whole input packet: with 2048 frames
        // in a packet, 2048 are asked for and not 1024.
        packets = mInputASBD.mFramesPerPacket;
    }
    // Packets of varying length each need a timing entry, so their number is held to what was
    // allowed for.
    if (mOutputASBD.mFramesPerPacket == 0) packets = std::min(packets, mNumOutputTimingInfos);
    return packets;
}

// Allocates the output memory, runs the converter and returns the blocks with a list that points
// into them. Moving the result is fine for those pointers, since a moved vector keeps its storage.
KELUAudioConverter::Filled KELUAudioConverter::Fill(UInt32 packets, bool endOfInput) {
    Filled filled{.memory = std::vector<std::vector<std::byte>>(mNumOutputBuffers)};
    for (auto& block : filled.memory) {
        // Sized for the largest packet: 1115 packets of 4 bytes make 4460 bytes in the single
        // block of interleaved stereo.
        block.resize(std::size_t(mMaximumOutputPacketSize) * packets);
        filled.list.push_back({mNumOutputBuffers > 1 ? 1 : mOutputASBD.mChannelsPerFrame, block});
    }
    KEL_LOG(sLog, 1, "[%p] calling AudioConverterFillComplexBuffer for %lu packets...", static_cast<void*>(this),
            static_cast<unsigned long>(packets));
    const AudioConverter::InputProc proc = [this, endOfInput](AudioConverterInput& data) {
        return endOfInput ? DoFlushAudioConverterInputProc(data) : DoAudioConverterInputProc(data);
    };
    const AudioConverter::FillResult result = mConverter->FillComplexBuffer(
        proc, packets, filled.list,
        std::span(mOutputPacketDescriptions).first(std::min<std::size_t>(packets, mOutputPacketDescriptions.size())));
    KEL_LOG(sLog, 1, "[%p] back from AudioConverterFillComplexBuffer with %lu packets...", static_cast<void*>(this),
            static_cast<unsigned long>(result.packetCount));
    // Not thrown, because packets written before the error are still good output and go on to the
    // caller.
    CarryFillStatus(result.status);
    filled.packets = result.packetCount;
    return filled;
}

// Turns a fill error into a discontinuity flag, which TakeInput adds to the next input it takes.
void KELUAudioConverter::CarryFillStatus(Status status) {
    if (status == kNoErr || status == kStatusMore) return;
    if (status == kAudioErr_BadFormat) {
        mCarriedErrorFlags = kDiscontinuity_UnusableFormat;
        KEL_LOG(sLog, 1, "[%p] AudioConverterFillComplexBuffer returned badFormatErr", static_cast<void*>(this));
    } else {
        mCarriedErrorFlags = kDiscontinuity_Error;
        KEL_LOG(sLog, 1, "[%p] AudioConverterFillComplexBuffer returned error %ld", static_cast<void*>(this),
                static_cast<long>(status));
    }
}

// Gives the packets their times, moves mNextOutputPresentationTime past them and counts their
// frames for the generator. Adding up output durations keeps the buffers joined without gaps,
// whatever the rounding of the input stamps.
std::vector<OrbSampleTimingInfo> KELUAudioConverter::TimeOutput(UInt32 packets, SInt32 outputTimescale,
                                                                UInt64& frames) {
    std::vector<OrbSampleTimingInfo> timing;
    const bool variable = mOutputASBD.mFramesPerPacket == 0 && !mOutputPacketDescriptions.empty();
    frames = 0;
    if (variable) {
        // Each packet has its own length here, so each gets its own entry.
        for (UInt32 i = 0; i < packets; ++i) {
            const OrbTime duration =
                OrbTime::Make(mOutputPacketDescriptions[i].mVariableFramesInPacket, outputTimescale);
            timing.push_back({.duration = duration, .presentationTimeStamp = mNextOutputPresentationTime});
            mNextOutputPresentationTime =
                mNextOutputPresentationTime + duration.ConvertScale(mNextOutputPresentationTime.timescale);
            frames += mOutputPacketDescriptions[i].mVariableFramesInPacket;
        }
    } else {
        // One entry serves all packets of a fixed length. From 72000, 1115 packets of one frame at
        // 48000 move the next time to 73115.
        const OrbTime packet = OrbTime::Make(mOutputASBD.mFramesPerPacket, outputTimescale);
        timing.push_back({.duration = packet, .presentationTimeStamp = mNextOutputPresentationTime});
        mNextOutputPresentationTime =
            mNextOutputPresentationTime + (packet * packets).ConvertScale(mNextOutputPresentationTime.timescale);
        frames = UInt64{packets} * mOutputASBD.mFramesPerPacket;
    }
    return timing;
}

// Gives a size for each packet where descriptions exist, and a single size where all are alike. It
// is left empty for non-interleaved audio of several channels, whose samples lie spread over one
// block for each channel.
std::vector<std::size_t> KELUAudioConverter::OutputSizes(UInt32 packets) const {
    std::vector<std::size_t> sizes;
    if (!mOutputPacketDescriptions.empty()) {
        for (UInt32 i = 0; i < packets; ++i) sizes.push_back(mOutputPacketDescriptions[i].mDataByteSize);
    } else if (!(mOutputASBD.IsNonInterleaved() && mOutputASBD.mChannelsPerFrame > 1)) {
        sizes.push_back(mOutputASBD.mBytesPerPacket);
    }
    return sizes;
}

// Relies on the fill having run, as that is where FeedTimeStamp decides which kind of time is in
// use. The output gets the same kind that the input carried: a full time stamp, or just a host
// time.
void KELUAudioConverter::AttachGeneratedTime(OrbSampleBuffer& output, UInt64 frames) {
    if (!mGenerator || !(mHostTimeFed || mAudioTimeStampFed)) return;
    const AudioTimeStamp stamp = mGenerator->GenerateInputTime(double(frames), mOutputASBD.mSampleRate);
    KEL_LOG(sLog, 1, "[%p] pull generator: sample time = %lf, hosttime = %lld, numPCMFrames = %d",
            static_cast<void*>(this), stamp.mSampleTime, static_cast<long long>(stamp.mHostTime), int(frames));
    if (mAudioTimeStampFed) {
        output.SetAttachment(kCairnSampleBufferAttachmentKey_CAAudioTimeStamp, Value::FromRecord(stamp));
    } else if (stamp.mFlags & kAudioTimeStampHostTimeValid) {
        AttachHostTime(output, stamp.mHostTime);
    } else {
        KEL_LOG(sLog, 1, "[%p] generated timestamp does not have valid hosttime", static_cast<void*>(this));
    }
}

Ref<OrbSampleBuffer> KELUAudioConverter::Convert(const OrbSampleBuffer* input, bool endOfInput) {
    Require(mConverter != nullptr, kCairnErr_Uninitialized);
    const SInt32 outputTimescale = RateTimescale(mOutputASBD.mSampleRate);
    Filled filled = Fill(PacketsToPull(input, endOfInput, outputTimescale), endOfInput);
    if (filled.packets == 0) {
        KEL_LOG(sLog, 1, "[%p] AudioConverterFillComplexBuffer() did not return any data", static_cast<void*>(this));
        // Leaves before the sequence number and the output time move, so an empty fill leaves no
        // gap in either.
        return nullptr;
    }

    Ref<OrbBlockBuffer> block = OrbBlockBuffer::CreateEmpty();
    // Each block is cut to the bytes that the converter wrote and handed over without copying, in
    // buffer order; blocks with nothing in them are skipped.
    for (std::size_t i = 0; i < filled.memory.size(); ++i) {
        filled.memory[i].resize(filled.list[i].mData.size());
        if (!filled.memory[i].empty()) block->AppendMemoryBlock(std::move(filled.memory[i]));
    }
    UInt64 frames = 0;
    const std::vector<OrbSampleTimingInfo> timing = TimeOutput(filled.packets, outputTimescale, frames);

    ++mOutputSequenceNumber;
    Ref<OrbSampleBuffer> output = OrbSampleBuffer::Create({.data = std::move(block),
                                                           .format = mOutputFormatDescription,
                                                           .numSamples = filled.packets,
                                                           .timing = timing,
                                                           .sizes = OutputSizes(filled.packets),
                                                           .sequenceNumber = mOutputSequenceNumber,
                                                           .discontinuityFlags = mPendingDiscontinuityFlags});
    // Names the format that the audio had at its source if an input told it, and otherwise the
    // format that came into this unit.
    output->SetAttachment(
        kCairnSampleBufferAttachmentKey_SourceAudioFormatDescription,
        mSourceFormatDescription ? Ref<Object>(mSourceFormatDescription) : Ref<Object>(mInputFormatDescription));
    AttachGeneratedTime(*output, frames);
    return output;
}

Status KELUAudioConverter::DoAudioConverterInputProc(AudioConverterInput& data) {
    // A new call means that the converter has finished with the buffers lent by the previous one,
    // so they can be released now and not sooner.
    mLentInput = nullptr;
    mLentBlockBuffer = nullptr;
    const UInt32 requested = data.packetCount;
    data.packetCount = 0;
    // The whole input goes over in one call whatever number was requested, so a second call in the
    // same fill finds nothing pending.
    if (!mPendingInput) return kStatusMore;
    if (data.buffers.size() != mNumInputBuffers) return kErr_Param;
    const OrbSampleBuffer& input = *mPendingInput;
    const UInt32 packets = static_cast<UInt32>(input.GetNumSamples());
    // An input with data but no samples is used up and reported as a bad format, which marks the
    // next input with kDiscontinuity_UnusableFormat.
    if (packets == 0) {
        mLentInput = std::move(mPendingInput);
        return kAudioErr_BadFormat;
    }
    // A throw becomes a status that the converter gets back as the procedure's result.
    return CatchStatus([&] {
        const std::span<const OrbSampleTimingInfo> timing = input.GetSampleTimingInfoArray();
        const std::span<const std::size_t> sizes = input.GetSampleSizeArray();
        // Packets whose size is not fixed PCM must be described one by one. Sizes of 300 and 200
        // give offsets of 0 and 300.
        if (!mInputASBD.IsPCM() || mInputASBD.mBytesPerPacket == 0) {
            mInputPacketDescriptions.resize(packets);
            SInt64 offset = 0;
            for (UInt32 i = 0; i < packets; ++i) {
                AudioStreamPacketDescription& description = mInputPacketDescriptions[i];
                description.mStartOffset = offset;
                // Only an array with several entries tells each packet's own duration; a single
                // shared entry gives 0.
                description.mVariableFramesInPacket =
                    timing.size() >= 2 ? static_cast<UInt32>(timing[i].duration.value & 0xFFFFFFFF) : 0;
                description.mDataByteSize = static_cast<UInt32>(sizes.size() >= 2   ? sizes[i]
                                                                : sizes.size() == 1 ? sizes[0]
                                                                                    : mInputASBD.mBytesPerPacket);
                offset += description.mDataByteSize;
            }
            data.packetDescriptions = mInputPacketDescriptions;
        }
        OrbSampleBuffer::RetainedAudioBufferList list = CreateAudioBufferListForOrbSampleBuffer(input);
        Require(list.buffers.size() == mNumInputBuffers, kErr_Param);
        for (std::size_t i = 0; i < list.buffers.size(); ++i) {
            data.buffers[i].mData = list.buffers[i].mData;
            data.buffers[i].mNumberChannels = list.buffers.size() > 1 ? 1 : mInputASBD.mChannelsPerFrame;
        }
        // Keeps the lent memory alive after this procedure returns, while the converter reads from
        // it.
        mLentBlockBuffer = std::move(list.blockBuffer);
        data.packetCount = packets;
        // An encoder's delay and padding, which the reader marks, are decoded and left out.
        const auto trim = [&](Key key) {
            // An absent attachment trims nothing, and the clamp keeps a negative number from
            // wrapping round to a huge one.
            return static_cast<UInt32>(std::clamp<SInt64>(input.GetAttachment(key).AsInteger().value_or(0), 0,
                                                          std::numeric_limits<UInt32>::max()));
        };
        data.trimFramesAtStart = trim(kOrbSampleBufferAttachmentKey_TrimFramesAtStart);
        data.trimFramesAtEnd = trim(kOrbSampleBufferAttachmentKey_TrimFramesAtEnd);
        // Comes after the descriptions are filled in, because it adds up their frames when the
        // format has no fixed packet length.
        FeedTimeStamp(input, packets);
        // Moved out last, so a throw above leaves the input pending; the object itself lives on in
        // mLentInput.
        mLentInput = std::move(mPendingInput);
        KEL_LOG(sLog, 1, "[%p] passing %lu packets to AudioConverter (requested number was %lu)",
                static_cast<void*>(this), static_cast<unsigned long>(packets), static_cast<unsigned long>(requested));
    });
}

// No packets together with kNoErr tells the converter that the input has ended, so it gives out
// what it still holds. The ordinary procedure answers kStatusMore instead, to keep the stream
// open.
Status KELUAudioConverter::DoFlushAudioConverterInputProc(AudioConverterInput& data) {
    mLentInput = nullptr;
    mLentBlockBuffer = nullptr;
    if (data.buffers.size() != mNumInputBuffers) return kErr_Param;
    data.packetCount = 0;
    for (AudioBuffer& buffer : data.buffers) buffer.mData = {};
    return kNoErr;
}

// Teaches the generator which input position belongs to which host time, so that
// AttachGeneratedTime can work out a time for the output. An attached host time is preferred; a
// full time stamp is used only when there is none and both of its low flag bits are set.
void KELUAudioConverter::FeedTimeStamp(const OrbSampleBuffer& input, UInt32 packets) {
    if (!mGenerator) return;
    const bool hadHostTime = mHostTimeFed, hadAudioTimeStamp = mAudioTimeStampFed;
    mHostTimeFed = mAudioTimeStampFed = false;
    const std::optional<UInt64> hostTime = GetAttachedHostTime(input);
    std::optional<AudioTimeStamp> audioTime;
    if (hostTime) {
        mHostTimeFed = true;
    } else if (const auto stamp =
                   input.GetAttachment(kCairnSampleBufferAttachmentKey_CAAudioTimeStamp).AsRecord<AudioTimeStamp>();
               stamp && (stamp->mFlags & 3) == 3) {
        audioTime = stamp;
        mAudioTimeStampFed = true;
    }
    // Sample times from the two kinds are counted differently, so what was learnt from one cannot
    // be continued with the other.
    if ((mHostTimeFed && hadAudioTimeStamp) || (mAudioTimeStampFed && hadHostTime)) {
        KEL_LOG(sLog, 1, "[%p] resetting timestamp generator because attachment types changed",
                static_cast<void*>(this));
        mGenerator->Reset();
        mPrevHostTime = ~UInt64{0};
        mFedFrames = 0;
    }
    // No time has come since the last reset, so there is nothing to carry forward.
    if (!mHostTimeFed && !mAudioTimeStampFed && !hadHostTime && !hadAudioTimeStamp) return;

    UInt64 frames = UInt64{packets} * mInputASBD.mFramesPerPacket;
    if (mInputASBD.mFramesPerPacket == 0) {
        frames = 0;
        for (UInt32 i = 0; i < packets && i < mInputPacketDescriptions.size(); ++i)
            frames += mInputPacketDescriptions[i].mVariableFramesInPacket;
    }
    const bool noTime = !mHostTimeFed && !mAudioTimeStampFed;
    const UInt64 thisHostTime = hostTime ? *hostTime : audioTime ? audioTime->mHostTime : 0;
    if (noTime || thisHostTime == mPrevHostTime) {
        if (noTime) {
            KEL_LOG(sLog, 1, "[%p] bump generator: numPCMFrames = %d, no hosttime", static_cast<void*>(this),
                    static_cast<int>(frames));
        } else {
            KEL_LOG(sLog, 1, "[%p] bump generator: numPCMFrames = %d, duplicate hosttime = %lld",
                    static_cast<void*>(this), static_cast<int>(frames), static_cast<long long>(thisHostTime));
        }
        // Counted by position, not fed, so that a missing or repeated time is no change of kind.
        mGenerator->SetNextInputSampleTime(mGenerator->GetCurrentInputSampleTime() + double(frames));
        if (mHostTimeFed) mFedFrames += frames;
        // Restores the kind in use before this input, so that outputs go on getting times and the
        // next stamp of that kind causes no reset.
        if (noTime) {
            mHostTimeFed = hadHostTime;
            mAudioTimeStampFed = !hadHostTime && hadAudioTimeStamp;
        }
        return;
    }
    AudioTimeStamp stamp = audioTime.value_or(AudioTimeStamp{});
    // A host time has no sample time of its own, so mFedFrames supplies one: three buffers of 1024
    // frames, each with a new host time, are stamped 0, 1024 and 2048.
    if (hostTime) {
        stamp.mSampleTime = double(mFedFrames);
        stamp.mHostTime = *hostTime;
    }
    stamp.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    KEL_LOG(sLog, 1, "[%p] feed generator: sample time = %lf, hosttime = %lld, numPCMFrames = %d, mPrevHostTime = %lld",
            static_cast<void*>(this), stamp.mSampleTime, static_cast<long long>(stamp.mHostTime),
            static_cast<int>(frames), static_cast<long long>(mPrevHostTime));
    mPrevHostTime = stamp.mHostTime;
    mGenerator->AddOutputTime(stamp, double(frames), mInputASBD.mSampleRate, 1.0);
    // Added after feeding, since the stamp belongs to the first frame of this buffer.
    if (hostTime) mFedFrames += frames;
}

}  // namespace KEL::Unit
