/*
 * Turns statuses into words, errno values into statuses, and exceptions back into statuses. Throw
 * raises a status as a StatusError, and CurrentExceptionStatus, called in a catch block, makes a
 * number of it again. DescribeStatus and StatusError::what both take their words from WordsFor, so
 * they agree for the same status.
 */
#include "Platform/Core/Status.h"

#include <cerrno>
#include <new>

namespace Cairn {
namespace {

// The audio services' statuses, which are four characters.
struct AudioStatus {
    Status status;
    const char* words;
};
// WordsFor searches these from the top, after its switch. If a status were repeated, the first row
// would win and the compiler would not object, as it does to a repeated case.
constexpr AudioStatus kAudioStatuses[] = {
    {Status("fmt?"_4cc), "the audio format is not supported there"},
    {Status("lay?"_4cc), "the channel layout is not known"},
    {Status("bada"_4cc), "an audio packet is damaged"},
    {Status("typ?"_4cc), "the file type is not supported"},
    {Status("dta?"_4cc), "the audio file is damaged"},
    {Status("off?"_4cc), "the file is too large for its type"},
    {Status("stop"_4cc), "the sound device is not running"},
    {Status("who?"_4cc), "the sound device does not have that property"},
    {Status("!dev"_4cc), "the sound device is not there"},
    {Status("nope"_4cc), "the sound device cannot do that now"},
    {Status("!dat"_4cc), "the sound device does not take that format"},
};

// Answers string literals, which last for the whole run, so the pointer that what() hands on stays
// good after its exception is gone. Nothing here allocates, so it can describe even
// kErr_OutOfMemory. A new status needs a case or a table row, or it gets the general words at the
// end.
const char* WordsFor(Status status) noexcept {
    switch (status) {
    case kNoErr: return "success";
    case kErr_Param: return "a parameter is not valid";
    case kErr_OutOfMemory: return "there is not enough memory";
    case kErr_BadSelector: return "the component does not know that request";

    case kFileErr_DiskFull: return "the disk is full";
    case kFileErr_NoSuchVolume: return "there is no such volume";
    case kFileErr_IO: return "an input or output error occurred";
    case kFileErr_BadName: return "the file name is not valid";
    case kFileErr_EndOfFile: return "the file ends too early";
    case kFileErr_NotFound: return "there is no such file or folder";
    case kFileErr_Locked: return "the file is locked";
    case kFileErr_Busy: return "the file or folder is in use";
    case kFileErr_AlreadyExists: return "the file already exists";
    case kFileErr_Permission: return "permission is denied";
    case kFileErr_ReadOnlyVolume: return "the volume cannot be written";
    case kFileErr_NotAFile: return "it is not a file";
    case kFileErr_DifferentVolume: return "the file is on another volume";
    case kFileErr_QuotaExceeded: return "the disk quota is used up";
    case kFileErr_NotSupported: return "the volume cannot do that";
    case kFileErr_AccessDenied: return "access is denied";

    case kOrbErr_BufferHasNoData: return "the buffer holds no data";
    case kOrbErr_UnsupportedOperation: return "the operation is not supported";
    case kOrbErr_ValueNotAvailable: return "the value is not available";
    case kOrbErr_PropertyNotSupported: return "the property is not supported";
    case kOrbErr_NoMoreSamples: return "there are no more samples";
    case kOrbErr_CapacityTooSmall: return "the space given is too small";
    case kOrbErr_TrackNotFound: return "there is no such track";
    case kOrbErr_NoReaderForStream: return "the file is of a kind that cannot be read";
    case kOrbErr_EndOfStream: return "the stream has ended";
    case kOrbErr_BufferQueueFull: return "the buffer queue is full";
    case kOrbErr_SimpleQueueEmpty: return "the queue is empty";
    case kOrbErr_SimpleQueueFull: return "the queue is full";

    case kCairnErr_InvalidProperty: return "the unit has no such property";
    case kCairnErr_NoPacketDescriptions: return "the audio packets are not described";
    case kCairnErr_InvalidElement: return "the unit has no such bus";
    case kCairnErr_NoConnection: return "an input is not connected";
    case kCairnErr_ObjectMissing: return "something that the unit needs is missing";
    case kCairnErr_PoolExhausted: return "no buffer is free";
    case kCairnErr_BadFilePath: return "the file cannot be used";
    case kCairnErr_BadInputData: return "the input is damaged or of an unsupported kind";
    case kCairnErr_Uninitialized: return "the unit is not initialized or not started";
    case kCairnErr_InvalidScope: return "the property does not exist in that scope";
    case kCairnErr_NotWritable: return "the property cannot be set";
    case kCairnErr_BadSize: return "the value has the wrong size";
    case kCairnErr_WrongState: return "that cannot be done now";
    case kCairnErr_NoTiming: return "a buffer has no time stamps";
    case kCairnErr_BadDuration: return "a buffer has no usable duration";
    case kCairnErr_InvalidValue: return "the value is not valid";
    case kCairnErr_NotConfigured: return "the unit is not fully configured";
    case kCairnErr_AlreadyInitialized: return "the unit is already initialized";
    case kCairnErr_DataNotReady: return "a buffer's data is not ready";
    case kCairnErr_DataNotContiguous: return "a buffer's data is not in one piece";
    case kCairnErr_AlreadyConnected: return "the bus is already connected";
    case kCairnErr_NoHostTimeClock: return "there is no host-time clock";
    case kCairnErr_NoBlockBuffer: return "a buffer has no data";
    case kCairnErr_TooManyEmptyPulls: return "an input delivered nothing for too long";
    case kCairnErr_InputDiscontinuity: return "the input has a gap";
    case kCairnErr_DeviceNotFound: return "the device was not found";
    case kCairnErr_NoOutputStreams: return "the device has no output streams";
    case kCairnErr_HostHandleAlreadySet: return "the unit already has a host handle";
    case kCairnErr_NoOutputPaths: return "no output file is named";
    case kCairnErr_BadDirection: return "the synchronizer's direction is not valid";
    case kCairnErr_AudioVideoTooFarApart: return "audio and video are too far apart";
    case kCairnErr_MediaTypeMismatch: return "the media types do not match";

    default: break;
    }
    for (const AudioStatus& audio : kAudioStatuses) {
        if (audio.status == status) return audio.words;
    }
    return "an unexpected error occurred";
}

}  // namespace

// Unlike what(), hands over a copy that the caller owns. For ENOSPC, StatusFromErrno gives
// kFileErr_DiskFull and this gives "the disk is full".
std::string DescribeStatus(Status status) {
    return WordsFor(status);
}

// Takes the errno of a call that has failed. A 0 does not come out as success: it matches no case
// and becomes kFileErr_IO, so test for failure first. Several values share a status, so the errno
// cannot be had back from the answer.
Status StatusFromErrno(int error) {
    switch (error) {
    case ENOSPC:
    case EFBIG: return kFileErr_DiskFull;
    case EDQUOT: return kFileErr_QuotaExceeded;
    case ENODEV:
    case ENXIO: return kFileErr_NoSuchVolume;
    case ENAMETOOLONG:
    case ELOOP:
    case EISDIR: return kFileErr_BadName;
    // ENOTDIR means that a part of the path is not a folder, as in a/b where a is a plain file.
    // Nothing can exist at such a path, so it counts as not found.
    case ENOENT:
    case ENOTDIR: return kFileErr_NotFound;
    case EBUSY:
    case ETXTBSY: return kFileErr_Locked;
    case EEXIST: return kFileErr_AlreadyExists;
    case EACCES:
    case EPERM: return kFileErr_AccessDenied;
    case EROFS: return kFileErr_ReadOnlyVolume;
    case EXDEV: return kFileErr_DifferentVolume;
    case ENOTEMPTY: return kFileErr_Busy;
    // On Linux ENOTSUP has the same number, so it is covered here, and a separate case for it
    // would not compile.
    case EOPNOTSUPP: return kFileErr_NotSupported;
    case ENOMEM: return kErr_OutOfMemory;
    default: return kFileErr_IO;
    }
}

const char* StatusError::what() const noexcept {
    return WordsFor(mStatus);
}

// Pairs with CurrentExceptionStatus: kErr_Param thrown here is caught there as a StatusError and
// comes back as kErr_Param.
void Throw(Status status) {
    throw StatusError(status);
}

// Call it only while an exception is being handled: the bare throw raises that one again, and ends
// the process if there is none. Throwing again lets one list of handlers serve any catch block
// that needs a status.
Status CurrentExceptionStatus() noexcept {
    try {
        throw;
    } catch (const StatusError& error) {
        return error.GetStatus();
    } catch (const std::bad_alloc&) {
        return kErr_OutOfMemory;
    } catch (const SInt32 status) {
        // A handler takes a thrown integer only in its exact type, without widening, so SInt16 has
        // a handler of its own below. A thrown SInt16 of -50 comes back from there as the Status
        // -50.
        return status != kNoErr ? status : Status{kErr_Unknown};  // something went wrong, whatever the number says
    } catch (const SInt16 status) {
        return status != kNoErr ? Status{status} : Status{kErr_Unknown};
    } catch (...) {
        // Other exceptions lose their type and message here. Without this handler they would leave
        // a noexcept function, which ends the process.
        return kErr_Unknown;
    }
}

}  // namespace Cairn
