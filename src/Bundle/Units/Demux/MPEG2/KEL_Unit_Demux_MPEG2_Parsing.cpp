#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2.h"
#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2_Log.h"
#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2_StartCodes.h"

namespace KEL::Unit {
namespace {

constexpr SInt64 kTicksPerSecond = 90000;
constexpr SInt64 kDTSTolerance = 5;
constexpr SInt64 kSamplesPerAudioFrame = 1152;
constexpr double kAudioSampleRate = 48000;

// QuickTime's media sample flags.
enum : UInt32 {
    kPFrameSampleFlags = 0x54000001,
    kBFrameSampleFlags = 0x18000001,
    kOpenGOPIFrameSampleFlags = 0x54010001,
    kClosedGOPIFrameSampleFlags = 0x64000000,
};

constexpr UInt32 kStartCodePrefix = 0x000001;
enum StartCode : UInt32 {
    kPictureStartCode = 0x00000100,
    kSequenceHeaderCode = 0x000001B3,
    kExtensionStartCode = 0x000001B5,
    kGroupStartCode = 0x000001B8,
};
enum ExtensionID : UInt8 { kSequenceExtensionID = 1, kPictureCodingExtensionID = 8 };
enum PictureCodingType : UInt8 { kIPicture = 0x08, kPPicture = 0x10, kBPicture = 0x18 };

// The three fractional rates are the decimal numbers, on which all timing downstream is built.
std::optional<double> FrameRateOfCode(UInt32 code) {
    constexpr double kRates[] = {23.976, 24.0, 25.0, 29.97, 30.0, 50.0, 59.94, 60.0};
    if (code < 1 || code > std::size(kRates)) return std::nullopt;
    return kRates[code - 1];
}

// Set in the scan as each element is found.
enum Found : unsigned {
    kFoundGroup = 1,
    kFoundSequenceHeader = 2,
    kFoundPicture = 4,
    kFoundSequenceExtension = 8,
    kFoundPictureCodingExtension = 16,
    kFoundAll = 31,
};

}  // namespace

Status KELUMPEG2Demux::preProcessVideoFrame(VantaTSDemuxerPESPacket& packet, PESPacketInfo& record) {
    if (packet.header.ptsDTSFlags != 2 && packet.header.ptsDTSFlags != 3) {
        KEL_LOG(sMPEG2DemuxLog, 1, "invalid PTS/DTS flags");
        return kCairnErr_BadInputData;
    }
    record.isVideo = true;
    record.pts = packet.header.pts;
    record.dts = record.parsedDTS = packet.header.dts;
    record.startDTS = mStream.mFirstVideoDTS;
    record.sequenceNumber = ++mStream.videoPacketNumber;
    record.hostTime = packet.startTimeStamp;
    record.hostTimeValid = mStream.hostTimeSeen = record.hostTime != kHostTimeNever;
    record.dropFrame = 1;
    record.rateConverted = mStream.rateHalving720p;

    const MutableByteSpan bytes = packet.payload->GetDataPointer();
    const std::size_t length = bytes.size();
    const auto at = [&](std::size_t i) { return ToUInt8(bytes[i]); };
    unsigned found = 0;
    for (std::size_t i = NextStartCodeValue(bytes, 0); i < length && found != kFoundAll;
         i = NextStartCodeValue(bytes, i + 1)) {
        const UInt32 window = kStartCodePrefix << 8 | at(i);
        if (window == kGroupStartCode && i + 4 < length) {
            mStream.closedGOP = at(i + 4) & 0x40;
            found |= kFoundGroup;
        } else if (window == kSequenceHeaderCode && i + 4 < length) {
            record.sequenceHeader = i - 3;
            mStream.pictureWidth = at(i + 1) << 4 | at(i + 2) >> 4;
            mStream.pictureHeight = (at(i + 2) & 0x0F) << 8 | at(i + 3);
            record.hasSequenceHeader = true;
            record.frameRateCode = record.parsedFrameRateCode = at(i + 4) & 0x0F;
            mStream.rateHalving720p = false;
            const std::optional<double> rate = FrameRateOfCode(record.frameRateCode);
            if (!rate) {
                KEL_LOG(sMPEG2DemuxLog, 1, "invalid video sample rate code");
                return kCairnErr_BadInputData;
            }
            record.frameRate = mStream.streamFrameRate = *rate;
            record.frameRateValid = true;
            mStream.frameRateCode = static_cast<SInt32>(record.frameRateCode);
            found |= kFoundSequenceHeader;
        } else if (window == kPictureStartCode && i + 2 < length) {
            record.pictureOffset = static_cast<UInt32>(i + 1);
            if (i + 3 < length) {
                switch (at(i + 2) & 0x38) {
                case kIPicture: record.isReference = record.isIPicture = true; break;
                case kPPicture:
                    record.isReference = true;
                    record.mediaSampleFlags |= kPFrameSampleFlags;
                    break;
                case kBPicture: record.mediaSampleFlags |= kBFrameSampleFlags; break;
                default: KEL_LOG(sMPEG2DemuxLog, 1, "invalid picture flags"); return kCairnErr_BadInputData;
                }
            }
            found |= kFoundPicture;
        } else if (window == kExtensionStartCode && i + 1 < length) {
            const UInt8 identifier = at(i + 1) >> 4;
            if (identifier == kSequenceExtensionID && i + 2 < length) {
                record.sequenceExtension = i - 3;
                record.sequenceExtensionBit = (bytes[i + 2] & kProgressiveSequenceBit) != std::byte{0};
                // Its frame_rate_extension_n and _d scale the sequence header's rate by (n + 1) / (d + 1).
                if (record.frameRateValid && i + 6 < length) {
                    const UInt8 extension = at(i + 6);
                    record.frameRate = mStream.streamFrameRate =
                        record.frameRate * ((extension >> 5 & 3) + 1) / ((extension & 0x1F) + 1);
                }
                found |= kFoundSequenceExtension;
            } else if (identifier == kPictureCodingExtensionID && i + 5 < length) {
                record.pictureCodingExtension = i - 3;
                record.topFieldFirst = at(i + 4) & 0x80;
                record.repeatFirstField = at(i + 4) & 0x02;
                record.progressiveFrame = at(i + 5) & 0x80;
                found |= kFoundPictureCodingExtension;
            }
        }
    }

    // 720-line pictures at 50 or 59.94 with repeated fields are shown at half the rate.
    if (record.frameRateValid && mStream.pictureWidth == 1280 && mStream.pictureHeight == 720 &&
        record.repeatFirstField && (record.frameRateCode == 6 || record.frameRateCode == 7)) {
        record.frameRateCode = record.parsedFrameRateCode = record.frameRateCode == 6 ? 3 : 4;
        record.frameRate = mStream.streamFrameRate = *FrameRateOfCode(record.frameRateCode);
        mStream.frameRateCode = static_cast<SInt32>(record.frameRateCode);
        mStream.rateHalving720p = record.rateConverted = true;
    }

    // Progressive pictures of 1080-line HDV are labelled as such, so that decoders show them whole.
    if (record.pictureCodingExtension && record.progressiveFrame && mStream.pictureWidth == 1440 &&
        mStream.pictureHeight == 1080 && (mStream.frameRateCode == 3 || mStream.frameRateCode == 4)) {
        record.is1080PseudoProgressive = true;
        if (record.sequenceExtension && !record.sequenceExtensionBit) {
            bytes[*record.sequenceExtension + kProgressiveSequenceByte] |= kProgressiveSequenceBit;
        }
        if (record.topFieldFirst) bytes[*record.pictureCodingExtension + kTopFieldFirstByte] &= ~kTopFieldFirstBit;
    }
    record.isHighFrameRate = mStream.frameRateCode == 6 || mStream.frameRateCode == 7;

    if (record.isIPicture) {
        record.closedGOP = mStream.closedGOP;
        record.mediaSampleFlags |= record.closedGOP ? kClosedGOPIFrameSampleFlags : kOpenGOPIFrameSampleFlags;
    }

    record.discontinuityFlags = 0;
    if (!mStream.WaitingForIPicture() && mStream.previousVideoDTS >= 0 && mStream.streamFrameRate != 0) {
        validateDTSUsingSampleRate(record.dts, mStream.previousVideoDTS, 1, mStream.streamFrameRate, kTicksPerSecond,
                                   kDTSTolerance, record.discontinuityFlags, &record.repeatSeenInDTS);
    }
    // The first picture of a stream, or the one after a reset, has no decode time before it to show a repeat, but its
    // own flags still tell: judging it only by the decode times would make a one-picture first group of 24p material
    // a group of another rate, and break the stream after it.
    record.is24pCadence =
        record.repeatSeenInDTS ||
        (record.progressiveFrame && (mStream.cadenceState || (record.topFieldFirst && record.repeatFirstField)));
    mStream.cadenceState =
        record.repeatSeenInDTS || (record.progressiveFrame && record.topFieldFirst && record.repeatFirstField);
    mStream.previousVideoDTS = record.dts;

    if (record.isReference) TakeTimecodeSource(record);
    return kNoErr;
}

Status KELUMPEG2Demux::preProcessAudioPacket(VantaTSDemuxerPESPacket& packet, PESPacketInfo& record) {
    if (packet.header.ptsDTSFlags != 2 && packet.header.ptsDTSFlags != 3) {
        KEL_LOG(sMPEG2DemuxLog, 1, "invalid PTS/DTS flags");
        return kCairnErr_BadInputData;
    }
    record.pts = packet.header.pts;
    record.dts = record.parsedDTS = packet.header.dts;

    const std::size_t length = packet.payload->GetDataLength();
    if (length != kSamplesPerAudioFrame) {
        KEL_LOG(sMPEG2DemuxLog, 1, "invalid data length (%ld)", static_cast<long>(length));
        return kCairnErr_BadInputData;
    }
    record.hostTime = packet.startTimeStamp;
    record.hostTimeValid = mStream.hostTimeSeen = record.hostTime != kHostTimeNever;
    record.isSilence = packet.isSilence;
    record.sequenceNumber = ++mStream.audioPacketNumber;

    if (mStream.gate == SyncGate::Open && mStream.previousAudioDTS >= 0) {
        validateDTSUsingSampleRate(record.dts, mStream.previousAudioDTS, mStream.audioSamplesPerPacket,
                                   kAudioSampleRate, kTicksPerSecond, kDTSTolerance, record.discontinuityFlags,
                                   nullptr);
    } else {
        mStream.audioSamplesPerPacket = kSamplesPerAudioFrame;
    }
    mStream.previousAudioDTS = record.dts;
    return kNoErr;
}

// A picture may also last one and a half periods, as a repeated first field makes it.
void KELUMPEG2Demux::validateDTSUsingSampleRate(SInt64 dts, SInt64 previousDTS, SInt64 sampleCount, double sampleRate,
                                                double tsRate, SInt64 tolerance, UInt32& flags, bool* repeat) {
    if (repeat) *repeat = false;
    SInt64 delta = 0;
    if (dts > previousDTS) {
        const auto expected = static_cast<SInt64>(tsRate * static_cast<double>(sampleCount) / sampleRate);
        delta = expected - (dts - previousDTS);
        if (delta >= -tolerance && delta <= tolerance) return;
        if (delta < 0 && repeat) {
            const SInt64 repeated =
                delta + static_cast<SInt64>(tsRate * static_cast<double>(sampleCount) / (2 * sampleRate));
            if (repeated >= -tolerance && repeated <= tolerance) {
                *repeat = true;
                return;
            }
            delta = repeated;
        }
    }
    flags |= kDiscontinuity_DecodeTimeJump;
    KEL_LOG(sMPEG2DemuxLog, 1, "Discontinuity in DTS detected:  DTS = %ld, Prev DTS = %ld", static_cast<long>(dts),
            static_cast<long>(previousDTS));
    KEL_LOG(sMPEG2DemuxLog, 1,
            "                                Num Samples = %ld, Sample Rate = %lf, TS SampleRate = %lf",
            static_cast<long>(sampleCount), sampleRate, tsRate);
    KEL_LOG(sMPEG2DemuxLog, 1, "                                Tolerance = %ld, delta = %ld",
            static_cast<long>(tolerance), static_cast<long>(delta));
}

}  // namespace KEL::Unit
