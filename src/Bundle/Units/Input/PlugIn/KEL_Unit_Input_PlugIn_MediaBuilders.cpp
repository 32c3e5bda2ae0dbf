// The audio and the video buffer of a client's media specifier, over the client's own memory. Every frame and audio
// buffer that the client hands over goes back to it exactly once: through the block buffer once one wraps it, and
// directly when none came to.

#include <cmath>

#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Bundle/Units/Input/PlugIn/KEL_Unit_Input_PlugIn.h"
#include "Bundle/Units/Input/PlugIn/PlugInLog.h"
#include "Bundle/Utility/SMPTETimeBase.h"
#include "Platform/Audio/AudioFormat.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

// All three conditions are needed: a list of buffers with a packet count of zero counts as no
// audio, and BuildAudioBuffer then hands those buffers straight back.
bool HasAudio(const CairnPlugInMediaSpecifier& media) {
    return media.mAudioBuffers && !media.mAudioBuffers->empty() && media.mNumAudioPackets != 0;
}

bool HasVideoFrame(const CairnPlugInMediaSpecifier& media) {
    return media.mVideoFrame && media.mVideoFrameSize != 0;
}

// Picks the timecode type from the client's nominal frame rate, where 30 stands for 29.97 and 60
// for 59.94. Any other base gives nullopt, and the frame then goes out without a timecode.
std::optional<UInt32> SMPTETypeFor(const CairnPlugInMediaSpecifier& media, bool useDropFrameTimecode) {
    switch (media.mSMPTETimeBase) {
    case 24: return kSMPTETimeType24;
    case 25: return kSMPTETimeType25;
    case 30: return media.mSMPTEDropFrame ? kSMPTETimeType2997Drop : kSMPTETimeType2997;
    case 50: return kSMPTETimeType50;
    // Drop-frame at 60 needs both the unit's property and the client's flag, while at 30 the
    // client's flag alone decides.
    case 60: return useDropFrameTimecode && media.mSMPTEDropFrame ? kSMPTETimeType5994Drop : kSMPTETimeType5994;
    default: return std::nullopt;
    }
}

}  // namespace

// The release lambda holds copies of the procedure and its arguments and nothing of this object,
// so a buffer that outlives the unit, or a change of callbacks, still gives its memory back to the
// client it came from. Without a release procedure the memory is wrapped all the same and nothing
// is called.
Ref<OrbBlockBuffer> KELUPlugInInput::WrapClientMemory(void* memory, UInt32 size, CairnPlugInReleaseProc release,
                                                      void* argument1, void* argument2) const {
    return OrbBlockBuffer::CreateWithMemoryBlock(MutableByteSpan(static_cast<std::byte*>(memory), size),
                                                 [release, argument1, argument2, memory, size] {
                                                     if (release) release(argument1, argument2, memory, size);
                                                 });
}

// Hands buffers back directly, from firstBuffer to the end of the list; those before it belong to
// block buffers that release them on their own. With firstBuffer 1 and three buffers, the second
// and the third are returned.
void KELUPlugInInput::ReturnAudio(const CairnPlugInMediaSpecifier& media, std::size_t firstBuffer) const {
    if (!media.mAudioBuffers || !mCallbacks.releaseAudio) return;
    for (std::size_t i = firstBuffer; i < media.mAudioBuffers->size(); ++i) {
        const AudioBuffer& buffer = (*media.mAudioBuffers)[i];
        mCallbacks.releaseAudio(media.mAudioReleaseArgument1, media.mAudioReleaseArgument2, buffer.mData.data(),
                                static_cast<UInt32>(buffer.mData.size()));
    }
}

// Must not be called once WrapClientMemory has taken the frame, or the client would get it back
// twice. A frame of zero bytes is returned as well, since only the pointer is tested.
void KELUPlugInInput::ReturnVideo(const CairnPlugInMediaSpecifier& media) const {
    if (!media.mVideoFrame || !mCallbacks.releaseVideo) return;
    mCallbacks.releaseVideo(media.mVideoReleaseArgument1, media.mVideoReleaseArgument2, media.mVideoFrame,
                            media.mVideoFrameSize);
}

