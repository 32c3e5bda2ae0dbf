/*
 * Interleaves MPEG audio frames and pictures into a transport stream of 188-byte packets, with
 * tables, clock references and HDV side information among them. A group joins the stream queues,
 * then the mux loop goes slot by slot: decoded units leave the buffer models, a finished PES
 * packet gives way to the next access unit, one packet is written, and the clock moves on by the
 * packet period. The schedule of due times, the clock position and the packet templates are shared
 * by these steps. Mode and rate have to be set before initialize, which builds the tables from
 * them; until then muxing yields nothing.
 */
#include "Bundle/Mpeg2Mux/Mpeg2TsMultiplexer.h"

#include <algorithm>
#include <cmath>

#include "Bundle/Mpeg2Mux/MuxerUtility.h"
#include "Platform/Core/Bytes.h"

namespace KEL {
namespace {

constexpr std::size_t kPacketSize = TransportStreamPacket::PacketSize;
// A transport packet carries at most 184 payload bytes, so a packet that begins inside the PES
// header finds all its bytes in the one contiguous buffer, and WritePESPacket needs no join of
// header and picture.
constexpr std::size_t kFirstPayloadBytes = 187;  // copied behind each PES header
constexpr UInt16 kNullPID = 0x1FFF;
constexpr UInt8 kAudioStreamID = 0xC0;
constexpr UInt8 kVideoStreamID = 0xE0;
// 50 ms. ControlRateAfterPCR caps its interval here and falls back to this value when no picture
// removal lies ahead.
constexpr Ticks27MHz kLongestPCRInterval = 1'350'000;
constexpr Ticks27MHz kPackDataDelay = 27'000;                // 1 ms behind the I picture's first packet
constexpr SInt64 kBitsPerPacket27MHz = 8 * k27MHzPerSecond;  // 216,000,000: bits times 27 MHz ticks per second
constexpr double kAuxiliaryStreamBits = 10 * 188 * 8;        // per second: ten packets of each auxiliary stream

// Rounds up for a positive denominator. Division already truncates a negative quotient upwards, so
// only a positive remainder adds one.
SInt64 CeilDivide(SInt64 numerator, SInt64 denominator) {
    return numerator / denominator + (numerator % denominator > 0 ? 1 : 0);
}

// The audio transport buffer lets one packet through in this many 27 MHz ticks.
Ticks27MHz AudioPacketTime(int leakRate) {
    // At 2,000,000 bit/s a bit takes 108 ticks and a packet 108 * 188 = 20,304 ticks, about 0.75
    // ms. A leak rate of zero puts no distance between audio packets.
    return leakRate > 0 ? kBitsPerPacket27MHz / leakRate * SInt64(kPacketSize) : 0;
}

}  // namespace

// Made anew by BuildTables. The table packets point into the section buffers beside them, so
// sections and packets have to live and die together, at a fixed address.
struct Mpeg2TsMultiplexer::Tables {
    ProgramAssociationSection pat;
    ProgramMapSection pmt;
    SelectionInformationTable sit;
    TransportStreamPacket patPacket{TransportStreamPacket::PROGRAM_ASSOCIATION_TABLE};
    TransportStreamPacket pmtPacket{TransportStreamPacket::PROGRAM_MAP_TABLE};
    TransportStreamPacket sitPacket{TransportStreamPacket::SELECTION_INFORMATION_TABLE};

