#include "Bundle/Units/Mux/MPEG2/KEL_Unit_Mux_MPEG2_GroupMultiplexer.h"

#include <cmath>

#include "Bundle/Utility/Logging.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Mux_MPEG2.Debug"};

constexpr int kAudioBitRate = 384'000;
constexpr Ticks1323MHz kAudioFrameDuration = 31'752'000;  // 1152 samples at 48 kHz
constexpr int kMaximumBitRate3And7 = 49'400;              // 400 bit/s
constexpr int kMaximumBitRate4 = 65'350;
// bit_rate_value × 400 must fit a signed 32-bit number of bits per second.
constexpr UInt32 kLargestBitRateValue = 5'368'708;
// HDV carries 19 to 25 Mbit/s of pictures. A stream that states a rate far below that would have the multiplexer pad
// each of its pictures out to minutes of stream, as a damaged sequence header can make it.
constexpr int kLeastVideoBitRate = 1'000'000;
// Calls of at least a thousand packets each, about seven seconds of stream, in which the waiting bytes do not shrink.
constexpr int kDrainingCallsWithoutProgress = 64;

bool IsHDVMode(UInt32 mode) {
    return mode == 3 || mode == 4 || mode == 7;
}

// The mType values of SMPTETime that count drop-frame, and those that count fields.
bool IsDropFrameType(UInt32 type) {
    return type == 2 || type == 5 || type == 8 || type == 9;
}
bool CountsFields(UInt32 type) {
    return type >= 6 && type <= 10;
}

ByteSpan DataOf(const OrbSampleBuffer& buffer) {
    OrbBlockBuffer* data = buffer.GetDataBuffer();
    Require(data != nullptr, kCairnErr_NoBlockBuffer);
    return data->GetDataPointer();
}

}  // namespace

void GroupMultiplexer::Destroy() {
    mMultiplexer.reset();
    mConverter.reset();
}

void GroupMultiplexer::Create(UInt32 mode, UInt32 targetFrameRate, const MuxPicture& first) {
    Destroy();
    Require(first.sequenceHeaderOffset != kNoSequenceHeader, kCairnErr_BadInputData);
    Require(IsHDVMode(mode), kCairnErr_UnsupportedOperationMode);
    if (targetFrameRate != 0) {
        KEL_LOG(sLog, 1, "creating FrameRateConverter to go to %d FPS", int(targetFrameRate));
        mConverter = std::make_unique<FrameRateConverter>(int(targetFrameRate), mode == 3 || mode == 7);
    }
    mMultiplexer = std::make_unique<Mpeg2TsMultiplexer>();
    mMultiplexer->setOperationMode(int(mode));
    mMultiplexer->numberOfPrograms = 1;
    mMode = mode;
    mVideoFrameDuration = mVideoBitRate = 0;
    mVbvSize = 0;
    mNeedsInitialising = true;
}

UInt32 GroupMultiplexer::PrepareVideo(std::span<const MuxPicture> pictures, const MuxPicture* next) {
    Require(mMultiplexer != nullptr && !pictures.empty(), kErr_Param);
    const std::size_t n = pictures.size();
    mPictures.clear();
    mTypes.clear();
    mOffsets.clear();
    mGroupVideoBytes = 0;
    std::vector<MutableByteSpan> writable;
    for (const MuxPicture& picture : pictures) {
        OrbBlockBuffer* data = picture.buffer->GetDataBuffer();
        Require(data != nullptr, kCairnErr_NoBlockBuffer);
        writable.push_back(data->GetDataPointer());
        mPictures.push_back({writable.back(), picture.pictureOffset});
        mTypes.push_back(picture.type);
        mOffsets.push_back(picture.pictureOffset);
        mGroupVideoBytes += writable.back().size();
    }
    mTypes.push_back(next ? next->type : SInt8(kPictureType_I));
    mOffsets.push_back(next ? next->pictureOffset : 4);

    if (mConverter) {
        const FrameRateConverter::Result result = mConverter->processOneGroup(writable, mOffsets);
        Require(result <= FrameRateConverter::kNothingDone, kCairnErr_BadInputData);
    }

    if (pictures.front().sequenceHeaderOffset != kNoSequenceHeader) mInformation.headerFound = false;
    mVbvDelays.assign(n, -1);
    mRecords.assign(n, {});
    VideoElementaryStream::getSequenceInformation(
        mInformation, mPictures,
        pictures.front().sequenceHeaderOffset == kNoSequenceHeader ? 0 : pictures.front().sequenceHeaderOffset,
        {.pictureTypes = std::span(mTypes).first(n), .vbvDelays = mVbvDelays, .records = mRecords});

    // A group without a sequence header of its own goes by the last one read, which a change of format left too.
    if (!mNeedsInitialising) CheckFormat();
    if (mInformation.headerFound) {
        mVideoFrameDuration = VideoElementaryStream::getFrameDuration(mInformation);
        if (mVideoFrameDuration == 0) {
            KEL_LOG_ERROR("Warning: erroneous frame_rate_code in the video elementary stream");
            Throw(kCairnErr_BadInputData);
        }
        // A stream that states no bit rate, or one beyond what the multiplexer counts, cannot be scheduled.
        Require(mInformation.bit_rate > 0 && mInformation.bit_rate <= kLargestBitRateValue, kCairnErr_BadInputData);
        mVideoBitRate = int(mInformation.bit_rate * 400);
        mVbvSize = SInt64{mInformation.vbv_buffer_size} * 16'384;
    }
    if (mNeedsInitialising) {
        Configure(pictures, next);
        mFormat = FormatOf(mInformation);
        mNeedsInitialising = false;
    }

    const bool withRecords = mRecords.front().top_field_first != PictureCodingExtensionInformation::kNotFound;
    const SInt8 progressive = mInformation.headerFound ? SInt8(mInformation.progressive_sequence) : SInt8(-1);
    const int needed =
        mMultiplexer->getNumAudioAccessUnits(int(n),
                                             withRecords ? std::span<const PictureCodingExtensionInformation>(mRecords)
                                                         : std::span<const PictureCodingExtensionInformation>(),
                                             progressive);
    KEL_LOG(sLog, 1, "We have %d frames in Group (next Group started = %d), and need %d audio packets", int(n),
            int(next != nullptr), needed);
    ReadTimecodes(pictures);
    return UInt32(std::max(needed, 1));
}

