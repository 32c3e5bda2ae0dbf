// The movie writer's media data: each sample's bytes go into the chunk of its track, and a full chunk into the file.

#include "Bundle/Units/Helpers/FileWriters/KEL_Unit_Helpers_QTFileWriterBase.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "Bundle/Units/Helpers/Audio/AudioHelpers.h"
#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit::Helpers {
namespace {

// Collects encoded video and sound in memory, one chunk per track, and appends full chunks to the
// file. Each buffer is checked and its timing completed before the track changes; then its bytes
// are copied into the chunk and records are added to the track's samples. A record's data offset
// counts from the start of the chunk until flushBufferToFile adds the chunk's file position.
// Running totals for video and sound are kept beside the tracks. Whatever is left in the chunks at
// the end needs FlushBuffersToFile.
constinit LogModule sLog{"FileWriter.Debug"};

// Also the lower limit for a computed video chunk size.
constexpr UInt32 kDefaultChunkSize = 1 << 20;
constexpr UInt32 kLargestDefaultVideoChunkSize = 4 << 20;
constexpr std::size_t kReservedTrackSamples = 152;

// Fills in the time that a buffer lacks. Invalid durations and buffers without either time are refused.
OrbSampleTimingInfo CompleteTiming(OrbTime duration, OrbTime pts, OrbTime dts) {
    Require(duration.IsValid() && (pts.IsValid() || dts.IsValid()), kCairnErr_BadInputData);
    if (!dts.IsValid()) dts = pts;
    if (!pts.IsValid()) pts = dts;
    // Both times end up in the decode time's scale, so their values can be subtracted directly: a
    // pts of 2 at scale 24 becomes 50 when the dts has scale 600.
    if (pts.timescale != dts.timescale) pts = pts.ConvertScale(dts.timescale);
    return {duration, pts, dts};
}

// A partial sync sample passes even if it is also marked as not sync. Flags of 0 mean a sync
// sample.
bool IsSyncOrPartialSync(UInt32 flags) {
    return !(flags & mediaSampleNotSync) || (flags & mediaSamplePartialSync);
}

SMPTETime AttachedSMPTETime(const OrbSampleBuffer& buffer) {
    return GetAttachedSMPTETime(buffer).value_or(SMPTETime{});
}

// What one step of the audio loop moves into the chunk. Zero bytes tell the caller to make room
// first.
struct Portion {
    std::size_t packets = 0;
    std::size_t bytes = 0;
};

// The state of one buffer on its way into the chunk, as FitPortion needs it.
struct Room {
    std::size_t remaining;  // bytes of the buffer not yet in the chunk
    std::size_t free;       // bytes of the chunk
    std::size_t packetCount;
    std::size_t nextPacket;
};

// How much of the buffer's rest fits in the chunk: all of it, whole packets of a constant size, or whole described
// packets.
Portion FitPortion(const Room& room, std::span<const AudioStreamPacketDescription> packets, UInt32 bytesPerPacket) {
    Portion taken;
    if (room.remaining <= room.free) {
        taken.packets = room.packetCount - room.nextPacket;
        taken.bytes = room.remaining;
    } else if (packets.empty()) {
        // With 1000 bytes free and 6 per packet this takes 166 packets, 996 bytes. A packet size
        // of 0 takes nothing, which also avoids the division.
        taken.packets = bytesPerPacket ? room.free / bytesPerPacket : 0;
        taken.bytes = taken.packets * bytesPerPacket;
    } else {
        // Stops at the first packet that does not fit, so packets keep their order: with 1000
        // bytes free, sizes of 400, 400 and 300 give two packets and 800 bytes.
        while (room.nextPacket + taken.packets < packets.size() &&
               taken.bytes + packets[room.nextPacket + taken.packets].mDataByteSize <= room.free) {
            taken.bytes += packets[room.nextPacket + taken.packets].mDataByteSize;
            ++taken.packets;
        }
    }
    return taken;
}

// The movie's own atoms, and a track's with its sample descriptions and data references, take less than these; a
// sample's entries (size, decode duration, display offset, sync and dependency) and its chunk's (offset, samples) take
// less than kIndexBytesPerSample.
constexpr SInt64 kMovieIndexBytes = 64 * 1024;
constexpr SInt64 kTrackIndexBytes = 16 * 1024;
constexpr SInt64 kIndexBytesPerSample = 64;

}  // namespace

