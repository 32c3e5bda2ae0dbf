#pragma once

#include <exception>
#include <string>

#include "Platform/Core/Types.h"

namespace Cairn {

// 0 is success. Inside the program a failure is thrown; it is a number only where it crosses a C boundary or is kept.
using Status = SInt32;

// Every status here has its words in DescribeStatus.
enum : Status {
    kNoErr = 0,
    kErr_Unknown = -1,
    kErr_Param = -50,
    kErr_OutOfMemory = -108,
    kErr_BadSelector = static_cast<Status>(0x80008002),

    kFileErr_DiskFull = -34,
    kFileErr_NoSuchVolume = -35,
    kFileErr_IO = -36,
    kFileErr_BadName = -37,
    kFileErr_EndOfFile = -39,
    kFileErr_NotFound = -43,
    kFileErr_Locked = -45,
    kFileErr_Busy = -47,
    kFileErr_AlreadyExists = -48,
    kFileErr_Permission = -54,
    kFileErr_ReadOnlyVolume = -61,
    kFileErr_NotAFile = -1302,
    kFileErr_DifferentVolume = -1303,
    kFileErr_QuotaExceeded = -1425,
    kFileErr_NotSupported = -1426,
    kFileErr_AccessDenied = -5000,

    kOrbErr_BufferHasNoData = -12733,
    kOrbErr_UnsupportedOperation = -12782,  // the object's class lacks it
    kOrbErr_ValueNotAvailable = -12783,
    kOrbErr_PropertyNotSupported = -12784,
    kOrbErr_NoMoreSamples = -12840,  // a cursor's step would pass the last sample
    kOrbErr_CapacityTooSmall = -12841,
    kOrbErr_TrackNotFound = -12843,
    kOrbErr_NoReaderForStream = -12847,
    kOrbErr_EndOfStream = -12873,  // a byte stream's read begins at or past its end
    kOrbErr_BufferQueueFull = -12764,
    kOrbErr_SimpleQueueEmpty = -12772,
    kOrbErr_SimpleQueueFull = -12773,

    kCairnErr_InvalidProperty = -67456,
    kCairnErr_NoPacketDescriptions = -67455,
    kCairnErr_InvalidElement = -67454,
    kCairnErr_NoConnection = -67453,
    kCairnErr_ObjectMissing = -67452,
    kCairnErr_PoolExhausted = -67451,
    kCairnErr_BadFilePath = -67450,
    kCairnErr_BadInputData = -67447,
    kCairnErr_Uninitialized = -67446,
    kCairnErr_InvalidScope = -67445,
    kCairnErr_NotWritable = -67444,
    kCairnErr_BadSize = -67443,
    kCairnErr_WrongState = -67442,
    kCairnErr_NoTiming = -67441,
    kCairnErr_BadDuration = -67439,
    kCairnErr_InvalidValue = -67438,
    kCairnErr_NotConfigured = -67437,
    kCairnErr_AlreadyInitialized = -67436,
    kCairnErr_DataNotReady = -67431,
    kCairnErr_DataNotContiguous = -67430,
    kCairnErr_AlreadyConnected = -67429,
    kCairnErr_NoHostTimeClock = -67423,
    kCairnErr_NoBlockBuffer = -67422,
    kCairnErr_TooManyEmptyPulls = -67421,
    kCairnErr_InputDiscontinuity = -67420,
    kCairnErr_DeviceNotFound = -67419,
    kCairnErr_NoOutputStreams = -67418,
    kCairnErr_HostHandleAlreadySet = -67417,
    kCairnErr_NoOutputPaths = -67413,
    kCairnErr_BadDirection = -67412,
    kCairnErr_AudioVideoTooFarApart = -67406,
    kCairnErr_MediaTypeMismatch = -67404,
};

// The cause in words that a user understands, without the number: "the disk is full".
std::string DescribeStatus(Status status);

// The file status for a failed system call; never 0.
Status StatusFromErrno(int error);

class StatusError : public std::exception {
public:
    explicit StatusError(Status status) : mStatus(status) {}
    Status GetStatus() const { return mStatus; }
    const char* what() const noexcept override;

private:
    Status mStatus;
};

[[noreturn]] void Throw(Status status);

inline void Require(bool condition, Status otherwise) {
    if (!condition) Throw(otherwise);
}

// Throws the answer of a C callback unless it is success.
inline void Check(Status status) {
    if (status != kNoErr) Throw(status);
}

// Within a catch block: a thrown status or plain 32- or 16-bit number as it is, kErr_OutOfMemory for std::bad_alloc,
// kErr_Unknown for the rest.
Status CurrentExceptionStatus() noexcept;

// Runs `work` and answers how it ended. Every entry point, C callback and thread's top goes through here.
template <typename Work>
Status CatchStatus(Work&& work) noexcept {
    try {
        work();
        return kNoErr;
    } catch (...) {
        return CurrentExceptionStatus();
    }
}

// Remembers the first failure of several steps that all have to run.
inline void KeepFirstError(Status& first, Status status) {
    if (first == kNoErr) first = status;
}

}  // namespace Cairn
