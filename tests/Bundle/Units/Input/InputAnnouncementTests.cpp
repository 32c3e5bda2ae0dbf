#include <gtest/gtest.h>

#include "Platform/MediaCore/ManualClock.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

// A change is heard twice, from the unit and from the dispatcher; a set that changes nothing is not heard at all.
TEST(TSFileInputProperties, ASetThatChangesNothingIsNotAnnounced) {
    const Ref<OrbManualClock> clock = OrbManualClock::Create();
    const Ref<String> path = String::Create("/x/clip.m2t");
    const Ref<String> equalPath = String::Create("/x/clip.m2t");
    const auto pathOf = [](String* p) { return SetTo({kCairnUnitProperty_FilePath, Scope::Input, 0}, p); };
    const auto packetSize = [](UInt32 size) { return SetTo<UInt32>({kCairnUnitProperty_PacketSize}, size); };
    const auto bytesPerRead = [](UInt32 size) {
        return SetTo<UInt32>({kCairnUnitProperty_BytesPerRead, Scope::Output, 0}, size);
    };
    ExpectAnnouncements(
        UnitKind::InputFromTSFile,
        {
            {"path: the string held", kCairnUnitProperty_FilePath, pathOf(path.Get()), pathOf(path.Get()), 0},
            {"path: an equal string of its own", kCairnUnitProperty_FilePath, pathOf(path.Get()),
             pathOf(equalPath.Get()), 2},
            {"path: none over one", kCairnUnitProperty_FilePath, pathOf(path.Get()), pathOf(nullptr), 2},
            {"packet size: the stored one", kCairnUnitProperty_PacketSize, packetSize(192), packetSize(192), 0},
            {"packet size: another", kCairnUnitProperty_PacketSize, packetSize(192), packetSize(188), 2},
            {"bytes per read: the stored one", kCairnUnitProperty_BytesPerRead, bytesPerRead(4096), bytesPerRead(4096),
             0},
            {"bytes per read: another", kCairnUnitProperty_BytesPerRead, kNoSetting, bytesPerRead(4096), 2},
            // The source base keeps the clock, and the unit announces it once more.
            {"clock: one", kCairnUnitProperty_Clock, kNoSetting, SetTo({kCairnUnitProperty_Clock}, clock.Get()), 2},
        });
}

// The device is only chosen here, so none needs to exist.
TEST(DeviceInputProperties, ASetThatChangesNothingIsNotAnnounced) {
    const auto deviceID = [](UInt32 id) { return SetTo<UInt32>({kCairnUnitProperty_DeviceID}, id); };
    ExpectAnnouncements(UnitKind::DALInput,
                        {
                            {"device: none, again", kCairnUnitProperty_DeviceID, kNoSetting, deviceID(0), 0},
                            {"device: the chosen one", kCairnUnitProperty_DeviceID, deviceID(7), deviceID(7), 0},
                            {"device: another", kCairnUnitProperty_DeviceID, deviceID(7), deviceID(8), 2},
                        });
}

}  // namespace
}  // namespace Cairn::Testing