// Track data
// -----------------------------------------------------------------------------------------------------------

QTTrackData::QTTrackData(FourCC mediaType, UInt32 blockSize, UInt32 maximumChunkSize)
    : mMediaType(mediaType), mChunk(blockSize ? blockSize : QTFileWriterBase::kPageSize, maximumChunkSize) {
    // A video maximum of 0 stays undecided until the first frame, when DecideVideoChunkSize can
    // work from the frame's size and rate.
    if (mediaType == kVideoMediaType && maximumChunkSize != 0) mChunk.SetMaximumChunkSize(maximumChunkSize);
    if (mediaType == kTimeCodeMediaType) {
        // Without a given maximum, a timecode chunk is limited to one block.
        mChunk.SetMaximumChunkSize(maximumChunkSize ? maximumChunkSize : mChunk.BlockSize());
    }
    if (mediaType != kSoundMediaType) mSamples.reserve(kReservedTrackSamples);
}

// Media data
// -----------------------------------------------------------------------------------------------------------

void QTFileWriterBase::WriteMovieData(const OrbSampleBuffer& buffer, QTTrackData& track) {
    if (track.mMediaType == kVideoMediaType) return WriteVideoMovieData(buffer, track);
    if (track.mMediaType == kSoundMediaType) return WriteAudioMovieData(buffer, track);
    Throw(kCairnErr_BadInputData);
}

