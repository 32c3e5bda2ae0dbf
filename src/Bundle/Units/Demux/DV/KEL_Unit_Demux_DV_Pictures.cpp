/*
 * Turns a frame's video into time-stamped picture buffers. MakeVideoBuffers finds the format and
 * the rate the pictures were shot at, leaves out the repeats that a pull-down added and puts the
 * rest in mVideoQueue; DrainVideoQueue stamps them and moves them to mOutputQueue. The queue lies
 * between the two because the first stamp depends on the cadence's phase, which the detector may
 * need several pictures to find. Time stamp and sequence number live in the video output's state
 * and run on from one drain to the next.
 */
#include "Bundle/Units/Demux/DV/KEL_Unit_Demux_DV.h"

#include <cmath>

#include "Bundle/Units/Demux/DV/KEL_Unit_Demux_DV_Timing.h"
#include "Bundle/Units/Helpers/FormatDescriptions/DVFormatDescriptions.h"
#include "Bundle/Utility/CAHostTimeBase.h"
#include "Bundle/Utility/SMPTETimeBase.h"

namespace KEL::Unit {
namespace {

using namespace DVTiming;
using Helpers::DVFormatDescriptions;

// Pictures that wait for a pull-down that does not lock: about two seconds.
constexpr std::size_t kLargestVideoQueue = 120;

// The timecode of one of the two pictures of a 720p frame, which count at the pictures' own rate.
SMPTETime SMPTETimeOfPicture(const SMPTETime& frame, UInt32 picture, bool is50) {
    // Pictures in 24 hours: 50 or 60 times 86,400. Frame 10 gives pictures 20 and 21, and the
    // remainder keeps the doubled counter within one day.
    const UInt32 perDay = is50 ? 4'320'000 : 5'184'000;
    SMPTETime time{.mCounter = (2 * frame.mCounter + picture) % perDay,
                   .mType = is50 ? kSMPTETimeType50 : kSMPTETimeType60,
                   .mFlags = kSMPTETimeValid};
    SMPTETimeBase::CalculateSMPTE_HMSFsFromCounter(time, false);
    return time;
}

}  // namespace

void KELUDVDemux::MakeVideoBuffers(const Frame& frame) {
    OutputState& output = Out(kDemuxBus_Video);
    const auto format = DVFormatDescriptions::GetVideoDescription(frame.video);
    if (!format || !format->description) {
        // The flag stays pending until a later picture is queued and carries it out; this frame
        // gives no picture.
        output.pendingFlags |= kDiscontinuity_UnusableFormat;
        return;
    }
    const bool descriptionChanged = output.current && output.current != format->description;
    if (descriptionChanged) output.pendingFlags |= kDiscontinuity_FormatChanged;
    const UInt32 shootingRate = VideoPullDownDetector::GetShootingRate(frame.bytes, format->codecType);
    const bool shootingRateChanged = mShootingRate && *mShootingRate != shootingRate;
    if (shootingRateChanged) output.pendingFlags |= kDiscontinuity_FormatChanged;
    if (descriptionChanged || shootingRateChanged) {
        // A cadence found at the old format or rate says nothing about the new one, so detection
        // starts over and the next lock may shift the time stamps again.
        mDetector = {};
        mPhaseShiftDone = false;
    }
    output.current = format->description;
    mShootingRate = shootingRate;

    const auto frameRate = static_cast<UInt32>(std::lround(format->nominalRate));
    // Zero means that the frame does not tell its shooting rate, and counts as no pull-down. At a
    // nominal 59.94, rounded to 60, a shooting rate of 24 is a pull-down and 60 is not.
    const bool pullDown = shootingRate != 0 && shootingRate != frameRate;
    const bool isPair = Is720p(format->codecType);
    const std::size_t pictureSize = isPair ? frame.bytes.size() / 2 : frame.bytes.size();

    for (UInt32 picture = 0; picture < (isPair ? 2u : 1u); ++picture) {
        const ByteSpan bytes = frame.bytes.subspan(picture * pictureSize, pictureSize);
        if (pullDown) {
            const bool active = VideoPullDownDetector::IsFrameActive(bytes, format->codecType);
            // Dropped pictures must be told as well, and before they are skipped: the detector
            // reads the cadence from the order of kept and dropped ones.
            if (!mDetector.IsLocked()) mDetector.TellFrameActive(shootingRate, frameRate, active);
            if (!active) continue;
        }
        // Taking the pending flags clears them, so of a pair only the first picture queued carries
        // them. A picture dropped above leaves them for the next one kept.
        VideoBufferInfo info{.smpteTime = frame.smpteTime,
                             .hostTime = frame.hostTime,
                             .description = format->description,
                             .frameRate = format->nominalRate,
                             .shootingRate = shootingRate,
                             .pullDown = pullDown,
                             .discontinuityFlags = std::exchange(output.pendingFlags, 0)};
        if (isPair) {
            info.data =
                OrbBlockBuffer::CreateWithBufferReference(*frame.source.data, picture * pictureSize, pictureSize);
            if (frame.smpteTime) info.smpteTime = SMPTETimeOfPicture(*frame.smpteTime, picture, frameRate == 50);
            if (frame.hostTime) {
                // At 59.94 the second picture is 16,683,350 ns later than the first, whose own
                // offset is zero.
                const auto period = static_cast<UInt64>(1e9 / format->nominalRate);
                info.hostTime = *frame.hostTime + CAHostTimeBase::ConvertFromNanos(picture * period);
            }
        } else {
            info.data = frame.source.data;
        }
        mVideoQueue.push_back(std::move(info));
    }

    // A pull-down that never locks must not hold pictures back for good.
    if (!pullDown || mDetector.IsLocked() || mVideoQueue.size() >= kLargestVideoQueue) DrainVideoQueue();
}

void KELUDVDemux::DrainVideoQueue() {
    OutputState& output = Out(kDemuxBus_Video);
    while (!mVideoQueue.empty()) {
        VideoBufferInfo& info = mVideoQueue.front();
        // With the repeats gone, the pictures left are spaced at the rate they were shot at: 24 in
        // 59.94 goes out at 23.976, each lasting 1001/24000 s.
        const double rate = info.pullDown ? PullDownRate(info.shootingRate, info.frameRate) : info.frameRate;
        const std::optional<FrameTiming> timing = TimingOfRate(rate);
        if (!timing) {
            output.pendingFlags |= kDiscontinuity_UnusableFormat;
            return;
        }
        output.timing.duration = OrbTime::Make(timing->duration, timing->timescale);
        // A reference into the output's state, so each change below carries over to the next
        // picture and the next drain. A stamp of 5005/60000 becomes 2002/24000 when the timescale
        // changes.
        OrbTime& time = output.timing.presentationTimeStamp;
        time = InTimescale(time, timing->timescale);

        // Done once per lock, since later stamps follow from the shifted one. The phase counts
        // tape pictures: at 59.94 a phase of 2.0 gives 2002/60000 s, the time of the two pictures
        // dropped before the first one kept.
        if (info.pullDown && mDetector.IsLocked() && !mPhaseShiftDone) {
            const std::optional<FrameTiming> tape = TimingOfRate(info.frameRate);
            if (tape) {
                const auto shift = static_cast<SInt64>(tape->timescale / info.frameRate * mDetector.GetPhase());
                time += OrbTime::Make(shift, tape->timescale).ConvertScale(time.timescale);
            }
            mPhaseShiftDone = true;
        }

        const std::size_t size = info.data->GetDataLength();
        const Status status = CatchStatus([&] {
            Ref<OrbSampleBuffer> buffer = OrbSampleBuffer::Create({.data = info.data,
                                                                   .format = Retain(info.description),
                                                                   .numSamples = 1,
                                                                   .timing = One(output.timing),
                                                                   .sizes = One(size),
                                                                   .sequenceNumber = output.sequenceNumber + 1,
                                                                   .discontinuityFlags = info.discontinuityFlags});
            if (info.smpteTime) AttachSMPTETime(*buffer, *info.smpteTime);
            if (info.hostTime) AttachHostTime(*buffer, *info.hostTime);
            KEL_LOG(sDVDemuxLog, 2, "V - PTS = %lld : %d", static_cast<long long>(time.value), time.timescale);
            mOutputQueue.push_back(std::move(buffer));
        });
        // The picture stays at the front of the queue with its sequence number unspent, and the
        // next drain tries it again.
        if (status != kNoErr) {
            output.pendingFlags |= kDiscontinuity_UnusableFormat;
            return;
        }
        ++output.sequenceNumber;
        time += output.timing.duration;
        // Comes last, because info refers to the front element.
        mVideoQueue.pop_front();
    }
}

}  // namespace KEL::Unit
