// KELUDVMux: DV frames (input 0, one whole frame a buffer) with 16-bit PCM audio (input 1) packed into them, as many
// sample frames as the DV audio cadence gives each frame, and a running SMPTE timecode. One muxed frame a render.
//
// The many-to-one base pulls both inputs and calls DoManyToOne when each holds a buffer; a buffer the unit does not
// consume yet (release left false) is offered again. A buffer that it refuses is given up, and the render fails with
// the refusal: the next one goes on with the next buffer. Audio is queued by reference to its blocks and copied only
// when one frame's samples span two of them, or to swap bytes. Pulled on one thread; no lock.

#include "Bundle/KELUPublic/OtherBases/KELUManyToOneBase.h"
#include "Bundle/Units/Helpers/FormatDescriptions/DVFormatDescriptions.h"
#include "Bundle/Units/Helpers/FormatDescriptions/DVTimeCode.h"
#include "Bundle/Units/Helpers/FormatDescriptions/KEL_Unit_Helpers_DVFrameAccess.h"
#include "Bundle/Utility/Buffer.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Host/Buffers.h"
#include "Platform/MediaCore/DIF.h"

namespace KEL::Unit {
namespace {

using Helpers::DVFrameMinder;
using Helpers::MutableDVFrameMinder;

constinit LogModule sLog{"KEL_Unit_Mux_DV.Debug"};

constexpr UInt32 kVideoInput = 0;
constexpr UInt32 kAudioInput = 1;
// Marks that no sequence number has been seen yet, so the first buffer is not taken for a gap.
constexpr UInt64 kNone = ~UInt64{0};
constexpr SInt32 kTimescale = 90'000;
// In ticks of 1/90000 s: 3003 is 1001/30000 s, one frame at 29.97 per second, and 3600 is 1/25 s.
constexpr SInt64 kNTSCFrameDuration = 3003;
constexpr SInt64 kPALFrameDuration = 3600;
constexpr unsigned kBitsPerChannel = 16;

// DV, DV50 and DVCPRO HD: 10, 20 or 40 DIF sequences at 525/60, 12, 24 or 48 at 625/50.
struct FrameKind {
    std::size_t size;
    bool isNTSC;
};
// A DIF sequence is 12,000 bytes, so ten make 120,000 and twelve make 144,000. No size occurs
// twice, which lets TakeFrame tell the system from the length alone.
constexpr FrameKind kFrameKinds[] = {{120'000, true},  {144'000, false}, {240'000, true},
                                     {288'000, false}, {480'000, true},  {576'000, false}};

// The rate code of a rate and channel count; kErr_Param for channels the rate cannot have.
DVFrameMinder::DVSampleRate RateCodeOf(double rate, UInt32 channels) {
    // The rate is a double, so anything within 1 Hz of a nominal rate is taken as that rate. A
    // rate near none of the three throws kCairnErr_BadInputData.
    if (rate > 47'999 && rate < 48'001) {
        Require(channels == 2 || channels == 4 || channels == 8, kErr_Param);
        return DVFrameMinder::DVSampleRate::k48kHz;
    }
    if (rate > 44'099 && rate < 44'101) {
        Require(channels == 2, kErr_Param);
        return DVFrameMinder::DVSampleRate::k44kHz;
    }
    if (rate > 31'999 && rate < 32'001) {
        Require(channels == 2 || channels == 4, kErr_Param);
        return DVFrameMinder::DVSampleRate::k32kHz;
    }
    Throw(kCairnErr_BadInputData);
}

// 12-bit sound only where the frame holds the channels no other way.
unsigned BitsFor(const DVFrameMinder& frame, DVFrameMinder::DVSampleRate rate, unsigned channels) {
    // If a frame holds two channels at 16 bits and four at 12, two channels give 16 and four give
    // 12. QueueAudio has already refused any count that 12 bits cannot hold.
    return channels > frame.GetChannelCapacity(rate, kBitsPerChannel) ? 12 : kBitsPerChannel;
}

}  // namespace

// Holds at most one video frame at a time. TakeFrame sets mFrame together with mSamplesNeeded,
// QueueAudio raises mSamplesHeld until it covers that need, and EmitFrame uses up both. The system
// and the sample rate come from the properties and are not picked up from the input, so buffers
// that differ from them are refused.
class KELUDVMux final : public KELUManyToOneBase {
public:
    explicit KELUDVMux(ComponentInstance& instance) : KELUManyToOneBase(instance, 2, kVideoInput) {
        // The descriptions must be built before one is fetched. If there is still none,
        // construction succeeds and each render fails in DoManyToOne instead.
        Helpers::DVFormatDescriptions::BuildDescriptions();
        mMuxedDescription = Retain(Helpers::DVFormatDescriptions::GetMuxedDescription());
    }
    ~KELUDVMux() override { _Reset(); }

private:
    void SetInitialElementMediaTypes() override {
        GetInput(kVideoInput).FixMediaType(kMediaType_Video);
        GetInput(kAudioInput).FixMediaType(kMediaType_Audio);
        GetOutput(0).FixMediaType(kMediaType_Muxed);
    }

    void Cleanup() override {
        _Reset();
        mScratch = {};
        KELUManyToOneBase::Cleanup();
    }

    void Reset() override {
        _Reset();
        KELUManyToOneBase::Reset();
    }

    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override {
        switch (address.id) {
        case kCairnUnitProperty_DVIsNTSC: RequireGlobalElement(address); return Writable<UInt8>();
        case kCairnUnitProperty_DVAudioSampleRate: RequireGlobalElement(address); return Writable<UInt32>();
        default: return KELUManyToOneBase::GetPropertyInfo(address);
        }
    }

    void GetProperty(const PropertyAddress& address, PropertyResult result) override {
        switch (address.id) {
        case kCairnUnitProperty_DVIsNTSC: return result.Set(UInt8(mIsNTSC));
        // The member keeps a rate code, while the property is read and written in hertz.
        case kCairnUnitProperty_DVAudioSampleRate: return result.Set(DVFrameMinder::GetHertz(mRateCode));
        default: return KELUManyToOneBase::GetProperty(address, result);
        }
    }

    void SetProperty(const PropertyAddress& address, PropertyValue value) override {
        switch (address.id) {
        case kCairnUnitProperty_DVIsNTSC: {
            RequireScope(address, Scope::Global);
            const bool isNTSC = value.AsFlag(kCairnErr_InvalidValue);
            // TakeFrame refuses frames of the other system with kCairnErr_WrongState, so this must
            // match the video before it arrives.
            return Assign(mIsNTSC, isNTSC, address, value);
        }
        case kCairnUnitProperty_DVAudioSampleRate: {
            RequireScope(address, Scope::Global);
            const UInt32 rate = value.As<UInt32>(kCairnErr_InvalidValue);
            // RateCodeOf would also accept rates up to 1 Hz off and report others as bad input, so
            // the exact values are checked first.
            Require(rate == 32'000 || rate == 44'100 || rate == 48'000, kCairnErr_InvalidValue);
            // Two channels is the one count that all three rates allow. The code itself depends on
            // the rate alone.
            return Assign(mRateCode, RateCodeOf(rate, 2), address, value);
        }
        default: return KELUManyToOneBase::SetProperty(address, value);
        }
    }

    Ref<OrbSampleBuffer> DoManyToOne(std::span<InputState> inputs, UInt32, UInt32&) override {
        // Both buffers count as unused until a step below has taken one, so an early exit gives
        // nothing up by accident.
        inputs[kVideoInput].release = inputs[kAudioInput].release = false;
        // Names the input whose buffer is being examined, so that the handler below knows which
        // one to give up.
        std::optional<UInt32> taking;
        try {
            if (!mMuxedDescription) {
                KEL_LOG(sLog, 1, "do not have a muxed description!");
                Throw(kCairnErr_ObjectMissing);
            }
            bool takenNow = false;
            // A frame kept from an earlier call is still waiting for sound, so no new one is taken
            // until it has gone out.
            if (!mFrame) {
                taking = kVideoInput;
                TakeFrame(*inputs[kVideoInput].buffer);
                inputs[kVideoInput].release = true;
                takenNow = true;
            }
            if (mSamplesHeld < mSamplesNeeded) {
                taking = kAudioInput;
                QueueAudio(*inputs[kAudioInput].buffer, *inputs[kVideoInput].buffer);
                inputs[kAudioInput].release = true;
                // One call queues at most one audio buffer. If a frame needs 1602 samples and
                // buffers bring 1024, the first call returns nothing, the second holds 2048 and
                // emits, and 446 stay for the next frame.
                if (mSamplesHeld < mSamplesNeeded) return nullptr;
            }
            // From here on a failure belongs to neither input's buffer, so the release flags stay
            // as the steps above left them.
            taking.reset();
            return EmitFrame(takenNow);
        } catch (...) {
            // The next frame that does go out carries this mark. Flags already pending are kept as
            // they are.
            if (mPendingFlags == 0) mPendingFlags = kDiscontinuity_Error;
            // A buffer whose data is not ready yet is offered again; one that cannot be packed never could be.
            if (taking && CurrentExceptionStatus() != kCairnErr_DataNotReady) inputs[*taking].release = true;
            throw;
        }
    }

    // Nothing is stored until all checks have passed, so a refused frame leaves the cadence and
    // the counters as they were.
    void TakeFrame(OrbSampleBuffer& buffer) {
        Require(buffer.DataIsReady(), kCairnErr_DataNotReady);
        OrbBlockBuffer* data = buffer.GetDataBuffer();
        Require(data != nullptr && data->GetDataLength() > 0, kCairnErr_BadInputData);
        // The frame is read and later written through a plain pointer, which needs all its bytes
        // in one piece.
        Require(data->IsContiguous(), kCairnErr_DataNotContiguous);
        const std::size_t size = data->GetDataLength();
        const FrameKind* kind = nullptr;
        for (const FrameKind& each : kFrameKinds)
            if (each.size == size) kind = &each;
        Require(kind != nullptr, kCairnErr_BadInputData);
        // A frame whose packs call for more bytes, such as one 720p picture of a pair, would be written past its end.
        Require(DVFrameMinder(data->GetDataPointer()).GetImpliedSize() <= size, kCairnErr_BadInputData);
        if (kind->isNTSC != mIsNTSC) {
            KEL_LOG(sLog, 1, "expecting isNTSC = %c, but got %c (frame size = %d)", TF(mIsNTSC), TF(kind->isNTSC),
                    int(size));
            Throw(kCairnErr_WrongState);
        }
        // The cadence is worked on as a copy and kept only when the sample count is usable. It is
        // needed because 48000 Hz at 29.97 frames per second averages 1601.6 samples a frame, so
        // the counts must vary, while 25 frames per second gives an even 1920.
        UInt16 cadence = mCadenceIndex;
        const unsigned samples = DVFrameMinder::GetNumSampleFrames(mRateCode, mIsNTSC, cadence);
        Require(samples > 0, kCairnErr_BadInputData);
        mCadenceIndex = cadence;
        mSamplesNeeded = samples;
        mFrame = Retain(&buffer);
        NoteArrival(buffer, mLastVideoSequenceNumber, "video");
    }

    // All checks on the buffer come before the first change to mAudio, so a refused buffer leaves
    // the sound already queued intact.
    void QueueAudio(OrbSampleBuffer& buffer, const OrbSampleBuffer& video) {
        OrbBlockBuffer* data = buffer.GetDataBuffer();
        Require(data != nullptr && data->GetDataLength() > 0, kCairnErr_BadInputData);
        Require(video.GetSampleSizeArray().size() == 1 && video.GetSampleTimingInfoArray().size() == 1 &&
                    buffer.GetSampleSizeArray().size() == 1 && buffer.GetSampleTimingInfoArray().size() == 1,
                kErr_Param);
        OrbFormatDescription& description = OXA::GetFormatDescription(buffer);
        const AudioStreamBasicDescription& format = description.GetStreamBasicDescription();
        const DVFrameMinder::DVSampleRate code = RateCodeOf(format.mSampleRate, format.mChannelsPerFrame);
        if (code != mRateCode) {
            KEL_LOG(sLog, 1, "expecting audio sample rate constant of %d, but got %d",
                    int(DVFrameMinder::GetHertz(mRateCode)), int(DVFrameMinder::GetHertz(code)));
            Throw(kCairnErr_WrongState);
        }
        if (format.mBitsPerChannel != kBitsPerChannel) {
            KEL_LOG(sLog, 1, "expecting 16 bits per channel, but got %d", int(format.mBitsPerChannel));
            Throw(kCairnErr_BadInputData);
        }
        if (format.mFormatID != "lpcm"_4cc) {
            KEL_LOG(sLog, 1, "expecting format 0x%08x, but got 0x%08x", "lpcm"_4cc, format.mFormatID);
            Throw(kCairnErr_BadInputData);
        }
        // Only interleaved samples of two bytes each can be read as frames of that many channels.
        Require(format.mBytesPerFrame == 2 * format.mChannelsPerFrame &&
                    !(format.mFormatFlags & kAudioFormatFlagIsNonInterleaved),
                kCairnErr_BadInputData);
        // Sound is never cut to the channels that the frame has room for.
        const DVFrameMinder frame(video.GetDataBuffer()->GetDataPointer());
        // Capacity is asked for at 12 bits, the lowest depth BitsFor can choose. EmitFrame still
        // packs 16 bits where the channels fit that way.
        if (const unsigned held = frame.GetChannelCapacity(code, 12); format.mChannelsPerFrame > held) {
            KEL_LOG(sLog, 1, "a frame of %d bytes holds %u channels of sound at %d Hz, not %u",
                    int(frame.GetImpliedSize()), held, int(DVFrameMinder::GetHertz(code)),
                    unsigned(format.mChannelsPerFrame));
            Throw(kErr_Param);
        }

        // The whole queue is read with the single format in mAudio, so samples with a different
        // channel count cannot be joined to it. The old ones are dropped, and mSamplesHeld must go
        // to 0 with them.
        if (mAudio.format.mChannelsPerFrame != 0 && mAudio.format.mChannelsPerFrame != format.mChannelsPerFrame &&
            mAudio.data) {
            KEL_LOG(sLog, 1, "number of channels changed from %d to %d", int(mAudio.format.mChannelsPerFrame),
                    int(format.mChannelsPerFrame));
            KEL_LOG(sLog, 1, "we will have to throw away %d samples of audio", int(mSamplesHeld));
            mAudio.data = nullptr;
            mAudio.consumed = 0;
            mSamplesHeld = 0;
        }
        mAudio.format = format;

        if (mAudio.data) {
            // The new block refers to the unpacked rest followed by the new data, which is why
            // consumed restarts at 0 below. With 6408 of 8192 bytes packed, the rest is 1784
            // bytes, or 446 stereo samples.
            Ref<OrbBlockBuffer> queued = OrbBlockBuffer::CreateWithBufferReference(
                *mAudio.data, mAudio.consumed, mAudio.data->GetDataLength() - mAudio.consumed);
            queued->AppendBufferReference(*data);
            mAudio.data = std::move(queued);
        } else {
            mAudio.data = Retain(data);
        }
        mAudio.consumed = 0;
        // Counts sample frames, not single samples: 4096 bytes of stereo add 1024.
        mSamplesHeld += UInt32(data->GetDataLength() / format.mBytesPerFrame);
        NoteArrival(buffer, mLastAudioSequenceNumber, "audio");
    }

    // Called only once a buffer has been accepted. The flags of both inputs gather in
    // mPendingFlags until a frame goes out. A refused buffer never updates `last`, so it shows up
    // as a gap: after 5, with 6 refused, 7 is not the expected 6 and adds kDiscontinuity_DataLost.
    void NoteArrival(const OrbSampleBuffer& buffer, UInt64& last, const char* what) {
        mPendingFlags |= buffer.GetDiscontinuityFlags();
        const UInt64 number = buffer.GetSequenceNumber();
        if (last != kNone && number != last + 1) {
            KEL_LOG(sLog, 1, "expected %s buffer sequence number %lld, but got %d!", what, (long long)(last + 1),
                    int(number));
            mPendingFlags |= kDiscontinuity_DataLost;
        }
        last = number;
    }

    Ref<OrbSampleBuffer> EmitFrame(bool takenNow) {
        // The frame is filled in place when nobody else can see it.
        Ref<OrbBlockBuffer> frame = Retain(mFrame->GetDataBuffer());
        // A frame taken in this call is held by the input and by mFrame, which makes 2, while one
        // kept from an earlier call is held by mFrame alone. Its data is held by the sample buffer
        // and by the local reference, also 2. A higher count means someone else could see the
        // sound and timecode being written, so a copy is filled instead.
        const bool alone = mFrame->GetRetainCount() == (takenNow ? 2 : 1) && frame->GetRetainCount() == 2;
        if (!alone) frame = frame->CreateContiguousCopy();
        // The local reference keeps the data alive. Letting go here means that the next call takes
        // a new frame, even if a step below throws.
        mFrame = nullptr;

        const AudioStreamBasicDescription& format = mAudio.format;
        const std::size_t bytes = std::size_t(mSamplesNeeded) * format.mBytesPerFrame;
        // The spare tenth absorbs the cadence: 1600 stereo samples need 6400 bytes and reserve
        // 7040, so a later frame of 1602 samples, 6408 bytes, fits without another allocation.
        if (mScratch.capacity() < bytes) mScratch.reserve(bytes + bytes / 10);
        ByteSpan audio = mAudio.data->AccessDataBytes(mAudio.consumed, bytes, mScratch);
        if (!(format.mFormatFlags & kAudioFormatFlagIsBigEndian)) {
            // DV frames hold big-endian samples.
            if (audio.data() == mScratch.data()) {
                mScratch.resize(audio.size());
            } else {
                // The span points into the queued block, which others may share, so the swap has
                // to work on a copy. Big-endian input skips all this and is packed straight from
                // the span.
                mScratch.assign(audio.begin(), audio.end());
            }
            // Exchanges the two bytes of each sample: 34 12 becomes 12 34.
            for (std::size_t i = 0; i + 1 < mScratch.size(); i += 2) std::swap(mScratch[i], mScratch[i + 1]);
            audio = mScratch;
        }

        MutableDVFrameMinder minder(frame->GetDataPointer());
        const unsigned bits = BitsFor(minder, mRateCode, format.mChannelsPerFrame);
        // The parameters written into the frame must describe the samples packed next, so both
        // calls get the same depth, channel count and sample count.
        minder.SetupAudioParameters(mRateCode, bits, format.mChannelsPerFrame, mSamplesNeeded);
        minder.PackAudio(audio, bits, format.mChannelsPerFrame, mSamplesNeeded);
        mSamplesHeld -= mSamplesNeeded;
        mAudio.consumed += bytes;
        // Once all sound is used the block is let go and consumed returns to 0, but the format
        // stays. QueueAudio then has no data to discard if the channel count changes.
        if (mSamplesHeld == 0) mAudio = {.format = mAudio.format};

        const bool isPAL = !mIsNTSC;
        const Status timecode = CatchStatus([&] {
            Helpers::DVInsertTimeCodeIntoFrame(frame->GetDataPointer(), isPAL,
                                               Helpers::DVTimeCode::FromCounter(UInt32(mFrameCount), isPAL, !isPAL));
        });
        // A timecode that cannot be written is only logged and the frame still goes out. The
        // counter advances either way, so later frames keep their place.
        if (timecode != kNoErr) KEL_LOG(sLog, 1, "DVInsertTimeCodeIntoFrame() failed with error %d", int(timecode));
        ++mFrameCount;

        const OrbTime duration = OrbTime::Make(mIsNTSC ? kNTSCFrameDuration : kPALFrameDuration, kTimescale);
        // Output times come from a running tick count and not from the input's timestamps. After
        // 30 frames at 3003 ticks the next one starts at 90090, or 1.001 s.
        const OrbSampleTimingInfo timing{.duration = duration,
                                         .presentationTimeStamp = OrbTime::Make(mPresentationTime, kTimescale),
                                         .decodeTimeStamp = kOrbTimeInvalid};
        // The length has to be read before `frame` is moved into the new buffer.
        const std::size_t size = frame->GetDataLength();
        Ref<OrbSampleBuffer> output = OrbSampleBuffer::Create({.data = std::move(frame),
                                                               .format = mMuxedDescription,
                                                               .numSamples = 1,
                                                               .timing = One(timing),
                                                               .sizes = One(size),
                                                               .sequenceNumber = mOutputSequenceNumber++,
                                                               .discontinuityFlags = mPendingFlags});
        // Cleared only after the output buffer exists, so if creating it throws, the flags are
        // left for the next frame.
        mPendingFlags = 0;
        mPresentationTime += duration.value;
        return output;
    }

    // Timecode, output numbering and presentation time all start again from 0, and a waiting frame
    // and queued sound are dropped. The system, the rate code and the muxed description are
    // settings and survive.
    void _Reset() {
        mFrameCount = 0;
        mPendingFlags = 0;
        mCadenceIndex = 0;
        mSamplesNeeded = mSamplesHeld = 0;
        mLastVideoSequenceNumber = mLastAudioSequenceNumber = kNone;
        mOutputSequenceNumber = 0;
        mPresentationTime = 0;
        mAudio = {};
        mFrame = nullptr;
    }

    // While data is set, mSamplesHeld counts the sample frames from consumed to its end. Without
    // data it is 0.
    struct HeldAudio {
        Ref<OrbBlockBuffer> data;
        std::size_t consumed = 0;            // bytes already packed
        AudioStreamBasicDescription format;  // 0 channels before the first buffer
    };

    UInt64 mFrameCount = 0;  // its low 32 bits count the timecode
    UInt64 mLastVideoSequenceNumber = kNone;
    UInt64 mLastAudioSequenceNumber = kNone;
    UInt64 mOutputSequenceNumber = 0;
    Ref<OrbFormatDescription> mMuxedDescription;
    Ref<OrbSampleBuffer> mFrame;  // waiting for its audio
    HeldAudio mAudio;
    std::vector<std::byte> mScratch;
    UInt32 mSamplesNeeded = 0;
    UInt32 mSamplesHeld = 0;   // from the consumed offset on
    UInt32 mPendingFlags = 0;  // for the next frame out
    // Until the properties are set, the unit expects 48 kHz sound and, with mIsNTSC below, 525/60
    // frames.
    DVFrameMinder::DVSampleRate mRateCode = DVFrameMinder::DVSampleRate::k48kHz;
    UInt16 mCadenceIndex = 0;
    bool mIsNTSC = true;
    SInt64 mPresentationTime = 0;  // 90 kHz
};

KEL_UNIT_ENTRY(CairnUnitDVMuxEntry, KELUDVMux)

}  // namespace KEL::Unit
