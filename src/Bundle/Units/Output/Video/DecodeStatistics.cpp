#include "Bundle/Units/Output/Video/DecodeStatistics.h"

#include "Bundle/Units/Output/Video/KEL_Unit_Output_Video_DecodeMentor.h"
#include "Bundle/Utility/Logging.h"

namespace KEL::Unit::Output::Video {
namespace {

constinit LogModule sLog{"KEL_Unit_Output_Video.Debug"};

}  // namespace

void DecodeStatistics::NoteSentToDecode() {
    ++mFramesSentToDecode;
    ++mTotalFramesSentToDecode;
}

void DecodeStatistics::NoteSourceReleased() {
    ++mFramesReleasedFromDecode;
    ++mTotalFramesReleasedFromDecode;
    ++mFramesReleased;
    ++mTotalFramesReleased;
}

void DecodeStatistics::NoteEmitted() {
    ++mFramesEmittedByICM;
    ++mTotalFramesEmittedByICM;
}

void DecodeStatistics::NoteImageQueueEvent(bool shown) {
    ++mFramesReleasedByVC;
    ++mTotalFramesReleasedByVC;
    if (shown) {
        ++mFramesDisplayedByVC;
        ++mTotalFramesDisplayedByVC;
    }
}

void DecodeStatistics::NoteRecordAllocated() {
    ++mDecodeRecordsAllocated;
}

void DecodeStatistics::NoteRecordFreed() {
    ++mDecodeRecordsFreed;
}

void DecodeStatistics::RestartMentorCounts() {
    mFramesEmittedByICM = 0;
    mFramesReleased = 0;
}

void DecodeStatistics::ReportDecoding(DecodeMentor& mentor) {
    mentor.UpdateAutoAdjustMaxDecodeType(mFramesEmittedByICM, mFramesReleased);
}

void DecodeStatistics::ReportImageQueue(DecodeMentor& mentor) {
    mentor.UpdateVCStatistics(mFramesDisplayedByVC, mFramesReleasedByVC);
}

DecodeStatistics::Figures DecodeStatistics::Read() const {
    return {mFramesSentToDecode,       mFramesReleasedFromDecode,
            mFramesEmittedByICM,       mFramesReleased,
            mFramesDisplayedByVC,      mFramesReleasedByVC,
            mDecodeRecordsAllocated,   mDecodeRecordsFreed,
            mTotalFramesSentToDecode,  mTotalFramesReleasedFromDecode,
            mTotalFramesEmittedByICM,  mTotalFramesReleased,
            mTotalFramesDisplayedByVC, mTotalFramesReleasedByVC};
}

void DecodeStatistics::LogAndClear() {
    KEL_LOG(sLog, 1, "number of decode data structs alloced = %d", int(mDecodeRecordsAllocated.load()));
    KEL_LOG(sLog, 1, "number of decode data structs freed =   %d", int(mDecodeRecordsFreed.load()));
    KEL_LOG(sLog, 1, "number of frames sent to decode =       %d", int(mTotalFramesSentToDecode.load()));
    KEL_LOG(sLog, 1, "number of frames released from decode = %d", int(mTotalFramesReleasedFromDecode.load()));
    KEL_LOG(sLog, 1, "number of frames emmitted by ICM =      %d", int(mTotalFramesEmittedByICM.load()));
    KEL_LOG(sLog, 1, "number of frames released =             %d", int(mTotalFramesReleased.load()));
    KEL_LOG(sLog, 1, "number of frames displayed by VC =      %d", int(mTotalFramesDisplayedByVC.load()));
    KEL_LOG(sLog, 1, "number of frames released by VC =       %d", int(mTotalFramesReleasedByVC.load()));
    for (std::atomic<UInt32>* counter :
         {&mFramesSentToDecode, &mFramesReleasedFromDecode, &mFramesEmittedByICM, &mFramesReleased,
          &mFramesDisplayedByVC, &mFramesReleasedByVC, &mDecodeRecordsAllocated, &mDecodeRecordsFreed,
          &mTotalFramesSentToDecode, &mTotalFramesReleasedFromDecode, &mTotalFramesEmittedByICM, &mTotalFramesReleased,
          &mTotalFramesDisplayedByVC, &mTotalFramesReleasedByVC}) {
        *counter = 0;
    }
}

}  // namespace KEL::Unit::Output::Video
