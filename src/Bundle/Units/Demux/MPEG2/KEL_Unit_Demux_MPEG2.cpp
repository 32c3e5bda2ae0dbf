#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2.h"

#include "Bundle/Units/Demux/DevicePacketRecords.h"
#include "Bundle/Units/Demux/MPEG2/KEL_Unit_Demux_MPEG2_Log.h"
#include "Bundle/Units/Helpers/FormatDescriptions/MPEG2FormatDescriptions.h"
#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Platform/Host/DemuxBuses.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace KEL::Unit {

constinit LogModule sMPEG2DemuxLog{"KEL_Unit_Demux_MPEG2.Debug"};
// One set for all instances, so the logged totals and maxima mix every demultiplexer in the
// process.
MPEG2DemuxCounters sMPEG2DemuxCounters;

void MPEG2DemuxCounters::Retained(bool isVideo) {
    const SInt32 retained = ++(isVideo ? videoRetained : audioRetained);
    // What is out at this moment, this buffer included: with 12 retained and 9 released before the
    // call, 13 - 9 = 4. Releases may come from other threads between the two reads, so it is only
    // a snapshot.
    const SInt32 held = retained - (isVideo ? videoReleased : audioReleased);
    if (!isVideo && held < 0) {
        KEL_LOG(sMPEG2DemuxLog, 1, "ACK!!! More buffers released than retained!  %ld < %ld",
                static_cast<long>(retained), static_cast<long>(audioReleased.load()));
    }
    Raise(isVideo ? maxVideoHeld : maxAudioHeld, held);
}

void MPEG2DemuxCounters::Released(bool isVideo) {
    ++(isVideo ? videoReleased : audioReleased);
}

void MPEG2DemuxCounters::Log() const {
    const struct {
        const char* format;
        // A reference, since an atomic cannot be copied. Each value is loaded as its line is
        // logged, so the lines need not agree with one another while buffers are still being
        // released.
        const std::atomic<SInt32>& value;
    } lines[] = {
        {"sVideoPESBuffersRetained = %ld", videoRetained},
        {"sVideoPESBuffersReleased = %ld", videoReleased},
        {"sAudioPESBuffersRetained = %ld", audioRetained},
        {"sAudioPESBuffersReleased = %ld", audioReleased},
        {"sMaxVideoPESBuffersInRetension = %ld", maxVideoHeld},
        {"sMaxAudioPESBuffersInRetension = %ld", maxAudioHeld},
        {"sLargestValidCounterDelta = %ld", largestValidCounterDelta},
    };
    for (const auto& line : lines) KEL_LOG(sMPEG2DemuxLog, 1, line.format, static_cast<long>(line.value.load()));
}

namespace {

using Helpers::MPEG2FormatDescriptions;

constexpr std::size_t kPacketSize = kTransportPacketSize;
constexpr UInt32 kVideoQueueExtraCount = 9;
constexpr UInt32 kAudioQueueExtraCount = 14;
constexpr OrbTime kQueueExtraDuration = OrbTime::Make(40, 100);

// What each fault of the demuxer costs.
UInt32 FlagOfMessage(VantaTSDemuxerMessage message) {
    using enum VantaTSDemuxerMessage;
    // The switch has no default, so a compiler can warn about an enumerator left out; a value
    // outside the enumeration reaches the general error below.
    switch (message) {
    case TransportError: return kDiscontinuity_PacketError;
    case ContinuityGap: return kDiscontinuity_StreamBreak;
    case MalformedPES:
    case AudioBecameUnusable:
    case OversizedPES: return kDiscontinuity_UnusableFormat;
    case SyncLost: return kDiscontinuity_Resynchronized;
    }
    return kDiscontinuity_Error;
}

}  // namespace

KELUMPEG2Demux::KELUMPEG2Demux(ComponentInstance& instance)
    : KELUOneToManyBase(instance, kDemuxBusCount), mRecords(kRecordCount), mLists(kRecordCount / 2) {
    // A failure here does not fail the construction. It is remembered, and DoOneToMany then
    // refuses each call with kErr_OutOfMemory.
    mDescriptionsReady = CatchStatus([] { MPEG2FormatDescriptions::BuildDescriptions(); }) == kNoErr &&
                         MPEG2FormatDescriptions::GetMuxedDescription() != nullptr;
    // The warm-up of a platform decoder is left out: ours needs none.
    KEL_LOG(sMPEG2DemuxLog, 1, "new MPEG-2");
}