// Returns null without an error when there is no audio or no format yet. The work runs inside
// CatchStatus so that on a failure the client's buffers can be returned and the gap marked before
// the status is thrown on.
Ref<OrbSampleBuffer> KELUPlugInInput::BuildAudioBuffer(const CairnPlugInMediaSpecifier& media) {
    const bool present = HasAudio(media);
    std::size_t wrapped = 0;  // the client's buffers that a block buffer now gives back
    // Packets announced without any buffers are lost audio: the flag stays set until the next
    // audio buffer that is built carries it.
    const auto gapRule = [&] {
        if (!media.mAudioBuffers && media.mNumAudioPackets != 0) {
            KEL_LOG(sPlugInLog, 1,
                    "signalling discontinuity because inPlugInMediaSpec->mAudioBuffers is NULL and "
                    "inPlugInMediaSpec->mNumAudioPackets is %d",
                    static_cast<int>(media.mNumAudioPackets));
            mAudioDiscontinuityFlags = kDiscontinuity_Error;
        }
    };
    Ref<OrbSampleBuffer> result;
    const Status status = CatchStatus([&] {
        // Runs even when no audio came, so a client may send its stream description ahead of the
        // first packets.
        TakeAudioDescription(media);
        if (!mAudioFormatDescription || !present) {
            if (present) KEL_LOG(sPlugInLog, 1, "no description yet...  tossing the audio data!");
            if (media.mAudioBuffers) {
                ReturnAudio(media);
                // Marks the whole list as given back, so that the failure path below would find
                // nothing left to return.
                wrapped = media.mAudioBuffers->size();
            }
            gapRule();
            return;
        }

        const AudioStreamBasicDescription& format = mAudioStreamDescription;
        // Counted also for media that cannot be used, so that the gap shows where it went missing.
        mAudioSequenceNumber = mAudioSequenceNumber + 1;
        // Checked before anything is wrapped: on a throw here, wrapped is still 0 and every buffer
        // goes back directly.
        RequireAudioTiming(media);

        Ref<OrbBlockBuffer> block = WrapAudioBuffers(media, wrapped);

        // The packet limit holds only for formats whose packets vary in frames or bytes. With both
        // fixed, as in plain PCM, any number of packets passes.
        const bool perPacket = format.mFramesPerPacket == 0 || format.mBytesPerPacket == 0;
        Require(!perPacket || media.mNumAudioPackets <= kMaxNumAudioPackets, kCairnErr_BadInputData);
        const std::vector<OrbSampleTimingInfo> timing = AudioPacketTiming(media);
        const std::vector<std::size_t> sizes = AudioPacketSizes(media);

        result = OrbSampleBuffer::Create({.data = std::move(block),
                                          .format = mAudioFormatDescription,
                                          .numSamples = media.mNumAudioPackets,
                                          .timing = timing,
                                          .sizes = sizes,
                                          .sequenceNumber = mAudioSequenceNumber,
                                          .discontinuityFlags = mAudioDiscontinuityFlags});
        // Cleared only once a buffer carrying the flags exists, so that a gap is not forgotten.
        mAudioDiscontinuityFlags = 0;
    });
    if (status != kNoErr) {
        mAudioDiscontinuityFlags = kDiscontinuity_Error;
        // If wrapping the third of three buffers fails, wrapped is 2: the block lets go of the
        // first two as it is destroyed, and only the third is returned here.
        ReturnAudio(media, wrapped);
        Throw(status);
    }
    return result;
}