void QTFileWriterBase::WriteVideoMovieData(const OrbSampleBuffer& buffer, QTTrackData& track) {
    const OrbBlockBuffer* data = buffer.GetDataBuffer();
    // A video buffer has to carry exactly one frame, since one record is made from it. The refusal
    // comes before any change to the track.
    if (buffer.GetSequenceNumber() == kNoSequenceNumber || buffer.GetSampleSizeArray().size() != 1 ||
        !buffer.DataIsReady() || !data || data->GetDataLength() == 0 || !buffer.GetFormatDescription()) {
        KEL_LOG(sLog, 1, "do not have correctly formated data (%d) in sbuf %p", kCairnErr_BadInputData,
                static_cast<const void*>(&buffer));
        Throw(kCairnErr_BadInputData);
    }
    OrbSampleTimingInfo timing;
    if (const Status status = CatchStatus([&] {
            timing =
                CompleteTiming(buffer.GetDuration(), buffer.GetPresentationTimeStamp(), buffer.GetDecodeTimeStamp());
        })) {
        KEL_LOG(sLog, 1, "do not have a valid duration, or pts or dts time in sbuf %p",
                static_cast<const void*>(&buffer));
        Throw(status);
    }
    const UInt32 size = static_cast<UInt32>(data->GetDataLength());

    const UInt64 number = buffer.GetSequenceNumber();
    // A gap in the numbers, such as 9 after 7, is logged and the frame is still written. The first
    // buffer has no predecessor to compare with.
    if (track.mLastSequenceNumber != kNoSequenceNumber && number != track.mLastSequenceNumber + 1) {
        KEL_LOG(sLog, 1, "'%s' Dropped Frames!!!", FourCCString(track.mMediaType).c_str());
    }
    track.mLastSequenceNumber = number;

    QTTrackSampleData record{.formatDescription = Retain(buffer.GetFormatDescription()),
                             .timingInfo = timing,
                             .smpteTime = AttachedSMPTETime(buffer)};
    // Uses the buffer's own time, before the record's copy is adjusted further down.
    if (timing.presentationTimeStamp < mVideo.earliestPTS) mVideo.earliestPTS = timing.presentationTimeStamp;
    // Settled from the first frame's rate and then kept: 30 frames per second and a chunk duration
    // of 0.5 s give 15.
    if (mVideoFramesPerChunk == 0) {
        mVideoFramesPerChunk = static_cast<UInt32>(std::lround(FrameRate(timing) * mVideoChunkDuration));
    }

    record.mediaSampleFlags = 0;
    // If the flags cannot be read they stay 0, and the frame is treated as a sync sample.
    CatchStatus([&] { record.mediaSampleFlags = ICMUtilities::GetMediaSampleFlagsFromSampleBuffer(buffer); });
    bool endsChunk = false;
    if (IsSyncOrPartialSync(record.mediaSampleFlags)) {
        // The frame count ends a chunk only in front of a sync frame. With 15 frames per chunk and
        // a sync frame every 12, the chunk goes on past frame 12 and ends after 24, unless space
        // runs out earlier.
        endsChunk = track.mChunk.SamplesInBuffer() >= mVideoFramesPerChunk;
    } else {
        track.mDependency = VideoSampleDependency::HasNonSyncSamples;
    }
    // Must come before the chunk is sized, because DecideVideoChunkSize divides the track's time
    // scale by its sample duration.
    if (track.mSamples.empty()) {
        SetFirstTimingInfo(timing, track, mVideo.run);
        mVideo.timeScale = track.mTimeScale;
        mVideo.sampleDuration = track.mSampleDuration;
    }

    ChunkBuffer& chunk = track.mChunk;
    if (endsChunk || size > chunk.GetFreeBytes()) {
        // The flush comes first so that the chunk is empty when its size changes; on an empty
        // chunk it does nothing. A frame larger than the whole buffer then raises the maximum to
        // its own size. If the flush fails, its error leaves this method before the frame is
        // recorded.
        do {
            flushBufferToFile(track);
            if (chunk.MaximumChunkSize() == 0) DecideVideoChunkSize(track, size);
            if (size > chunk.GetBufferSize()) {
                KEL_LOG(sLog, 1, "resetting max chunk size from %u to data length of %u", chunk.GetBufferSize(), size);
                chunk.SetMaximumChunkSize(size);
                KEL_LOG(sLog, 1, "reset maximum chunk size to %u", chunk.MaximumChunkSize());
            }
        } while (size > chunk.GetFreeBytes());
    }
    data->CopyDataBytes(0, chunk.Space(size));

    // Read before Commit, so it is the position where this frame begins. With 3000 bytes already
    // in the chunk the offset is 3000.
    record.sampleReference = {.dataOffset = chunk.BytesInBuffer(),
                              .dataSize = size,
                              .durationPerSample = track.mSampleDuration,
                              .numberOfSamples = 1};
    record.decodeDuration = track.mSampleDuration;

    const SInt64 index = std::ssize(track.mSamples);
    mMediaTimes.adjustPTSAndDTS(record.timingInfo, index, mVideo.run.firstDecodeTime, mVideo.run.firstSampleIndex,
                                mVideo.sampleDuration);
    // The previous frame's duration was provisional and can be settled now that the next decode
    // time is known. Its old value leaves the total before the new one enters: a total of 3000
    // with a provisional 1000 that becomes 2000 ends at 4000.
    if (!track.mSamples.empty()) {
        QTTrackSampleData& previous = track.mSamples.back();
        mVideo.mediaDuration -=
            SInt64{previous.sampleReference.durationPerSample} * previous.sampleReference.numberOfSamples;
        previous.sampleReference.durationPerSample = AdjustVideoSampleDuration(record.timingInfo, index);
        mVideo.mediaDuration +=
            SInt64{previous.sampleReference.durationPerSample} * previous.sampleReference.numberOfSamples;
        previous.decodeDuration = previous.sampleReference.durationPerSample;
        mVideo.end.ShownBefore(previous.timingInfo.presentationTimeStamp.value,
                               previous.sampleReference.durationPerSample);
    }
    // Until another frame comes, this one lasts until the latest frame shown so far has ended, so that the media keeps
    // the time of a last frame that stands for dropped ones, also when decode times lag behind the display times. The
    // track itself ends with that latest frame (InsertMediaRange). The media's display must reach it too: when no frame
    // before this one is shown until about then, this one is, also when it is shown closer to its decode time than the
    // first frame, as an encoder's last B frame is.
    const SInt64 pts = record.timingInfo.presentationTimeStamp.value;
    mVideo.end.Add(pts, pts + timing.duration.ConvertScale(mVideo.timeScale).value);
    if (mVideo.run.firstSampleIndex == 0) {
        const OrbSampleTimingInfo& first =
            track.mSamples.empty() ? record.timingInfo : track.mSamples.front().timingInfo;
        const SInt64 reach =
            mVideo.end.Reach(pts, record.timingInfo.decodeTimeStamp.value,
                             first.presentationTimeStamp.value - first.decodeTimeStamp.value, mVideo.sampleDuration);
        // The reach may lengthen the provisional duration but not shorten it: with a sample
        // duration of 1001, a reach of 3003 is taken and one of 900 is ignored. The upper bound
        // keeps the value within the 32-bit field.
        if (reach > record.sampleReference.durationPerSample && reach <= INT32_MAX) {
            record.sampleReference.durationPerSample = static_cast<TimeValue>(reach);
            record.decodeDuration = reach;
        }
    }
    ++mVideo.sampleCount;
    // Includes the provisional duration, which the next frame's call takes out again.
    mVideo.mediaDuration += SInt64{record.sampleReference.durationPerSample} * record.sampleReference.numberOfSamples;
    track.mSamples.push_back(std::move(record));
    // The record is added before Commit, so the index passed is this frame's own. The chunk uses
    // such an index to know where its unflushed records start.
    chunk.Commit(size, 1, track.mSamples.size() - 1);
}