KELUMPEG2Demux::~KELUMPEG2Demux() {
    _Cleanup();
}

void KELUMPEG2Demux::SetInitialElementMediaTypes() {
    GetInput(0).FixMediaType(kMediaType_Muxed);
    for (UInt32 bus = 0; bus < kDemuxBusCount; ++bus) GetOutput(bus).FixMediaType(kDemuxBusMediaTypes[bus]);
}

// Needed before the first DoOneToMany, since _Reset is what creates the demuxer. mInitialized is
// set last, so if the base fails, the next call starts again from the beginning.
void KELUMPEG2Demux::Initialize() {
    if (mInitialized) return;
    _Reset();
    KELUOneToManyBase::Initialize();
    mInitialized = true;
}

void KELUMPEG2Demux::Reset() {
    _Reset();
    KELUOneToManyBase::Reset();
}

void KELUMPEG2Demux::Cleanup() {
    _Cleanup();
    KELUOneToManyBase::Cleanup();
}

// Discards all that waits, without flushing it, and starts over with a new demuxer. The lists must
// be emptied before setupTSDemuxer, which puts every record into the pool whether or not a list
// still points to it.
void KELUMPEG2Demux::_Reset() {
    if (mDemuxer) {
        discontinuityReset(false);
        mDemuxer.reset();
    }
    flushAvailableBuffersQueue();
    releaseBuffersOnLists();
    mCurrentVideoDescription = nullptr;
    mConversion = {};
    mStream.pendingFlags = 0;
    setupTSDemuxer();
}

// Builds no new demuxer, so DoOneToMany fails with kCairnErr_ObjectMissing until Initialize or
// Reset makes one. Clearing mInitialized lets Initialize do its work again.
void KELUMPEG2Demux::_Cleanup() {
    releaseBuffersOnLists();
    flushAvailableBuffersQueue();
    mCurrentVideoDescription = mMarkerVideoDescription = mAudioDescription = nullptr;
    mDemuxer.reset();
    mConversion = {};
    sMPEG2DemuxCounters.Log();
    mInitialized = false;
}

void KELUMPEG2Demux::setupTSDemuxer() {
    mDemuxer = std::make_unique<VantaTSDemuxer>(static_cast<VantaTSDemuxer::Client&>(*this));
    mRecordPool.clear();
    for (PESPacketInfo& record : mRecords) {
        // Clearing the record also drops a payload that it may still hold.
        record = {};
        mRecordPool.push_back(&record);
    }
    resetVAUXLists();
    // Unlike discontinuityReset, this forgets the counters and losses too, so sequence numbers
    // begin afresh and the end of the stream can be flushed again.
    mStream = {};
}

PropertyInfo KELUMPEG2Demux::GetPropertyInfo(const PropertyAddress& address) {
    if (address.id == kCairnUnitProperty_LostAtEnd) {
        RequireScope(address, Scope::Global);
        return ReadOnly<CairnLostAtEnd>();
    }
    if (address.id != kCairnUnitProperty_UseDropFrameTimecode) return KELUOneToManyBase::GetPropertyInfo(address);
    RequireScope(address, Scope::Global);
    RequireElement(address);
    return Writable<UInt8>();
}

void KELUMPEG2Demux::GetProperty(const PropertyAddress& address, PropertyResult result) {
    if (address.id == kCairnUnitProperty_UseDropFrameTimecode) return result.Set(mUseDropFrameTimecode);
    if (address.id == kCairnUnitProperty_LostAtEnd) {
        RequireScope(address, Scope::Global);
        return result.Set(GetLostAtEnd());
    }
    KELUOneToManyBase::GetProperty(address, result);
}

// Only once the stream has ended is a loss still held told by no buffer.
CairnLostAtEnd KELUMPEG2Demux::GetLostAtEnd() const {
    if (!mStream.endFlushed) return {};
    // The seconds are the count times the duration last used for that stream: 3 lost pictures of
    // 0.04 s make 0.12 s. Without a numeric duration the seconds are 0, though the count still
    // holds.
    const auto seconds = [](const OrbSampleTimingInfo& timing, UInt64 count) {
        return timing.duration.IsNumeric() ? timing.duration.GetSeconds() * static_cast<double>(count) : 0.0;
    };
    const UInt64 pictures = mStream.losses.Held(LossTracker::Kind::Pictures);
    const UInt64 sound = mStream.losses.Held(LossTracker::Kind::Sound);
    return {.pictures = pictures,
            .pictureSeconds = seconds(mStream.videoTiming, pictures),
            .sound = sound,
            .soundSeconds = seconds(mStream.audioTiming, sound)};
}

