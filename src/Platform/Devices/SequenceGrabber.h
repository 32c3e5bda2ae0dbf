#pragma once

// The sequence grabber records from video channels, each over a video digitizer, and hands every captured frame to a
// data procedure, inside Idle and on the thread that calls it, once for each frame that is due. It makes no movie.
//
//     Ref<SequenceGrabber> grabber = SequenceGrabber::Create();
//     grabber->Initialize();
//     grabber->SetDataRef(nullptr, seqGrabDontMakeMovie);
//     grabber->SetDataProc(&DataProc, this);
//     Ref<SGChannel> channel = grabber->NewChannel(kVideoMediaType);   // or SetSettings(saved)
//     channel->SetChannelUsage(seqGrabRecord);
//     grabber->Prepare(false, true);
//     grabber->StartRecord();
//     while (recording) grabber->Idle();
//     grabber->Stop();
//     grabber->Release();
//
// Failures are thrown. One thread at a time calls a grabber and its channels; Idle may run on another thread than
// the rest, as long as the two never overlap.

#include <vector>

#include "Platform/Devices/VideoDigitizer.h"
#include "Platform/Video/CodecTypes.h"
#include "Platform/Video/GraphicsWorld.h"

namespace Cairn {

class SGChannel;

// Answers to the grabber are ignored but for a failure, which stops the recording.
using SGDataProc = Status (*)(SGChannel* channel, const std::byte* data, SInt32 length, SInt32* offset,
                              SInt32 channelRefCon, SInt32 time, SInt16 writeType, void* refCon);

inline constexpr FourCC kSequenceGrabberComponentType = "barg"_4cc;
inline constexpr FourCC kVideoMediaType = "vide"_4cc;

enum : SInt32 { seqGrabDontMakeMovie = 32 };
enum : SInt32 { seqGrabRecord = 1, seqGrabPreview = 2 };
// Of GetChannelDeviceList.
enum : SInt32 { sgDeviceListIncludeInputs = 4 };
// Of a device list's entries.
enum : UInt32 { sgDeviceNameFlagDeviceUnavailable = 1, sgDeviceNameFlagInputsAvailable = 2 };

struct SGDeviceInputName {
    Str255 name{};
    UInt32 flags = 0;
};

struct SGDeviceName {
    Str255 name{};
    UInt32 flags = 0;
    std::vector<SGDeviceInputName> inputs;  // with sgDeviceListIncludeInputs and sgDeviceNameFlagInputsAvailable
    SInt16 selectedInput = 0;
};

// One entry for each digitizer that does not hide itself, in the registry's order.
struct SGDeviceList {
    std::vector<SGDeviceName> entries;
    SInt16 selectedIndex = -1;  // the channel's own digitizer
};

// The name of an input that has none of its own.
std::string_view GenericVideoInputName(SInt16 format);

class SGChannel final : public Object {
public:
    ~SGChannel() override;

    void SetChannelUsage(SInt32 usage) { mUsage = usage; }
    SInt32 GetChannelUsage() const { return mUsage; }

    SGDeviceList GetChannelDeviceList(SInt32 flags);
    // Chooses an input of the channel's digitizer.
    void SetChannelDeviceInput(SInt16 input);

    // Lent; null when the channel has none.
    ComponentInstance* GetVideoDigitizerComponent() const { return mDigitizer.get(); }
    // The channel takes it and closes the one it had; on a failure it keeps its own and the new one is closed.
    void SetVideoDigitizerComponent(std::unique_ptr<ComponentInstance> digitizer);

    VideoBounds GetSrcVideoBounds();
    void SetGWorld(Ref<GWorld> world) { mWorld = std::move(world); }
    void SetChannelBounds(const VideoBounds& bounds) { mBounds = bounds; }

    // Its frames' sample description, big-endian as a movie keeps it.
    std::vector<std::byte> GetChannelSampleDescription();
    SInt32 GetChannelTimeScale();
    // Null: the channel runs on the grabber's.
    OrbTimebase* GetChannelTimeBase() const { return nullptr; }

private:
    friend class SequenceGrabber;
    explicit SGChannel(std::unique_ptr<ComponentInstance> digitizer) : mDigitizer(std::move(digitizer)) {}

    std::unique_ptr<ComponentInstance> mDigitizer;
    SInt32 mUsage = 0;
    Ref<GWorld> mWorld;
    VideoBounds mBounds;
};

class SequenceGrabber final : public Object {
public:
    static Ref<SequenceGrabber> Create();
    ~SequenceGrabber() override;

    void Initialize() { mInitialized = true; }
    // Without a data reference and with seqGrabDontMakeMovie only: there is no movie to write.
    void SetDataRef(const void* dataRef, SInt32 flags);
    void SetDataProc(SGDataProc proc, void* refCon);

    // A video channel over the first digitizer that does not hide itself. kCairnErr_DeviceNotFound when there is none.
    Ref<SGChannel> NewChannel(FourCC mediaType);
    void DisposeChannel(SGChannel& channel);
    // From 1; kErr_Param past the last.
    Ref<SGChannel> GetIndChannel(UInt32 index) const;

    // Each channel's digitizer, input and usage.
    Ref<Data> GetSettings(SInt32 flags) const;
    // Replaces every channel with those of the settings. kCairnErr_DeviceNotFound when a digitizer is gone.
    void SetSettings(const Data& settings, SInt32 flags);

    // Each channel gets the grabber's timebase and tells its format.
    void Prepare(bool preview, bool record);
    // The timebase starts at 0, now.
    void StartRecord();
    // Hands every frame that is due to the data procedure.
    void Idle();
    void Stop();
    // Gives up what Prepare took.
    void Release() { mPrepared = false; }

    OrbTimebase& GetTimeBase() const { return *mTimeBase; }
    bool IsRecording() const { return mRecording; }
    // Frames handed to the data procedure since Create; any thread.
    UInt64 GetFramesRecorded() const { return mFramesRecorded; }

private:
    SequenceGrabber();
    Ref<SGChannel> MakeChannel(std::unique_ptr<ComponentInstance> digitizer);

    const Ref<OrbTimebase> mTimeBase;
    std::vector<Ref<SGChannel>> mChannels;
    SGDataProc mDataProc = nullptr;
    void* mDataProcRefCon = nullptr;
    bool mInitialized = false;
    bool mPrepared = false;
    bool mRecording = false;
    std::atomic<UInt64> mFramesRecorded = 0;
};

}  // namespace Cairn
