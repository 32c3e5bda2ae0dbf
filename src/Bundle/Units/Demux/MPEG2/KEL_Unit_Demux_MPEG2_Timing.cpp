#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2.h"

#include <cmath>

#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2_Log.h"
#include "Bundle/Units/Helpers/FormatDescriptions/MPEG2FormatDescriptions.h"

namespace KEL::Unit {
namespace {

using Helpers::MPEG2FormatDescriptions;

constexpr SInt32 kTicksPerSecond = 90000;
constexpr SInt32 kDurationTimescale = 180000;  // half ticks, so that a picture of 59.94 lasts a whole number
constexpr SInt64 kSamplesPerAudioFrame = 1152;
// The 24p grid inside 29.97: 23.976 / 90000 and its inverse, in decimal as everything downstream.
constexpr double k24pFramesPerTick = 0.0002664;
constexpr double k24pTicksPerFrame = 3753.7537537537537;
constexpr double k24pRate = 23.976;
constexpr UInt32 k2997Code = 4;

SInt64 OnThe24pGrid(SInt64 time, SInt64 start) {
    const auto frame = static_cast<SInt64>(std::llround(static_cast<double>(time - start) * k24pFramesPerTick));
    return start + static_cast<SInt64>(std::llround(static_cast<double>(frame) * k24pTicksPerFrame));
}

}  // namespace

// The last picture of a group in decode order decides whether the group is 24p shown with 3:2 pull-down.
void KELUMPEG2Demux::fixupGroupFor_3_2_Cadence(std::size_t first) {
    const auto pictures = mLists.Pictures();
    const bool cadence = pictures.back()->is24pCadence;
    PESPacketInfo& reference = *pictures[first];
    const double rate = reference.frameRateValid ? reference.frameRate : mStream.streamFrameRate;
    const UInt32 code = reference.frameRateValid ? reference.frameRateCode : static_cast<UInt32>(mStream.frameRateCode);
    if (rate == 0 || code != k2997Code) return;

    // The stream's first group changes from no rate: it is no break.
    if (cadence != mStream.lastGroupCadence) {
        if (mStream.lastGroupCadence.has_value()) reference.discontinuityFlags |= kDiscontinuity_StreamBreak;
        mStream.lastGroupCadence = cadence;
    }
    for (std::size_t i = first; i < pictures.size(); ++i) {
        PESPacketInfo& picture = *pictures[i];
        picture.is24pCadence = cadence;
        if (!cadence) continue;

        const SInt64 start = picture.startDTS;
        const auto frame =
            static_cast<SInt64>(std::llround(static_cast<double>(picture.dts - start) * k24pFramesPerTick));
        if (frame != picture.sequenceNumber) {
            KEL_LOG(sMPEG2DemuxLog, 1,
                    "KELUMPEG2Demux::fixupGroupFor_3_2_Cadence: frame number (%lld) != sequence number (%ld)",
                    static_cast<long long>(frame), static_cast<long>(picture.sequenceNumber));
        }
        picture.dts = start + static_cast<SInt64>(std::llround(static_cast<double>(frame) * k24pTicksPerFrame));
        picture.pts = OnThe24pGrid(picture.pts, start);
        picture.rateConverted = true;
        picture.frameRateCode = 1;
        picture.frameRate = k24pRate;
    }
}

// A group shown at another rate than it is coded gets the headers of that rate, so that decoders show it so too.
void KELUMPEG2Demux::fixupVideoES(std::size_t first, UInt32 nextPictureOffset) {
    const auto list = mLists.Pictures();
    PESPacketInfo& reference = *list[first];
    const auto dropConverter = [&] {
        if (!mConversion.converter) return;
        mConversion = {};
        reference.discontinuityFlags |= kDiscontinuity_StreamBreak;
    };
    if (reference.rateConverted != mStream.lastGroupConverted) {
        mStream.lastGroupConverted = reference.rateConverted;
        dropConverter();
    }
    if (!reference.rateConverted) return;

    const bool onThe24pGrid = reference.is24pCadence && reference.frameRateCode == 1;
    const double rate = onThe24pGrid               ? k24pRate
                        : reference.frameRateValid ? reference.frameRate
                                                   : mStream.streamFrameRate;
    if (rate == 0) return;
    const auto target = static_cast<SInt32>(std::lround(rate));
    if (target != mConversion.rate) {
        dropConverter();
        mConversion = {.converter = std::make_unique<FrameRateConverter>(target, true), .rate = target};
    }

    const std::size_t count = list.size() - first;
    constexpr std::size_t kLargestGroup = 32;
    if (count > kLargestGroup) {
        KEL_LOG(sMPEG2DemuxLog, 1, "group size too big!!!");
        reference.discontinuityFlags |= kDiscontinuity_StreamBreak;
        return;
    }
    std::vector<MutableByteSpan> pictures;
    std::vector<std::size_t> offsets;
    for (std::size_t i = first; i < list.size(); ++i) {
        PESPacketInfo& picture = *list[i];
        if (picture.pictureOffset == 0) {
            KEL_LOG(sMPEG2DemuxLog, 1, "picture start code offset of 0!!!");
            reference.discontinuityFlags |= kDiscontinuity_StreamBreak;
            return;
        }
        // Film goes back to being film: the labels of pseudo-progressive 1080 are taken off again.
        if (mConversion.rate == 24 && picture.is1080PseudoProgressive) {
            if (picture.sequenceExtension && !picture.sequenceExtensionBit) {
                picture.bytes[*picture.sequenceExtension + kProgressiveSequenceByte] &= ~kProgressiveSequenceBit;
            }
            if (picture.topFieldFirst && picture.pictureCodingExtension) {
                picture.bytes[*picture.pictureCodingExtension + kTopFieldFirstByte] |= kTopFieldFirstBit;
            }
        }
        pictures.push_back(picture.bytes);
        offsets.push_back(picture.pictureOffset);
    }
    offsets.push_back(nextPictureOffset);

    // A converter that has not seen a sequence extension yet leaves the group as it came; that loses nothing.
    const auto result = mConversion.converter->processOneGroup(pictures, offsets);
    if (result != FrameRateConverter::kConverted && result != FrameRateConverter::kNothingDone) {
        KEL_LOG(sMPEG2DemuxLog, 1, "could not convert frame rates (error code = %ld)!!!", static_cast<long>(result));
        reference.discontinuityFlags |= kDiscontinuity_StreamBreak;
    }
}

void KELUMPEG2Demux::initializeVideoTimingInfo() {
    mStream.videoCounter = 0;
    mStream.videoTiming = {.duration = OrbTime::Make(0, kDurationTimescale),
                           .presentationTimeStamp = OrbTime::Make(0, kTicksPerSecond),
                           .decodeTimeStamp = OrbTime::Make(0, kTicksPerSecond)};
}

void KELUMPEG2Demux::initializeAudioTimingInfo(double sampleRate) {
    mStream.audioCounter = 0;
    mStream.audioTiming = {.duration = OrbTime::Make(0, static_cast<SInt32>(std::lround(sampleRate))),
                           .presentationTimeStamp = OrbTime::Make(0, kTicksPerSecond)};
}

Status KELUMPEG2Demux::processVideoFrame(PESPacketInfo& record, Ref<OrbFormatDescription>& description) {
    if (record.isIPicture) {
        const ByteSpan bytes = record.bytes;
        const MPEG2FormatDescriptions::VideoTraits traits{.progressive = record.progressiveFrame,
                                                          .is24p = record.is24pCadence};
        OrbFormatDescription* full = nullptr;
        const Status status =
            CatchStatus([&] { full = MPEG2FormatDescriptions::GetFullVideoDescription(bytes, traits); });
        if (status != kNoErr) return status;
        if (full && full != mCurrentVideoDescription.Get())
            mCurrentVideoDescription = mMarkerVideoDescription = Retain(full);
    }
    if (!mCurrentVideoDescription) return kCairnErr_BadInputData;
    description = mCurrentVideoDescription;

    SetUpTimecode(record);
    if (mStream.videoCounter == kNoSequenceNumber) {
        initializeVideoTimingInfo();
    } else {
        ++mStream.videoCounter;
    }
    OrbSampleTimingInfo& timing = mStream.videoTiming;
    timing.duration = OrbTime::Make(mStream.videoDuration, kDurationTimescale);
    timing.decodeTimeStamp = record.isReference ? OrbTime::Make(record.dts, kTicksPerSecond) : kOrbTimeInvalid;
    timing.presentationTimeStamp = OrbTime::Make(record.pts, kTicksPerSecond);
    StampTimecode(record);
    return kNoErr;
}

Status KELUMPEG2Demux::processAudioPacket(PESPacketInfo& record, Ref<OrbFormatDescription>& description) {
    OrbFormatDescription* full = nullptr;
    const Status status = CatchStatus([&] { full = MPEG2FormatDescriptions::GetFullAudioDescription(record.bytes); });
    if (status != kNoErr) return status;
    if (!full) return kCairnErr_BadInputData;
    if (full != mAudioDescription.Get()) mAudioDescription = Retain(full);
    description = mAudioDescription;

    if (mStream.audioCounter == kNoSequenceNumber) {
        initializeAudioTimingInfo(48000.0);
    } else {
        ++mStream.audioCounter;
    }
    mStream.audioTiming.duration = OrbTime::Make(kSamplesPerAudioFrame, 48000);
    mStream.audioTiming.presentationTimeStamp = OrbTime::Make(record.pts, kTicksPerSecond);
    mStream.audioTiming.decodeTimeStamp = kOrbTimeInvalid;
    return kNoErr;
}

}  // namespace KEL::Unit