void KELUMPEG2Demux::SetProperty(const PropertyAddress& address, PropertyValue value) {
    if (address.id == kCairnUnitProperty_UseDropFrameTimecode) {
        RequireScope(address, Scope::Global);
        mUseDropFrameTimecode = value.As<UInt8>();
        return;
    }
    KELUOneToManyBase::SetProperty(address, value);
    PropertyChanged(address);
}

void KELUMPEG2Demux::SetQueueLimit(UInt32 bus, const CairnUnitQueueLimit& suggested) {
    // Widens the limits of the video and audio queues only. A suggested count of 5 becomes 14 for
    // video and 19 for audio. A count of 0 and a duration that is not numeric are passed on as
    // they are, so that adding to them does not make a limit where none was given.
    CairnUnitQueueLimit limit = suggested;
    if (bus == kDemuxBus_Video || bus == kDemuxBus_Audio) {
        if (limit.maximumDuration.IsNumeric()) {
            limit.maximumDuration += kQueueExtraDuration;
            KEL_LOG(sMPEG2DemuxLog, 1, "queue %d using maximum duration %lf instead of %lf", bus,
                    limit.maximumDuration.GetSeconds(), suggested.maximumDuration.GetSeconds());
        }
        if (limit.maximumCount != 0) {
            limit.maximumCount += bus == kDemuxBus_Video ? kVideoQueueExtraCount : kAudioQueueExtraCount;
            KEL_LOG(sMPEG2DemuxLog, 1, "queue %d using maximum number of elements of %d instead of %d", bus,
                    limit.maximumCount, suggested.maximumCount);
        }
    }
    KELUOneToManyBase::SetQueueLimit(bus, limit);
}

void KELUMPEG2Demux::DoOneToMany(OrbSampleBuffer* input, UInt32, std::span<const bool> wanted,
                                 std::span<RenderedBusInfo> results, bool& pullAgain) {
    pullAgain = false;
    Require(mDescriptionsReady, kErr_OutOfMemory);
    Require(mDemuxer != nullptr, kCairnErr_ObjectMissing);

    if (input) {
        TakeIn(*input);
        // Comes after TakeIn, so an input that fails one of its checks does not reach the muxed
        // output either.
        if (wanted[kDemuxBus_Muxed]) results[kDemuxBus_Muxed].buffer = Retain(input);
    } else if ((results[kDemuxBus_Muxed].flags & kEndOfStream) && !mStream.endFlushed) {
        // The last picture ends only at the end of the stream, and the last groups wait on the lists.
        mStream.endFlushed = true;
        // The demuxer goes first, because its flush can still deliver a packet through OnPESPacket
        // to the lists that flushLists then empties. endFlushed keeps later calls from doing this
        // twice; it is cleared with the rest of mStream in setupTSDemuxer.
        mDemuxer->Flush();
        flushLists();
    }

    if (!mOutputQueue.empty()) {
        AvailableBufferInfo entry = std::move(mOutputQueue.front());
        mOutputQueue.pop_front();
        const UInt32 bus = entry.streamType == kVideo ? kDemuxBus_Video : kDemuxBus_Audio;
        KEL_LOG(sMPEG2DemuxLog, 1, "taking %p (%d) off of the queue", entry.buffer.Get(),
                RetainCountOf(entry.buffer.Get()));
        // The entry has already left the queue, so a buffer whose bus is not wanted in this call
        // is released here and not offered again.
        if (wanted[bus]) results[bus].buffer = std::move(entry.buffer);
    }
    // One input can complete several packets, but a call hands out a single one: with three
    // queued, three calls give one each and pullAgain reads true, true, false.
    pullAgain = !mOutputQueue.empty();
}