    PacketizedElementaryStreamPacket audioPES;
    TransportStreamPacket audioPacket{TransportStreamPacket::MPEG1_AUDIO};
    PacketizedElementaryStreamPacket videoPES;
    TransportStreamPacket videoPacket{TransportStreamPacket::MPEG2_VIDEO};
    TransportStreamPacket pcrPacket{TransportStreamPacket::PCR_INFO};
    TransportStreamPacket nullPacket{TransportStreamPacket::NULL_PACKET};
    TransportStreamPacket audioAuxiliaryPacket{TransportStreamPacket::AUDIO_AUXILIARY_STREAM};
    TransportStreamPacket videoAuxiliaryPacket{TransportStreamPacket::VIDEO_AUXILIARY_STREAM};
    TransportStreamPacket packDataPacket{TransportStreamPacket::EMBEDDED_PACK_DATA};
};

// Both are defined here because the owner of mTables needs the complete Tables type to destroy it.
Mpeg2TsMultiplexer::Mpeg2TsMultiplexer() = default;
Mpeg2TsMultiplexer::~Mpeg2TsMultiplexer() = default;

void Mpeg2TsMultiplexer::setOperationMode(MuxerOperationMode mode) {
    mMode = &SettingsOfOperationMode(mode);
    // A mode without intervals leaves those already in force.
    if (mMode->intervals) {
        mPCRInterval = mMode->intervals->pcr;
        mPSIInterval = mMode->intervals->psi;
    }
    rateControlMode = mMode->rateControlMode;
    Multiplexer::setOperationMode(mode);
}

void Mpeg2TsMultiplexer::setImagingFrameRate(ImagingFrameRate rate) {
    // The first setting wins. muxOneGroup replaces an unset rate with kImagingFrameRateNone, so a
    // call after muxing has begun has no effect.
    if (mImagingFrameRate == kImagingFrameRateNotSet) mImagingFrameRate = rate;
}

int Mpeg2TsMultiplexer::getSuggestedMuxedBufferSize(int extraBytes) const {
    return Multiplexer::getSuggestedMuxedBufferSize(mMultiplexRate, extraBytes);
}

// The rate counts units of 400 bit/s; zero asks for an estimate from the stream rates and
// durations, which therefore have to be set before. Returns the rate in force, in the same unit.
int Mpeg2TsMultiplexer::setMaximumBitrate(int rate) {
    constexpr double kPacketBits = 188 * 8;
    if (rate != 0) {
        mMultiplexRate = rate;
        // 188 * 8 bits * 27,000,000 / 400 gives 188 * 540,000. For 62,500 units, or 25 Mbit/s, the
        // quotient 1624.32 becomes 1625 ticks: rounding up keeps the packets from exceeding the
        // rate.
        mPacketPeriod = CeilDivide(SInt64{188} * 540'000, rate);
    } else {
        // Both streams with their PES headers and a partly filled packet per access unit, three tables per PSI
        // interval, a PCR packet per PCR interval, and ten packets a second for each auxiliary stream.
        const double pictures =
            videoFrameDuration > 0 ? double(k27MHzPerSecond) / double(videoFrameDuration.count()) : 0;
        const double frames =
            audioFrameDuration > 0 ? double(k1323MHzPerSecond) / double(audioFrameDuration.count()) : 0;
        // A PES header takes 9 bytes and 5 for each time stamp: 19 with PTS and DTS, 14 with PTS
        // alone. The factor 188 / 184 adds the transport packet headers.
        double total = (audioBitRate + double(videoBitRate) + 19 * 8 * pictures + 14 * 8 * frames) * 188 / 184 +
                       kPacketBits * pictures + kPacketBits * frames +
                       3 * kPacketBits * double(k27MHzPerSecond) / double(mPSIInterval.count()) +
                       kPacketBits * double(k27MHzPerSecond) / double(mPCRInterval.count());
        if (mMode->sideData == HdvSideData::AuxiliaryStreams) total += 2 * kAuxiliaryStreamBits;
        // Here the period rounds down, so the stream has at least the estimated rate, and the rate
        // is then derived from the period. An estimate of 25,000,000 bit/s gives 1624 ticks and
        // from these 62,513 units, or 25,005,200 bit/s.
        mPacketPeriod = std::max<Ticks27MHz>(Ticks27MHz(std::floor(kPacketBits * k27MHzPerSecond / total)), 1);
        mMultiplexRate = static_cast<int>(CeilDivide(SInt64{188} * 540'000, mPacketPeriod.count()));
    }
    // This period is the shortest that rate control may choose later; it can only stretch the
    // packets from here.
    mMinimumPacketPeriod = mLargestPacketPeriod = mPacketPeriod;
    return mMultiplexRate;
}

// Starts a new stream. The rate comes first, since the program map carries it and the schedule is
// rounded to the packet period. A null info leaves the progressive flag at -1 and the video fields
// of the program map at their defaults.
void Mpeg2TsMultiplexer::initialize(const VideoElementaryStream::SequenceHeaderInformation* info) {
    EmptyBuffers();
    Multiplexer::initialize();
    videoStream->mProgressiveSequence = info ? static_cast<SInt8>(info->progressive_sequence) : -1;
    sequenceInformation = {};

    BuildTables(info);
    ForgetPacks();
    RestartSchedule();
}

// Every buffer of the system target decoder empty, at its fixed size and leak rate.
void Mpeg2TsMultiplexer::EmptyBuffers() {
    videoTransportBuffer.size = audioTransportBuffer.size = systemTransportBuffer.size = 512;
    systemMainBuffer.size = 1536;
    systemTransportBuffer.leakRate = 1'000'000;
    // These two sizes are not set here: they have to be in place before initialize.
    mAudioMain.Reset(audioMainBuffer.size);
    mVideoElementary.Reset(videoElementaryBuffer.size);
}

// The tables of the mode and the templates of every packet that the multiplexer sends.
void Mpeg2TsMultiplexer::BuildTables(const VideoElementaryStream::SequenceHeaderInformation* info) {
    mTables = std::make_unique<Tables>();
    Tables& t = *mTables;
    // Generated once, as nothing in a null packet changes from slot to slot; WriteOnePacket just
    // copies it out.
    t.nullPacket.PID = kNullPID;
    t.nullPacket.continuity_counter = 15;
    t.nullPacket.generateContent();

    // The section has to be generated first, because its byte count and buffer are taken over
    // here. It also has to fit in one packet: the template made from it is all that is sent, with
    // nothing but its counter changing.
    const auto prepareSection = [](TransportStreamPacket& packet, const PSISection& section, UInt16 pid) {
        packet.PID = pid;
        packet.payload_unit_start_indicator = 1;
        packet.payloadOffered = section.sectionByteCount;
        packet.payloadSource = section.sectionBuffer.data();
        packet.generateContent();
    };
    t.pat.operationMode = operationMode;
    t.pat.numberOfPrograms = numberOfPrograms;
    t.pat.transport_stream_id = 1;
    t.pat.program_number = mMode->programNumber;
    t.pat.program_map_PID = mMode->pmtPID;
    t.pat.network_PID = mMode->networkPID;
    t.pat.generateContent();
    prepareSection(t.patPacket, t.pat, 0);

    t.pmt.operationMode = operationMode;
    t.pmt.program_number = mMode->programNumber;
    t.pmt.PCR_PID = mMode->pcrPID;
    t.pmt.maximumBitrate = mMultiplexRate;
    t.pmt.setNumElementaryStreams(mMode->ProgramMapStreams());
    // Stream types 3 and 2 stand for MPEG-1 audio and MPEG-2 video; the 0xA0 to 0xA2 of the side
    // data lie in the user private range.
    t.pmt.stream_type[0] = 3;
    t.pmt.elementary_PID[0] = mMode->audioPID;
    t.pmt.stream_type[1] = 2;
    t.pmt.elementary_PID[1] = mMode->videoPID;
    if (mMode->sideData == HdvSideData::PackData) {
        t.pmt.stream_type[2] = 0xA2;
        t.pmt.elementary_PID[2] = kPackDataPID;
    } else if (mMode->sideData == HdvSideData::AuxiliaryStreams) {
        t.pmt.stream_type[2] = 0xA0;
        t.pmt.elementary_PID[2] = kAudioAuxiliaryPID;
        t.pmt.stream_type[3] = 0xA1;
        t.pmt.elementary_PID[3] = kVideoAuxiliaryPID;
    }
    if (info) {
        t.pmt.frame_rate_code = info->frame_rate_code;
        t.pmt.profile_and_level_indication = info->profile_and_level_indication;
        t.pmt.chroma_format = info->chroma_format;
        t.pmt.frame_rate_extension_flag = info->frame_rate_extension_n != 0 || info->frame_rate_extension_d != 0;
    }
    t.pmt.generateContent();
    prepareSection(t.pmtPacket, t.pmt, mMode->pmtPID);

    // Without a SIT its packet stays unprepared, so the schedule and WriteOnePacket test hasSIT as
    // well.
    if (mMode->hasSIT) {
        t.sit.operationMode = operationMode;
        t.sit.service_id = mMode->programNumber;
        t.sit.generateContent();
        prepareSection(t.sitPacket, t.sit, mMode->networkPID);
    }

    t.pcrPacket.PID = mMode->pcrPID;
    t.pcrPacket.random_access_indicator = 1;
    t.pcrPacket.PCR_flag = 1;
    t.audioPES.mOperationMode = t.videoPES.mOperationMode = operationMode;
    t.audioPES.mPayloadType = MpegPacket::PAYLOAD_TYPE_AUDIO;
    t.audioPES.stream_id = kAudioStreamID;
    // 2 announces a PTS alone, 3 a PTS and a DTS. Audio frames are not reordered, so their two
    // times are equal.
    t.audioPES.PTS_DTS_flags = 2;
    t.audioPacket.PID = mMode->audioPID;
    t.videoPES.mPayloadType = MpegPacket::PAYLOAD_TYPE_VIDEO;
    t.videoPES.stream_id = kVideoStreamID;
    t.videoPES.PTS_DTS_flags = 3;
    t.videoPacket.PID = mMode->videoPID;
    t.audioAuxiliaryPacket.PID = kAudioAuxiliaryPID;
    t.videoAuxiliaryPacket.PID = kVideoAuxiliaryPID;
    t.audioAuxiliaryPacket.payload_unit_start_indicator = t.videoAuxiliaryPacket.payload_unit_start_indicator = 1;
    t.packDataPacket.PID = kPackDataPID;
    t.packDataPacket.payload_unit_start_indicator = 1;
}

void Mpeg2TsMultiplexer::ForgetPacks() {
    // Fresh packs have their continuation flags at 0 again, which marks the first pack of a
    // stream.
    mPacks = {};
    mPackData = {};
    mAudioAuxiliaryPES.clear();
    mVideoAuxiliaryPES.clear();
    mAudioPackFlags.clear();
    mVideoAuxiliarySendTimes.clear();
}

// The clock back at zero, and each table, clock reference and stream due from there.
void Mpeg2TsMultiplexer::RestartSchedule() {
    mPosition = {};
    // Whole multiples of the packet period make due times fall on packet slots: with a period of
    // 1625, an interval of 1,350,000 becomes 830 * 1625 = 1,348,750.
    mPCRInterval = mPacketPeriod > 0 ? mPCRInterval / mPacketPeriod * mPacketPeriod : mPCRInterval;
    mPSIInterval = mPacketPeriod > 0 ? mPSIInterval / mPacketPeriod * mPacketPeriod : mPSIInterval;
    // The PAT and PMT take the first two slots and the first clock reference follows half an
    // interval in. Audio waits for that reference, or for one packet time of its transport buffer
    // if this is longer.
    const Ticks27MHz firstPCR = mPosition.now + mPCRInterval / 2;
    mNext = {.pat = mPosition.now,
             .pmt = mPosition.now + mPacketPeriod,
             .sit = mMode->hasSIT ? mPosition.now + mPSIInterval / 2 : kNotDue,
             .pcr = firstPCR,
             .audioPacket = std::max(firstPCR, mPosition.now + AudioPacketTime(audioTransportBuffer.leakRate)),
             .audioAuxiliary = kNotDue,
             .packData = kNotDue};

    // The first picture waits until the elementary buffer has filled at the video bit rate.
    const SInt64 videoBytesPerSecond = videoBitRate / 8;
    // A buffer of 500,000 bytes at 25 Mbit/s, or 3,125,000 bytes per second, gives 14,400 ticks,
    // or 160 ms. The product needs 64 bits. Without a video bit rate the offset is zero.
    setDtsOffsetIn90KHz(videoBytesPerSecond > 0 ? SInt64{videoElementaryBuffer.size} * 90'000 / videoBytesPerSecond
                                                : 0);
    mPullDownFlag = false;
    mNextPictureVbvDelay.reset();
}

// Queues the group, then writes packets until the output has no room for another or HasWork says
// to wait. What is left stays queued for the next call, and a group with neither audio nor
// pictures drains it. Returns the bytes written. The group is queued even if the output holds no
// packet, so passing it again would send it twice.
std::size_t Mpeg2TsMultiplexer::muxOneGroup(MutableByteSpan out, const Group& group) {
    if (!mTables) return 0;
    if (mImagingFrameRate == kImagingFrameRateNotSet) mImagingFrameRate = kImagingFrameRateNone;

    AddGroup(group);
    // Looks at the records that AddGroup has just queued, so it has to come after it. Once found,
    // pull-down stays set until the schedule restarts.
    if (!mPullDownFlag && !group.pictures.empty()) DetectPullDown(group);
    if (mMode->sideData == HdvSideData::AuxiliaryStreams) QueueAuxiliaryStreams(group);

    addTimeStampIn1323MHz(audioIntakeTime, SInt64(group.audioFrames.size()) * audioFrameDuration);
    // The new pictures stand behind those left from earlier calls, hence the index from the
    // previous count.
    for (std::size_t i = 0; i < group.pictures.size(); ++i)
        addTimeStampIn54MHz(videoIntakeTime, videoStream->GetDTSIncrement(videoStream->GetPreviousCount() + i));

    std::size_t written = 0;
    // Decoded units leave first, as that frees the room which the packet choice tests; then the
    // PES packets are renewed, so that a finished one does not cost a slot. The clock advances for
    // null packets too.
    while ((written + 1) * kPacketSize <= out.size() && HasWork(group)) {
        RemoveDecodedUnits();
        StartAudioPES();
        StartVideoPES();
        WriteOnePacket(out.data() + written * kPacketSize);
        ++written;
        mPosition.now += mPacketPeriod;
        ++mPosition.packetCount;
    }
    mPosition.totalAudioFrames += int(group.audioFrames.size());
    mPosition.totalPictures += int(group.pictures.size());

    // Applies to a call without pictures that found nothing to send, and needs room for the three
    // packets that Prime writes.
    if (mPosition.priming == Priming::Due && group.pictures.empty() && written == 0 && out.size() >= 3 * kPacketSize)
        written = Prime(out);

    mPosition.systemClock = ProgramClockAt(mPosition.now);

    mTables->audioPES.consolidate();
    audioStream->consolidate();
    mTables->videoPES.consolidate();
    videoStream->consolidate();
    return written * kPacketSize;
}

void Mpeg2TsMultiplexer::AddGroup(const Group& group) {
    audioStream->addElementaryStream(group.audioFrames);
    std::vector<ByteSpan> pictures;
    pictures.reserve(group.pictures.size());
    for (const VideoElementaryStream::Picture& picture : group.pictures) pictures.push_back(picture.bytes);
    // Types count only if there is at least one more than there are pictures, records if there are
    // as many: 15 pictures need 16 types but 15 records. Otherwise an empty span goes on.
    const bool typesGiven = group.pictureTypes.size() > group.pictures.size();
    const bool recordsGiven = group.records.size() >= group.pictures.size() && !group.records.empty();
    videoStream->addElementaryStream(
        pictures, typesGiven ? group.pictureTypes : std::span<const SInt8>(),
        recordsGiven ? group.records : std::span<const PictureCodingExtensionInformation>());
}

void Mpeg2TsMultiplexer::DetectPullDown(const Group& group) {
    const VideoElementaryStream::Picture& first = group.pictures.front();
    VideoElementaryStream::SequenceHeaderInformation info;
    VideoElementaryStream::getSequenceInformation(info, One(first), SequenceHeaderOffset(first), {});
    if (!info.headerFound || !info.sequenceExtensionFound) return;

    int topFieldFirst = 0, repeatFirstField = 0;
    const std::size_t count = videoStream->GetCount();
    for (std::size_t i = 0; i < count; ++i) {
        if (const PictureCodingExtensionInformation* record = videoStream->GetRecord(i)) {
            topFieldFirst += record->top_field_first;  // -1 for a picture without the extension
            repeatFirstField += record->repeat_first_field;
        }
    }
    // In an interlaced sequence a repeated field, or a first field that changes between pictures,
    // shows pull-down: four pictures with top_field_first 1, 1, 0, 0 add up to 2, neither 0 nor 4.
    // In a progressive sequence the repeat flags alone decide.
    if (info.progressive_sequence == 0) {
        mPullDownFlag = repeatFirstField != 0 || (topFieldFirst != 0 && topFieldFirst != int(count));
    } else {
        mPullDownFlag = repeatFirstField > 0;
    }
}

std::size_t Mpeg2TsMultiplexer::GetWaitingBytes() const {
    if (!mTables) return 0;
    // Starting a PES packet consumes its unit from the queue, so no unit is counted both as queued
    // and as unsent.
    return Queued(*audioStream) + Unsent(mTables->audioPES) + Queued(*videoStream) + Unsent(mTables->videoPES);
}

// Stops while either stream has no more than a packet's worth left, so that the next group can
// refill it before the interleaving runs dry. With 100 audio bytes and 50,000 video bytes a group
// of both waits; a group without audio goes on with video alone; one without pictures runs until
// both are empty. Auxiliary streams also need a pack of each kind queued for the first case.
bool Mpeg2TsMultiplexer::HasWork(const Group& group) const {
    const Tables& t = *mTables;
    const std::size_t audio = Queued(*audioStream) + Unsent(t.audioPES);
    const std::size_t video = Queued(*videoStream) + Unsent(t.videoPES);
    const bool auxiliaryReady = mMode->sideData != HdvSideData::AuxiliaryStreams ||
                                (!mAudioAuxiliaryPES.empty() && !mVideoAuxiliaryPES.empty());
    if (audio > kPacketSize && video > kPacketSize && auxiliaryReady) return true;
    if (group.audioFrames.empty() && video > kPacketSize) return true;
    return group.pictures.empty() && (audio > 0 || video > 0);
}

void Mpeg2TsMultiplexer::RemoveDecodedUnits() {
    // Audio frames leave one frame duration apart, the duration in force as each leaves.
    mAudioMain.RemoveUnitsDecodedBefore(In1323MHz(mPosition.now), audioFrameDuration);
    mVideoElementary.RemoveUnitsDecodedBefore(In54MHz(mPosition.now));
}

// Makes one PES packet of one audio frame once the previous packet is sent in full.
void Mpeg2TsMultiplexer::StartAudioPES() {
    Tables& t = *mTables;
    if (Unsent(t.audioPES) > 0) return;
    // A frame without bytes has nothing to send.
    while (audioStream->GetCurrentUnit() < audioStream->GetCount() &&
           audioStream->GetUnit(audioStream->GetCurrentUnit()).empty())
        audioStream->Consume(0);
    if (audioStream->GetCurrentUnit() >= audioStream->GetCount()) return;

    const std::size_t size = audioStream->GetUnit(audioStream->GetCurrentUnit()).size();
    t.audioPES.SetPayload(audioStream->getUnusedElementaryStream(size));
    t.audioPES.PTS = t.audioPES.DTS = UInt64(nextAudioDTS.base);
    t.audioPES.generateContent(kFirstPayloadBytes);
    t.audioPES.mPosition = 0;
    t.audioPacket.payload_unit_start_indicator = 1;
    t.audioPacket.random_access_indicator = 1;

    // The size includes the PES header because Fill later adds the header bytes too; otherwise the
    // model would drift. The frame's own DTS is used here, before the next line moves it on.
    mAudioMain.AddUnit(int(t.audioPES.mTotalPacketSize), nextAudioDTS.In1323MHz());
    addTimeStampIn1323MHz(nextAudioDTS, audioFrameDuration);
    audioStream->Consume(size);
    ++audioAccessUnitsSent;

    if (!mAudioPackFlags.empty()) {
        const bool hasPack = mAudioPackFlags.front();
        mAudioPackFlags.pop_front();
        // Due one slot before the next audio packet, but not in the past. With now at 100,000,
        // audio due at 110,000 and a period of 1625, the pack is due at 108,375. WriteOnePacket
        // tests it ahead of audio, so it precedes its frame.
        if (hasPack) mNext.audioAuxiliary = std::max(mPosition.now, mNext.audioPacket - mPacketPeriod);
    }
}

// Makes one PES packet of one picture once the previous one is sent in full. Returning early
// leaves the slot to other packets.
void Mpeg2TsMultiplexer::StartVideoPES() {
    Tables& t = *mTables;
    if (Unsent(t.videoPES) > 0) return;
    while (videoStream->GetCurrentUnit() < videoStream->GetCount() &&
           videoStream->GetUnit(videoStream->GetCurrentUnit()).empty())
        videoStream->Consume(0);
    const std::size_t unit = videoStream->GetCurrentUnit();
    if (unit >= videoStream->GetCount()) return;
    const ByteSpan picture = videoStream->GetUnit(unit);

    if (mMode->pictureStart == PictureStart::NotBeforeItsVbvDelay) {
        // A mode-4 decoder takes a picture no earlier than its vbv_delay before its DTS. The picture may wait many
        // slots, and its header lies behind whatever precedes it: it is read once.
        if (!mNextPictureVbvDelay) {
            PacketizedElementaryStreamPacket probe;
            probe.SetPayload(picture);
            mNextPictureVbvDelay = probe.getVbvDelay();
        }
        // The tolerance is 269 ticks of 90 kHz, just under 3 ms. With a DTS of 14,400 and a
        // vbv_delay of 9,000 the picture is held at 5,130, where the difference is 270, and starts
        // from 5,131.
        if (nextVideoDTS.base - *mNextPictureVbvDelay - In90kHzDroppingRest(mPosition.now) > 269) return;
        mNextPictureVbvDelay.reset();
    }

    const SInt8 type = videoStream->GetPictureType(unit);
    Program_Clock_Reference pts = nextVideoDTS;
    // The PTS lies behind the DTS by the durations of the pictures decoded meanwhile: a reorder
    // count of 3 at 25 pictures per second adds 3 * 3600 ticks of 90 kHz. A count of 0 leaves both
    // equal.
    for (SInt32 k = 0; k < videoStream->GetReorderCount(unit); ++k)
        addTimeStampIn54MHz(pts, videoStream->GetDTSIncrement(unit + std::size_t(k)));
    t.videoPES.PTS_DTS_flags = type == kPictureType_B ? 2 : 3;
    t.videoPES.PTS = UInt64(pts.base);
    t.videoPES.DTS = UInt64(nextVideoDTS.base);
    t.videoPES.SetPayload(videoStream->getUnusedElementaryStream(picture.size()));
    t.videoPES.generateContent(kFirstPayloadBytes);
    t.videoPES.mPosition = 0;
    t.videoPacket.payload_unit_start_indicator = 1;
    t.videoPacket.random_access_indicator = type == kPictureType_I ? 1 : 0;

    const Ticks54MHz increment = videoStream->GetDTSIncrement(unit);
    // Unlike audio, this model counts elementary bytes without the PES header, matching what
    // WriteOnePacket fills in.
    mVideoElementary.AddUnit(int(picture.size()), increment, In54MHz(nextVideoDTS.In27MHz()));
    addTimeStampIn54MHz(nextVideoDTS, increment);
    // Has to run before Consume, while the unit is still the current one.
    if (mMode->sideData == HdvSideData::PackData && type == kPictureType_I) FillEmbeddedPackData(unit);
    videoStream->Consume(picture.size());
    ++videoAccessUnitsSent;
}

// Fills one slot with one packet; the order of the tests is the priority. Whatever loses a slot
// stays due and competes again in the next. The tests for zero or more screen out kNotDue.
void Mpeg2TsMultiplexer::WriteOnePacket(std::byte* out) {
    Tables& t = *mTables;
    if (mNext.pcr <= mPosition.now) {
        WritePCR(out);
        if (rateControlMode == 1) {
            ControlRateAfterPCR();
        } else {
            // Counted from the due time rather than from now, so a packet that went out late does
            // not shift the later ones.
            mNext.pcr += mPCRInterval;
        }
    } else if (mNext.pat <= mPosition.now) {
        WriteTable(t.patPacket, mPosition.counters.pat, out);
        mNext.pat += mPSIInterval;
    } else if (mNext.pmt <= mPosition.now) {
        WriteTable(t.pmtPacket, mPosition.counters.pmt, out);
        mNext.pmt += mPSIInterval;
    } else if (mMode->hasSIT && mNext.sit >= 0 && mNext.sit <= mPosition.now) {
        WriteTable(t.sitPacket, mPosition.counters.sit, out);
        mNext.sit += mPSIInterval;
    } else if (mNext.packData >= 0 && mNext.packData <= mPosition.now) {
        // The block travels as private data in the adaptation field. No counter moves, since the
        // continuity counter counts packets with payload.
        t.packDataPacket.transport_private_data_flag = 1;
        t.packDataPacket.transport_private_data_length = EmbeddedPackData::kSize;
        t.packDataPacket.privateData = mPackData.GetBytes().data();
        t.packDataPacket.generateContent();
        t.packDataPacket.writeToOutputBuffer(out);
        mNext.packData = kNotDue;
    } else if (mNext.audioAuxiliary >= 0 && mNext.audioAuxiliary <= mPosition.now && !mAudioAuxiliaryPES.empty()) {
        // The packet points into the PES content, so it is written before the PES leaves the
        // queue.
        WriteWholePES(*mAudioAuxiliaryPES.front(), t.audioAuxiliaryPacket, mPosition.counters.audioAuxiliary, out);
        mAudioAuxiliaryPES.pop_front();
        mNext.audioAuxiliary = kNotDue;
    } else if (!mVideoAuxiliarySendTimes.empty() && mVideoAuxiliarySendTimes.front() <= mPosition.now &&
               !mVideoAuxiliaryPES.empty()) {
        mVideoAuxiliarySendTimes.pop_front();
        WriteWholePES(*mVideoAuxiliaryPES.front(), t.videoAuxiliaryPacket, mPosition.counters.videoAuxiliary, out);
        mVideoAuxiliaryPES.pop_front();
    } else if (mNext.audioPacket <= mPosition.now && Unsent(t.audioPES) > 0 && mAudioMain.HasRoomForPacket()) {
        // The audio main buffer counts the PES headers too.
        mAudioMain.Fill(WritePESPacket(t.audioPES, t.audioPacket, mPosition.counters.audio, out).payload);
        // Counted from now, so that audio held back earlier does not catch up in a burst that
        // would overfill the transport buffer.
        mNext.audioPacket = mPosition.now + AudioPacketTime(audioTransportBuffer.leakRate);
        // Both flags belong to the first packet of a PES alone; the start functions set them
        // again.
        t.audioPacket.payload_unit_start_indicator = t.audioPacket.random_access_indicator = 0;
    } else if (Unsent(t.videoPES) > 0 && mVideoElementary.HasRoomForPacket()) {
        const bool randomAccess = t.videoPacket.random_access_indicator == 1;
        const CarriedBytes carried = WritePESPacket(t.videoPES, t.videoPacket, mPosition.counters.video, out);
        t.videoPacket.lastVideoPayloadBytes = carried.elementary;
        mVideoElementary.Fill(carried.elementary);
        if (mMode->sideData == HdvSideData::PackData && randomAccess) mNext.packData = mPosition.now + kPackDataDelay;
        t.videoPacket.payload_unit_start_indicator = t.videoPacket.random_access_indicator = 0;
    } else {
        t.nullPacket.writeToOutputBuffer(out);
    }
}

void Mpeg2TsMultiplexer::WritePCR(std::byte* out) {
    TransportStreamPacket& packet = mTables->pcrPacket;
    const Program_Clock_Reference clock = ProgramClockAt(mPosition.now);
    // The clock value is base * 300 + extension: 1,000,000 ticks are written as base 3,333 and
    // extension 100.
    packet.program_clock_reference_base = UInt64(clock.base);
    packet.program_clock_reference_extension = UInt16(clock.extension);
    packet.generateContent();
    packet.writeToOutputBuffer(out);
}

void Mpeg2TsMultiplexer::WriteTable(const TransportStreamPacket& packet, UInt8& counter, std::byte* out) {
    packet.writeToOutputBuffer(out);
    // Just the low nibble of the fourth byte holds the counter; the high nibble comes from the
    // template. The counter goes from 15 back to 0.
    out[3] = (out[3] & std::byte{0xF0}) | ToByte(counter);
    counter = (counter + 1) & 0x0F;
}

Mpeg2TsMultiplexer::CarriedBytes Mpeg2TsMultiplexer::WritePESPacket(PacketizedElementaryStreamPacket& pes,
                                                                    TransportStreamPacket& packet, UInt8& counter,
                                                                    std::byte* out) {
    const std::size_t sent = pes.mPosition;
    const ByteSpan content = pes.GetContent();
    packet.payloadOffered = int(Unsent(pes));
    packet.continuity_counter = counter;
    counter = (counter + 1) & 0x0F;
    // With a 19-byte header, a first packet of 184 bytes comes from the content buffer and holds
    // 165 picture bytes. The next starts at 184, beyond the header, and reads the picture itself
    // from offset 165.
    if (sent < pes.mHeaderSize || !pes.mPayloadPointer) {
        packet.payloadSource = content.data() + sent;
    } else {
        packet.payloadSource = pes.mPayloadPointer + (sent - pes.mHeaderSize);
    }
    packet.generateContent();
    packet.writeToOutputBuffer(out);
    const int carried = packet.payloadLength;
    const int headerBytes = std::clamp(int(pes.mHeaderSize) - int(sent), 0, carried);
    pes.mPosition += std::size_t(carried);
    return {.payload = carried, .elementary = carried - headerBytes};
}

// Sends the PES in a single packet and keeps no position, so the content has to fit. The packs of
// 17 and at most 71 bytes do, with their short header.
void Mpeg2TsMultiplexer::WriteWholePES(const PacketizedElementaryStreamPacket& pes, TransportStreamPacket& packet,
                                       UInt8& counter, std::byte* out) {
    const ByteSpan content = pes.GetContent();
    packet.payloadOffered = int(content.size());
    packet.payloadSource = content.data();
    packet.continuity_counter = counter;
    counter = (counter + 1) & 0x0F;
    packet.generateContent();
    packet.writeToOutputBuffer(out);
}

// Sets the next clock reference at the next picture removal, at most 50 ms away, and fits the
// packet period to that stretch. With the removal at 27,000,000 and now at 26,500,000 the interval
// is 500,000. If the removal is due right now, the reference follows one slot later at the same
// period. With no removal ahead, packets go at the shortest period.
void Mpeg2TsMultiplexer::ControlRateAfterPCR() {
    const Ticks54MHz nextVideoRemoval = mVideoElementary.GetNextRemovalTime();
    if (nextVideoRemoval > 0) {
        const Ticks27MHz interval =
            std::min(In27MHzDroppingHalves(nextVideoRemoval) - mPosition.now, kLongestPCRInterval);
        if (interval > 0) {
            mPCRInterval = interval;
            mNext.pcr = mPosition.now + interval;
            RecomputePacketPeriod();
            return;
        }
        if (interval == 0) {
            mPCRInterval = mPacketPeriod;
            mNext.pcr += mPacketPeriod;
            return;
        }
    }
    mPacketPeriod = mMinimumPacketPeriod;
    mPCRInterval = kLongestPCRInterval;
    mNext.pcr += kLongestPCRInterval;
}

void Mpeg2TsMultiplexer::RecomputePacketPeriod() {
    // The share of the multiplex rate, in bit/s, that is left for everything but video.
    const SInt64 spare = SInt64{mMultiplexRate} * 400 - videoBitRate;
    SInt64 required = spare;
    if (Queued(*videoStream) + Unsent(mTables->videoPES) > 0) {
        const SInt64 size = mVideoElementary.GetSize();
        const SInt64 margin = std::min<SInt64>(SInt64{3} * 188, size / 200);
        // The video rate that fills the buffer, up to the margin, by the next clock reference.
        // Size 500,000, fullness 400,000 and margin 564 leave 99,436 bytes; over 1,350,000 ticks
        // that is 15,909,760 bit/s. mPCRInterval must already hold the new, nonzero interval.
        const SInt64 fill =
            (size - mVideoElementary.GetFullness() - margin) * kBitsPerPacket27MHz / mPCRInterval.count();
        required = fill + spare;
    }
    // With 5,000,000 bit/s spare the example needs 20,909,760 bit/s, a period of 1942 ticks before
    // the limits apply. A sum of zero or less, from an overfull buffer, keeps the period as it
    // was.
    if (required > 0) {
        mPacketPeriod =
            std::clamp<Ticks27MHz>(188 * kBitsPerPacket27MHz / required, mMinimumPacketPeriod, mMaximumPacketPeriod);
    }
    mLargestPacketPeriod = std::max(mLargestPacketPeriod, mPacketPeriod);
}

// Writes a clock reference, then a video and an audio packet with a single zero byte each, and
// moves the clock by three slots. The caller has checked the room. Returns packets, not bytes.
std::size_t Mpeg2TsMultiplexer::Prime(MutableByteSpan out) {
    Tables& t = *mTables;
    // Static, because the packets keep a pointer to it after the return.
    static constexpr std::byte kZero{0};
    WritePCR(out.data());
    mPosition.now += mPacketPeriod;
    const auto writeOneByte = [&](TransportStreamPacket& packet, UInt8& counter, std::byte* at) {
        packet.payload_unit_start_indicator = 1;
        packet.payloadOffered = 1;
        packet.payloadSource = &kZero;
        packet.continuity_counter = counter;
        counter = (counter + 1) & 0x0F;
        packet.generateContent();
        packet.writeToOutputBuffer(at);
        packet.payload_unit_start_indicator = 0;
        mPosition.now += mPacketPeriod;
    };
    writeOneByte(t.videoPacket, mPosition.counters.video, out.data() + kPacketSize);
    writeOneByte(t.audioPacket, mPosition.counters.audio, out.data() + 2 * kPacketSize);
    mPosition.packetCount += 3;
    mPosition.priming = Priming::Done;
    return 3;
}

}  // namespace KEL
