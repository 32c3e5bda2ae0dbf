#include "Bundle/Units/Helpers/FileWriters/KEL_Unit_Helpers_QTFileWriterBase.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Bundle/Units/Helpers/Audio/AudioHelpers.h"
#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Bundle/Utility/Logging.h"
#include "Bundle/Utility/Preferences.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Movie/Fonts.h"
#include "Platform/Movie/MovieFile.h"

namespace KEL::Unit::Helpers {
namespace {

constinit LogModule sLog{"FileWriter.Debug"};

constexpr UInt32 kDefaultChunkSize = 1 << 20;
constexpr UInt32 kLargestDefaultVideoChunkSize = 4 << 20;
constexpr std::size_t kReservedTrackSamples = 152;

UInt32 RoundUp(UInt64 size, UInt32 block) {
    return static_cast<UInt32>((size + block - 1) / block * block);
}

double FrameRate(const OrbSampleTimingInfo& timing) {
    return static_cast<double>(timing.duration.timescale) / static_cast<double>(timing.duration.value);
}

bool Is23976(double rate) {
    return std::abs(rate - 23.976) < 0.01;
}

// Fills in the time that a buffer lacks. Invalid durations and buffers without either time are refused.
OrbSampleTimingInfo CompleteTiming(OrbTime duration, OrbTime pts, OrbTime dts) {
    Require(duration.IsValid() && (pts.IsValid() || dts.IsValid()), kCairnErr_BadInputData);
    if (!dts.IsValid()) dts = pts;
    if (!pts.IsValid()) pts = dts;
    if (pts.timescale != dts.timescale) pts = pts.ConvertScale(dts.timescale);
    return {duration, pts, dts};
}

// The nominal timecode rate of each SMPTE time type.
struct TimeCodeRate {
    double framesPerSecond;
    bool dropFrame;
};

std::optional<TimeCodeRate> NominalRate(UInt32 type) {
    static constexpr TimeCodeRate kRates[] = {{24, false},    {25, false},   {30, true},  {30, false},
                                              {29.97, false}, {29.97, true}, {60, false}, {59.94, false},
                                              {59.94, true},  {59.94, true}, {50, false}};
    if (type < std::size(kRates)) return kRates[type];
    return std::nullopt;
}

bool IsSyncOrPartialSync(UInt32 flags) {
    return !(flags & mediaSampleNotSync) || (flags & mediaSamplePartialSync);
}

SMPTETime AttachedSMPTETime(const OrbSampleBuffer& buffer) {
    return GetAttachedSMPTETime(buffer).value_or(SMPTETime{});
}

// Says on the diagnostics stream why two sound descriptions differ: the stream format, then the channel layouts, then
// the cookies.
void doAudioDescriptionDebugComparison(std::size_t index, const OrbFormatDescription* last,
                                       const OrbFormatDescription* current) {
    KEL_LOG_ERROR("Cairn: doAudioDescriptionDebugComparison: OrbFormatDescriptionEqual() returns false at index %zu!",
                  index);
    KEL_LOG_ERROR("lastDescriptionRef = %p, currDescriptionRef = %p", static_cast<const void*>(last),
                  static_cast<const void*>(current));
    if (!last || !current) return;
    const AudioStreamBasicDescription& a = last->GetStreamBasicDescription();
    const AudioStreamBasicDescription& b = current->GetStreamBasicDescription();
    const auto mark = [](bool differ) { return differ ? '!' : ' '; };
    KEL_LOG_ERROR("mSampleRate:       %c %lf : %lf", mark(a.mSampleRate != b.mSampleRate), a.mSampleRate,
                  b.mSampleRate);
    KEL_LOG_ERROR("mFormatID:         %c 0x%x : 0x%x", mark(a.mFormatID != b.mFormatID), a.mFormatID, b.mFormatID);
    KEL_LOG_ERROR("mFormatFlags:      %c 0x%x : 0x%x", mark(a.mFormatFlags != b.mFormatFlags), a.mFormatFlags,
                  b.mFormatFlags);
    KEL_LOG_ERROR("mBytesPerPacket:   %c %u : %u", mark(a.mBytesPerPacket != b.mBytesPerPacket), a.mBytesPerPacket,
                  b.mBytesPerPacket);
    KEL_LOG_ERROR("mFramesPerPacket:  %c %u : %u", mark(a.mFramesPerPacket != b.mFramesPerPacket), a.mFramesPerPacket,
                  b.mFramesPerPacket);
    KEL_LOG_ERROR("mBytesPerFrame:    %c %u : %u", mark(a.mBytesPerFrame != b.mBytesPerFrame), a.mBytesPerFrame,
                  b.mBytesPerFrame);
    KEL_LOG_ERROR("mChannelsPerFrame: %c %u : %u", mark(a.mChannelsPerFrame != b.mChannelsPerFrame),
                  a.mChannelsPerFrame, b.mChannelsPerFrame);
    KEL_LOG_ERROR("mBitsPerChannel:   %c %u : %u", mark(a.mBitsPerChannel != b.mBitsPerChannel), a.mBitsPerChannel,
                  b.mBitsPerChannel);
    if (!(a == b)) {
        KEL_LOG_ERROR("ASBD inequality");
        return;
    }

    const std::optional<AudioChannelLayout>& lastLayout = last->GetChannelLayout();
    const std::optional<AudioChannelLayout>& currLayout = current->GetChannelLayout();
    const auto layoutSize = [](const AudioChannelLayout& layout) {
        return 12 + 20 * layout.mChannelDescriptions.size();
    };
    if (lastLayout.has_value() != currLayout.has_value()) {
        KEL_LOG_ERROR("lastACLIsPresent (%d) != currACLIsPresent (%d)", lastLayout.has_value(), currLayout.has_value());
        return;
    }
    if (!lastLayout) {
        KEL_LOG_ERROR("no channel layouts");
    } else if (layoutSize(*lastLayout) != layoutSize(*currLayout)) {
        KEL_LOG_ERROR("lastACLSize (%zu) != currACLSize (%zu)", layoutSize(*lastLayout), layoutSize(*currLayout));
        return;
    } else {
        KEL_LOG_ERROR("mChannelLayoutTag:          %c 0x%x : 0x%x",
                      mark(lastLayout->mChannelLayoutTag != currLayout->mChannelLayoutTag),
                      lastLayout->mChannelLayoutTag, currLayout->mChannelLayoutTag);
        KEL_LOG_ERROR("mChannelBitmap:             %c 0x%x : 0x%x",
                      mark(lastLayout->mChannelBitmap != currLayout->mChannelBitmap), lastLayout->mChannelBitmap,
                      currLayout->mChannelBitmap);
        KEL_LOG_ERROR("mNumberChannelDescriptions: %c %zu : %zu",
                      mark(lastLayout->mChannelDescriptions.size() != currLayout->mChannelDescriptions.size()),
                      lastLayout->mChannelDescriptions.size(), currLayout->mChannelDescriptions.size());
    }

    const ByteSpan lastCookie = last->GetMagicCookie();
    const ByteSpan currCookie = current->GetMagicCookie();
    if (lastCookie.empty() != currCookie.empty()) {
        KEL_LOG_ERROR("lastCookieIsPresent (%d) != currCookieIsPresent (%d)", !lastCookie.empty(), !currCookie.empty());
    } else if (lastCookie.empty()) {
        KEL_LOG_ERROR("no cookies");
    } else if (lastCookie.size() != currCookie.size()) {
        KEL_LOG_ERROR("lastCookieSize (%zu) != currCookieSize (%zu)", lastCookie.size(), currCookie.size());
    } else {
        KEL_LOG_ERROR("cookies are the same size");
    }
}

}  // namespace

// Track data
// -----------------------------------------------------------------------------------------------------------

QTTrackData::QTTrackData(FourCC mediaType, UInt32 blockSize, UInt32 maximumChunkSize)
    : mMediaType(mediaType), mBlockSize(blockSize ? blockSize : QTFileWriterBase::kPageSize) {
    if (mediaType == kVideoMediaType && maximumChunkSize != 0) SetMaximumChunkSize(maximumChunkSize);
    if (mediaType == kTimeCodeMediaType) SetMaximumChunkSize(maximumChunkSize ? maximumChunkSize : mBlockSize);
    if (mediaType != kSoundMediaType) mSamples.reserve(kReservedTrackSamples);
}

void QTTrackData::SetMaximumChunkSize(UInt32 size) {
    const UInt32 capacity = RoundUp(std::max<UInt32>(size, 1), mBlockSize);
    mBuffer.assign(capacity, std::byte{0});
    mMaximumChunkSize = capacity;
}

// Construction
// ---------------------------------------------------------------------------------------------------------

QTFileWriterBase::QTFileWriterBase(const Path& path, bool graphIsRunning, KELFileManager& fileManager,
                                   bool legacyVideoTimeScaleMode)
    : FileWriterBase(path, graphIsRunning, fileManager), mNLELegacyVideoTimeScaleModeEnabled(legacyVideoTimeScaleMode) {
    _InitializeCommon();
    WriteHeader();
}

QTFileWriterBase::QTFileWriterBase(QTFileWriterBase* previous)
    : FileWriterBase(previous), mNLELegacyVideoTimeScaleModeEnabled(previous->mNLELegacyVideoTimeScaleModeEnabled) {
    _InitializeCommon();
    mTimecodeTrackEnabled = previous->mTimecodeTrackEnabled;
    mVideoTrackDimensionsAdjustmentUsingPASPEnabled = previous->mVideoTrackDimensionsAdjustmentUsingPASPEnabled;
    mAudioChunkDuration = previous->mAudioChunkDuration;
    mVideoChunkDuration = previous->mVideoChunkDuration;
    mAudioChunkBlockSize = previous->mAudioChunkBlockSize;
    mVideoChunkBlockSize = previous->mVideoChunkBlockSize;
    mMaximumAudioChunkSize = previous->mMaximumAudioChunkSize;
    mMaximumVideoChunkSize = previous->mMaximumVideoChunkSize;
    mNumberOfAudioFramesToTrim = previous->mNumberOfAudioFramesToTrim;
    mNumberOfVideoFramesToTrim = previous->mNumberOfVideoFramesToTrim;
    mVideoFramesPerChunk = previous->mVideoFramesPerChunk;
    previous->mNextQTFileWriter = this;
}

QTFileWriterBase::~QTFileWriterBase() {
    for (const auto& track : mTrackData) {
        KEL_LOG(sLog, 1, "%s : deleting track data = %p", FourCCString(track->mMediaType).c_str(),
                static_cast<void*>(track.get()));
    }
}

void QTFileWriterBase::_InitializeCommon() {
    mVideoRun = {};
    mTimeCodeRun = {};
    mInOutTimeScale = 0;
    mAudioSampleCount = mAudioMediaDuration = mVideoSampleCount = mVideoMediaDuration = mTimeCodeSampleCount = 0;
    mTimeCodeRateRatio = 1.0;
    mMovieInPointPTS = mMovieOutPointPTS = kOrbTimeInvalid;
    mVideoTimeScale = mTimeCodeTimeScale = mAudioTimeScale = 0;
    mVideoSampleDuration = mTimeCodeSampleDuration = 0;
    mAudioDurationTrimTime = mVideoDurationTrimTime = 0;
    mNumAudioTracks = mNumVideoTracks = 0;
    mLastTimeCodeCounter = 0;
    mTrimDurations = mTimeCodeRateMatches = mHaveValidTimeCode = mWritingMovie = false;
    mEarliestAudioPTS = mEarliestVideoPTS = mEarliestTimeCodePTS = kOrbTimePositiveInfinity;
}

// A writer whose header cannot be written has no file.
void QTFileWriterBase::WriteHeader() {
    if (!HasFile()) return;
    CatchStatus([&] { Append(MakeMovieFileHeader()); });
}

QTTrackData& QTFileWriterBase::AddTrack(FourCC mediaType) {
    UInt32 blockSize = 0;
    UInt32 maximumChunkSize = 0;
    if (mediaType == kSoundMediaType) {
        blockSize = mAudioChunkBlockSize;
        maximumChunkSize = mMaximumAudioChunkSize;
        ++mNumAudioTracks;
    } else if (mediaType == kVideoMediaType) {
        blockSize = mVideoChunkBlockSize;
        maximumChunkSize = mMaximumVideoChunkSize;
        ++mNumVideoTracks;
    } else {
        Require(mediaType == kTimeCodeMediaType, kErr_Param);
    }
    QTTrackData& track =
        *mTrackData.emplace_back(std::make_unique<QTTrackData>(mediaType, blockSize, maximumChunkSize));
    KEL_LOG(sLog, 1, "%s : created track data = %p, maximum chunk size of %u", FourCCString(mediaType).c_str(),
            static_cast<void*>(&track), track.mMaximumChunkSize);
    return track;
}

void QTFileWriterBase::SetMovieInPointPTS(OrbTime inPoint) {
    mMovieInPointPTS = inPoint;
    mInOutTimeScale = inPoint.timescale;
}

void QTFileWriterBase::SetMovieOutPointPTS(OrbTime outPoint) {
    mMovieOutPointPTS = outPoint;
    mInOutTimeScale = mMovieInPointPTS.IsValid() ? mMovieInPointPTS.timescale : 0;
}

void QTFileWriterBase::SyncFileWriters(QTFileWriterBase& video, QTFileWriterBase& audio) {
    audio.mVideoSampleDuration = video.mVideoSampleDuration;
    video.mAudioTimeScale = audio.mAudioTimeScale;
    audio.mVideoTimeScale = video.mVideoTimeScale;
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
    if (track.mLastSequenceNumber != kNoSequenceNumber && number != track.mLastSequenceNumber + 1) {
        KEL_LOG(sLog, 1, "'%s' Dropped Frames!!!", FourCCString(track.mMediaType).c_str());
    }
    track.mLastSequenceNumber = number;

    QTTrackSampleData record{.formatDescription = Retain(buffer.GetFormatDescription()),
                             .timingInfo = timing,
                             .smpteTime = AttachedSMPTETime(buffer)};
    if (timing.presentationTimeStamp < mEarliestVideoPTS) mEarliestVideoPTS = timing.presentationTimeStamp;
    if (mVideoFramesPerChunk == 0) {
        mVideoFramesPerChunk = static_cast<UInt32>(FrameRate(timing) * mVideoChunkDuration + 0.5);
    }

    record.mediaSampleFlags = 0;
    CatchStatus([&] { record.mediaSampleFlags = ICMUtilities::GetMediaSampleFlagsFromSampleBuffer(buffer); });
    bool endsChunk = false;
    if (IsSyncOrPartialSync(record.mediaSampleFlags)) {
        endsChunk = track.mSamplesInBuffer >= mVideoFramesPerChunk;
    } else {
        track.mHasNonSyncSamples = true;
    }
    if (track.mSamples.empty()) {
        SetFirstTimingInfo(timing, 0, track.mTimeScale, track.mSampleDuration, mVideoRun);
        mVideoTimeScale = track.mTimeScale;
        mVideoSampleDuration = track.mSampleDuration;
    }

    if (endsChunk || size > track.GetFreeBytes()) {
        do {
            flushBufferToFile(track);
            if (track.mMaximumChunkSize == 0) DecideVideoChunkSize(track, size);
            if (size > track.GetBufferSize()) {
                KEL_LOG(sLog, 1, "resetting max chunk size from %u to data length of %u", track.GetBufferSize(), size);
                track.SetMaximumChunkSize(size);
                KEL_LOG(sLog, 1, "reset maximum chunk size to %u", track.mMaximumChunkSize);
            }
        } while (size > track.GetFreeBytes());
    }
    data->CopyDataBytes(0, MutableByteSpan(track.mBuffer).subspan(track.mBytesInBuffer, size));

    record.sampleReference = {.dataOffset = track.mBytesInBuffer,
                              .dataSize = size,
                              .durationPerSample = track.mSampleDuration,
                              .numberOfSamples = 1};
    record.decodeDuration = track.mSampleDuration;
    ++track.mSamplesInBuffer;

    const SInt64 index = std::ssize(track.mSamples);
    adjustPTSAndDTS(record.timingInfo, index, mVideoRun.firstDecodeTime, mVideoRun.firstSampleIndex,
                    mVideoSampleDuration);
    if (!track.mSamples.empty()) {
        QTTrackSampleData& previous = track.mSamples.back();
        mVideoMediaDuration -=
            SInt64{previous.sampleReference.durationPerSample} * previous.sampleReference.numberOfSamples;
        previous.sampleReference.durationPerSample = AdjustVideoSampleDuration(record.timingInfo, index);
        mVideoMediaDuration +=
            SInt64{previous.sampleReference.durationPerSample} * previous.sampleReference.numberOfSamples;
        previous.decodeDuration = previous.sampleReference.durationPerSample;
    }
    ++mVideoSampleCount;
    mVideoMediaDuration += SInt64{record.sampleReference.durationPerSample} * record.sampleReference.numberOfSamples;
    track.mBytesInBuffer += size;
    track.mSamples.push_back(std::move(record));
    if (track.mFirstUnflushedSample == SIZE_MAX) track.mFirstUnflushedSample = track.mSamples.size() - 1;
}

// Half a second of frames, within 1 to 4 MiB, unless an option fixed the size.
void QTFileWriterBase::DecideVideoChunkSize(QTTrackData& track, UInt32 frameSize) {
    KEL_LOG(sLog, 1, "computing max chunk size");
    const float rate = track.mSampleDuration == 0
                           ? 0.0f
                           : static_cast<float>(track.mTimeScale) / static_cast<float>(track.mSampleDuration);
    UInt32 size = kDefaultChunkSize;
    if (rate == 0) {
        KEL_LOG(sLog, 1, "setting chunk size to the default size of %u", size);
    } else {
        const auto frames = static_cast<UInt32>(rate * 0.5f + 0.5f);
        size = frames * frameSize;
        KEL_LOG(sLog, 1, "setting chunk size to %u based on data length of %u and frame rate / 2 of %u (%d : %d)", size,
                frameSize, frames, track.mSampleDuration, track.mTimeScale);
        if (size < kDefaultChunkSize) {
            KEL_LOG(sLog, 1, "pinning chunk size from %u to %u", size, kDefaultChunkSize);
            size = kDefaultChunkSize;
        } else if (size > kLargestDefaultVideoChunkSize) {
            UInt32 pinned = kLargestDefaultVideoChunkSize / frameSize * frameSize;
            if (pinned == 0) pinned = kDefaultChunkSize;
            KEL_LOG(sLog, 1, "pinning chunk size from %u to %u", size, pinned);
            size = pinned;
        }
    }
    track.SetMaximumChunkSize(size);
    KEL_LOG(sLog, 1, "ultimate max chunk size used:  %u", track.mMaximumChunkSize);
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
    Require(packets.empty() || packets.size() == buffer.GetNumSamples(), kCairnErr_BadInputData);

    std::vector<OrbSampleTimingInfo> timing(buffer.GetSampleTimingInfoArray().begin(),
                                            buffer.GetSampleTimingInfoArray().end());
    if (packets.empty()) timing[0].duration = buffer.GetDuration();
    for (OrbSampleTimingInfo& entry : timing) {
        if (const Status status = CatchStatus(
                [&] { entry = CompleteTiming(entry.duration, entry.presentationTimeStamp, entry.decodeTimeStamp); })) {
            KEL_LOG(sLog, 1, "do not have a valid duration, or pts or dts time for sbuf %p",
                    static_cast<const void*>(&buffer));
            KEL_LOG_ERROR("### Err %d", status);
            Throw(status);
        }
    }
    if (timing[0].presentationTimeStamp < mEarliestAudioPTS) mEarliestAudioPTS = timing[0].presentationTimeStamp;
    const UInt64 number = buffer.GetSequenceNumber();
    if (track.mLastSequenceNumber != kNoSequenceNumber && number != track.mLastSequenceNumber + 1) {
        KEL_LOG(sLog, 1, "'%s' Dropped Frames!!!", FourCCString(track.mMediaType).c_str());
    }
    track.mLastSequenceNumber = number;

    const AudioStreamBasicDescription& asbd = format->GetStreamBasicDescription();
    if (track.mBuffer.empty()) {
        const double packetsPerChunk = asbd.mFramesPerPacket
                                           ? asbd.mSampleRate / asbd.mFramesPerPacket * mAudioChunkDuration
                                           : asbd.mSampleRate / 8192 * mAudioChunkDuration;
        const UInt32 maximumPacket = Audio::GetMaximumBytesPerPacketForFormat(*format);
        const auto blocks =
            static_cast<UInt32>(static_cast<float>(packetsPerChunk * maximumPacket / track.mBlockSize + 1.0));
        UInt32 size = track.mBlockSize * blocks;
        if (track.mMaximumChunkSize != 0 && track.mMaximumChunkSize < size) size = track.mMaximumChunkSize;
        track.SetMaximumChunkSize(size);
        track.mTimeScale = static_cast<SInt32>(asbd.mSampleRate);
        if (mAudioTimeScale == 0) mAudioTimeScale = track.mTimeScale;
    }

    std::vector<std::byte> scratch;
    const ByteSpan bytes = block->AccessDataBytes(scratch);
    const UInt32 bytesPerPacket = asbd.mBytesPerPacket;
    const UInt32 framesPerPacket = std::max<UInt32>(asbd.mFramesPerPacket, 1);
    std::size_t remaining = bytes.size();
    std::size_t offset = 0;
    std::size_t nextPacket = 0;
    bool first = true;
    while (remaining > 0 && nextPacket < std::max<std::size_t>(packetCount, 1)) {
        const std::size_t free = track.GetFreeBytes();
        std::size_t packetsTaken = 0;
        std::size_t bytesTaken = 0;
        if (remaining <= free) {
            packetsTaken = packetCount - nextPacket;
            bytesTaken = remaining;
        } else if (packets.empty()) {
            packetsTaken = bytesPerPacket ? free / bytesPerPacket : 0;
            bytesTaken = packetsTaken * bytesPerPacket;
        } else {
            while (nextPacket + packetsTaken < packets.size() &&
                   bytesTaken + packets[nextPacket + packetsTaken].mDataByteSize <= free) {
                bytesTaken += packets[nextPacket + packetsTaken].mDataByteSize;
                ++packetsTaken;
            }
        }
        if (bytesTaken == 0) {
            // A packet that is larger than an empty buffer gets a buffer of its own size.
            if (track.mBytesInBuffer == 0) {
                const std::size_t packet = packets.empty() ? std::max<std::size_t>(bytesPerPacket, remaining)
                                                           : packets[nextPacket].mDataByteSize;
                track.SetMaximumChunkSize(static_cast<UInt32>(packet));
            } else {
                flushBufferToFile(track);
            }
            continue;
        }
        std::memcpy(track.mBuffer.data() + track.mBytesInBuffer, bytes.data() + offset, bytesTaken);

        const std::size_t firstNew = track.mSamples.size();
        if (packets.empty()) {
            track.mSamples.push_back(
                {.sampleReference = {.dataOffset = track.mBytesInBuffer,
                                     .dataSize = static_cast<UInt32>(bytesTaken),
                                     .durationPerSample = 1,
                                     .numberOfSamples = static_cast<UInt32>(packetsTaken * framesPerPacket)},
                 .formatDescription = Retain(format),
                 .timingInfo = timing[0]});
        } else {
            SInt64 running = track.mBytesInBuffer;
            for (std::size_t p = nextPacket; p < nextPacket + packetsTaken; ++p) {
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
        if (first) track.mSamples[firstNew].smpteTime = AttachedSMPTETime(buffer);
        first = false;
        for (std::size_t i = firstNew; i < track.mSamples.size(); ++i) {
            const SampleReference64Record& reference = track.mSamples[i].sampleReference;
            mAudioSampleCount += reference.numberOfSamples;
            mAudioMediaDuration += SInt64{reference.numberOfSamples} * reference.durationPerSample;
        }
        track.mSamplesInBuffer += static_cast<UInt32>(track.mSamples.size() - firstNew);
        track.mBytesInBuffer += static_cast<UInt32>(bytesTaken);
        if (track.mFirstUnflushedSample == SIZE_MAX) track.mFirstUnflushedSample = firstNew;
        remaining -= bytesTaken;
        offset += bytesTaken;
        nextPacket += packetsTaken;
    }
}

void QTFileWriterBase::flushBufferToFile(QTTrackData& track) {
    if (track.mBytesInBuffer == 0) return;
    const UInt32 size = std::min(RoundUp(track.mBytesInBuffer, track.mBlockSize), track.GetBufferSize());
    std::fill(track.mBuffer.begin() + track.mBytesInBuffer, track.mBuffer.begin() + size, std::byte{0});
    const SInt64 at = GetWriteOffset();
    const Status status = CatchStatus([&] { Append(ByteSpan(track.mBuffer).first(size)); });
    if (status != kNoErr) {
        // The movie must not point at bytes that are not there: the chunk's records go.
        KEL_LOG(sLog, 1, "DataHWrite64 returned error %d!!!", status);
        track.mSamples.erase(track.mSamples.begin() + static_cast<std::ptrdiff_t>(track.mFirstUnflushedSample),
                             track.mSamples.end());
    } else {
        KEL_LOG(sLog, 1, "'%s' wrote %8u bytes (of %8u bytes, %3u samples) to DISK at %12" PRId64,
                FourCCString(track.mMediaType).c_str(), size, track.mBytesInBuffer, track.mSamplesInBuffer, at);
        for (std::size_t i = track.mFirstUnflushedSample; i < track.mSamples.size(); ++i) {
            QTTrackSampleData& sample = track.mSamples[i];
            sample.sampleReference.dataOffset += at;
            sample.dataOffset = sample.sampleReference.dataOffset;
        }
        if (!track.mSamples.empty()) track.mSamples.back().lastInChunk = true;
        track.mLargestChunkSize = std::max(track.mLargestChunkSize, size);
    }
    track.mFirstUnflushedSample = SIZE_MAX;
    track.mSamplesInBuffer = 0;
    track.mBytesInBuffer = 0;
    Check(status);
}

void QTFileWriterBase::FlushBuffersToFile() {
    for (const auto& track : mTrackData) {
        if (track->mSamples.empty()) continue;
        if (const Status status = CatchStatus([&] { flushBufferToFile(*track); })) {
            KEL_LOG(sLog, 1, "'%s' could not be flushed (%d)", FourCCString(track->mMediaType).c_str(), status);
        }
    }
}

// Timecode
// -------------------------------------------------------------------------------------------------------------

void QTFileWriterBase::WriteTimeCodeData(OrbSampleTimingInfo& timing, const SMPTETime& smpteTime, bool validateTimeCode,
                                         QTTrackData& track) {
    if (timing.presentationTimeStamp < mEarliestTimeCodePTS) mEarliestTimeCodePTS = timing.presentationTimeStamp;
    const SInt64 n = std::ssize(track.mSamples);
    const bool valid = smpteTime.mFlags & kSMPTETimeValid;
    const UInt32 counter = valid ? smpteTime.mCounter : 0;
    const UInt32 type = valid ? smpteTime.mType : ~UInt32{0};
    if (valid) mHaveValidTimeCode = true;

    if (n == 0) {
        SetFirstTimingInfo(timing, 0, track.mTimeScale, track.mSampleDuration, mTimeCodeRun);
        mTimeCodeTimeScale = track.mTimeScale;
        mTimeCodeSampleDuration = track.mSampleDuration;
        const double rate = FrameRate(timing);
        const double nominal = NominalRate(type) ? NominalRate(type)->framesPerSecond : rate;
        mTimeCodeRateRatio = rate / nominal;
        mTimeCodeRateMatches = std::abs(rate - nominal) < 0.0001;
        if (mTimeCodeRateMatches) mTimeCodeRateRatio = 1.0;
    }
    adjustPTSAndDTS(timing, n, mTimeCodeRun.firstDecodeTime, mTimeCodeRun.firstSampleIndex, mTimeCodeSampleDuration);

    bool continuesRun = false;
    if (n > 0) {
        QTTrackSampleData& last = track.mSamples.back();
        last.sampleReference.durationPerSample += GetTimeCodeSampleDurationAdjustment(timing, n, track.mSampleDuration);
        continuesRun = (!validateTimeCode || counter == mLastTimeCodeCounter + 1) && mTimeCodeRateMatches;
        if (!continuesRun) {
            last.sampleReference.durationPerSample -= track.mSampleDuration;
            KEL_LOG(sLog, 1, "duration of sample %" PRId64 " = %d", n - 1, last.sampleReference.durationPerSample);
        }
    }
    Status status = kNoErr;
    if (!continuesRun) {
        QTTrackSampleData record{.timingInfo = timing, .smpteTime = smpteTime};
        record.smpteTime.mCounter = counter;
        record.smpteTime.mType = type;
        record.sampleReference.durationPerSample = track.mSampleDuration;
        record.sampleReference.numberOfSamples = 1;
        ++mTimeCodeSampleCount;
        KEL_LOG(sLog, 1, "%" PRId64 ": DTS = %" PRId64 ", PTS = %" PRId64 ", %2d : %2d : %2d . %2d (%u)", n,
                timing.decodeTimeStamp.value, timing.presentationTimeStamp.value, smpteTime.mHours, smpteTime.mMinutes,
                smpteTime.mSeconds, smpteTime.mFrames, counter);
        // A buffer that could not be made never has room: give up on this record rather than flush for ever.
        if (track.GetFreeBytes() < 4 && track.mBytesInBuffer > 0)
            status = CatchStatus([&] { flushBufferToFile(track); });
        if (status == kNoErr && track.GetFreeBytes() < 4) status = kErr_OutOfMemory;
        if (status == kNoErr) {
            KEL_LOG(sLog, 1, "writing timecode value %u", counter);
            ByteWriter(track.mBuffer).WriteAt<UInt32>(track.mBytesInBuffer, counter);
            record.sampleReference.dataOffset = track.mBytesInBuffer;
            record.sampleReference.dataSize = 4;
            track.mBytesInBuffer += 4;
            ++track.mSamplesInBuffer;
            track.mSamples.push_back(record);
            if (track.mFirstUnflushedSample == SIZE_MAX) track.mFirstUnflushedSample = track.mSamples.size() - 1;
        }
    }
    mLastTimeCodeCounter = validateTimeCode ? smpteTime.mCounter : mLastTimeCodeCounter + 1;
    Check(status);
}

SInt32 QTFileWriterBase::GetTimeCodeSampleDurationAdjustment(const OrbSampleTimingInfo& timing, SInt64 index,
                                                             SInt32 defaultDuration) {
    const SInt64 dts = timing.decodeTimeStamp.value;
    if (dts > mTimeCodeRun.lastDecodeTime) {
        const auto difference = static_cast<SInt32>(dts - mTimeCodeRun.lastDecodeTime);
        mTimeCodeRun.lastDecodeTime = dts;
        return difference > 0 ? difference : defaultDuration;
    }
    mTimeCodeRun.firstSampleIndex = index;
    mTimeCodeRun.firstDecodeTime = ToMediaDecodeTime(timing.decodeTimeStamp, mTimeCodeTimeScale);
    mTimeCodeRun.lastDecodeTime = mTimeCodeRun.firstDecodeTime;
    return defaultDuration;
}

// Timing
// ---------------------------------------------------------------------------------------------------------------

SInt32 QTFileWriterBase::getSampleDuration(const OrbSampleTimingInfo& timing, SInt32 timeScale) const {
    const double rate = FrameRate(timing);
    if (mNLELegacyVideoTimeScaleModeEnabled) return Is23976(rate) ? 125 : 100;
    return static_cast<SInt32>(timeScale / rate + 0.5);
}

SInt64 QTFileWriterBase::ToMediaDecodeTime(const OrbTime& dts, SInt32 timeScale) const {
    if (!mNLELegacyVideoTimeScaleModeEnabled) return dts.value;
    return static_cast<SInt64>(static_cast<double>(dts.value) * timeScale / dts.timescale + 0.5);
}

void QTFileWriterBase::SetFirstTimingInfo(const OrbSampleTimingInfo& timing, SInt64 firstIndex, SInt32& timeScale,
                                          SInt32& sampleDuration, DecodeRun& run) const {
    const double rate = FrameRate(timing);
    if (mNLELegacyVideoTimeScaleModeEnabled) {
        timeScale = Is23976(rate) ? 2997 : static_cast<SInt32>(rate * 100 + 0.5);
    } else {
        timeScale = timing.presentationTimeStamp.timescale;
    }
    sampleDuration = getSampleDuration(timing, timeScale);
    run.firstSampleIndex = firstIndex;
    run.firstDecodeTime = ToMediaDecodeTime(timing.decodeTimeStamp, timeScale);
    run.lastDecodeTime = run.firstDecodeTime;
}

void QTFileWriterBase::adjustPTSAndDTS(OrbSampleTimingInfo& timing, SInt64 index, SInt64 firstDecodeTime,
                                       SInt64 firstIndex, SInt32 sampleDuration) const {
    if (!mNLELegacyVideoTimeScaleModeEnabled) return;
    const SInt64 n = index - firstIndex;
    const double frames = static_cast<double>(timing.decodeTimeStamp.value - timing.presentationTimeStamp.value) *
                          FrameRate(timing) / timing.decodeTimeStamp.timescale;
    const auto offsetFrames = static_cast<SInt64>(std::copysign(std::floor(std::abs(frames) + 0.5), frames));
    timing.decodeTimeStamp.value = firstDecodeTime + n * sampleDuration;
    timing.presentationTimeStamp.value = timing.decodeTimeStamp.value - offsetFrames * sampleDuration;
}

SInt32 QTFileWriterBase::AdjustVideoSampleDuration(const OrbSampleTimingInfo& timing, SInt64 index) {
    const SInt64 dts = timing.decodeTimeStamp.value;
    if (mVideoRun.lastDecodeTime > dts) {
        mVideoRun.firstSampleIndex = index;
        mVideoRun.firstDecodeTime = ToMediaDecodeTime(timing.decodeTimeStamp, mVideoTimeScale);
        mVideoRun.lastDecodeTime = mVideoRun.firstDecodeTime;
        return mVideoSampleDuration;
    }
    const auto difference = static_cast<SInt32>(dts - mVideoRun.lastDecodeTime);
    mVideoRun.lastDecodeTime = dts;
    return difference;
}

SInt32 QTFileWriterBase::touchupVideoMediaTimeValue(SInt32 time) const {
    const SInt32 d = mVideoSampleDuration;
    if (!mNLELegacyVideoTimeScaleModeEnabled || d == 0) return time;
    const SInt32 conformed = d * ((time + d / 2) / d);
    KEL_LOG(sLog, 1, "media time conformed for video to %d (video sample duration = %d)", conformed, d);
    return conformed;
}

void QTFileWriterBase::CalculateDurationTrimTime() {
    if (mInOutTimeScale <= 0) return;
    const double audio = mAudioTimeScale > 0 ? static_cast<double>(mNumberOfAudioFramesToTrim) / mAudioTimeScale : 0;
    const double video = mVideoTimeScale > 0
                             ? static_cast<double>(mNumberOfVideoFramesToTrim) * mVideoSampleDuration / mVideoTimeScale
                             : 0;
    KEL_LOG(sLog, 1, "conditional audio trim amount = %u, time scale %d, trim time %lf", mNumberOfAudioFramesToTrim,
            mAudioTimeScale, audio);
    KEL_LOG(sLog, 1, "conditional video trim amount = %u, sample duration %d, time scale %d, trim time %lf",
            mNumberOfVideoFramesToTrim, mVideoSampleDuration, mVideoTimeScale, video);
    double trim = audio > video ? audio : video;
    if (mVideoTimeScale > 0) {
        mVideoDurationTrimTime = static_cast<SInt32>(trim * mVideoTimeScale + 0.5);
        KEL_LOG(sLog, 1, "video duration trim time = %d (unconformed)", mVideoDurationTrimTime);
        if (mVideoSampleDuration > 0) {
            mVideoDurationTrimTime = touchupVideoMediaTimeValue(mVideoDurationTrimTime);
            trim = static_cast<double>(mVideoDurationTrimTime) / mVideoTimeScale;
        }
    }
    mAudioDurationTrimTime = static_cast<SInt32>(trim * mAudioTimeScale + 0.5);
    KEL_LOG(sLog, 1, "audio duration trim time = %d (unconformed)", mAudioDurationTrimTime);
}

SInt32 QTFileWriterBase::trimMediaDuration(SInt32 duration, SInt32 trim) {
    const SInt32 trimmed = duration - trim;
    if (trimmed > 0) return trimmed;
    KEL_LOG(sLog, 1, "duration trim amount >= duration");
    KeepFirstError(kMovieErr_InvalidDuration);
    return 0;
}

OrbTime QTFileWriterBase::GetQTFileDuration() const {
    if (mVideoMediaDuration && mVideoTimeScale && mNumVideoTracks) {
        return GetUntrimmedQTFileDurationForMediaType(kVideoMediaType);
    }
    return GetUntrimmedQTFileDurationForMediaType(kSoundMediaType);
}

OrbTime QTFileWriterBase::GetUntrimmedQTFileDurationForMediaType(FourCC mediaType) const {
    const bool video = mediaType == kVideoMediaType;
    const SInt64 duration = video ? mVideoMediaDuration : mAudioMediaDuration;
    const SInt32 timeScale = video ? mVideoTimeScale : mAudioTimeScale;
    const UInt32 tracks = video ? mNumVideoTracks : mNumAudioTracks;
    if (!duration || !timeScale || !tracks || (!video && mediaType != kSoundMediaType)) return kOrbTimeZero;
    OrbTime d = OrbTime::Make(duration / tracks, timeScale);
    const OrbTime& earliest = video ? mEarliestVideoPTS : mEarliestAudioPTS;
    if (earliest.IsNumeric() && mMovieInPointPTS.IsValid()) {
        d = d + (earliest - mMovieInPointPTS);
        d = d.ConvertScale(timeScale);
    }
    return d;
}

// The movie
// ------------------------------------------------------------------------------------------------------------

void QTFileWriterBase::PostProcessMovie(bool cancel) {
    if (!cancel) {
        if (const Status status = CatchStatus([&] { WriteMovie(); })) {
            KEL_LOG_ERROR("QTFileWriterBase::PostProcessMovie: WriteMovie() errored!!! %d", status);
            KeepFirstError(status);
        }
    }
    for (QTFileWriterBase* writer = this; writer; writer = writer->mNextQTFileWriter) writer->_Cleanup(cancel);
}

void QTFileWriterBase::WriteMovie() {
    if (mWritingMovie) return;
    mWritingMovie = true;
    const Status status = CatchStatus([&] {
        Require(HasFile(), kFileErr_NoSuchVolume);
        const Ref<Movie> movie = NewMovie();
        if (mInOutTimeScale != 0) {
            for (OrbTime* point : {&mMovieInPointPTS, &mMovieOutPointPTS}) {
                if (point->IsNumeric() && point->timescale != mInOutTimeScale) {
                    *point = point->ConvertScale(mInOutTimeScale);
                }
            }
        }
        for (const auto& track : mTrackData) {
            if (track->mMediaType == kVideoMediaType && !track->mSamples.empty() && track->mTimeScale > 0) {
                movie->SetMovieTimeScale(track->mTimeScale);
            }
        }
        const QTFileWriterBase* last = this;
        while (last->mNextQTFileWriter) last = last->mNextQTFileWriter;
        // A chunk that failed part way leaves bytes past the write offset; the movie goes after them.
        WriteAt(0, MakeMediaDataHeader(std::max(last->GetWriteOffset(), GetFileSize())));
        const Ref<DataReference> dataRef = DataHGetDataRef(*GetDataHandler());
        for (QTFileWriterBase* writer = this; writer; writer = writer->mNextQTFileWriter) {
            writer->WriteMovieTracks(*movie, dataRef);
        }
        if (mNextQTFileWriter) {
            CatchStatus([&] { CondenseVideoTracks(*movie, dataRef); });
            CatchStatus([&] { CondenseAudioTracks(*movie, dataRef); });
        }
        DataHAddMovie(*GetDataHandler(), *movie);
    });
    mWritingMovie = false;
    if (status) KEL_LOG_ERROR("### Err %d", status);
    Check(status);
}

std::vector<Track*> QTFileWriterBase::TracksFrom(const Movie& movie, SInt64 firstIndex) const {
    std::vector<Track*> tracks;
    for (SInt64 i = firstIndex; i <= movie.GetMovieTrackCount(); ++i) tracks.push_back(movie.GetMovieIndTrack(i));
    return tracks;
}

void QTFileWriterBase::WriteMovieTracks(Movie& movie, const Ref<DataReference>& dataRef) {
    const SInt64 tracksBefore = movie.GetMovieTrackCount();
    const auto insertTime = static_cast<TimeValue>(movie.GetMovieDuration());
    if (mTrimDurations) CalculateDurationTrimTime();

    Track* videoTrack = nullptr;
    Track* soundTrack = nullptr;
    QTTrackData* timeCode = nullptr;
    for (const auto& track : mTrackData) {
        if (track->mSamples.empty()) continue;
        if (track->mMediaType == kVideoMediaType) {
            if (Track* made = WriteVideoTrack(movie, insertTime, *track, dataRef)) videoTrack = made;
        } else if (track->mMediaType == kSoundMediaType) {
            if (Track* made = WriteAudioTrack(movie, insertTime, *track, dataRef)) soundTrack = made;
        } else {
            timeCode = track.get();
        }
    }
    if (timeCode && (videoTrack || soundTrack)) {
        WriteTimeCodeTrack(movie, insertTime, *timeCode, dataRef, videoTrack ? *videoTrack : *soundTrack);
    }

    // Every track of this writer ends with its longest video track.
    KEL_LOG(sLog, 1, "trimming ragged edges: GetMovieDuration() = %" PRId64 ", GetMovieTrackCount() = %" PRId64,
            movie.GetMovieDuration(), movie.GetMovieTrackCount());
    const std::vector<Track*> mine = TracksFrom(movie, tracksBefore + 1);
    TimeValue64 longest = -1;
    for (const Track* track : mine) {
        if (track->GetTrackMedia() && track->GetTrackMedia()->GetMediaHandlerDescription() == kVideoMediaType) {
            longest = std::max(longest, track->GetTrackDuration());
        }
    }
    KEL_LOG(sLog, 1, "trimming ragged edges: longestVideoTrackDuration = %" PRId64, longest);
    if (longest < 0) return;
    for (Track* track : mine) {
        const TimeValue64 duration = track->GetTrackDuration();
        KEL_LOG(sLog, 1, "trimming ragged edges: duration = %" PRId64, duration);
        if (duration > longest) {
            KEL_LOG(sLog, 1, "trimming ragged edges: deleting %" PRId64 " from audio track", duration - longest);
            track->DeleteTrackSegment(static_cast<TimeValue>(longest), static_cast<TimeValue>(duration - longest));
        }
    }
    KEL_LOG(sLog, 1, "trimming ragged edges:  GetMovieDuration() = %" PRId64, movie.GetMovieDuration());
}

void QTFileWriterBase::InsertMediaRange(Track& track, TimeValue insertTime, Media& media, RangeKind kind) {
    const bool video = kind == RangeKind::Video;
    const bool sound = kind == RangeKind::Sound;
    const char* const name = video ? "video" : sound ? "audio" : "timecode";
    const auto mediaDuration = static_cast<SInt32>(video ? media.GetMediaDisplayDuration() : media.GetMediaDuration());
    OrbTime earliest = video ? mEarliestVideoPTS : sound ? mEarliestAudioPTS : mEarliestTimeCodePTS;
    const SInt32 scale = video ? mVideoTimeScale : sound ? mAudioTimeScale : mTimeCodeTimeScale;
    const SInt32 trim = sound ? mAudioDurationTrimTime : mVideoDurationTrimTime;
    KEL_LOG(sLog, 1, "initial media start time = 0, end time (also duration) = %d", mediaDuration);
    KEL_LOG(sLog, 1,
            "movie in point PTS = %" PRId64 " : %d, movie out point PTS = %" PRId64 " : %d, In/Out time scale = %d",
            mMovieInPointPTS.value, mMovieInPointPTS.timescale, mMovieOutPointPTS.value, mMovieOutPointPTS.timescale,
            mInOutTimeScale);
    KEL_LOG(sLog, 1, "earliest %s PTS = %" PRId64 " : %d, %s time scale = %d", name, earliest.value, earliest.timescale,
            name, scale);
    if (earliest.IsNumeric() && mInOutTimeScale != 0 && earliest.timescale != mInOutTimeScale) {
        earliest = earliest.ConvertScale(mInOutTimeScale);
    }
    KEL_LOG(sLog, 1, "conformed earliest %s PTS = %" PRId64 " : %d", name, earliest.value, earliest.timescale);

    const auto toMedia = [&](const OrbTime& point) {
        const double seconds = static_cast<double>(point.value - earliest.value) / earliest.timescale;
        return static_cast<SInt32>(seconds * scale + 0.5);
    };
    // A track that begins after the in point starts at media time 0; the insert time places it (below).
    SInt32 start = 0;
    if (mMovieInPointPTS.IsValid() && earliest.IsNumeric() && scale != 0) {
        start = std::max<SInt32>(toMedia(mMovieInPointPTS), 0);
        KEL_LOG(sLog, 1, "media start time adjusted for %s to %d", name, start);
        if (!sound) {
            start = touchupVideoMediaTimeValue(start);
            if (start > mediaDuration) {
                KEL_LOG(sLog, 1, "media start time clipped to duration %d", mediaDuration);
                start = mediaDuration;
            }
        }
    }
    SInt32 end = mediaDuration;
    if (mMovieOutPointPTS.IsValid() && earliest.IsNumeric() && scale != 0) {
        end = toMedia(mMovieOutPointPTS);
        KEL_LOG(sLog, 1, "media end time adjusted for %s to %d", name, end);
        if (!sound) end = touchupVideoMediaTimeValue(end);
        if (end > mediaDuration) {
            KEL_LOG(sLog, 1, "media end time clipped to duration %d", mediaDuration);
            end = mediaDuration;
        }
    }
    KEL_LOG(sLog, 1, "media duration is %d before duration trim of %d", end - start, trim);
    const SInt32 duration = trimMediaDuration(end - start, trim);
    KEL_LOG(sLog, 1, "final media duration %d", duration);

    // A track that begins after the in point is placed later by the difference.
    TimeValue at = insertTime;
    if (mMovieInPointPTS.IsValid() && earliest.IsNumeric() && earliest > mMovieInPointPTS) {
        const OrbTime late = (earliest - mMovieInPointPTS).ConvertScale(track.GetTrackMovie().GetMovieTimeScale());
        at += static_cast<TimeValue>(late.value);
    }
    track.InsertMediaIntoTrack(at, start, duration, kFixed1);
}

void QTFileWriterBase::InsertVideoMediaIntoTrack(Track& track, TimeValue insertTime, Media& media) {
    KEL_LOG(sLog, 1, "GetMediaDuration() =        %" PRId64, media.GetMediaDuration());
    KEL_LOG(sLog, 1, "GetMediaDecodeDuration() =  %" PRId64, media.GetMediaDecodeDuration());
    KEL_LOG(sLog, 1, "GetMediaDisplayDuration() = %" PRId64, media.GetMediaDisplayDuration());
    InsertMediaRange(track, insertTime, media, RangeKind::Video);
}

UInt32 QTFileWriterBase::GetAdjustedWidthForImageDescription(const ImageDescription& description) const {
    auto width = static_cast<UInt32>(static_cast<UInt16>(description.GetWidth()));
    if (mVideoTrackDimensionsAdjustmentUsingPASPEnabled) {
        if (const std::optional<ByteSpan> pasp = description.GetExtension(kImageDescriptionExtension_PixelAspectRatio);
            pasp && pasp->size() == 8) {
            ByteReader reader(*pasp);
            const auto h = reader.Read<UInt32>();
            const auto v = reader.Read<UInt32>();
            if (v != 0) width = width * h / v;
        }
    }
    return width;
}

// Sound
// ----------------------------------------------------------------------------------------------------------------

Track* QTFileWriterBase::WriteAudioTrack(Movie& movie, TimeValue insertTime, QTTrackData& data,
                                         const Ref<DataReference>& dataRef) {
    Track& track = movie.NewMovieTrack(0, 0, 0x100);
    const auto dispose = [&] { movie.DisposeMovieTrack(track); };
    Media* media = nullptr;
    SoundDescription description;
    const Status made = CatchStatus([&] {
        media = &track.NewTrackMedia(kSoundMediaType, data.mTimeScale, dataRef);
        if (data.mLargestChunkSize) media->SetMediaPreferredChunkSize(static_cast<SInt32>(data.mLargestChunkSize));
        description = Audio::CreateSoundDescriptionHandle(*data.mSamples.front().formatDescription);
    });
    if (made) {
        KEL_LOG_ERROR("### Err %d", made);
        dispose();
        Throw(made);
    }
    KEL_LOG(sLog, 1, "number of entries in sample list = %zu", data.mSamples.size());

    // The samples before a change of format are kept; the change itself is the file's status.
    Ref<OrbFormatDescription> inHand = data.mSamples.front().formatDescription;
    std::vector<SampleReference64Record> references;
    bool mismatch = false;
    for (QTTrackSampleData& sample : data.mSamples) {
        if (!mismatch && sample.formatDescription != inHand && !Equal(sample.formatDescription.Get(), inHand.Get())) {
            mismatch = true;
            doAudioDescriptionDebugComparison(references.size(), inHand.Get(), sample.formatDescription.Get());
        }
        sample.formatDescription = nullptr;
        if (!mismatch) references.push_back(sample.sampleReference);
    }
    if (mismatch) {
        KEL_LOG_ERROR("### Err %d", kMovieErr_FormatChanged);
        KeepFirstError(kMovieErr_FormatChanged);
    }
    const Status placed = CatchStatus([&] {
        if (!references.empty()) media->AddMediaSampleReferences64(description, references);
    });
    if (placed) {
        KEL_LOG_ERROR("### Err %d", placed);
        dispose();
        Throw(placed);
    }
    if (const Status inserted = CatchStatus([&] { InsertMediaRange(track, insertTime, *media, RangeKind::Sound); })) {
        KEL_LOG_ERROR("### Err %d", inserted);
        KeepFirstError(inserted);
        dispose();
        return nullptr;
    }
    return &track;
}

// Timecode track
// -------------------------------------------------------------------------------------------------------

Track* QTFileWriterBase::WriteTimeCodeTrack(Movie& movie, TimeValue insertTime, QTTrackData& data,
                                            const Ref<DataReference>& dataRef, Track& referencingTrack) {
    if (!mHaveValidTimeCode) {
        KEL_LOG(sLog, 1, "not writing TC track due to lack of valid TC data");
        return nullptr;
    }
    Track& track = movie.NewMovieTrack(0, 0, 0x100);
    Media& media = track.NewTrackMedia(kTimeCodeMediaType, data.mTimeScale, dataRef);

    const SInt32 timeScale = data.mTimeScale;
    SInt32 frameDuration = data.mSampleDuration;
    UInt32 flags = 2;  // a 24-hour maximum
    if (!data.mSamples.empty()) {
        const QTTrackSampleData& first = data.mSamples.front();
        double rate = FrameRate(first.timingInfo);
        if (first.smpteTime.mFlags & kSMPTETimeValid) {
            if (const std::optional<TimeCodeRate> nominal = NominalRate(first.smpteTime.mType)) {
                rate = nominal->framesPerSecond;
                if (nominal->dropFrame) flags |= 1;
            }
        }
        frameDuration = static_cast<SInt32>(timeScale / rate + 0.5);
    }
    const auto frames = static_cast<UInt8>(frameDuration ? (timeScale + frameDuration / 2) / frameDuration : 0);
    KEL_LOG(sLog, 1, "frame duration = %d, number of frames = %u", frameDuration, frames);

    std::vector<std::byte> description(34);
    ByteWriter writer(description);
    writer.WriteAt<UInt32>(0, 34);
    writer.WriteAt<UInt32>(4, kTimeCodeMediaType);
    writer.WriteAt<UInt32>(20, flags);
    writer.WriteAt<UInt32>(24, static_cast<UInt32>(timeScale));
    writer.WriteAt<UInt32>(28, static_cast<UInt32>(frameDuration));
    writer.WriteAt<UInt8>(32, frames);

    std::vector<SampleReference64Record> references;
    for (const QTTrackSampleData& sample : data.mSamples) references.push_back(sample.sampleReference);
    if (const Status status = CatchStatus([&] { media.AddMediaSampleReferences64(description, references); })) {
        KEL_LOG_ERROR("### Err %d", status);
        movie.DisposeMovieTrack(track);
        Throw(status);
    }
    if (const Status status = CatchStatus([&] { InsertMediaRange(track, insertTime, media, RangeKind::TimeCode); })) {
        KEL_LOG_ERROR("### Err %d", status);
        movie.DisposeMovieTrack(track);
        return nullptr;
    }
    referencingTrack.AddTrackReference(track, kTrackReferenceTimeCode);
    Fixed height = 0;
    SetupTimecodeTrackDisplay(media, mTimecodeTrackEnabled, height);
    track.SetTrackDimensions(referencingTrack.GetTrackDimensions().width, height);
    track.SetTrackEnabled(mTimecodeTrackEnabled);
    return &track;
}

void QTFileWriterBase::SetupTimecodeTrackDisplay(Media& media, bool showTimeCode, Fixed& height) {
    MediaHandler& handler = media.GetMediaHandler();
    TCTextOptions options = handler.TCGetDisplayOptions();
    options.txFont = GetFNum("Courier");
    handler.TCSetDisplayOptions(options);
    TextFont(options.txFont);
    TextFace(options.txFace);
    TextSize(options.txSize);
    const FontInfo info = GetFontInfo();
    height = FixRatio(info.ascent + info.descent + 2, 1);
    if (showTimeCode) handler.TCSetTimeCodeFlags(tcdfShowTimeCode, tcdfShowTimeCode);
}

// Joining the tracks of a chain
// ----------------------------------------------------------------------------------------

// Whether the first description of the track's media says how its pictures are to be shown.
bool QTFileWriterBase::HavePaspOrClapImageDescriptionExtension(const Track& track) {
    const Media* media = track.GetTrackMedia();
    if (!media || media->GetMediaSampleDescriptionCount() == 0) return false;
    bool has = false;
    CatchStatus([&] {
        const ImageDescription description = ImageDescription::FromBytes(media->GetMediaSampleDescription(1).bytes);
        has = description.GetExtension(kImageDescriptionExtension_PixelAspectRatio) ||
              description.GetExtension(kImageDescriptionExtension_CleanAperture);
    });
    return has;
}

void QTFileWriterBase::CondenseVideoTracks(Movie& movie, const Ref<DataReference>&) {
    const bool disable = KELPreferencesGetBooleanValue("FileWriter.DisableVideoTracksAfterCondensing").value_or(false);
    std::vector<Track*> videos;
    FixedSize largest;
    FixedSize largestTimeCode;
    bool anyTimeCodeEnabled = false;
    bool anyTimeCode = false;
    for (SInt64 i = 1; Track* track = movie.GetMovieIndTrackType(i, kVideoMediaType, movieTrackMediaType); ++i) {
        videos.push_back(track);
        largest.width = std::max(largest.width, track->GetTrackDimensions().width);
        largest.height = std::max(largest.height, track->GetTrackDimensions().height);
        if (const Track* timeCode = track->GetTrackReference(kTrackReferenceTimeCode, 1)) {
            anyTimeCode = true;
            anyTimeCodeEnabled |= timeCode->GetTrackEnabled();
            largestTimeCode.width = std::max(largestTimeCode.width, timeCode->GetTrackDimensions().width);
            largestTimeCode.height = std::max(largestTimeCode.height, timeCode->GetTrackDimensions().height);
        }
    }
    if (videos.size() < 2) return;

    // The joined tracks get their media from the first segment put into them.
    KEL_LOG(sLog, 1, "creating video track with of dimensions %d x %d", FixedToInt(largest.width),
            FixedToInt(largest.height));
    Track& joined = movie.NewMovieTrack(largest.width, largest.height, 0);
    Track* joinedTimeCode = nullptr;
    const Status status = CatchStatus([&] {
        if (anyTimeCode) {
            KEL_LOG(sLog, 1, "creating timecode track with of dimensions %d x %d", FixedToInt(largestTimeCode.width),
                    FixedToInt(largestTimeCode.height));
            joinedTimeCode = &movie.NewMovieTrack(largestTimeCode.width, largestTimeCode.height, 0);
        }
        for (std::size_t i = 0; i < videos.size(); ++i) {
            const Track* old = videos[i];
            const auto at = static_cast<TimeValue>(joined.GetTrackDuration());
            const auto offset = static_cast<TimeValue>(old->GetTrackOffset());
            const auto length = static_cast<TimeValue>(old->GetTrackDuration() - offset);
            KEL_LOG(sLog, 1, "inserting video track %zu (offset %d, duration %d) into new track (offset %d, for %d)",
                    i + 1, offset, length, at, length);
            old->InsertTrackSegment(joined, offset, length, at);
            const Track* oldTimeCode = old->GetTrackReference(kTrackReferenceTimeCode, 1);
            if (joinedTimeCode && oldTimeCode) {
                KEL_LOG(sLog, 1,
                        "inserting timecode track %zu (offset %d, duration %d) into new track (offset %d, for %d)",
                        i + 1, offset, length, at, length);
                oldTimeCode->InsertTrackSegment(*joinedTimeCode, offset, length, at);
            }
        }
        if (joinedTimeCode && joinedTimeCode->GetTrackMedia()) {
            Fixed height = 0;
            SetupTimecodeTrackDisplay(*joinedTimeCode->GetTrackMedia(), anyTimeCodeEnabled, height);
            joined.AddTrackReference(*joinedTimeCode, kTrackReferenceTimeCode);
        }
        if (HavePaspOrClapImageDescriptionExtension(joined) &&
            CatchStatus([&] { joined.GenerateTrackApertureModeDimensions(); }) != kNoErr) {
            KEL_LOG(sLog, 1, "no aperture dimensions for the joined video track");
        }
    });
    if (status) {
        KEL_LOG_ERROR("### Err %d", status);
        if (joinedTimeCode) movie.DisposeMovieTrack(*joinedTimeCode);
        movie.DisposeMovieTrack(joined);
        return;
    }
    for (Track* old : videos) {
        Track* oldTimeCode = old->GetTrackReference(kTrackReferenceTimeCode, 1);
        if (disable) {
            old->SetTrackEnabled(false);
            if (oldTimeCode) oldTimeCode->SetTrackEnabled(false);
        } else {
            if (oldTimeCode) movie.DisposeMovieTrack(*oldTimeCode);
            movie.DisposeMovieTrack(*old);
        }
    }
    if (joinedTimeCode) joinedTimeCode->SetTrackEnabled(anyTimeCodeEnabled);
}

void QTFileWriterBase::CondenseAudioTracks(Movie& movie, const Ref<DataReference>&) {
    const bool disable = KELPreferencesGetBooleanValue("FileWriter.DisableAudioTracksAfterCondensing").value_or(false);
    struct Group {
        TimeValue64 offset;
        TimeValue64 duration;
        std::vector<Track*> tracks;
    };
    std::vector<Group> groups;
    for (SInt64 i = 1; Track* track = movie.GetMovieIndTrackType(i, kSoundMediaType, movieTrackMediaType); ++i) {
        const TimeValue64 offset = track->GetTrackOffset();
        const TimeValue64 duration = track->GetTrackDuration();
        if (groups.empty() || groups.back().offset != offset || groups.back().duration != duration) {
            groups.push_back({offset, duration, {}});
        }
        groups.back().tracks.push_back(track);
    }
    if (groups.size() < 2) return;
    const std::size_t perGroup = groups.front().tracks.size();
    if (std::ranges::any_of(groups, [&](const Group& g) { return g.tracks.size() != perGroup; })) return;

    for (std::size_t k = 0; k < perGroup; ++k) {
        Track& joined = movie.NewMovieTrack(0, 0, 0x100);
        const Status status = CatchStatus([&] {
            for (std::size_t g = 0; g < groups.size(); ++g) {
                const Group& group = groups[g];
                const auto at = static_cast<TimeValue>(joined.GetTrackDuration());
                const auto length = static_cast<TimeValue>(group.duration - group.offset);
                KEL_LOG(sLog, 1,
                        "inserting audio track [%zu][%zu] (offset %" PRId64
                        ", duration %d) into new track (offset %d, for %d)",
                        g, k, group.offset, length, at, length);
                group.tracks[k]->InsertTrackSegment(joined, static_cast<TimeValue>(group.offset), length, at);
            }
        });
        if (status) {
            KEL_LOG_ERROR("### Err %d", status);
            movie.DisposeMovieTrack(joined);
            return;
        }
        for (Group& group : groups) {
            if (disable) {
                group.tracks[k]->SetTrackEnabled(false);
            } else {
                movie.DisposeMovieTrack(*group.tracks[k]);
            }
            group.tracks[k] = nullptr;
        }
    }
}

}  // namespace KEL::Unit::Helpers
