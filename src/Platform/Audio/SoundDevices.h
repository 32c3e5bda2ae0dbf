#pragma once

// Sound devices: what plays and what captures, their formats and latencies, their IO cycles, and the notices they give.
//
// A device has at most one stream a direction. The stream's IO procedure runs once a cycle on the device's own thread,
// which takes no lock and allocates nothing; the procedure must do the same. Samples are always native float, one
// buffer a channel (kAudioFormatFlagsCanonical), at the device's rate; a back end converts to what its hardware takes.
//
//     Ref<AudioDevice> device = AudioHardware::GetDevice(AudioHardware::GetDefaultDevice(AudioDirection::Output));
//     Ref<AudioDeviceStream> stream = device->CreateStream(AudioDirection::Output, [&](const AudioIOCycle& cycle) {
//         ...fill cycle.data, cycle.frames frames of each channel...
//         return kNoErr;
//     });
//     stream->Start();
//     ...
//     stream->Stop();  // no IO procedure runs after it returns
//
// Notices come on one thread of their own, in the order in which they were raised: a device's overload ('over'), its
// death ('livn'), its starting or stopping ('goin'), and on the system object a change of the default device ('dOut',
// 'dIn '). A listener may stop streams (joining their threads) and add or remove listeners, its own included.
//
// Devices are the system's ALSA devices, by their ALSA names (their UIDs), and the simulated devices that tests make
// (SimulatedSoundDevice.h). The default device is the simulated one made default last, or else ALSA's "default".

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Core/Ref.h"
#include "Platform/Core/Status.h"
#include "Platform/MediaCore/AudioTypes.h"
#include "Platform/MediaCore/Clock.h"

namespace Cairn {

using AudioObjectID = UInt32;
using AudioDeviceID = AudioObjectID;
inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

enum : Status {
    kAudioHardwareNotRunningError = Status("stop"_4cc),
    kAudioHardwareUnknownPropertyError = Status("who?"_4cc),
    kAudioHardwareBadDeviceError = Status("!dev"_4cc),
    kAudioHardwareIllegalOperationError = Status("nope"_4cc),
    kAudioDeviceUnsupportedFormatError = Status("!dat"_4cc),
};

inline constexpr FourCC kAudioObjectPropertyScopeGlobal = "glob"_4cc;
inline constexpr FourCC kAudioObjectPropertyScopeInput = "inpt"_4cc;
inline constexpr FourCC kAudioObjectPropertyScopeOutput = "outp"_4cc;
inline constexpr FourCC kAudioObjectPropertyScopeWildcard = "****"_4cc;
inline constexpr UInt32 kAudioObjectPropertyElementMaster = 0;
inline constexpr UInt32 kAudioObjectPropertyElementWildcard = 0xFFFFFFFF;

// The selectors of the notices, and of the properties that the units name.
inline constexpr FourCC kAudioHardwarePropertyDevices = "dev#"_4cc;
inline constexpr FourCC kAudioHardwarePropertyDefaultOutputDevice = "dOut"_4cc;
inline constexpr FourCC kAudioHardwarePropertyDefaultInputDevice = "dIn "_4cc;
inline constexpr FourCC kAudioDevicePropertyDeviceIsAlive = "livn"_4cc;
inline constexpr FourCC kAudioDevicePropertyDeviceIsRunning = "goin"_4cc;
inline constexpr FourCC kAudioDeviceProcessorOverload = "over"_4cc;

struct AudioObjectPropertyAddress {
    FourCC mSelector = 0;
    FourCC mScope = kAudioObjectPropertyScopeGlobal;
    UInt32 mElement = kAudioObjectPropertyElementMaster;

    bool operator==(const AudioObjectPropertyAddress&) const = default;
    // Wildcards in either match anything.
    bool Matches(const AudioObjectPropertyAddress& other) const;
};

enum class AudioDirection { Output, Input };

// One direction of a device, as its stream sees it.
struct AudioStreamInfo {
    // Native float, one buffer a channel, at the device's rate and channel count.
    AudioStreamBasicDescription format;
    // What the hardware itself takes or gives, with the same rate and channel count.
    AudioStreamBasicDescription physicalFormat;
    UInt32 framesPerCycle = 0;  // the device's own cycle: every cycle asks for exactly this many, unless...
    // ...its cycles vary in size: then each asks for at most this many, more or fewer than framesPerCycle.
    std::optional<UInt32> variableFramesPerCycle;
    UInt32 deviceLatencyFrames = 0;
    UInt32 streamLatencyFrames = 0;
    // The device's own channel labels; none when it has only a stereo pair to offer.
    std::optional<AudioChannelLayout> preferredLayout;
    UInt32 stereoPair[2] = {1, 2};  // channel numbers, counted from 1