// A new stream description, when the media bring one: the arrays it sizes, and its format description.
void KELUPlugInInput::TakeAudioDescription(const CairnPlugInMediaSpecifier& media) {
    // Without a new description the previous one stays in force.
    if (!media.mAudioStreamDescription || media.mAudioStreamDescriptionSize == 0) return;
    // Dropped before the new one is examined: if that is refused, later audio is tossed until a
    // valid description comes, and is not labelled with the old format.
    mAudioFormatDescription = nullptr;
    FreeAudioArrays();
    if (media.mAudioStreamDescriptionSize != sizeof(AudioStreamBasicDescription)) {
        KEL_LOG(sPlugInLog, 1, "expected ASBD of size %d, got %d!",
                static_cast<int>(sizeof(AudioStreamBasicDescription)),
                static_cast<int>(media.mAudioStreamDescriptionSize));
        Throw(kCairnErr_BadInputData);
    }
    mAudioStreamDescription = *media.mAudioStreamDescription;
    // The sample rate, rounded to a whole number, serves as timescale, so a packet's duration is
    // simply its frame count: 1024 frames at 48000 Hz are 1024/48000. A rate of 47952.05 gives
    // 47952.
    mAudioTimescale = static_cast<SInt32>(std::lround(mAudioStreamDescription.mSampleRate));
    if (mAudioStreamDescription.mFormatID == kAudioFormatMPEG) {
        KEL_LOG(sPlugInLog, 1, "forcing audio format 'mpeg' to '.mp2'");
        // Changed in the unit's copy only; the client's structure is left as it was.
        mAudioStreamDescription.mFormatID = kAudioFormatMPEGLayer2;
    }
    if (AudioFormatIsExternallyFramed(mAudioStreamDescription) || mAudioStreamDescription.mBytesPerPacket == 0) {
        mAudioPacketSizes.resize(kMaxNumAudioPackets);
    }
    mAudioTimingInfos.resize(mAudioStreamDescription.mFramesPerPacket == 0 ? kMaxNumAudioPackets : 1);
    std::optional<AudioChannelLayout> layout;
    // Both the pointer and the size must be given, otherwise the format is made without a layout.
    // The cookie next to it follows the pointer in the same way and becomes an empty span without
    // one.
    if (media.mAudioChannelLayout && media.mAudioChannelLayoutSize != 0) layout = *media.mAudioChannelLayout;
    const ByteSpan cookie(static_cast<const std::byte*>(media.mAudioMagicCookie),
                          media.mAudioMagicCookie ? media.mAudioMagicCookieSize : 0);
    const Status made = CatchStatus(
        [&] { mAudioFormatDescription = OrbFormatDescription::CreateAudio(mAudioStreamDescription, layout, cookie); });
    // The arrays were sized for a format that now does not exist, so they are emptied before the
    // status goes on.
    if (made != kNoErr) {
        KEL_LOG(sPlugInLog, 1, "could not create the stream description (%d)", static_cast<int>(made));
        FreeAudioArrays();
        Throw(made);
    }
}

void KELUPlugInInput::RequireAudioTiming(const CairnPlugInMediaSpecifier& media) const {
    const AudioStreamBasicDescription& format = mAudioStreamDescription;
    // The duration in sample frames, rounded to the nearest. One tick of 1/90000 s at 48000 Hz is
    // 0.53 frames and counts as 1; at 8000 Hz it is 0.09, counts as 0 and is refused below. A
    // sample rate of 0 also ends at 0 frames. The zero timescale is caught first, to avoid the
    // division.
    const double frames =
        media.mAudioTimeScale == 0
            ? 0
            : std::trunc(static_cast<double>(media.mAudioDuration) / media.mAudioTimeScale * format.mSampleRate + 0.5);
    // -1 means that the client gives no decode time; other negative values are refused.
    const bool decodeTimeFits = media.mAudioDecodeTime >= 0 || media.mAudioDecodeTime == -1;
    if (media.mAudioPresentationTime < 0 || !decodeTimeFits || media.mAudioDuration == 0 ||
        media.mAudioTimeScale == 0 || format.mSampleRate < 0 || frames == 0) {
        KEL_LOG(sPlugInLog, 1,
                "invalid timing info;  usual suspects:  PTS = %lld, DTS = %lld, Duration = %lld, Timescale = %d, "
                "sample rate = %lf, num samples = %d",
                static_cast<long long>(media.mAudioPresentationTime), static_cast<long long>(media.mAudioDecodeTime),
                static_cast<long long>(media.mAudioDuration), media.mAudioTimeScale, format.mSampleRate,
                static_cast<int>(frames));
        Throw(kCairnErr_BadDuration);
    }
}