// Any number of samples will do when one size entry says that each is a packet.
void KELUMPEG2Demux::TakeIn(OrbSampleBuffer& input) {
    // Stays empty for an input without a block, such as a marker or one that only brings flags.
    // The checks below concern data alone, so such an input passes them by.
    ByteSpan data;
    if (const OrbBlockBuffer* block = input.GetDataBuffer()) {
        const auto sizes = input.GetSampleSizeArray();
        const bool isPacketRun = sizes.size() == 1 && sizes[0] == kPacketSize;
        Require(input.GetNumSamples() == 1 || isPacketRun, kCairnErr_BadInputData);
        Require(input.DataIsReady(), kCairnErr_DataNotReady);
        Require(block->GetDataLength() != 0, kCairnErr_BadInputData);
        // The packets are read through one span over the block's memory, which must therefore lie
        // in one piece.
        Require(block->IsContiguous(), kCairnErr_DataNotContiguous);
        data = block->GetDataPointer();
        Require(data.size() % kPacketSize == 0, kCairnErr_BadInputData);
    }
    const UInt32 flags = input.GetDiscontinuityFlags();

    const Value chunk = input.GetAttachment(kCairnSampleBufferAttachmentKey_CairnAsyncSMPTETimeStamp);
    std::optional<CairnAsyncSMPTETimeStamp> stamp;
    if (!chunk.IsNull()) stamp = chunk.AsRecord<CairnAsyncSMPTETimeStamp>();
    mStream.timecodeSource.TakeChunk(stamp);
    // A missing stamp is no error, but one that cannot be read as the record is. The timecode
    // source has by then been told that this chunk brings no stamp, so it has seen the chunk even
    // though the input fails.
    Require(chunk.IsNull() || stamp.has_value(), kCairnErr_BadSize);

    const Value noData = input.GetAttachment(kCairnSampleBufferAttachmentKey_NoDataMarker);
    if (!noData.IsNull()) {
        const std::optional<SInt64> reason = noData.AsInteger();
        Require(reason.has_value(), kCairnErr_BadInputData);
        // The flags must be pending before the reset, which copies them for the audio side; the
        // markers made after it take both sets. The return below also means that data in a marker
        // buffer is not fed.
        mStream.pendingFlags |= flags;
        KEL_LOG(sMPEG2DemuxLog, 1, "doing discontinuity reset due to a no-data event");
        discontinuityReset(true);
        return makeNoDataMarkerBuffersAvailable(static_cast<SInt32>(*reason));
    }

    // The packets go in before the input's own flags are acted on, so the flags land on the first
    // packet accepted after this buffer and not on one inside it.
    if (!data.empty()) FeedPackets(input, data);

    if (flags == 0) return;
    mStream.pendingFlags |= flags;
    if (flags & kDiscontinuity_ForcedClientSync) {
        KEL_LOG(sMPEG2DemuxLog, 1, "doing discontinuity reset due to forced client sync discontinuity");
        mStream.pendingFlags |= kDiscontinuity_Resynchronized;
        discontinuityReset(false);
    } else {
        KEL_LOG(sMPEG2DemuxLog, 1, "doing discontinuity reset due to discontinuity from TS stream");
        discontinuityReset(true);
    }
}

void KELUMPEG2Demux::FeedPackets(OrbSampleBuffer& input, ByteSpan data) {
    const std::size_t packets = data.size() / kPacketSize;
    // Without trusted records GetHostTime answers kHostTimeNever for each packet, so the loop
    // needs no case for their absence.
    const DevicePacketRecords records(input, packets, DevicePacketRecords::Fields::HostTime, sMPEG2DemuxLog);
    KEL_LOG(sMPEG2DemuxLog, 1, "sending %p (%d) to the demuxer", &input, input.GetRetainCount());
    for (std::size_t i = 0; i < packets; ++i) {
        mDemuxer->NextTSPacket(data.subspan(i * kPacketSize).first<kPacketSize>(), records.GetHostTime(i));
    }
}

void KELUMPEG2Demux::OnFault(VantaTSDemuxerMessage message) {
    mStream.pendingFlags |= FlagOfMessage(message);
    KEL_LOG(sMPEG2DemuxLog, 1, "invalid PES buffer (message %ld), doing discontinuity reset!",
            static_cast<long>(message));
    // Flushes first, so that what already waits on the lists still goes out. A loss counted before
    // this would be attached to one of those buffers, since makePESPacketAvailable hands held
    // losses to the next buffer of their kind.
    discontinuityReset(true);
    // The picture that the fault cut off is told with those dropped after it, not by the pictures before it.
    const UInt64 cut = mDemuxer->TakeLostPictures();
    if (mStream.videoCounter != kNoSequenceNumber) mStream.losses.PicturesLost(cut);
    mStream.timecodeSource.Forget();
}