GroupMultiplexer::Format GroupMultiplexer::FormatOf(
    const VideoElementaryStream::SequenceHeaderInformation& information) {
    return {.width = information.horizontal_size,
            .height = information.vertical_size,
            .frameRateCode = information.frame_rate_code,
            .progressiveSequence = information.progressive_sequence};
}

// A stream is timed and described for one size and rate: pictures of another, as a join of two recordings can bring,
// end it rather than go out under the wrong times.
void GroupMultiplexer::CheckFormat() const {
    if (!mInformation.headerFound) return;
    const Format format = FormatOf(mInformation);
    if (format == mFormat) return;
    KEL_LOG_ERROR(
        "the pictures change from %ux%u, frame_rate_code %u, progressive_sequence %u, to %ux%u, "
        "frame_rate_code %u, progressive_sequence %u",
        unsigned(mFormat.width), unsigned(mFormat.height), unsigned(mFormat.frameRateCode),
        unsigned(mFormat.progressiveSequence), unsigned(format.width), unsigned(format.height),
        unsigned(format.frameRateCode), unsigned(format.progressiveSequence));
    Throw(kCairnErr_BadInputData);
}

void GroupMultiplexer::Configure(std::span<const MuxPicture> pictures, const MuxPicture* next) {
    // Without a sequence header the multiplexer cannot be timed.
    Require(mVideoFrameDuration > 0 && mVideoBitRate >= kLeastVideoBitRate, kCairnErr_BadInputData);
    Mpeg2TsMultiplexer& mux = *mMultiplexer;
    const int F = mVideoFrameDuration;
    mux.audioBitRate = kAudioBitRate;
    mux.setVideoBitRate(mVideoBitRate);
    mux.audioFrameDuration = kAudioFrameDuration;
    mux.videoFrameDuration = F;
    const int rate = mux.setMaximumBitrate(mMode == 4 ? kMaximumBitRate4 : kMaximumBitRate3And7);
    mux.audioMainBuffer.size = 3'584;
    mux.videoMultiplexBuffer.size = 40'000;
    mux.videoElementaryBuffer.size = int(mVbvSize / 8);
    mux.audioTransportBuffer.leakRate = 2'000'000;
    mux.videoTransportBuffer.leakRate = 72'000'000;
    mux.videoMultiplexBuffer.leakRate = int(mVideoBitRate * 1.05);
    mux.systemMainBuffer.leakRate = SInt64{4} * rate >= 400'000 ? int(SInt64{4} * rate / 5) : 80'000;
    mux.audioStartDelay = F;

    // Modes 3 and 7 start the first picture as many frames late as the buffer model of its first two pictures asks.
    // A first group of one picture takes the second from the next group; a stream of one picture waits one frame.
    SInt64 k = 1;
    if (mMode != 4) {
        std::optional<std::size_t> secondOffset;
        std::optional<int> secondVbvDelay;
        if (pictures.size() > 1) {
            secondOffset = mPictures[1].headerOffset;
            secondVbvDelay = mVbvDelays[1];
        } else if (next) {
            const ByteSpan bytes = DataOf(*next->buffer);
            if (next->pictureOffset + 4 <= bytes.size()) {
                const ByteSpan h = bytes.subspan(next->pictureOffset);
                secondOffset = next->pictureOffset;
                secondVbvDelay = (ToUInt8(h[1]) & 7) << 13 | ToUInt8(h[2]) << 5 | ToUInt8(h[3]) >> 3;
            }
        }
        if (secondOffset) {
            const double length =
                double(mPictures[0].bytes.size()) - double(mPictures[0].headerOffset) + double(*secondOffset);
            k = std::lround(((length * 8 / mVideoBitRate) * 90'000 - mVbvDelays[0] + *secondVbvDelay) * 300 / F);
        }
    }
    mux.initialDTSCarry = 2 * SInt64{F} * (mMode == 4 ? 1 : k);
    mux.initialize(&mInformation);
}

void GroupMultiplexer::ReadTimecodes(std::span<const MuxPicture> pictures) {
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        PictureCodingExtensionInformation& record = mRecords[i];
        record.drop_frame_flag = record.hours = record.minutes = record.seconds = record.frames = record.field = 0;
        const std::optional<SMPTETime> time = GetAttachedSMPTETime(*pictures[i].buffer);
        if (!time || !(time->mFlags & 1)) continue;
        record.drop_frame_flag = IsDropFrameType(time->mType) ? 1 : 0;
        record.hours = SInt8(time->mHours);
        record.minutes = SInt8(time->mMinutes);
        record.seconds = SInt8(time->mSeconds);
        record.frames = SInt8(CountsFields(time->mType) ? time->mFrames / 2 : time->mFrames);
        record.field = SInt8(CountsFields(time->mType) ? time->mFrames - 2 * (time->mFrames / 2) : 0);
    }
}

Ref<OrbBlockBuffer> GroupMultiplexer::Mux(std::span<const MuxAudioFrame> frames, UInt32 gopLength, bool last) {
    Require(mMultiplexer != nullptr, kErr_Param);
    Mpeg2TsMultiplexer& mux = *mMultiplexer;
    mFrames.clear();
    // Audio frames that cannot be read are bad input, whatever failed.
    const Status framesRead = CatchStatus([&] {
        for (const MuxAudioFrame& frame : frames) {
            const ByteSpan data = DataOf(*frame.buffer);
            const std::size_t start = kMPEGAudioFrameSize * frame.index;
            Require(start + kMPEGAudioFrameSize <= data.size(), kCairnErr_BadInputData);
            mFrames.push_back(data.subspan(start, kMPEGAudioFrameSize));
        }
    });
    Require(framesRead == kNoErr, kCairnErr_BadInputData);

    const int suggested = mux.getSuggestedMuxedBufferSize(int(mGroupVideoBytes));
    Require(suggested > 0, kErr_Param);
    // Not cleared, since the multiplexer writes every byte that it answers.
    const Ref<OrbBlockBuffer> room = OrbBlockBuffer::Create(static_cast<std::size_t>(suggested));
    const bool withRecords = mRecords.front().top_field_first != PictureCodingExtensionInformation::kNotFound;
    const std::size_t written = mux.muxOneGroup(
        room->GetDataPointer(), {.audioFrames = mFrames,
                                 .pictures = mPictures,
                                 .pictureTypes = mTypes,
                                 .records = withRecords ? std::span<const PictureCodingExtensionInformation>(mRecords)
                                                        : std::span<const PictureCodingExtensionInformation>(),
                                 .gopLength = int(gopLength),
                                 .picturesInGroup = int(mPictures.size())});
    if (!last) return written ? OrbBlockBuffer::CreateWithBufferReference(*room, 0, written) : nullptr;

    // The last audio frames and the tail of the last picture wait in the multiplexer until a call without pictures
    // sends them. Each such call sends at least a packet while anything waits.
    const ByteSpan group = room->GetDataPointer().first(written);
    std::vector<std::byte> stream(group.begin(), group.end());
    // Bytes that the buffer model never lets out, as malformed pictures can make, fail the group rather than grow the
    // stream for ever.
    std::size_t leastWaiting = mux.GetWaitingBytes();
    int callsWithoutProgress = 0;
    while (mux.GetWaitingBytes() > 0) {
        const std::size_t before = stream.size();
        const std::size_t more = std::max<std::size_t>(mux.GetWaitingBytes() * 2, std::size_t{1'000} * 188) / 188 * 188;
        stream.resize(before + more);
        const std::size_t sent = mux.muxOneGroup(MutableByteSpan(stream).subspan(before), {});
        stream.resize(before + sent);
        if (sent == 0) break;
        if (mux.GetWaitingBytes() < leastWaiting) {
            leastWaiting = mux.GetWaitingBytes();
            callsWithoutProgress = 0;
        } else {
            Require(++callsWithoutProgress < kDrainingCallsWithoutProgress, kCairnErr_BadInputData);
        }
    }
    return stream.empty() ? nullptr : OrbBlockBuffer::CreateWithMemoryBlock(std::move(stream));
}

}  // namespace KEL::Unit
