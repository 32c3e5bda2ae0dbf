// The HDV side data of the transport-stream multiplexer: the auxiliary packs of mode 4 and the pack data of mode 3.

#include <algorithm>

#include "Bundle/Mpeg2Mux/Mpeg2TsMultiplexer.h"
#include "Bundle/Mpeg2Mux/MuxerUtility.h"
#include "Platform/Core/Bytes.h"

namespace KEL {
namespace {

constexpr UInt8 kPrivateStream2 = 0xBF;
constexpr Ticks90kHz kFrame2997In90kHz = 3003;
constexpr Ticks90kHz kFrame25In90kHz = 3600;

SInt64 CeilDivide(SInt64 numerator, SInt64 denominator) {
    return numerator / denominator + (numerator % denominator > 0 ? 1 : 0);
}

std::unique_ptr<PacketizedElementaryStreamPacket> PrivateStreamPacket(int mode, int payloadType, ByteSpan pack) {
    auto pes = std::make_unique<PacketizedElementaryStreamPacket>();
    pes->mOperationMode = mode;
    pes->mPayloadType = payloadType;
    pes->stream_id = kPrivateStream2;
    pes->PTS_DTS_flags = 0;
    pes->SetPayload(pack);
    pes->generateContent(0);
    return pes;
}

}  // namespace

std::size_t Mpeg2TsMultiplexer::SequenceHeaderOffset(const VideoElementaryStream::Picture& picture) {
    const std::optional<std::size_t> found =
        FindStartCode(picture.bytes, StartCode::kSequenceHeader, picture.headerOffset);
    return found ? *found - 3 : picture.bytes.size();
}

Mpeg2TsMultiplexer::AuxiliaryPacks Mpeg2TsMultiplexer::generateAudioAndVideoAuxiliaryStream(const Group& group) {
    const std::size_t pictureCount = group.pictures.size();
    const std::size_t audioCount = group.audioFrames.size();
    AuxiliaryPacks packs{.audio = std::vector<std::vector<std::byte>>(audioCount),
                         .video = std::vector<std::vector<std::byte>>(pictureCount)};

    std::vector<int> vbvDelays(pictureCount, -1);
    VideoElementaryStream::getSequenceInformation(
        sequenceInformation, group.pictures, SequenceHeaderOffset(group.pictures.front()), {.vbvDelays = vbvDelays});
    const VideoElementaryStream::SequenceHeaderInformation& info = sequenceInformation;
    if (info.headerFound) {
        const PictureCodingExtensionInformation* first = videoStream->GetRecord(0);
        const bool film = info.frame_rate_code == 4 && first && first->progressive_frame == 1 && mPullDownFlag;
        mPacks.SetSequence(info, film);
    }

    const std::size_t base = videoStream->GetPreviousCount();
    const auto increment = [&](std::size_t unit) { return videoStream->GetDTSIncrement(unit); };
    const Ticks90kHz audioFrame = In90kHzDroppingRest(audioFrameDuration);
    Program_Clock_Reference v = videoIntakeTime;
    Ticks90kHz a = audioIntakeTime.base;
    std::size_t j = 0;

    for (std::size_t i = 0; i < pictureCount; ++i) {
        const std::size_t unit = base + i;
        const SInt8 type = videoStream->GetPictureType(unit);
        if (type != kPictureType_I && type != kPictureType_P) {
            addTimeStampIn54MHz(v, increment(unit));
            continue;
        }
        const SInt32 reorder = videoStream->GetReorderCount(unit);

        Program_Clock_Reference end = v;
        addTimeStampIn54MHz(end, increment(unit));
        Program_Clock_Reference displayEnd = v;
        for (SInt32 k = 0; k <= reorder; ++k) addTimeStampIn54MHz(displayEnd, increment(unit + std::size_t(k)));

        UInt32 phase = 0;
        if (info.frame_rate_code == 4) {
            phase = UInt32((v.base * 10 + kFrame2997In90kHz / 2) / kFrame2997In90kHz);
        } else if (info.frame_rate_code == 3) {
            phase = UInt32((v.base * 12 + kFrame25In90kHz / 2) / kFrame25In90kHz);
        } else {
            MuxerUtility::debugImplementation(1, "\nMuxer Warning: Error in video frame rate. frame_rate_code: %d\n",
                                              info.frame_rate_code);
        }

        while (j < audioCount && a < end.base) {
            ++j;
            a += audioFrame;
        }
        if (j < audioCount && audioFrame > 0) {
            const std::optional<AudioElementaryStream::Information> header =
                AudioElementaryStream::getInformation(group.audioFrames[j]);
            packs.audio[j] = mPacks.AudioPack({
                .framePhaseCount = phase,
                .audioFrameCount = static_cast<UInt8>(
                    std::min<SInt64>(CeilDivide(displayEnd.base - a, audioFrame), SInt64(audioCount - j))),
                .timeStamp = UInt64(a) % UInt64(kClockBaseWrap),
                .bitrateIndex = header ? UInt8(header->bitrateIndex) : UInt8(0),
                .samplingFrequency = header ? UInt8(header->samplingFrequency) : UInt8(0),
            });
            ++j;
            a += audioFrame;
        }

        const SInt64 headerBits = SInt64(group.pictures[i].headerOffset) * 8 + 32;
        const PictureCodingExtensionInformation* shown = videoStream->GetRecord(reorder > 1 ? unit + 1 : unit);
        packs.video[i] = mPacks.VideoPack(
            {
                .framePhaseCount = phase,
                .reorderCount = static_cast<UInt8>(reorder),
                .pictureTypeCode = UInt8(type == kPictureType_I ? 1 : 3),
                .vbvDelay = static_cast<UInt16>(vbvDelays[i]),
                .leadingByteTime = videoBitRate > 0 ? UInt8(CeilDivide(headerBits * 90'000, videoBitRate)) : UInt8(0),
                .timeStamp = UInt64(v.base),
                .progressive_frame = shown ? UInt8(shown->progressive_frame) : UInt8(0),
                .top_field_first = shown ? UInt8(shown->top_field_first) : UInt8(0),
                .repeat_first_field = shown ? UInt8(shown->repeat_first_field) : UInt8(0),
                .gopLength = static_cast<UInt8>(group.gopLength),
                .picturesInGroup = static_cast<UInt8>(group.picturesInGroup),
            },
            mImagingFrameRate);
        addTimeStampIn54MHz(v, increment(unit));
    }
    return packs;
}

void Mpeg2TsMultiplexer::QueueAuxiliaryStreams(const Group& group) {
    if (group.pictures.empty()) {
        mAudioPackFlags.insert(mAudioPackFlags.end(), group.audioFrames.size(), false);
        return;
    }
    const AuxiliaryPacks packs = generateAudioAndVideoAuxiliaryStream(group);
    for (const std::vector<std::byte>& pack : packs.audio) {
        mAudioPackFlags.push_back(!pack.empty());
        if (!pack.empty()) {
            mAudioAuxiliaryPES.push_back(
                PrivateStreamPacket(operationMode, MpegPacket::PAYLOAD_TYPE_AUDIO_AUXILIARY_STREAM, pack));
        }
    }

    // Each picture's pack goes 3.5 frames before its DTS.
    Program_Clock_Reference dts = videoIntakeTime;
    const std::size_t base = videoStream->GetPreviousCount();
    for (std::size_t i = 0; i < packs.video.size(); ++i) {
        if (!packs.video[i].empty()) {
            mVideoAuxiliaryPES.push_back(
                PrivateStreamPacket(operationMode, MpegPacket::PAYLOAD_TYPE_VIDEO_AUXILIARY_STREAM, packs.video[i]));
            Program_Clock_Reference sendAt = dts;
            addTimeStampIn54MHz(sendAt, -HalfFrames(7, videoFrameDuration));
            const Ticks27MHz time =
                mPosition.now + static_cast<SInt32>(timeStampDifference(sendAt, mPosition.systemClock).count());
            if (time <= mPosition.now) {
                MuxerUtility::debugImplementation(
                    1, "\nMuxer Warning: clockCycleCount %lld < nextVasClockCycleCount %lld\n",
                    (long long)mPosition.now.count(), (long long)time.count());
            }
            mVideoAuxiliarySendTimes.push_back(time);
        }
        addTimeStampIn54MHz(dts, videoStream->GetDTSIncrement(base + i));
    }
}

void Mpeg2TsMultiplexer::FillEmbeddedPackData(std::size_t unit) {
    const PictureCodingExtensionInformation* own = videoStream->GetRecord(unit);
    const PictureCodingExtensionInformation* record = own;
    if (own && unit + 1 < videoStream->GetCount() && videoStream->GetPictureType(unit + 1) == kPictureType_P)
        record = videoStream->GetRecord(unit + 1);

    mPackData.topFieldFirst = record ? UInt8(record->top_field_first & 1) : 0;
    mPackData.pullDownFlag = mPullDownFlag ? 1 : 0;
    mPackData.programNumber = mMode->programNumber;
    mPackData.fiftyHertzFlag = videoFrameDuration == 1'080'000 || videoFrameDuration == 540'000 ? 1 : 0;
    mPackData.recordingRateCode = videoBitRate <= 6'249'999 ? 6 : videoBitRate <= 12'499'999 ? 5 : 4;
    // No calendar is known: the date and time packs say so.
    mPackData.timeZone = mPackData.timeZoneOfTime = 0x3F;
    mPackData.weekDay = 7;
    mPackData.day = 0;
    mPackData.month = 0;
    mPackData.year = 1900;
    mPackData.recordingSeconds = mPackData.recordingMinutes = mPackData.recordingHours = 0;
    // The last queued I picture carries its own timecode, like any other.
    if (record) {
        mPackData.setTimeCode(record->drop_frame_flag, record->hours, record->minutes, record->seconds, record->frames,
                              record->field);
    }
    mPackData.generateContent();
    mPackData.continuationFlag = 1;
}

}  // namespace KEL