// The client's buffers, wrapped without a copy: each is given back through its release callback.
Ref<OrbBlockBuffer> KELUPlugInInput::WrapAudioBuffers(const CairnPlugInMediaSpecifier& media, std::size_t& wrapped) {
    const AudioBufferList& buffers = *media.mAudioBuffers;
    Ref<OrbBlockBuffer> block;
    if (buffers.size() == 1) {
        block = WrapClientMemory(buffers[0].mData.data(), static_cast<UInt32>(buffers[0].mData.size()),
                                 mCallbacks.releaseAudio, media.mAudioReleaseArgument1, media.mAudioReleaseArgument2);
        wrapped = 1;
    } else {
        block = OrbBlockBuffer::CreateEmpty();
        for (const AudioBuffer& buffer : buffers) {
            const Ref<OrbBlockBuffer> one =
                WrapClientMemory(buffer.mData.data(), static_cast<UInt32>(buffer.mData.size()), mCallbacks.releaseAudio,
                                 media.mAudioReleaseArgument1, media.mAudioReleaseArgument2);
            // Counted before the append: should that throw, the destruction of this block already
            // releases the memory, and the caller must not return it again.
            ++wrapped;
            block->AppendBufferReference(*one);
        }
    }
    return block;
}

// Gives one entry per packet when packets vary in length and are described, and otherwise a single
// entry with the fixed packet duration, whatever the packet count.
std::vector<OrbSampleTimingInfo> KELUPlugInInput::AudioPacketTiming(const CairnPlugInMediaSpecifier& media) const {
    const AudioStreamBasicDescription& format = mAudioStreamDescription;
    std::vector<OrbSampleTimingInfo> timing;
    if (format.mFramesPerPacket == 0 && media.mAudioPacketDescriptions) {
        OrbTime running = OrbTime::Make(media.mAudioPresentationTime, media.mAudioTimeScale);
        for (UInt32 p = 0; p < media.mNumAudioPackets; ++p) {
            const OrbTime duration =
                OrbTime::Make(media.mAudioPacketDescriptions[p].mVariableFramesInPacket, mAudioTimescale);
            timing.push_back({.duration = duration, .presentationTimeStamp = running});
            // The durations count in the sample rate, but the running time stays in the client's
            // timescale, so each step is rounded to it. With 1024-frame packets at 48000 Hz and a
            // timescale of 600, a step of 12.8 becomes 13, and packets starting at 0 are stamped
            // 0, 13 and 26.
            running += duration.ConvertScale(media.mAudioTimeScale, Rounding::HalfAwayFromZero);
        }
    } else {
        timing.push_back({.duration = OrbTime::Make(format.mFramesPerPacket, mAudioTimescale),
                          .presentationTimeStamp = OrbTime::Make(media.mAudioPresentationTime, media.mAudioTimeScale)});
    }
    return timing;
}

