#pragma once

#include <optional>

#include "Bundle/KELUPublic/KELUBase.h"

namespace KEL::Unit {

// The base of units with one input and several outputs. The input is pulled when an output finds its queue empty;
// DoOneToMany splits that buffer for all outputs at once, and the results wait in a queue for each. An output that is
// not connected, or whose queue is at its limit, is not wanted and gets nothing. No output ends before every queue is
// empty. All renders come on one thread.
class KELUOneToManyBase : public KELUBase {
public:
    struct RenderedBusInfo {
        Ref<OrbSampleBuffer> buffer;
        UInt32 flags = 0;
        Status status = kNoErr;  // what the render that hands this out answers
    };

    KELUOneToManyBase(ComponentInstance& instance, UInt32 numOutputs);

protected:
    // `input` is lent; it is null at the end of the input and in the calls that `pullAgain` asks for. In the first call
    // after the input has ended, every result's flags hold kEndOfStream. The base works out kPullAgain and kEndOfStream
    // itself, whatever the results say.
    virtual void DoOneToMany(OrbSampleBuffer* input, UInt32 flags, std::span<const bool> wanted,
                             std::span<RenderedBusInfo> results, bool& pullAgain) = 0;

    // Turns a suggested limit into the one in force. An override works out its own and passes that here.
    virtual void SetQueueLimit(UInt32 bus, const CairnUnitQueueLimit& suggested);
    const CairnUnitQueueLimit& GetQueueLimit(UInt32 bus) const { return mQueues.at(bus).limit; }
    const CairnUnitQueueLimit& GetSuggestedQueueLimit(UInt32 bus) const { return mQueues.at(bus).suggestedLimit; }

    bool IsOutputConnected(UInt32 bus) const { return GetOutput(bus).IsConnected(); }
    int GetSerialNumber() const { return mSerialNumber; }

    void Reset() override;
    void OutputConfigurationChanged() override;
    Ref<OrbSampleBuffer> RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags) override;

    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override;
    void GetProperty(const PropertyAddress& address, PropertyResult result) override;
    void SetProperty(const PropertyAddress& address, PropertyValue value) override;

    // Set in a constructor: only a render of output 0 pulls the input.
    bool mPullOnOutputZeroOnly = false;

private:
    struct RenderedBufferInfo {
        RenderedBusInfo result;
        OrbTime duration;
    };

    // Oldest first. Taking the oldest moves no other entry; the room that it leaves is reused when the queue empties,
    // or when it is half of the whole.
    class Entries {
    public:
        bool IsEmpty() const { return mHead == mEntries.size(); }
        std::size_t GetCount() const { return mEntries.size() - mHead; }
        void Push(RenderedBufferInfo entry) { mEntries.push_back(std::move(entry)); }
        RenderedBufferInfo TakeOldest() {
            RenderedBufferInfo oldest = std::move(mEntries[mHead++]);
            if (mHead == mEntries.size()) {
                mEntries.clear();
                mHead = 0;
            } else if (mHead * 2 >= mEntries.size()) {
                mEntries.erase(mEntries.begin(), mEntries.begin() + static_cast<std::ptrdiff_t>(mHead));
                mHead = 0;
            }
            return oldest;
        }

    private:
        std::vector<RenderedBufferInfo> mEntries;
        std::size_t mHead = 0;
    };

    struct QueueInfo {
        bool IsAtLimit() const {
            return (limit.maximumDuration.IsNumeric() && duration > limit.maximumDuration) ||
                   (limit.maximumCount != 0 && entries.GetCount() >= limit.maximumCount);
        }

        CairnUnitQueueLimit suggestedLimit;
        CairnUnitQueueLimit limit;
        bool connected = false;  // the output's, as of the last change of the outputs
        Entries entries;
        OrbTime duration = kOrbTimeZero;
        UInt32 lastFlags = 0;  // what the previous DoOneToMany gave this output

        // Kept only while the log is on.
        OrbTime durationHighWater = kOrbTimeZero;
        UInt32 countHighWater = 0;
    };

    enum class HandOut { AlreadyQueued, AfterRender };

    bool AnyQueueHasEntries() const;
    Ref<OrbSampleBuffer> PullAndHandOut(UInt32 bus, UInt32 flags, UInt32& ioFlags);
    // Queues the results for every wanted output but `bus`, whose result comes back instead when it is the only one
    // that the input gives it: there is no need for it to pass through the queue, which is empty.
    std::optional<RenderedBusInfo> Distribute(OrbSampleBuffer* input, UInt32 flags, UInt32 bus);
    void QueueResult(UInt32 bus, bool firstCall);
    void LogHighWater(UInt32 bus);
    Ref<OrbSampleBuffer> HandOutOldest(UInt32 bus, UInt32& ioFlags, HandOut when);
    // With `left` entries behind it in the output's queue.
    Ref<OrbSampleBuffer> HandOutResult(UInt32 bus, RenderedBusInfo result, std::size_t left, UInt32& ioFlags,
                                       HandOut when);
    void ReleaseRenderedBuffers();

    const int mSerialNumber;
    std::vector<QueueInfo> mQueues;
    std::vector<RenderedBusInfo> mResults;
    std::unique_ptr<bool[]> mWanted;
    bool mInputEnded = false;
};

}  // namespace KEL::Unit