void KELUMPEG2Demux::OnPESPacket(VantaTSDemuxerPESPacket packet) {
    // The status is dropped on purpose: the handler has already acted on a failure, and the
    // demuxer goes on with the next packet.
    pesReceiveHandler(packet);
}

// The packet goes back to the demuxer's pool when its payload is released, unless a record keeps it.
Status KELUMPEG2Demux::pesReceiveHandler(VantaTSDemuxerPESPacket& packet) {
    // Unsigned, so that a negative stream type also compares above kAudio and is refused.
    const auto type = static_cast<UInt32>(packet.streamType);
    if (type > kAudio) {
        KEL_LOG(sMPEG2DemuxLog, 1, "unknown stream type %ld... releasing", static_cast<long>(type));
        return kNoErr;
    }
    if (type == kVideo && packet.header.ptsDTSFlags == 0) {
        KEL_LOG(sMPEG2DemuxLog, 1, "video buffer with PTS/DTS flags of 0... releasing");
        return kNoErr;
    }
    if (mRecordPool.empty()) {
        KEL_LOG(sMPEG2DemuxLog, 1, "PES Packet Info queue ran dry!");
        mStream.timecodeSource.Forget();
        return kCairnErr_PoolExhausted;
    }

    // The record stays at the front of the pool until its packet is accepted, so an early return
    // needs only to clear it. A reset in between may flush the lists, but ReturnRecord adds at the
    // back and leaves the front alone.
    PESPacketInfo& record = *mRecordPool.front();
    record = {};
    const Status status = type == kVideo ? preProcessVideoFrame(packet, record) : preProcessAudioPacket(packet, record);
    if (status != kNoErr) {
        KEL_LOG(sMPEG2DemuxLog, 1, "Could not preprocess the packet (%ld, stream type %ld), doing discontinuity reset!",
                static_cast<long>(status), static_cast<long>(type));
        record = {};
        mStream.pendingFlags |= kDiscontinuity_UnusableFormat;
        discontinuityReset(true);
        return status;
    }
    const char stream = type == kVideo ? 'V' : 'A';
    KEL_LOG(sMPEG2DemuxLog, 1, "%c - DTS = %lld, PTS = %lld, discontinityFlags = 0x%lx", stream,
            static_cast<long long>(record.dts), static_cast<long long>(record.pts),
            static_cast<unsigned long>(record.discontinuityFlags));

    // Older groups are flushed before this packet joins the lists, so the break falls between
    // them. In trick play the flags stay on the record without a reset, which would end that mode.
    if (record.discontinuityFlags != 0 && !mStream.trickPlay) {
        KEL_LOG(sMPEG2DemuxLog, 1, "discontinuity flags denote discontinuity... doing discontinuity reset");
        mStream.pendingFlags |= record.discontinuityFlags;
        discontinuityReset(true);
    }

    if (mStream.WaitingForIPicture() && type == kVideo && record.isIPicture && record.hasSequenceHeader &&
        record.frameRateValid) {
        KEL_LOG(sMPEG2DemuxLog, 1, "found I-Frame");
        mStream.gate = SyncGate::AwaitingSound;
        mStream.videoPacketNumber = 0;
        mStream.mFirstVideoDTS = record.startDTS = record.dts;
        record.sequenceNumber = 0;
    }
    if (mStream.WaitingForIPicture()) {
        // Flags are dropped only in the gate's first state. After a reset the gate is
        // AwaitingIPicture instead, and they stay pending for the picture that ends the wait.
        if (mStream.gate == SyncGate::AwaitingFirstIPicture) mStream.pendingFlags = 0;
        if (type == kAudio && mStream.losses.PlaysUnderShownPictures(record.dts))
            return PassSoundUnderShownPictures(record, packet);
        KEL_LOG(sMPEG2DemuxLog, 1, "releasing buffer because still syncing to an I-Frame");
        CountLost(record, type);
        record = {};
        return kNoErr;
    }
    // The stream order puts the next I picture before the last sound under the pictures given: that sound still goes
    // ahead of it, into the file that those pictures end.
    if (type == kAudio && !mStream.pictureGivenSinceReset && mLists.Sounds().empty() &&
        mStream.losses.PlaysUnderShownPictures(record.dts)) {
        return PassSoundUnderShownPictures(record, packet);
    }
    if (type == kAudio && mStream.gate == SyncGate::AwaitingSound) {
        // Sound from before the first picture does not open the gate: with mFirstVideoDTS at 9000,
        // sound at 8000 is passed on under the earlier pictures or counted as lost, while sound at
        // 9000 opens it.
        if (record.dts < mStream.mFirstVideoDTS) {
            if (mStream.losses.PlaysUnderShownPictures(record.dts)) return PassSoundUnderShownPictures(record, packet);
            KEL_LOG(sMPEG2DemuxLog, 1, "releasing audio buffer because its DTS < %lld (mFirstVideoDTS)",
                    static_cast<long long>(mStream.mFirstVideoDTS));
            CountLost(record, type);
            record = {};
            return kNoErr;
        }
        mStream.gate = SyncGate::Open;
        mStream.audioPacketNumber = 0;
        record.sequenceNumber = 0;
    }
    if (type == kAudio) {
        // Sound that goes on from the sound given lost nothing, whatever the pictures lost.
        const UInt32 flags = std::exchange(mStream.pendingAudioFlags, 0);
        if (!mStream.losses.FollowsSoundGiven(record.dts)) record.discontinuityFlags |= flags;
    }

    // Each call here is matched by one Released, either from the block made in LendPayload or from
    // ReturnRecord when the payload was not lent.
    sMPEG2DemuxCounters.Retained(type == kVideo);

    // The first record accepted after a break takes all the flags gathered since, and those behind
    // it take none of them.
    record.discontinuityFlags |= std::exchange(mStream.pendingFlags, 0);
    record.payload = std::move(packet.payload);
    record.bytes = record.payload->GetDataPointer();
    mRecordPool.pop_front();

    if (type == kVideo) {
        pushVideoFrameOnList(&record);
    } else {
        mLists.PushSound(&record);
    }
    processLists();
    return kNoErr;
}

