#pragma once

// What the back ends of SoundDevices.h share: the system's list of devices and its defaults.

#include <atomic>

#include "Platform/Audio/SoundDevices.h"
#include "Platform/MediaCore/Queues.h"

namespace Cairn {

struct Notice {
    AudioObjectID object = kAudioObjectUnknown;
    AudioObjectPropertyAddress address;
    UInt64 barrier = 0;  // a WaitForNotices call's number, for no object
};

// One IO thread enqueues, the notice thread dequeues.
struct AudioDevice::NoticeRing {
    Ref<OrbSimpleQueue<Notice>> queue = OrbSimpleQueue<Notice>::Create(64);
};

// A seqlock of one writer, every field atomic.
struct AudioDevice::Timing {
    struct Observation {
        UInt64 run = 0;  // 0: none yet
        double sampleTime = 0;
        double sampleRate = 0;
        SInt64 hostTime = 0;
    };

    void Publish(const Observation& observation) {
        const UInt64 sequence = mSequence.load(std::memory_order_relaxed);
        mSequence.store(sequence + 1);
        mRun.store(observation.run);
        mSampleTime.store(observation.sampleTime);
        mSampleRate.store(observation.sampleRate);
        mHostTime.store(observation.hostTime);
        mSequence.store(sequence + 2);
    }

    Observation Read() const {
        for (;;) {
            const UInt64 before = mSequence.load();
            if (before & 1) continue;
            const Observation observation{mRun.load(), mSampleTime.load(), mSampleRate.load(), mHostTime.load()};
            if (mSequence.load() == before) return observation;
        }
    }

    std::atomic<UInt64> runs = 0;  // the run that the next cycles publish

private:
    std::atomic<UInt64> mSequence = 0;
    std::atomic<UInt64> mRun = 0;
    std::atomic<double> mSampleTime = 0;
    std::atomic<double> mSampleRate = 0;
    std::atomic<SInt64> mHostTime = 0;
};

class AudioHardwareRegistry {
public:
    // Gives the device its ID.
    static void Register(const Ref<AudioDevice>& device);
    // Posts 'livn' for it, and 'dOut' or 'dIn ' where it was the default.
    static void Unregister(AudioDevice& device);
    // kAudioObjectUnknown goes back to ALSA's default.
    static void SetDefault(AudioDirection direction, AudioDeviceID id);
};

// The ALSA device of that name, registered; null when ALSA cannot open it.
Ref<AudioDevice> OpenAlsaDevice(std::string_view name);

}  // namespace Cairn