// Half a second of frames, within 1 to 4 MiB, unless an option fixed the size.
void QTFileWriterBase::DecideVideoChunkSize(QTTrackData& track, UInt32 frameSize) {
    KEL_LOG(sLog, 1, "computing max chunk size");
    // A sample duration of 0 gives no rate and leads to the default size instead of a division by
    // zero.
    const float rate = track.mSampleDuration == 0
                           ? 0.0f
                           : static_cast<float>(track.mTimeScale) / static_cast<float>(track.mSampleDuration);
    UInt32 size = kDefaultChunkSize;
    if (rate == 0) {
        KEL_LOG(sLog, 1, "setting chunk size to the default size of %u", size);
    } else {
        // Time scale 30000 and duration 1001 give 29.97 frames per second, and half of that rounds
        // to 15. Frames of 100000 bytes make 1500000, which is kept; frames of 50000 make 750000,
        // which is raised to 1048576.
        const auto frames = static_cast<UInt32>(std::lround(rate * 0.5f));
        size = frames * frameSize;
        KEL_LOG(sLog, 1, "setting chunk size to %u based on data length of %u and frame rate / 2 of %u (%d : %d)", size,
                frameSize, frames, track.mSampleDuration, track.mTimeScale);
        if (size < kDefaultChunkSize) {
            KEL_LOG(sLog, 1, "pinning chunk size from %u to %u", size, kDefaultChunkSize);
            size = kDefaultChunkSize;
        } else if (size > kLargestDefaultVideoChunkSize) {
            // Rounds down to whole frames: 15 frames of 300000 bytes exceed 4194304, so 13 frames,
            // 3900000 bytes, are used. A frame above 4 MiB gives 0 and falls back to the default,
            // which the caller then raises to the frame's size.
            UInt32 pinned = kLargestDefaultVideoChunkSize / frameSize * frameSize;
            if (pinned == 0) pinned = kDefaultChunkSize;
            KEL_LOG(sLog, 1, "pinning chunk size from %u to %u", size, pinned);
            size = pinned;
        }
    }
    track.mChunk.SetMaximumChunkSize(size);
    KEL_LOG(sLog, 1, "ultimate max chunk size used:  %u", track.mChunk.MaximumChunkSize());
}