// Closes the gate after a break, either letting the waiting groups out or dropping them. Callers
// set pendingFlags beforehand, because they are copied for sound here. The reset itself leaves the
// counters and losses alone, so sequence numbers run on across the break.
void KELUMPEG2Demux::discontinuityReset(bool flush) {
    if (flush) {
        flushLists();
    } else {
        releaseBuffersOnLists();
    }
    resetVAUXLists();
    mStream.gate = SyncGate::AwaitingIPicture;
    mStream.timecode.RestartHours();
    if (std::exchange(mStream.trickPlay, false)) KEL_LOG(sMPEG2DemuxLog, 1, "\ncoming out of trick play mode\n");
    mStream.pendingAudioFlags = mStream.pendingFlags;
    mStream.pictureGivenSinceReset = false;
}

// A packet that no output buffer took is given back here.
void KELUMPEG2Demux::ReturnRecord(PESPacketInfo* record) {
    // Lending moves the payload out of the record, so this test fails for a lent one, whose
    // release the block's callback counts. Each payload is thus counted once.
    if (record->payload) sMPEG2DemuxCounters.Released(record->isVideo);
    *record = {};
    mRecordPool.push_back(record);
}

// The payload, without a copy, in a block that gives the packet back to the demuxer when the last buffer that holds it
// is released, on any thread.
Ref<OrbBlockBuffer> KELUMPEG2Demux::LendPayload(Ref<OrbBlockBuffer> payload, bool isVideo) const {
    // Taken before the capture below moves the payload away.
    const MutableByteSpan memory = payload->GetDataPointer();
    const void* demuxer = mDemuxer.get();  // named only, for it may be gone by then
    return OrbBlockBuffer::CreateWithMemoryBlock(memory, [payload = std::move(payload), isVideo, demuxer]() mutable {
        KEL_LOG(sMPEG2DemuxLog, 1, "%c - pesPacketBuf = %p, tsDemuxer = %p", isVideo ? 'V' : 'A',
                static_cast<const void*>(payload.Get()), demuxer);
        sMPEG2DemuxCounters.Released(isVideo);
        payload = nullptr;
    });
}

