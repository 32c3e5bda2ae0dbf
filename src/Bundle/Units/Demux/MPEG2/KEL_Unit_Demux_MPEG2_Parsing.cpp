/*
 * Fills in a record from one packet: its time stamps, what the picture's headers say, and a flag
 * where its decode time does not follow on from the one before. Each packet is judged against what
 * mStream keeps from earlier ones, so packets of a kind must come in stream order. A packet
 * without time stamps, with damaged picture headers or with a sound frame of the wrong length is
 * refused with kCairnErr_BadInputData and leaves the previous decode time as it was.
 */
#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2.h"
#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2_Log.h"
#include "Bundle/Units/Demux/MPEG2/PictureHeaders.h"

namespace KEL::Unit {
namespace {

constexpr SInt64 kTicksPerSecond = 90000;
constexpr SInt64 kDTSTolerance = 5;
// A sound frame lasts 24 ms, or 2160 ticks of the 90 kHz clock. The same number serves as its
// length in bytes, as 24 ms at 384 kbit/s also come to 1152.
constexpr SInt64 kSamplesPerAudioFrame = 1152;
constexpr double kAudioSampleRate = 48000;

// QuickTime's media sample flags.
enum : UInt32 {
    kPFrameSampleFlags = 0x54000001,
    kBFrameSampleFlags = 0x18000001,
    kOpenGOPIFrameSampleFlags = 0x54010001,
    kClosedGOPIFrameSampleFlags = 0x64000000,
};

// The record's view of the headers in front of its picture.
void TakePictureHeaders(const PictureHeaders& picture, const StreamHeaders& stream,
                        KELUMPEG2Demux::PESPacketInfo& record) {
    record.sequenceHeader = picture.sequenceHeader;
    record.hasSequenceHeader = picture.sequenceHeader.has_value();
    // Zero and not valid where no header in front of this picture gives a rate; the rate in force
    // then stays in mStream.
    record.frameRateCode = record.parsedFrameRateCode = stream.frameRateCode.value_or(0);
    record.frameRateValid = stream.frameRate.has_value();
    record.frameRate = stream.frameRate.value_or(0);
    record.sequenceExtension = picture.sequenceExtension;
    record.sequenceExtensionBit = picture.progressiveSequence;
    record.pictureOffset = picture.pictureOffset.value_or(0);
    if (picture.Has(PictureCodingType::I)) record.isReference = record.isIPicture = true;
    if (picture.Has(PictureCodingType::P)) {
        record.isReference = true;
        record.mediaSampleFlags |= kPFrameSampleFlags;
    }
    if (picture.Has(PictureCodingType::B)) record.mediaSampleFlags |= kBFrameSampleFlags;
    record.pictureCodingExtension = picture.pictureCodingExtension;
    record.topFieldFirst = picture.topFieldFirst;
    record.repeatFirstField = picture.repeatFirstField;
    record.progressiveFrame = picture.progressiveFrame;
}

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
    // The number is taken before the headers are read, so a picture refused for them leaves a gap
    // in the count.
    record.sequenceNumber = ++mStream.videoPacketNumber;
    record.hostTime = packet.startTimeStamp;
    record.hostTimeValid = mStream.hostTimeSeen = record.hostTime != kHostTimeNever;
    record.dropFrame = 1;
    record.rateConverted = mStream.rateHalving720p;

    const MutableByteSpan bytes = packet.payload->GetDataPointer();
    const PictureScan scan = ScanPicture(bytes);
    // Comes before the checks below, which read the size and rate from mStream.
    TakeStreamHeaders(scan.stream);
    if (!scan.picture) {
        if (scan.damage == PictureDamage::FrameRateCode) {
            KEL_LOG(sMPEG2DemuxLog, 1, "invalid video sample rate code");
        } else {
            KEL_LOG(sMPEG2DemuxLog, 1, "invalid picture flags");
        }
        return kCairnErr_BadInputData;
    }
    TakePictureHeaders(*scan.picture, scan.stream, record);

    // 720-line pictures at 50 or 59.94 with repeated fields are shown at half the rate.
    if (record.frameRateValid && mStream.pictureWidth == 1280 && mStream.pictureHeight == 720 &&
        record.repeatFirstField && (record.frameRateCode == 6 || record.frameRateCode == 7)) {
        // Code 6 becomes 3 (50 to 25) and code 7 becomes 4 (59.94 to 29.97). The stream's rate
        // changes too, so for 50 the decode time check now expects 3600 ticks a picture instead of
        // 1800, and rateHalving720p carries the change to pictures without a sequence header.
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
        // In a progressive sequence this bit no longer names a field but helps tell how often a
        // frame is shown. Only the payload changes; the record keeps the bit as read, which the
        // cadence test below needs.
        if (record.topFieldFirst) bytes[*record.pictureCodingExtension + kTopFieldFirstByte] &= ~kTopFieldFirstBit;
    }
    // Taken after the halving above, so 720-line pictures shown at half rate get the lower picture
    // limit in processLists.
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
    // The state reaches one picture ahead: after a progressive picture with both flags set, the
    // next progressive one counts as cadence without flags of its own, but leaves the state false
    // unless it shows a repeat itself.
    mStream.cadenceState =
        record.repeatSeenInDTS || (record.progressiveFrame && record.topFieldFirst && record.repeatFirstField);
    // Refused pictures return before this, so the gap they leave can show as a jump at the next
    // picture.
    mStream.previousVideoDTS = record.dts;

    if (record.isReference) TakeTimecodeSource(record);
    return kNoErr;
}

// What the stream's headers say holds for the pictures after them, even where the picture's own are damaged.
void KELUMPEG2Demux::TakeStreamHeaders(const StreamHeaders& headers) {
    if (headers.closedGOP) mStream.closedGOP = *headers.closedGOP;
    if (headers.size) {
        mStream.pictureWidth = headers.size->horizontal;
        mStream.pictureHeight = headers.size->vertical;
        // A header with a size ends the halving, until preProcessVideoFrame finds repeated fields
        // again.
        mStream.rateHalving720p = false;
    }
    if (headers.frameRate) mStream.streamFrameRate = *headers.frameRate;
    if (headers.frameRateCode) mStream.frameRateCode = static_cast<SInt32>(*headers.frameRateCode);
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

    // The first frame after a reset, and those before the gate opens, are not checked; they set
    // the sample count that later checks use.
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
    // A decode time equal to or before the last one is flagged at once, with a delta of 0 in the
    // log.
    if (dts > previousDTS) {
        const auto expected = static_cast<SInt64>(tsRate * static_cast<double>(sampleCount) / sampleRate);
        delta = expected - (dts - previousDTS);
        if (delta >= -tolerance && delta <= tolerance) return;
        if (delta < 0 && repeat) {
            // At 29.97 a picture lasts about 3003 ticks. A gap of 4504 gives a delta of -1501,
            // half a period of 1501 brings it to 0, and the picture counts as a repeat, with no
            // flag. A gap of 6006 leaves -1502 and is flagged. Sound passes no repeat, so a frame
            // later than the tolerance is flagged.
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