// Gives one shared size for fixed packets, one size per packet from the descriptions, or none for
// planar PCM.
std::vector<std::size_t> KELUPlugInInput::AudioPacketSizes(const CairnPlugInMediaSpecifier& media) const {
    const AudioStreamBasicDescription& format = mAudioStreamDescription;
    const AudioBufferList& buffers = *media.mAudioBuffers;
    std::vector<std::size_t> sizes;
    if (format.mBytesPerPacket != 0) {
        const bool planar =
            format.IsPCM() && (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) && format.mChannelsPerFrame > 1;
        // In non-interleaved PCM mBytesPerPacket covers one channel only, so it is not the size of
        // a whole sample and the list stays empty.
        if (!planar) sizes.push_back(format.mBytesPerPacket);
    } else if (media.mAudioPacketDescriptions) {
        for (UInt32 p = 0; p < media.mNumAudioPackets; ++p) {
            sizes.push_back(media.mAudioPacketDescriptions[p].mDataByteSize);
        }
    } else if (media.mNumAudioPackets == 1) {
        // A lone packet needs no description: it takes up the entire first buffer.
        sizes.push_back(buffers[0].mData.size());
    } else {
        KEL_LOG(sPlugInLog, 1,
                "mBytesPerPacket = 0 and number of packets = %d, but no packet descriptions were provided!!",
                static_cast<int>(media.mNumAudioPackets));
        // Several packets of unknown size cannot be told apart. The buffers are wrapped by now, so
        // they go back through the block.
        Throw(kCairnErr_NoPacketDescriptions);
    }
    return sizes;
}