Status KELUMPEG2Demux::makePESPacketAvailable(PESPacketInfo& record) {
    const StreamType type = record.isVideo ? kVideo : kAudio;
    const UInt32 bus = type == kVideo ? kDemuxBus_Video : kDemuxBus_Audio;
    NoteGiven(record);
    // Errors are caught here so that one costs only this packet: the record goes back to the pool
    // below on success, on failure and when the bus is not connected.
    const Status status = CatchStatus([&] {
        if (!IsOutputConnected(bus)) {
            KEL_LOG(sMPEG2DemuxLog, 1, "tossing buffer due to bus not being connected");
            return;
        }

        Ref<OrbFormatDescription> description;
        Check(type == kVideo ? processVideoFrame(record, description) : processAudioPacket(record, description));
        OrbSampleTimingInfo timing = type == kVideo ? mStream.videoTiming : mStream.audioTiming;
        // A picture that is not a reference goes out without a decode time. timing is a copy, so
        // the stream's own timing keeps its value.
        if (type == kVideo && !record.isReference) timing.decodeTimeStamp = kOrbTimeInvalid;

        // Read now, because the next statement moves the payload out of the record.
        const std::size_t size = record.payload->GetDataLength();
        Ref<OrbSampleBuffer> buffer =
            OrbSampleBuffer::Create({.data = LendPayload(std::move(record.payload), record.isVideo),
                                     .format = description,
                                     .numSamples = 1,
                                     .timing = One(timing),
                                     .sizes = One(size),
                                     .sequenceNumber = type == kVideo ? mStream.videoCounter : mStream.audioCounter,
                                     .discontinuityFlags = record.discontinuityFlags});
        if (type == kVideo) {
            Helpers::ICMUtilities::AttachMediaSampleFlagsToSampleBuffer(record.mediaSampleFlags, *buffer);
            if (record.hostTimeValid) AttachHostTime(*buffer, record.hostTime);
            if (const SMPTETime& timecode = mStream.timecode.GetOutput(); timecode.mFlags & kSMPTETimeValid) {
                AttachSMPTETime(*buffer, timecode);
                if (record.nativeFrameIndexValid) {
                    buffer->SetAttachment(kCairnSampleBufferAttachmentKey_NativeSMPTEFrameCount,
                                          record.nativeFrameIndex);
                }
            }
            // The VAUX pack takes precedence: a picture that has both kinds goes out with this one
            // alone.
            if (record.hasVAUX) {
                buffer->SetAttachment(kCairnSampleBufferAttachmentKey_HDV2_VAUX, Value::FromRecord(record.vaux));
            } else if (record.hasHDV1PackData) {
                buffer->SetAttachment(kCairnSampleBufferAttachmentKey_HDV1_PackData,
                                      Value::FromRecord(record.hdv1Pack));
            }
        }
        const auto kind = type == kVideo ? LossTracker::Kind::Pictures : LossTracker::Kind::Sound;
        // A loss is told by the next buffer of the same kind that takes it. What no buffer has
        // taken by the end is what GetLostAtEnd reports.
        if (const UInt64 lost = mStream.losses.TakeLost(kind, record.isSilence); lost > 0) {
            buffer->SetAttachment(kCairnSampleBufferAttachmentKey_BuffersLost, static_cast<SInt64>(lost));
        }
        if (type == kAudio) {
            if (const UInt64 leftOut = mStream.losses.TakeSoundLeftOut(); leftOut > 0) {
                buffer->SetAttachment(kCairnSampleBufferAttachmentKey_BuffersLeftOut, static_cast<SInt64>(leftOut));
            }
        }
        mOutputQueue.push_back({std::move(buffer), type});
    });
    if (status != kNoErr) KEL_LOG(sMPEG2DemuxLog, 1, "tossing buffer due to error %ld", static_cast<long>(status));
    ReturnRecord(&record);
    return status;
}

// Also of pictures that no output takes: the sound under them is no less whole.
void KELUMPEG2Demux::NoteGiven(const PESPacketInfo& record) {
    if (!record.isVideo) return mStream.losses.SoundGiven(record.dts);
    mStream.pictureGivenSinceReset = true;
    // The picture's own rate is preferred and the stream's is the fallback. If neither is above 0,
    // the loss tracker does not hear of this picture.
    if (const double rate = record.frameRateValid ? record.frameRate : mStream.streamFrameRate; rate > 0) {
        mStream.losses.PictureGiven(record.pts, rate);
    }
}

