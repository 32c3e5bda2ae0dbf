#pragma once

// DV and HDV decks as byte streams: a pipe from a tool that speaks to the deck, or a file. Cairn does not drive the
// bus itself.
//
// The input device has one input stream, which carries raw DV frames under the 'dv  ' description or transport
// packets under 'mp2t', recognised by their bytes. Its buffers are contiguous, with one size entry, numbered from 0,
// without flags. Their packet records hold ideal host times: the first buffer's arrival plus whole frame periods for
// DV, the PCR's advance for a transport stream. A DV frame also has one timing entry, a frame period long, at whole
// frame periods from 0, so that a client may fold lost frames into the next. A regular file is replayed at its own
// speed, each buffer at its deadline; a pipe is read as it arrives. The end of its bytes is the device's death, which
// is the only end signal.
//
// The output device has one output stream, which takes both. It writes each buffer that it takes at the pace of its
// content, frame periods or the PCR, and drains its queue when its stream is stopped.
//
// Open registers a device with the layer, Close unregisters it; both on the host's thread.

#include <filesystem>

#include "Platform/Devices/DeviceLayer.h"

namespace Cairn {

class ByteStreamInputDevice final : public CairnDevice {
public:
    struct Options {
        std::size_t queueCapacity = 30;  // buffers
    };

    // "-" is standard input. Throws the file's status, or kCairnErr_BadInputData for bytes that are neither.
    static Ref<ByteStreamInputDevice> Open(const std::filesystem::path& path, const Options& options);
    static Ref<ByteStreamInputDevice> Open(const std::filesystem::path& path) { return Open(path, Options{}); }
    ~ByteStreamInputDevice() override;
    void Close();

    FourCC GetStreamType() const;  // kMuxedStreamType_DV or kMuxedStreamType_MPEG2Transport
    bool IsPaced() const;          // a regular file, replayed at its own speed
    // The bytes by which it was recognised: at least a DV frame's first segment, when there are that many. Of DV, also
    // the frames up to the first that tells sound, about a second's worth at most.
    ByteSpan GetFirstBytes() const;
    UInt64 GetBuffersDelivered() const;
    // True once every buffer of the bytes is in the stream's queue: the host lets its graph take the last, then
    // kills the device.
    bool HasDeliveredAll() const;
    // It takes no more bytes: what it has read goes into the queue, and then it has delivered all. A replayed file
    // stops at once, leaving out what has not yet come.
    void EndReading();
    // Its death, which discards whatever is queued, and is the end of the stream.
    void Kill() { Die(); }

    std::vector<CairnDeviceStream*> GetStreams(UInt32 scope) const override;
    void StartStream(CairnDeviceStream& stream) override;
    void StopStream(CairnDeviceStream& stream) override;

private:
    struct Reader;
    class Stream;
    ByteStreamInputDevice();

    std::unique_ptr<Reader> mReader;
    Ref<Stream> mStream;
};

class ByteStreamOutputDevice final : public CairnDevice {
public:
    struct Options {
        UInt32 queueSize = 30;  // video frames
        UInt32 startupBuffers = 3;
    };

    // "-" is standard output. A regular file is made or emptied; a FIFO or a device is written as it is.
    static Ref<ByteStreamOutputDevice> Open(const std::filesystem::path& path, const Options& options);
    static Ref<ByteStreamOutputDevice> Open(const std::filesystem::path& path) { return Open(path, Options{}); }
    ~ByteStreamOutputDevice() override;
    // Drains a running stream first.
    void Close();

    UInt64 GetBytesWritten() const;
    // The first write failure, kNoErr while there is none.
    Status GetStatus() const;

    std::vector<CairnDeviceStream*> GetStreams(UInt32 scope) const override;
    void StartStream(CairnDeviceStream& stream) override;
    void StopStream(CairnDeviceStream& stream) override;

private:
    struct Writer;
    class Stream;
    ByteStreamOutputDevice();

    std::unique_ptr<Writer> mWriter;
    Ref<Stream> mStream;
};

}  // namespace Cairn