void QTFileWriterBase::WriteAudioMovieData(const OrbSampleBuffer& buffer, QTTrackData& track) {
    const OrbBlockBuffer* block = buffer.GetDataBuffer();
    OrbFormatDescription* format = buffer.GetFormatDescription();
    if (buffer.GetSequenceNumber() == kNoSequenceNumber || buffer.GetSampleSizeArray().empty() ||
        !buffer.DataIsReady() || !block || block->GetDataLength() == 0 || !format ||
        buffer.GetSampleTimingInfoArray().empty()) {
        KEL_LOG_ERROR("### Err %d", kCairnErr_BadInputData);
        Throw(kCairnErr_BadInputData);
    }
    const std::vector<AudioStreamPacketDescription> packets = buffer.GetAudioStreamPacketDescriptions();
    const std::size_t packetCount = packets.empty() ? buffer.GetNumSamples() : packets.size();
    // Packet descriptions are either absent or one for each sample. Otherwise the records could
    // not be matched to the packets.
    Require(packets.empty() || packets.size() == buffer.GetNumSamples(), kCairnErr_BadInputData);

    // Refuses bad timing before the sequence number, the totals or the chunk are touched.
    const std::vector<OrbSampleTimingInfo> timing = CompletedAudioTiming(buffer, packets.empty());
    if (timing[0].presentationTimeStamp < mSound.earliestPTS) mSound.earliestPTS = timing[0].presentationTimeStamp;
    const UInt64 number = buffer.GetSequenceNumber();
    if (track.mLastSequenceNumber != kNoSequenceNumber && number != track.mLastSequenceNumber + 1) {
        KEL_LOG(sLog, 1, "'%s' Dropped Frames!!!", FourCCString(track.mMediaType).c_str());
    }
    track.mLastSequenceNumber = number;

    const AudioStreamBasicDescription& asbd = format->GetStreamBasicDescription();
    ChunkBuffer& chunk = track.mChunk;
    // The first buffer's format decides the chunk size and the track's time scale.
    if (!chunk.HasBuffer()) DecideAudioChunkSize(track, *format);

    std::vector<std::byte> scratch;
    const ByteSpan bytes = block->AccessDataBytes(scratch);
    const UInt32 bytesPerPacket = asbd.mBytesPerPacket;
    // A format that gives no frames per packet counts one, so that sample counts do not become 0.
    const UInt32 framesPerPacket = std::max<UInt32>(asbd.mFramesPerPacket, 1);
    std::size_t remaining = bytes.size();
    std::size_t offset = 0;
    std::size_t nextPacket = 0;
    bool first = true;
    // Each pass moves as much as fits, so one buffer may be spread over several chunks. A pass
    // that moves nothing makes room and tries again.
    while (remaining > 0 && nextPacket < std::max<std::size_t>(packetCount, 1)) {
        const std::size_t free = chunk.GetFreeBytes();
        const auto [packetsTaken, bytesTaken] =
            FitPortion({.remaining = remaining, .free = free, .packetCount = packetCount, .nextPacket = nextPacket},
                       packets, bytesPerPacket);
        if (bytesTaken == 0) {
            // A packet that is larger than an empty buffer gets a buffer of its own size.
            if (chunk.BytesInBuffer() == 0) {
                // For packets without descriptions the whole rest is allowed for, because with a
                // packet size of 0 FitPortion can take the rest only in one piece.
                const std::size_t packet = packets.empty() ? std::max<std::size_t>(bytesPerPacket, remaining)
                                                           : packets[nextPacket].mDataByteSize;
                chunk.SetMaximumChunkSize(static_cast<UInt32>(packet));
            } else {
                flushBufferToFile(track);
            }
            continue;
        }
        CopyBytes(bytes.subspan(offset, bytesTaken), chunk.Space(static_cast<UInt32>(bytesTaken)));

        const std::size_t firstNew = track.mSamples.size();
        if (packets.empty()) {
            // Packets of a constant size share one record for each portion, counted in frames of
            // duration 1: 166 packets of one frame become 166 samples in 996 bytes.
            track.mSamples.push_back(
                {.sampleReference = {.dataOffset = chunk.BytesInBuffer(),
                                     .dataSize = static_cast<UInt32>(bytesTaken),
                                     .durationPerSample = 1,
                                     .numberOfSamples = static_cast<UInt32>(packetsTaken * framesPerPacket)},
                 .formatDescription = Retain(format),
                 .timingInfo = timing[0]});
        } else {
            // Described packets get a record each, with offsets that run on from the chunk's fill:
            // at 3000 bytes, packets of 400 and 380 start at 3000 and 3400.
            SInt64 running = chunk.BytesInBuffer();
            for (std::size_t p = nextPacket; p < nextPacket + packetsTaken; ++p) {
                // A packet's own frame count goes before the format's constant one.
                const UInt32 frames =
                    packets[p].mVariableFramesInPacket ? packets[p].mVariableFramesInPacket : framesPerPacket;
                track.mSamples.push_back({.sampleReference = {.dataOffset = running,
                                                              .dataSize = packets[p].mDataByteSize,
                                                              .durationPerSample = static_cast<TimeValue>(frames),
                                                              .numberOfSamples = 1},
                                          .formatDescription = Retain(format),
                                          .timingInfo = timing.size() == packetCount ? timing[p] : timing[0]});
                running += packets[p].mDataByteSize;
            }
        }
        // The SMPTE time belongs to the start of the buffer, so just its first record carries it,
        // also when later portions land in other chunks.
        if (first) track.mSamples[firstNew].smpteTime = AttachedSMPTETime(buffer);
        first = false;
        for (std::size_t i = firstNew; i < track.mSamples.size(); ++i) {
            const SampleReference64Record& reference = track.mSamples[i].sampleReference;
            mSound.sampleCount += reference.numberOfSamples;
            mSound.mediaDuration += SInt64{reference.numberOfSamples} * reference.durationPerSample;
        }
        // Comes after the records, whose offsets were read from the fill level that this call
        // advances. The count passed is of records, not of sound frames.
        chunk.Commit(static_cast<UInt32>(bytesTaken), static_cast<UInt32>(track.mSamples.size() - firstNew), firstNew);
        remaining -= bytesTaken;
        offset += bytesTaken;
        nextPacket += packetsTaken;
    }
}