    UInt32 GetLatencyFrames() const { return deviceLatencyFrames + streamLatencyFrames; }
};

// What one IO cycle carries. For output the procedure fills `data`; for input `data` holds what was captured.
struct AudioIOCycle {
    // mSampleTime: the device frame of data's first frame, counted from the stream's first start (time goes on while
    // the device is stopped or overloaded, so a lost cycle is a gap in sample time). mHostTime: the host time at which
    // that frame is heard (output) or was captured (input). Under a simulated device driven by a manual clock the host
    // time is that clock's time, in nanoseconds.
    AudioTimeStamp time;
    UInt32 frames = 0;
    AudioBufferList& data;
};
using AudioDeviceIOProc = std::function<Status(const AudioIOCycle& cycle)>;

class AudioDeviceStream;

class AudioDevice : public Object {
public:
    AudioDeviceID GetID() const { return mID; }
    const std::string& GetUID() const { return mUID; }
    const std::string& GetName() const { return mName; }

    virtual bool HasStreams(AudioDirection direction) const = 0;
    // kAudioHardwareUnknownPropertyError when the device has no such direction.
    virtual AudioStreamInfo GetStreamInfo(AudioDirection direction) const = 0;
    virtual bool IsAlive() const = 0;
    virtual bool IsRunning() const = 0;

    // kAudioHardwareIllegalOperationError while another stream of that direction exists; kAudioHardwareBadDeviceError
    // once the device has died. The stream holds the device.
    virtual Ref<AudioDeviceStream> CreateStream(AudioDirection direction, AudioDeviceIOProc proc) = 0;

    // The device's own line: its sample time, measured against host time (or its manual clock). Valid at any time,
    // before the first start and after the last stop, and never steps.
    Ref<OrbClock> CreateClock();
    // The manual clock that drives the device, or none for host time.
    virtual Ref<OrbClock> GetReferenceClock() const { return nullptr; }

    ~AudioDevice() override;

protected:
    AudioDevice(std::string uid, std::string name);

    // The IO thread of the stream that times the device tells each cycle's sample and host times; nothing else may.
    void PublishTiming(const AudioTimeStamp& time, double sampleRate);
    // A stream that starts after a stop begins a new run of sample times.
    void BeginTimingRun();
    // From the IO thread: no lock, no allocation. A notice that finds the device's ring full is dropped.
    void RaiseNoticeFromIOThread(FourCC selector, FourCC scope);

public:
    // The back ends' own (SoundDeviceRegistry.h).
    struct Timing;
    struct NoticeRing;

private:
    friend class AudioDeviceClock;
    friend class AudioHardwareRegistry;

    AudioDeviceID mID = kAudioObjectUnknown;
    const std::string mUID;
    const std::string mName;
    std::shared_ptr<Timing> mTiming;
    std::shared_ptr<NoticeRing> mNoticeRing;
};

class AudioDeviceStream : public Object {
public:
    // kAudioHardwareBadDeviceError when the device has died, or the back end's failure.
    virtual void Start() = 0;
    // Waits for a running IO procedure. Never called from the IO procedure itself.
    virtual void Stop() = 0;
    virtual bool IsRunning() const = 0;

    virtual AudioDevice& GetDevice() const = 0;
    virtual AudioDirection GetDirection() const = 0;
    // Fixed while the stream lives.
    virtual const AudioStreamInfo& GetInfo() const = 0;
};

// The system object and the notices.
namespace AudioHardware {

std::vector<Ref<AudioDevice>> GetDevices();
Ref<AudioDevice> GetDevice(AudioDeviceID id);  // null when there is none
// A known device, or the ALSA device of that name, which it opens to learn its formats; null when it cannot.
Ref<AudioDevice> GetDeviceForUID(std::string_view uid);
// kAudioObjectUnknown when there is none.
AudioDeviceID GetDefaultDevice(AudioDirection direction);

using ListenerProc = std::function<void(AudioObjectID object, std::span<const AudioObjectPropertyAddress> addresses)>;

// Removes itself when it is destroyed. Removal waits for the call that the notice thread is making, unless it is made
// on the notice thread.
class [[nodiscard]] PropertyListener {
public:
    PropertyListener() = default;
    PropertyListener(PropertyListener&& other) noexcept = default;
    PropertyListener& operator=(PropertyListener&& other) noexcept;
    ~PropertyListener() { Remove(); }

    void Remove();
    explicit operator bool() const { return mID != 0; }

private:
    friend PropertyListener AddPropertyListener(AudioObjectID, const AudioObjectPropertyAddress&, ListenerProc);
    explicit PropertyListener(UInt64 id) : mID(id) {}
    UInt64 mID = 0;
};

// Listens on an object (a device's ID, or kAudioObjectSystemObject) for the addresses that match.
PropertyListener AddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     ListenerProc proc);
// Raises a notice from any thread but an IO thread (which goes through its device's ring).
void PostNotice(AudioObjectID object, const AudioObjectPropertyAddress& address);
// Returns once every notice raised before it has been delivered. Not on the notice thread.
void WaitForNotices();

}  // namespace AudioHardware

// The clock of a device by its UID, or of whichever device is the default output device, following it from one to
// the next without a step. kAudioHardwareBadDeviceError for a UID that names no device.
Ref<OrbClock> OrbAudioDeviceClockCreate(const std::string* deviceUID);

}  // namespace Cairn
