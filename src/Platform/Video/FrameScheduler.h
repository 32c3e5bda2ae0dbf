#pragma once

// The thread on which a decompression session decodes scheduled frames and shows each when its time line reaches its
// display time. Internal to the platform layer.
//
// Frames are decoded in the order they come, as soon as they come, and their pictures wait, in the order of their
// display times, for their time. A picture that is due is shown before the next frame is decoded. At its turn, a frame
// whose display time has passed is decoded and shown at once, unless nothing depends on it: that one is released
// undecoded. Each frame's source is released once: with the showing of its picture, or alone when it has none.
//
// A change of the time base wakes the thread. A manual clock's move returns only when the frames that it made due are
// out, unless it is made on this thread, so that a test that moves the clock sees each frame shown at its time.

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "Platform/Core/HostTime.h"
#include "Platform/Video/DecompressionSession.h"

namespace Cairn::VideoInternal {

struct DecodedPicture {
    SInt64 time = 0;
    SInt64 duration = 0;
    Ref<CVPixelBuffer> buffer;
};

struct DecodeOutcome {
    Status result = kNoErr;                // of taking the frame
    std::vector<DecodedPicture> pictures;  // in the order they came
    std::vector<Status> errors;            // of pictures that could not be made
};

// The data stays where it is, untouched, until the source is released.
struct ScheduledFrame {
    ByteSpan data;
    ICMFrameTimeRecord time;
    void* source = nullptr;
    bool droppable = false;  // nothing depends on it
    bool empty = false;      // an empty frame: nothing is decoded, and the screen is cleared at its time
};

class FrameScheduler : Pinned {
public:
    // Called on the scheduler's thread, and at destruction on the destroying one.
    class Client {
    public:
        virtual DecodeOutcome Decode(ByteSpan data, const ICMFrameTimeRecord& time) = 0;
        // The picture kept for a frame with that display time, if any.
        virtual Ref<CVPixelBuffer> TakeKeptPicture(SInt64 time) = 0;
        // Shows a picture (none for an empty frame) and releases its source, when it has one, in one callback.
        virtual void Show(CVPixelBuffer* picture, SInt64 duration, const ICMFrameTimeRecord& time, void* source) = 0;
        virtual void Release(void* source, Status result) = 0;
        virtual void ReportError(Status result) = 0;

    protected:
        ~Client() = default;
    };

    explicit FrameScheduler(Client& client);
    // Stops the thread; what still waits is released unshown.
    ~FrameScheduler();

    void Submit(ScheduledFrame frame);

private:
    struct Waiting {
        OrbTime displayTime;
        Ref<TimeBase> line;
        ICMFrameTimeRecord time;
        Ref<CVPixelBuffer> picture;
        SInt64 duration = 0;
        void* source = nullptr;
        bool empty = false;
    };
    struct Request {
        ScheduledFrame frame;
        Ref<TimeBase> line;
    };
    struct EarlierTime {
        bool operator()(const OrbTime& a, const OrbTime& b) const { return a < b; }
    };

    void Run();
    void Process(const Request& request);
    void Park(const Request& request, Ref<CVPixelBuffer> picture, SInt64 duration, void* source, bool empty);
    std::optional<Waiting> TakeDueLocked();
    UInt64 NextDeadlineLocked() const;
    void Listen(TimeBase& line);
    void Changed(bool clockMoved);

    Client& mClient;
    std::mutex mMutex;
    std::deque<Request> mRequests;
    std::multimap<OrbTime, Waiting, EarlierTime> mWaiting;
    bool mStop = false;
    UInt64 mChanges = 0;      // changes of the time base or a clock, heard
    UInt64 mChangesSeen = 0;  // of those, the ones after which the thread found nothing to do
    std::condition_variable mCaughtUp;
    HostEvent mWake;

    TimeBase* mListenedLine = nullptr;
    std::vector<OrbNotificationCenter::Listener> mListeners;
    std::thread mThread;
};

// Whether no other picture depends on this one: an MPEG-2 B picture, or H.264 of which no part is a reference.
bool IsDroppablePicture(FourCC codecType, ByteSpan data);

}  // namespace Cairn::VideoInternal