// Follows the same plan as the audio: the format first, then the frame, with the frame returned
// here on a failure unless wrapped says that it is already taken care of.
Ref<OrbSampleBuffer> KELUPlugInInput::BuildVideoBuffer(const CairnPlugInMediaSpecifier& media) {
    bool wrapped = false;
    Ref<OrbSampleBuffer> result;
    const Status status = CatchStatus([&] {
        const CairnPlugInImageDescription* image = media.mVideoImageDescription;
        if (image && image->bytes && image->size >= 1) {
            // Cleared before parsing, so that after an unreadable description later frames are
            // tossed and not labelled with the old format.
            mVideoFormatDescription = nullptr;
            const ImageDescription description =
                ImageDescription::FromBytes(ByteSpan(static_cast<const std::byte*>(image->bytes), image->size));
            Ref<OrbFormatDescription> format = Helpers::ICMUtilities::CreateVideoFormatDescription(description);
            if (Helpers::ICMUtilities::CodecOnlyHasIFrames(format->GetMediaSubType())) {
                // The extensions are changed in a copy, and a new description is made from it with
                // the same codec and dimensions.
                const Ref<Dictionary> extensions = format->GetExtensions().Copy();
                extensions->Set(kCairnFormatDescriptionExtensionKey_OnlyHasIFrames, true);
                format = OrbFormatDescription::CreateVideo(format->GetMediaSubType(), format->GetDimensions(),
                                                           extensions.Get());
            }
            mVideoFormatDescription = std::move(format);
        }
        // No frame is normal, as when only audio or a description came. Only a size without a
        // pointer counts as lost video and marks the next frame built.
        if (!HasVideoFrame(media)) {
            if (!media.mVideoFrame && media.mVideoFrameSize != 0) {
                KEL_LOG(sPlugInLog, 1,
                        "signalling discontinuity because inPlugInMediaSpec->mVideoFrame is NULL and "
                        "inPlugInMediaSpec->mVideoFrameSize is %d",
                        static_cast<int>(media.mVideoFrameSize));
                mVideoDiscontinuityFlags = kDiscontinuity_Error;
            }
            if (media.mVideoFrame) ReturnVideo(media);  // a frame of no bytes
            wrapped = true;
            return;
        }
        if (!mVideoFormatDescription) {
            KEL_LOG(sPlugInLog, 1, "no description yet...  tossing the video data!");
            ReturnVideo(media);
            // Set by hand although nothing was wrapped: it records that the frame has gone back.
            wrapped = true;
            return;
        }

        mVideoSequenceNumber = mVideoSequenceNumber + 1;  // counted also for a frame that cannot be used
        // Ticks per second over ticks per frame: 30000 and 1001 give 29.97. A negative duration
        // gives a negative rate, which the test for a rate above zero refuses, and zeros are
        // caught before the division.
        const double frameRate =
            media.mVideoTimeScale == 0 || media.mVideoDuration == 0
                ? 0
                : static_cast<double>(media.mVideoTimeScale) / static_cast<double>(media.mVideoDuration);
        const bool decodeTimeFits = media.mVideoDecodeTime >= 0 || media.mVideoDecodeTime == kCairnPlugInNoDecodeTime;
        if (media.mVideoPresentationTime < 0 || !decodeTimeFits || media.mVideoDuration == 0 ||
            media.mVideoTimeScale == 0 || !(frameRate > 0)) {
            KEL_LOG(sPlugInLog, 1,
                    "invalid timing info;  usual suspects:  PTS = %lld, DTS = %lld, Duration = %lld, Timescale = %d, "
                    "frame rate = %lf",
                    static_cast<long long>(media.mVideoPresentationTime),
                    static_cast<long long>(media.mVideoDecodeTime), static_cast<long long>(media.mVideoDuration),
                    media.mVideoTimeScale, frameRate);
            Throw(kCairnErr_BadDuration);
        }

        Ref<OrbBlockBuffer> block = WrapClientMemory(media.mVideoFrame, media.mVideoFrameSize, mCallbacks.releaseVideo,
                                                     media.mVideoReleaseArgument1, media.mVideoReleaseArgument2);
        // From here on the block owns the return of the frame. A later throw, from the sample
        // buffer or its attachments, destroys the block, and that releases the memory.
        wrapped = true;
        // A frame without a decode time is decoded at its presentation time.
        const SInt64 decode =
            media.mVideoDecodeTime == kCairnPlugInNoDecodeTime ? media.mVideoPresentationTime : media.mVideoDecodeTime;
        const OrbSampleTimingInfo timing{
            .duration = OrbTime::Make(media.mVideoDuration, media.mVideoTimeScale),
            .presentationTimeStamp = OrbTime::Make(media.mVideoPresentationTime, media.mVideoTimeScale),
            .decodeTimeStamp = OrbTime::Make(decode, media.mVideoTimeScale)};
        const std::size_t size = media.mVideoFrameSize;
        Ref<OrbSampleBuffer> buffer = OrbSampleBuffer::Create({.data = std::move(block),
                                                               .format = mVideoFormatDescription,
                                                               .numSamples = 1,
                                                               .timing = One(timing),
                                                               .sizes = One(size),
                                                               .sequenceNumber = mVideoSequenceNumber,
                                                               .discontinuityFlags = mVideoDiscontinuityFlags});
        // If one of the steps below throws, the failure path sets the error flag again, since this
        // buffer then never goes out.
        mVideoDiscontinuityFlags = 0;
        if (media.mVideoSampleFlags != 0) {
            Helpers::ICMUtilities::AttachMediaSampleFlagsToSampleBuffer(media.mVideoSampleFlags, *buffer);
        }
        if (media.mSMPTEValid) {
            const std::optional<UInt32> type = SMPTETypeFor(media, mUseDropFrameTimecode != 0);
            if (!type) {
                KEL_LOG(sPlugInLog, 1, "unsupported SMPTE timebase value %d!", static_cast<int>(media.mSMPTETimeBase));
            } else {
                SMPTETime time{.mCounter = media.mSMPTECounter, .mType = *type, .mFlags = 1};
                // A timecode that cannot be worked out costs only the timecode: the status is
                // swallowed and the frame goes out without it.
                if (CatchStatus([&] { SMPTETimeBase::CalculateSMPTE_HMSFsFromCounter(time, false); }) == kNoErr) {
                    AttachSMPTETime(*buffer, time);
                }
            }
        }
        result = std::move(buffer);
    });
    if (status != kNoErr) {
        // The next frame that is built carries this flag and so shows that one went missing before
        // it.
        mVideoDiscontinuityFlags = kDiscontinuity_Error;
        if (!wrapped) ReturnVideo(media);
        Throw(status);
    }
    return result;
}

}  // namespace KEL::Unit
