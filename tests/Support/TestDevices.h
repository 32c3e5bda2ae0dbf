#pragma once

// A device of the device layer that a test drives by hand: it puts buffers into its input stream's queue, takes them
// from its output stream's, and dies when told. It counts the starts and stops of its streams.

#include "Platform/Devices/DeviceLayer.h"
#include "Platform/MediaCore/FormatDescription.h"

namespace Cairn::Testing {

class TestDevice final : public CairnDevice {
public:
    class Stream final : public CairnDeviceStream {
    public:
        Stream(std::size_t capacity, bool isOutput, Ref<Array> formats)
            : CairnDeviceStream(capacity, isOutput), formats(std::move(formats)) {}

        Ref<Array> GetFormatDescriptions() const override { return formats; }
        Ref<OrbClock> CopyClock() const override { return Retain(&OrbClock::GetHostTimeClock()); }
        UInt32 GetOutputBufferQueueSize() const override { return queueSize; }
        UInt32 GetOutputBuffersRequiredForStartup() const override { return startupCount; }
        using CairnDeviceStream::Put;
        using CairnDeviceStream::Take;
        using CairnDeviceStream::Taken;
        std::size_t GetQueued() const { return GetQueue().GetCount(); }

        Ref<Array> formats;
        UInt32 queueSize = 30;
        UInt32 startupCount = 0;
        std::atomic<int> starts = 0;
        std::atomic<int> stops = 0;
    };

    struct Options {
        std::size_t inputCapacity = 0;  // no input stream when 0
        std::size_t outputCapacity = 0;
        FourCC streamType = kMuxedStreamType_DV;
    };

    // Registered until the returned holder goes.
    static Ref<TestDevice> Create(const Options& options);
    ~TestDevice() override;

    Stream& GetInput() const { return *mInput; }
    Stream& GetOutput() const { return *mOutput; }
    // The device, taking one buffer from its output stream as a deck would, and telling the client.
    Ref<OrbSampleBuffer> TakeOne();
    void Kill() { Die(); }
    void Close();

    std::vector<CairnDeviceStream*> GetStreams(UInt32 scope) const override;
    void StartStream(CairnDeviceStream& stream) override;
    void StopStream(CairnDeviceStream& stream) override;

private:
    TestDevice() = default;
    Ref<Stream> mInput;
    Ref<Stream> mOutput;
};

}  // namespace Cairn::Testing