// Sound that comes after a loss, while the stream waits for its next I picture, goes on where it follows the sound
// given and plays under the pictures given: the loss took none of it. It goes ahead of the lists, which hold nothing
// older while the stream waits. Sound of another time, as after a join, waits.
Status KELUMPEG2Demux::PassSoundUnderShownPictures(PESPacketInfo& record, VantaTSDemuxerPESPacket& packet) {
    // Neither pendingFlags nor pendingAudioFlags are taken here, since this sound belongs before
    // the break; they stay for what comes after it. The caller gets kNoErr even if the buffer
    // could not be made, as that costs just this packet.
    KEL_LOG(sMPEG2DemuxLog, 1, "passing audio buffer that plays under the pictures given before the reset");
    sMPEG2DemuxCounters.Retained(false);
    record.payload = std::move(packet.payload);
    record.bytes = record.payload->GetDataPointer();
    mRecordPool.pop_front();
    makePESPacketAvailable(record);
    return kNoErr;
}

// Before the stream's first I picture nothing has begun, and nothing is lost.
void KELUMPEG2Demux::CountLost(const PESPacketInfo& record, UInt32 type) {
    // Reads the record's time for sound, so callers clear the record only after this call.
    if (type == kVideo) {
        if (mStream.videoCounter != kNoSequenceNumber) mStream.losses.PicturesLost(1);
        return;
    }
    if (mStream.audioCounter != kNoSequenceNumber) mStream.losses.SoundDropped(record.dts);
}

// Queues one marker for each connected output, numbered in the same sequence as its real buffers.
// Reason 2 goes out even when no picture has been numbered yet; any other reason is ignored until
// then.
void KELUMPEG2Demux::makeNoDataMarkerBuffersAvailable(SInt32 reason) {
    constexpr SInt32 kAlwaysPassedOn = 2;
    if (reason != kAlwaysPassedOn && mStream.videoCounter == kNoSequenceNumber) {
        KEL_LOG(sMPEG2DemuxLog, 1, "not sending proxy buffer since we haven't received any data yet");
        return;
    }
    // Read once, so that the video and the audio marker carry the same host time.
    const UInt64 now = GetHostTime();

    if (IsOutputConnected(kDemuxBus_Video)) {
        if (mStream.videoCounter == kNoSequenceNumber) {
            initializeVideoTimingInfo();
        } else {
            ++mStream.videoCounter;
        }
        // Made on first use and kept through resets; only _Cleanup lets go of it.
        if (!mMarkerVideoDescription) {
            mMarkerVideoDescription = Retain(MPEG2FormatDescriptions::GetProxyVideoFormatDescription());
        }
        Ref<OrbSampleBuffer> marker = CairnSampleBufferCreateNoDataMarker(reason, mMarkerVideoDescription.Get(),
                                                                          mStream.videoCounter, mStream.pendingFlags);
        if (mStream.hostTimeSeen) AttachHostTime(*marker, now);
        KEL_LOG(sMPEG2DemuxLog, 1, "putting video no-data buffer %p on queue", marker.Get());
        mOutputQueue.push_back({std::move(marker), kVideo});
        // The marker has taken the flags, and the next video buffer has to show that decode times
        // do not run on across the gap. If video is not connected, the old flags stay pending.
        mStream.pendingFlags = kDiscontinuity_DecodeTimeJump;
    }
    if (IsOutputConnected(kDemuxBus_Audio)) {
        if (mStream.audioCounter == kNoSequenceNumber) {
            // No sound has set up the timing yet, so the marker's is started at 48 kHz.
            initializeAudioTimingInfo(48000.0);
        } else {
            ++mStream.audioCounter;
        }
        // Once a real audio description is known the marker uses it, so the format does not change
        // at the gap; before that the proxy stands in.
        OrbFormatDescription* description =
            mAudioDescription ? mAudioDescription.Get() : MPEG2FormatDescriptions::GetProxyAudioFormatDescription();
        Ref<OrbSampleBuffer> marker =
            CairnSampleBufferCreateNoDataMarker(reason, description, mStream.audioCounter, mStream.pendingAudioFlags);
        if (mStream.hostTimeSeen) AttachHostTime(*marker, now);
        KEL_LOG(sMPEG2DemuxLog, 1, "putting audio no-data buffer %p on queue", marker.Get());
        mOutputQueue.push_back({std::move(marker), kAudio});
        mStream.pendingAudioFlags = kDiscontinuity_DecodeTimeJump;
    }
}

KEL_UNIT_ENTRY(CairnUnitMPEG2DemuxEntry, KELUMPEG2Demux)

}  // namespace KEL::Unit
