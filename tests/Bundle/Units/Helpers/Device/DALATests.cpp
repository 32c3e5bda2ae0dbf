/*
 * Runs the device wrapper against a fake device registered for the length of each test. The
 * wrapper is given just an object ID, so the fake must be registered before it is asked and is
 * unregistered at the end. The fake lists its streams in descending ID order and can hide its
 * alive property, which shows what the wrapper sorts and assumes by itself.
 */
#include <gtest/gtest.h>

#include "Bundle/Units/Helpers/Device/KEL_DALA.h"

namespace Cairn::Testing {
namespace {

using KEL::DALA::Device;

// A device that lists three input streams highest ID first, has no output streams, and says whether it is alive
// only when asked to.
class UnorderedDevice final : public CairnDevice {
public:
    class Stream final : public CairnDeviceStream {
    public:
        Stream() : CairnDeviceStream(1, false) {}
        Ref<Array> GetFormatDescriptions() const override { return Array::Create(); }
        Ref<OrbClock> CopyClock() const override { return Retain(&OrbClock::GetHostTimeClock()); }
    };

    static Ref<UnorderedDevice> Create(bool hasAliveProperty) {
        Ref<UnorderedDevice> device = Adopt(new UnorderedDevice(hasAliveProperty));
        // Each new stream goes to the front. Later streams get higher IDs, so the list runs from
        // the highest down to the lowest.
        for (int i = 0; i < 3; ++i) device->mStreams.insert(device->mStreams.begin(), Adopt(new Stream));
        device->Register();
        return device;
    }

    std::vector<CairnDeviceStream*> GetStreams(UInt32 scope) const override {
        std::vector<CairnDeviceStream*> streams;
        if (scope == kCairnDevicePropertyScopeInput) {
            for (const auto& stream : mStreams) streams.push_back(stream.Get());
        }
        return streams;
    }
    void StartStream(CairnDeviceStream&) override {}
    void StopStream(CairnDeviceStream&) override {}
    // Hides just the alive property, and only when the device was made without it; other addresses
    // are answered by the base class.
    bool HasProperty(const CairnObjectPropertyAddress& address) const override {
        return (mHasAliveProperty || address.selector != kCairnDevicePropertyDeviceIsAlive) &&
               CairnDevice::HasProperty(address);
    }
    // The index is a place in the device's own list, so 0 is the highest ID here and 2 the lowest,
    // the reverse of the wrapper's numbering.
    UInt32 GetID(std::size_t listed) const { return mStreams[listed]->GetObjectID(); }

private:
    explicit UnorderedDevice(bool hasAliveProperty) : mHasAliveProperty(hasAliveProperty) {}

    const bool mHasAliveProperty;
    std::vector<Ref<Stream>> mStreams;
};

TEST(DALADevice, NumbersStreamsByAscendingIDWhateverOrderTheDeviceListsThem) {
    const Ref<UnorderedDevice> unordered = UnorderedDevice::Create(true);
    const Device device(unordered->GetObjectID());
    const UInt32 lowest = unordered->GetID(2), middle = unordered->GetID(1), highest = unordered->GetID(0);
    // The test proves nothing unless the IDs really descend in the listed order, so that is
    // asserted first.
    ASSERT_LT(lowest, middle);
    ASSERT_LT(middle, highest);

    EXPECT_EQ(device.GetNumberStreams(kCairnDevicePropertyScopeInput), 3u);
    EXPECT_EQ(device.GetStreamByIndex(kCairnDevicePropertyScopeInput, 0), lowest);
    EXPECT_EQ(device.GetStreamByIndex(kCairnDevicePropertyScopeInput, 2), highest);
    // An index past the last stream gives 0 rather than a failure, and so does any index in a
    // scope without streams.
    EXPECT_EQ(device.GetStreamByIndex(kCairnDevicePropertyScopeInput, 3), 0u);
    EXPECT_EQ(device.GetNumberStreams(kCairnDevicePropertyScopeOutput), 0u);
    EXPECT_EQ(device.GetStreamByIndex(kCairnDevicePropertyScopeOutput, 0), 0u);

    // Room for two: the first two that the device lists, sorted among themselves.
    UInt32 ids[3] = {};
    // The count goes in as the room in the array and comes back as the number written. The lowest
    // ID is listed third, so it is cut off before the sorting.
    UInt32 count = 2;
    device.GetStreams(kCairnDevicePropertyScopeInput, count, ids);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(ids[0], middle);
    EXPECT_EQ(ids[1], highest);
    unordered->Unregister();
}

TEST(DALADevice, IsDeadWithoutTheAliveProperty) {
    const Ref<UnorderedDevice> without = UnorderedDevice::Create(false);
    const Ref<UnorderedDevice> with = UnorderedDevice::Create(true);
    // A device that does not have the property is taken for dead, although it is registered and
    // can be reached.
    EXPECT_FALSE(Device(without->GetObjectID()).IsAlive());
    EXPECT_TRUE(Device(with->GetObjectID()).IsAlive());
    without->Unregister();
    with->Unregister();
}

}  // namespace
}  // namespace Cairn::Testing
