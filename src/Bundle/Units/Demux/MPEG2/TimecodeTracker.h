#pragma once

// Gives each picture of an HDV stream its SMPTE timecode as it leaves, in decode order. A reference picture may bring
// a source: the timecode of its VAUX pack or HDV-1 pack, or the device's count of the chunk it came in. It then
// becomes the reference, and every picture shown up to eleven pictures from it counts from it. Where the timecode runs
// at another rate than the pictures, as film carried in 60i, a picture is also told its index at its own rate.
//
//     SetUp(rate of the picture)   before each picture; a change of rate starts the count over
//     Stamp(its sources, timing)   then GetOutput() is its timecode, flags 0 when it has none
//     RestartHours()               at a discontinuity
//
// It is used from one thread and holds no resource.

#include <optional>

#include "Bundle/Utility/KEL.h"
#include "Platform/AVC/HDVPacks.h"
#include "Platform/MediaCore/AudioTypes.h"
#include "Platform/MediaCore/Time.h"

namespace KEL::Unit {

class TimecodeTracker {
public:
    // What one picture brings: each source only when it is valid.
    struct Sources {
        struct Chunk {
            UInt32 frameCount = 0;
            UInt32 tolerance = 0;  // in pictures, by which the device's count may stray
        };
        std::optional<HDVTime> vaux;
        std::optional<HDVTime> hdv1;
        std::optional<Chunk> chunk;
        UInt32 framesInGroup = 0;  // of a reference picture: itself and the B pictures shown before it
        bool discontinuity = false;
        SInt64 dts = 0;  // for the log
    };

    // Answers whether the rates changed, and with them the count.
    bool SetUp(double frameRate, UInt32 frameRateCode, bool dropFrame);
    // Answers the picture's index at its own rate where that is not the timecode's.
    std::optional<SInt32> Stamp(const Sources& sources, const OrbSampleTimingInfo& timing);
    void RestartHours() { mSMPTEHourOffset = kFirstHourOffset; }

    const SMPTETime& GetOutput() const { return mOutput; }

private:
    // Hours count on from 24, so that a pack past midnight still counts up from the one before it.
    static constexpr UInt16 kFirstHourOffset = 24;

    bool TakePackReference(const HDVTime& source);
    bool TakeChunkReference(const Sources::Chunk& chunk, UInt32 framesInGroup);
    std::optional<SInt32> StampFromReference(const Sources& sources, const OrbSampleTimingInfo& timing);

    // Set up by the pictures' rate.
    double mFrameRate = 0;
    SInt32 mFrameRateCode = -1;
    UInt32 mDropFrame = 0;
    SInt32 mSMPTEType = -1;
    double mFrameToTimecodeRatio = 1.0;
    double mTimecodeToFrameRatio = 0;

    // The last picture that brought a source, and the count since.
    OrbSampleTimingInfo mReferenceTiming;
    double mReferenceFrameRate = 0;
    SMPTETime mReferenceSMPTETime;
    SInt32 mReferenceFrameIndex = 0;
    SInt32 mPreviousReferenceFrameIndex = 0;
    SInt32 mFramesSinceReference = 0;
    UInt16 mSMPTEHourOffset = kFirstHourOffset;
    UInt32 mExpectedChunkFrameIndex = ~UInt32{0};  // all ones when not set

    SMPTETime mOutput;
};

}  // namespace KEL::Unit
