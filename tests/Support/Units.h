#pragma once

// Ends for graphs under test, and ways to drive one unit by hand.

#include <deque>
#include <functional>

#include "Graph/Clients.h"
#include "Platform/Host/Buffers.h"
#include "Support/Files.h"

namespace Cairn::Testing {

using Buffers = std::vector<Ref<OrbSampleBuffer>>;

// One sample that holds a copy of the bytes, with one size entry and one timing entry.
Ref<OrbSampleBuffer> MakeBuffer(ByteSpan bytes, Ref<OrbFormatDescription> format = nullptr, UInt64 sequenceNumber = 0,
                                const OrbSampleTimingInfo& timing = kOrbTimingInfoInvalid);
// The bytes in buffers of at most that size, numbered from 0.
Buffers MakeChunks(ByteSpan bytes, std::size_t chunkSize, const Ref<OrbFormatDescription>& format = nullptr);

// Empty for a buffer without data.
Bytes BytesOf(const OrbSampleBuffer& buffer);
Bytes BytesOf(const Buffers& buffers);

// Gives the buffers, and then the end: graph.Make<ListProducer>(buffers).GetOutput().
class ListProducer : public StreamProducer {
public:
    ListProducer(Graph& graph, Buffers buffers) : StreamProducer(graph), mBuffers(std::move(buffers)) {}

protected:
    Ref<OrbSampleBuffer> ReadNext() override { return mNext < mBuffers.size() ? mBuffers[mNext++] : nullptr; }
    void Rewind() override { mNext = 0; }

private:
    Buffers mBuffers;
    std::size_t mNext = 0;
};

// Gives the buffers, the last of them with the end, and then keeps answering the end.
class EndOnLastProducer : public Producer {
public:
    EndOnLastProducer(Graph& graph, Buffers buffers) : Producer(graph), mBuffers(std::move(buffers)) {}

    Ref<OrbSampleBuffer> PullInput(UInt32, UInt32, UInt32& ioFlags) override {
        if (mNext + 1 >= mBuffers.size()) ioFlags = kEndOfStream;
        return mNext < mBuffers.size() ? mBuffers[mNext++] : nullptr;
    }

private:
    Buffers mBuffers;
    std::size_t mNext = 0;
};

// Gives `count` buffers, and then fails as `fail` does at every call.
class FailingProducer : public Producer {
public:
    FailingProducer(Graph& graph, std::size_t count, std::function<void()> fail)
        : Producer(graph), mCount(count), mFail(std::move(fail)) {}

    Ref<OrbSampleBuffer> PullInput(UInt32, UInt32, UInt32&) override {
        if (mGiven == mCount) mFail();
        return MakeBuffer(std::as_bytes(std::span(&++mGiven, 1)));
    }

private:
    const std::size_t mCount;
    const std::function<void()> mFail;
    std::size_t mGiven = 0;
};

// Keeps what arrives: graph.Make<Collector>(port).buffers.
class Collector : public Consumer {
public:
    using Consumer::Consumer;
    void ProcessBuffer(OrbSampleBuffer& buffer, UInt32, UInt32, UInt32&) override {
        buffers.push_back(Retain(&buffer));
    }

    Buffers buffers;
};

// Runs the buffers through a new unit with one input, set up by `configure`, and gives what leaves that output.
Buffers RunThrough(UnitKind kind, Buffers input, const std::function<void(CairnUnit&)>& configure = {}, UInt32 bus = 0);

// Answers a unit's pulls of one input from a script, and with an empty pull when that has run out.
class ScriptedInput : Pinned {
public:
    explicit ScriptedInput(CairnUnit& unit, UInt32 input = 0);

    void Push(Ref<OrbSampleBuffer> buffer, UInt32 flags = 0) { mScript.push_back({std::move(buffer), flags}); }
    void PushFailure(Status status) { mScript.push_back({.status = status}); }
    // After the script, every pull answers the end.
    void End() { mEnded = true; }

    std::size_t GetWaitingCount() const { return mScript.size(); }
    int GetPullCount() const { return mPullCount; }

private:
    struct Answer {
        Ref<OrbSampleBuffer> buffer;
        UInt32 flags = 0;
        Status status = kNoErr;
    };

    static Status Render(void* refCon, UInt32, UInt32, UInt32* ioFlags, OrbSampleBuffer** buffer);

    std::deque<Answer> mScript;
    bool mEnded = false;
    int mPullCount = 0;
};

// Counts the announcements of one property for as long as it lives. One at a time for each unit and property.
class AnnouncementCounter : Pinned {
public:
    AnnouncementCounter(CairnUnit& unit, UInt32 id);
    ~AnnouncementCounter();

    int GetCount() const { return mCount; }

private:
    static void Count(void* refCon, CairnUnit*, UInt32, Scope, UInt32);

    const Ref<CairnUnit> mUnit;
    const UInt32 mID;
    std::atomic<int> mCount = 0;
};

using UnitSetting = std::function<void(CairnUnit&)>;

inline const UnitSetting kNoSetting = [](CairnUnit&) {};

template <typename T>
UnitSetting SetTo(PropertyAddress address, T value) {
    return [address, value](CairnUnit& unit) { unit.SetProperty(address, value); };
}

// A new unit, set up by `before`, whose listeners of `id` hear `set` announced `heard` times.
struct AnnouncementCase {
    const char* what;
    UInt32 id;
    UnitSetting before;
    UnitSetting set;
    int heard;
};

// Runs each case on a new unit of that kind, and expects what it says.
void ExpectAnnouncements(UnitKind kind, const std::vector<AnnouncementCase>& cases);

}  // namespace Cairn::Testing