// The buffer's timing, each entry completed; a buffer without packet descriptions has one entry for all its samples.
std::vector<OrbSampleTimingInfo> QTFileWriterBase::CompletedAudioTiming(const OrbSampleBuffer& buffer,
                                                                        bool onePerBuffer) const {
    std::vector<OrbSampleTimingInfo> timing(buffer.GetSampleTimingInfoArray().begin(),
                                            buffer.GetSampleTimingInfoArray().end());
    // The single entry has to cover the whole buffer, so its duration becomes that of the buffer.
    // The caller has made sure that there is a first entry.
    if (onePerBuffer) timing[0].duration = buffer.GetDuration();
    for (OrbSampleTimingInfo& entry : timing) {
        // One entry that cannot be completed refuses the whole buffer.
        if (const Status status = CatchStatus(
                [&] { entry = CompleteTiming(entry.duration, entry.presentationTimeStamp, entry.decodeTimeStamp); })) {
            KEL_LOG(sLog, 1, "do not have a valid duration, or pts or dts time for sbuf %p",
                    static_cast<const void*>(&buffer));
            KEL_LOG_ERROR("### Err %d", status);
            Throw(status);
        }
    }
    return timing;
}

// A chunk holds the audio chunk duration of the largest packets, in whole blocks, unless a maximum is set lower.
void QTFileWriterBase::DecideAudioChunkSize(QTTrackData& track, OrbFormatDescription& format) {
    const AudioStreamBasicDescription& asbd = format.GetStreamBasicDescription();
    // At 48000 Hz, 1024 frames per packet and 0.5 s this is 23.4375 packets. Formats that give no
    // frames per packet are reckoned with 8192.
    const double packetsPerChunk = asbd.mFramesPerPacket
                                       ? asbd.mSampleRate / asbd.mFramesPerPacket * mAudioChunkDuration
                                       : asbd.mSampleRate / 8192 * mAudioChunkDuration;
    const UInt32 maximumPacket = Audio::GetMaximumBytesPerPacketForFormat(format);
    // Adding 1 before the fraction is cut off gives at least one block: 23.4375 packets of at most
    // 2000 bytes are 46875 bytes, or 11.44 blocks of 4096, which become 12 blocks and 49152 bytes.
    const auto blocks =
        static_cast<UInt32>(static_cast<float>(packetsPerChunk * maximumPacket / track.mChunk.BlockSize() + 1.0));
    UInt32 size = track.mChunk.BlockSize() * blocks;
    const UInt32 maximum = track.mChunk.MaximumChunkSize();
    if (maximum != 0 && maximum < size) size = maximum;
    track.mChunk.SetBufferSize(size);
    // Sound durations are counted in frames, so the sample rate is the time scale. The first sound
    // track to get here sets the scale of the sound totals.
    track.mTimeScale = static_cast<SInt32>(asbd.mSampleRate);
    if (mSound.timeScale == 0) mSound.timeScale = track.mTimeScale;
}

