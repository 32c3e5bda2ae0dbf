// The movie writer's timecode track: one sample for each run of frames whose numbers follow on.

#include "Bundle/Units/Helpers/FileWriters/KEL_Unit_Helpers_QTFileWriterBase.h"

#include <cmath>

#include "Bundle/Utility/Logging.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Movie/Fonts.h"

namespace KEL::Unit::Helpers {
namespace {

constinit LogModule sLog{"FileWriter.Debug"};

constexpr UInt32 kTimeCodeSampleSize = 4;  // a frame counter, big-endian

// The nominal timecode rate of each SMPTE time type.
struct TimeCodeRate {
    double framesPerSecond;
    bool dropFrame;
};

// The type value indexes an eleven-entry table, so type 5 gives 29.97 drop-frame. Anything past
// the end gives no rate, including the all-ones type that WriteTimeCodeData uses for an invalid
// time.
std::optional<TimeCodeRate> NominalRate(UInt32 type) {
    static constexpr TimeCodeRate kRates[] = {{24, false},    {25, false},   {30, true},  {30, false},
                                              {29.97, false}, {29.97, true}, {60, false}, {59.94, false},
                                              {59.94, true},  {59.94, true}, {50, false}};
    if (type < std::size(kRates)) return kRates[type];
    return std::nullopt;
}

}  // namespace

// Timecode
// -------------------------------------------------------------------------------------------------------------

void QTFileWriterBase::WriteTimeCodeData(OrbSampleTimingInfo& timing, const SMPTETime& smpteTime, bool validateTimeCode,
                                         QTTrackData& track) {
    // The earliest stamp is taken before adjustPTSAndDTS can rewrite it, because InsertMediaRange
    // later measures the in and out points against it.
    if (timing.presentationTimeStamp < mTimeCode.earliestPTS) mTimeCode.earliestPTS = timing.presentationTimeStamp;
    const SInt64 n = std::ssize(track.mSamples);
    const bool valid = smpteTime.mFlags & kSMPTETimeValid;
    const UInt32 counter = valid ? smpteTime.mCounter : 0;
    const UInt32 type = valid ? smpteTime.mType : ~UInt32{0};
    if (valid) mTimeCode.haveValid = true;

    // The first sample fixes the time scale, the nominal duration and whether the rates agree. The
    // steps below depend on these values, so this must come first.
    if (n == 0) {
        SetFirstTimingInfo(timing, track, mTimeCode.run);
        mTimeCode.timeScale = track.mTimeScale;
        mTimeCode.sampleDuration = track.mSampleDuration;
        const double rate = FrameRate(timing);
        const double nominal = NominalRate(type) ? NominalRate(type)->framesPerSecond : rate;
        mTimeCode.rateRatio = rate / nominal;
        // The tolerance lets 30000/1001 (29.97003) match a nominal 29.97, while 23.976 against a
        // nominal 24 does not match. Without a known type the measured rate stands in as the
        // nominal one and so agrees with itself.
        mTimeCode.rateMatches = std::abs(rate - nominal) < 0.0001;
        if (mTimeCode.rateMatches) mTimeCode.rateRatio = 1.0;
    }
    mMediaTimes.adjustPTSAndDTS(timing, n, mTimeCode.run.firstDecodeTime, mTimeCode.run.firstSampleIndex,
                                mTimeCode.sampleDuration);

    // An open run lasts until its last frame ends, and a frame that stands for dropped ones lasts as long as they do:
    // the track then ends with the pictures it labels.
    const SInt32 frameDuration = TimeCodeFrameDuration(timing, track.mSampleDuration);
    bool continuesRun = false;
    if (n > 0) {
        QTTrackSampleData& last = track.mSamples.back();
        // The open frame's assumed length is swapped for the real step to this frame. With frames
        // of 1001 units, a step of 2002 adds 2002 - 1001 = 1001, so the earlier sample covers the
        // gap.
        last.sampleReference.durationPerSample +=
            GetTimeCodeSampleDurationAdjustment(timing, n, track.mSampleDuration) - mTimeCode.openFrameDuration;
        // With validation, counter 100 after 99 extends the open sample, while a repeated 99 or a
        // jump to 105 starts a new one. Without it the counter is not compared. If the rates
        // differ, no run continues and each frame gets its own sample.
        continuesRun = (!validateTimeCode || counter == mTimeCode.lastCounter + 1) && mTimeCode.rateMatches;
        if (continuesRun) {
            last.sampleReference.durationPerSample += frameDuration;
        } else {
            KEL_LOG(sLog, 1, "duration of sample %" PRId64 " = %d", n - 1, last.sampleReference.durationPerSample);
        }
    }
    // This is kept so that the next call can take the assumed duration back out. It is set for
    // continued and new runs alike.
    mTimeCode.openFrameDuration = frameDuration;
    Status status = kNoErr;
    if (!continuesRun) {
        QTTrackSampleData record{.timingInfo = timing, .smpteTime = smpteTime};
        record.smpteTime.mCounter = counter;
        record.smpteTime.mType = type;
        // A new record lasts for this one frame; later calls lengthen it in place while the run
        // goes on.
        record.sampleReference.durationPerSample = frameDuration;
        record.sampleReference.numberOfSamples = 1;
        ++mTimeCode.sampleCount;
        KEL_LOG(sLog, 1, "%" PRId64 ": DTS = %" PRId64 ", PTS = %" PRId64 ", %2d : %2d : %2d . %2d (%u)", n,
                timing.decodeTimeStamp.value, timing.presentationTimeStamp.value, smpteTime.mHours, smpteTime.mMinutes,
                smpteTime.mSeconds, smpteTime.mFrames, counter);
        // A buffer that could not be made never has room: give up on this record rather than flush for ever.
        ChunkBuffer& chunk = track.mChunk;
        if (chunk.GetFreeBytes() < kTimeCodeSampleSize && chunk.BytesInBuffer() > 0)
            status = CatchStatus([&] { flushBufferToFile(track); });
        if (status == kNoErr && chunk.GetFreeBytes() < kTimeCodeSampleSize) status = kErr_OutOfMemory;
        if (status == kNoErr) {
            KEL_LOG(sLog, 1, "writing timecode value %u", counter);
            StoreBigEndian<UInt32>(chunk.Space(kTimeCodeSampleSize).data(), counter);
            // The offset is read before Commit, while the buffer's byte count still marks where
            // this value begins. The record is also pushed before Commit, which is given the index
            // of the last sample.
            record.sampleReference.dataOffset = chunk.BytesInBuffer();
            record.sampleReference.dataSize = kTimeCodeSampleSize;
            track.mSamples.push_back(record);
            chunk.Commit(kTimeCodeSampleSize, 1, track.mSamples.size() - 1);
        }
    }
    // Without validation the counter simply advances by one a frame, whatever the source says. The
    // update comes before Check, so it happens even when the record could not be stored.
    mTimeCode.lastCounter = validateTimeCode ? smpteTime.mCounter : mTimeCode.lastCounter + 1;
    Check(status);
}

// The frame's own duration in the timecode media, never less than the nominal one.
SInt32 QTFileWriterBase::TimeCodeFrameDuration(const OrbSampleTimingInfo& timing, SInt32 nominal) const {
    // A missing or non-positive duration, or a time scale not yet set, falls back to the nominal
    // value. With a nominal 1001 at 30000, a frame of 2002/30000 gives 2002 and one of 1000/30000
    // gives 1001. The upper bound keeps the narrowing cast in range.
    if (!timing.duration.IsNumeric() || timing.duration.value <= 0 || mTimeCode.timeScale <= 0) return nominal;
    const SInt64 own = timing.duration.ConvertScale(mTimeCode.timeScale).value;
    return own > nominal && own <= INT32_MAX ? static_cast<SInt32>(own) : nominal;
}

// Returns the decode step since the previous frame and moves lastDecodeTime on, so it must be
// called just once for each later frame. A decode time that repeats or goes back starts a new run
// and yields the default duration.
SInt32 QTFileWriterBase::GetTimeCodeSampleDurationAdjustment(const OrbSampleTimingInfo& timing, SInt64 index,
                                                             SInt32 defaultDuration) {
    const SInt64 dts = timing.decodeTimeStamp.value;
    if (dts > mTimeCode.run.lastDecodeTime) {
        const auto difference = static_cast<SInt32>(dts - mTimeCode.run.lastDecodeTime);
        mTimeCode.run.lastDecodeTime = dts;
        // A step too large for 32 bits can come out non-positive after the cast; the default is
        // used then.
        return difference > 0 ? difference : defaultDuration;
    }
    mTimeCode.run = mMediaTimes.StartRun(timing.decodeTimeStamp, index, mTimeCode.timeScale);
    return defaultDuration;
}

// Timecode track
// -------------------------------------------------------------------------------------------------------

Track* QTFileWriterBase::WriteTimeCodeTrack(Movie& movie, TimeValue insertTime, QTTrackData& data,
                                            const Ref<DataReference>& dataRef, Track& referencingTrack) {
    // This test comes before any track is made, so there is nothing to dispose of when it returns
    // null.
    if (!mTimeCode.haveValid) {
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
        // The nominal rate of a valid first sample takes precedence over the measured one. At a
        // time scale of 30000, 29.97 gives 1000.0 x 30 / 29.97, which rounds to 1001 units.
        frameDuration = static_cast<SInt32>(std::lround(timeScale / rate));
    }
    // Adding half a frame rounds to the nearest count: (30000 + 500) / 1001 is 30, where plain
    // division would give 29. A zero frame duration gives 0 instead of dividing by it.
    const auto frames = static_cast<UInt8>(frameDuration ? (timeScale + frameDuration / 2) / frameDuration : 0);
    KEL_LOG(sLog, 1, "frame duration = %d, number of frames = %u", frameDuration, frames);

    // The vector starts zero-filled, so the bytes between the fields written below stay zero.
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
    // On failure the track is disposed of before the error is thrown, so the movie does not keep a
    // half-built track.
    if (const Status status = CatchStatus([&] { media.AddMediaSampleReferences64(description, references); })) {
        KEL_LOG_ERROR("### Err %d", status);
        movie.DisposeMovieTrack(track);
        Throw(status);
    }
    // Unlike the failures on either side, this one is not thrown: the caller gets null, just as
    // when there was no valid timecode.
    if (const Status status = CatchStatus([&] { InsertMediaRange(track, insertTime, media, RangeKind::TimeCode); })) {
        KEL_LOG_ERROR("### Err %d", status);
        movie.DisposeMovieTrack(track);
        return nullptr;
    }
    if (const Status status =
            CatchStatus([&] { referencingTrack.AddTrackReference(track, kTrackReferenceTimeCode); })) {
        KEL_LOG_ERROR("### Err %d", status);
        movie.DisposeMovieTrack(track);
        Throw(status);
    }
    Fixed height = 0;
    SetupTimecodeTrackDisplay(media, mTimecodeTrackEnabled, height);
    track.SetTrackDimensions(referencingTrack.GetTrackDimensions().width, height);
    track.SetTrackEnabled(mTimecodeTrackEnabled);
    return &track;
}

// The height comes from the font's metrics, so the handler's font, face and size are made current
// before GetFontInfo is called. It is ascent plus descent plus 2, as a fixed-point value, and is
// set even when the timecode is not shown.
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

}  // namespace KEL::Unit::Helpers