// Writes the chunk with its padding, turns its records' offsets into file positions and empties
// it. A failed write is passed on to the caller.
void QTFileWriterBase::flushBufferToFile(QTTrackData& track) {
    ChunkBuffer& chunk = track.mChunk;
    if (chunk.BytesInBuffer() == 0) return;
    const ByteSpan padded = chunk.Padded();
    const auto size = static_cast<UInt32>(padded.size());
    // Taken before Append, which moves the write position on.
    const SInt64 at = GetWriteOffset();
    const Status status = CatchStatus([&] { Append(padded); });
    if (status != kNoErr) {
        // The movie must not point at bytes that are not there: the chunk's records go.
        KEL_LOG(sLog, 1, "DataHWrite64 returned error %d!!!", status);
        track.mSamples.erase(track.mSamples.begin() + static_cast<std::ptrdiff_t>(chunk.FirstUnflushedSample()),
                             track.mSamples.end());
    } else {
        KEL_LOG(sLog, 1, "'%s' wrote %8u bytes (of %8u bytes, %3u samples) to DISK at %12" PRId64,
                FourCCString(track.mMediaType).c_str(), size, chunk.BytesInBuffer(), chunk.SamplesInBuffer(), at);
        // Starts at this chunk's first record, as earlier ones already hold file positions. A
        // chunk written at 1048576 moves an offset of 3000 to 1051576.
        for (std::size_t i = chunk.FirstUnflushedSample(); i < track.mSamples.size(); ++i) {
            QTTrackSampleData& sample = track.mSamples[i];
            sample.sampleReference.dataOffset += at;
            sample.dataOffset = sample.sampleReference.dataOffset;
        }
        if (!track.mSamples.empty()) track.mSamples.back().lastInChunk = true;
        // Read before RecordWritten, which may replace it, so that the log can show the old value.
        const UInt32 largest = chunk.LargestChunkSize();
        if (chunk.RecordWritten(size)) {
            KEL_LOG(sLog, 1, "updating largest chunk size from %d to %d", static_cast<int>(largest),
                    static_cast<int>(size));
        }
    }
    // Emptied after a failure too, and before the error leaves, so that a later flush does not
    // write bytes whose records are gone.
    chunk.Clear();
    Check(status);
}

void QTFileWriterBase::FlushBuffersToFile() {
    for (const auto& track : mTrackData) {
        if (track->mSamples.empty()) continue;
        // An error in one track is logged and does not keep the others from being flushed.
        if (const Status status = CatchStatus([&] { flushBufferToFile(*track); })) {
            KEL_LOG(sLog, 1, "'%s' could not be flushed (%d)", FourCCString(track->mMediaType).c_str(), status);
        }
    }
}

// Adds what the chunks still hold, with padding, to an allowance for the index. The samples
// already in the file count as well, because their index entries are still to come: two tracks
// with 1000 samples in all and empty chunks give 65536 + 2 * 16384 + 64000 = 162304 bytes.
SInt64 QTFileWriterBase::GetUnwrittenBytesEstimate() const {
    SInt64 bytes = kMovieIndexBytes;
    for (const auto& track : mTrackData) {
        bytes += track->mChunk.PaddedSize();
        bytes += kTrackIndexBytes + kIndexBytesPerSample * static_cast<SInt64>(track->mSamples.size());
    }
    return bytes;
}

}  // namespace KEL::Unit::Helpers
