/*
 * Checks how often a property set is heard on the audio, video and device outputs, above all that
 * setting what is already held is not heard. Each case names a property, a setter that prepares
 * the unit, the setter under test and the number of announcements expected from it; kNoSetting
 * leaves the unit as it was opened. SetTo builds these setters without applying them, and
 * ExpectAnnouncements takes the table together with the kind of unit. The cases mostly come in
 * pairs, one that changes nothing and one that does, so that a unit which announces too much fails
 * as surely as one which stays silent.
 */
#include <gtest/gtest.h>

#include "Platform/Audio/SimulatedSoundDevice.h"
#include "Platform/Host/OutputCoordinator.h"
#include "Platform/Video/VisualContext.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

// A change is heard twice, from the unit and from the dispatcher, or once where the unit tells no one of its own; a set
// that changes nothing is not heard at all.
TEST(AudioOutputProperties, ASetThatChangesNothingIsNotAnnounced) {
    // A simulated device gives the test a valid ID other than 0, the default, without any sound
    // hardware.
    const Ref<SimulatedSoundDevice> device = SimulatedSoundDevice::Create({.uid = "announcements"});
    // The coordinator and the timebase run on this one clock, which moves only by hand, so no time
    // passes between the sets.
    const Ref<OrbManualClock> clock = OrbManualClock::Create();
    const Ref<CairnOutputCoordinator> coordinator = CairnOutputCoordinator::Create(clock);
    const Ref<OrbTimebase> timebase = OrbTimebase::Create(clock);
    const auto deviceID = [](AudioDeviceID id) { return SetTo<UInt32>({kCairnUnitProperty_DeviceID}, id); };
    // The parameter type matters: it lets nullptr be passed as a coordinator, so that setting none
    // goes through the same path as setting one.
    const auto coordinatorOf = [](CairnOutputCoordinator* c) {
        return SetTo({kCairnUnitProperty_OutputCoordinator}, c);
    };
    const auto timebaseOf = [](OrbTimebase* t) { return SetTo({kCairnUnitProperty_Timebase}, t); };
    const auto volume = [](float v) { return SetTo({kCairnUnitProperty_MasterVolume}, v); };
    // Names the input scope explicitly, since the level meters have a setting of their own there.
    const auto meters = [](UInt8 on) {
        return SetTo<UInt8>({kCairnUnitProperty_LevelMetersEnabled, Scope::Input}, on);
    };
    // A repeat is judged against the value in force, whether it was set before or is the default.
    // The master volume starts at 1.0, so 1.0 on a fresh unit is silent, and 0.5 is heard twice.
    ExpectAnnouncements(
        UnitKind::AudioOutput,
        {
            {"device: the default, again", kCairnUnitProperty_DeviceID, kNoSetting, deviceID(0), 0},
            {"device: the chosen one, again", kCairnUnitProperty_DeviceID, deviceID(device->GetID()),
             deviceID(device->GetID()), 0},
            {"device: another", kCairnUnitProperty_DeviceID, kNoSetting, deviceID(device->GetID()), 2},
            {"coordinator: the held one", kCairnUnitProperty_OutputCoordinator, coordinatorOf(coordinator.Get()),
             coordinatorOf(coordinator.Get()), 0},
            {"coordinator: none while none is held", kCairnUnitProperty_OutputCoordinator, kNoSetting,
             coordinatorOf(nullptr), 0},
            {"coordinator: a new one", kCairnUnitProperty_OutputCoordinator, kNoSetting,
             coordinatorOf(coordinator.Get()), 2},
            {"timebase: the held one", kCairnUnitProperty_Timebase, timebaseOf(timebase.Get()),
             timebaseOf(timebase.Get()), 0},
            {"timebase: none over one", kCairnUnitProperty_Timebase, timebaseOf(timebase.Get()), timebaseOf(nullptr),
             2},
            {"master volume: the stored 1.0", kCairnUnitProperty_MasterVolume, kNoSetting, volume(1.0F), 0},
            {"master volume: another", kCairnUnitProperty_MasterVolume, kNoSetting, volume(0.5F), 2},
            {"input meters: off, again", kCairnUnitProperty_LevelMetersEnabled, kNoSetting, meters(0), 0},
            {"input meters: on", kCairnUnitProperty_LevelMetersEnabled, kNoSetting, meters(1), 2},
        });
    // Comes after the whole table, because the cases choose the device by its ID.
    device->Unplug();
}

// The targets (visual context, display callback, graphics world, pixel-buffer attributes) are announced by the
// dispatcher alone.
TEST(VideoOutputProperties, ASetThatChangesNothingIsNotAnnounced) {
    const Ref<OrbManualClock> clock = OrbManualClock::Create();
    const Ref<CairnOutputCoordinator> coordinator = CairnOutputCoordinator::Create(clock);
    const Ref<OrbTimebase> timebase = OrbTimebase::Create(clock);
    const Ref<QTVisualContext> context = QTVisualContext::Create();
    const Ref<Dictionary> attributes = Dictionary::Create();
    // Only its address is used, as a pointer that is not null and differs from nullptr; the value
    // is never read.
    int marker = 0;
    const auto word = [](UInt32 id, UInt32 value) { return SetTo<UInt32>({id}, value); };
    // The function stays null and the refCon varies, which shows that the two are compared as a
    // pair: a new refCon alone makes a new callback.
    const auto callback = [](void* refCon) {
        return SetTo({kCairnUnitProperty_DisplayCallback}, CairnVideoOutputDisplayCallback{nullptr, refCon});
    };
    // Varies the device and the right edge separately. Only port and device decide whether the
    // world is a new one, so going from 10 to 20 with the same device is not announced.
    const auto world = [](void* device, SInt16 right) {
        return SetTo({kCairnUnitProperty_GraphicsWorld},
                     CairnVideoOutputGraphicsWorld{.port = nullptr, .device = device, .right = right});
    };
    const auto pixelBuffers = [](Dictionary* d) { return SetTo({kCairnUnitProperty_PixelBufferAttributes}, d); };
    // A vector and not a fixed list, because the cases for the plain 32-bit settings are added in
    // the loop further down.
    std::vector<AnnouncementCase> cases = {
        {"coordinator: the held one", kCairnUnitProperty_OutputCoordinator,
         SetTo({kCairnUnitProperty_OutputCoordinator}, coordinator.Get()),
         SetTo({kCairnUnitProperty_OutputCoordinator}, coordinator.Get()), 0},
        {"coordinator: a new one", kCairnUnitProperty_OutputCoordinator, kNoSetting,
         SetTo({kCairnUnitProperty_OutputCoordinator}, coordinator.Get()), 2},
        {"timebase: the held one", kCairnUnitProperty_Timebase, SetTo({kCairnUnitProperty_Timebase}, timebase.Get()),
         SetTo({kCairnUnitProperty_Timebase}, timebase.Get()), 0},
        {"timebase: a new one", kCairnUnitProperty_Timebase, kNoSetting,
         SetTo({kCairnUnitProperty_Timebase}, timebase.Get()), 2},
        {"visual context: the held one", kCairnUnitProperty_VisualContext,
         SetTo({kCairnUnitProperty_VisualContext}, context.Get()),
         SetTo({kCairnUnitProperty_VisualContext}, context.Get()), 0},
        {"visual context: a new one", kCairnUnitProperty_VisualContext, kNoSetting,
         SetTo({kCairnUnitProperty_VisualContext}, context.Get()), 1},
        {"display callback: the held pair", kCairnUnitProperty_DisplayCallback, callback(&marker), callback(&marker),
         0},
        {"display callback: another refCon", kCairnUnitProperty_DisplayCallback, callback(&marker), callback(nullptr),
         1},
        {"graphics world: the same port and device elsewhere", kCairnUnitProperty_GraphicsWorld, world(&marker, 10),
         world(&marker, 20), 0},
        {"graphics world: another device", kCairnUnitProperty_GraphicsWorld, kNoSetting, world(&marker, 10), 1},
        {"pixel-buffer attributes: none while none is held", kCairnUnitProperty_PixelBufferAttributes, kNoSetting,
         pixelBuffers(nullptr), 0},
        // The unit holds a copy of what it was given, so the same dictionary again is a new target.
        {"pixel-buffer attributes: the dictionary given before", kCairnUnitProperty_PixelBufferAttributes,
         pixelBuffers(attributes.Get()), pixelBuffers(attributes.Get()), 1},
        {"pixel-buffer attributes: none over some", kCairnUnitProperty_PixelBufferAttributes,
         pixelBuffers(attributes.Get()), pixelBuffers(nullptr), 1},
        // Neither a clearing nor the no-data choice is told to anyone, even when it is new.
        {"clearing at a time", kCairnUnitProperty_ClearVisualContextAtTime, kNoSetting,
         SetTo({kCairnUnitProperty_ClearVisualContextAtTime}, kOrbTimeInvalid), 0},
        {"clearing on no-data markers: on", kCairnUnitProperty_ClearVisualContextOnNoDataProxy, kNoSetting,
         SetTo<UInt8>({kCairnUnitProperty_ClearVisualContextOnNoDataProxy}, 1), 0},
    };
    // Each stored value is what a fresh unit must already hold. This ties the table to the
    // defaults: if one of them changes, the set that should be silent is heard.
    const struct {
        const char* name;
        UInt32 id;
        UInt32 stored;
    } words[] = {{"allowed decode mode", kCairnUnitProperty_AllowedMaximumDecodeMode, 3},
                 {"field mode", kCairnUnitProperty_DeinterlaceFieldMode, 0},
                 {"codec accuracy", kCairnUnitProperty_CodecAccuracy, 512},
                 {"timebase usage", kCairnUnitProperty_TimebaseUsage, 2}};
    // Makes two cases for each setting. For the codec accuracy, 512 is the stored value and gives
    // no announcement, while 513 is a change and gives two.
    for (const auto& w : words) {
        cases.push_back({w.name, w.id, kNoSetting, word(w.id, w.stored), 0});
        cases.push_back({w.name, w.id, kNoSetting, word(w.id, w.stored + 1), 2});
    }
    ExpectAnnouncements(UnitKind::VideoOutput, cases);
}

// The device is only chosen here, so none needs to exist. A record that the client-edge base already holds is not
// announced by this unit either.
TEST(DeviceOutputProperties, ASetThatChangesNothingIsNotAnnounced) {
    // The IDs 7 and 8 are arbitrary; what counts is that they differ from each other and from 0,
    // which stands for no device.
    const auto deviceID = [](UInt32 id) { return SetTo<UInt32>({kCairnUnitProperty_DeviceID}, id); };
    // Leaves every field but the refCon at its default, so two records differ exactly when their
    // refCons do.
    const auto record = [](void* refCon) {
        return SetTo({kCairnUnitProperty_ConsumerCallbacks}, CairnConsumerCallbacks{.refCon = refCon});
    };
    int marker = 0;
    // Going from device 7 to 8 is heard twice, but a new consumer record three times. The exact
    // number is checked, so an announcement that is dropped or doubled fails the test just like
    // one for a set that changes nothing.
    ExpectAnnouncements(
        UnitKind::DALOutput,
        {
            {"device: none, again", kCairnUnitProperty_DeviceID, kNoSetting, deviceID(0), 0},
            {"device: the chosen one", kCairnUnitProperty_DeviceID, deviceID(7), deviceID(7), 0},
            {"device: another", kCairnUnitProperty_DeviceID, deviceID(7), deviceID(8), 2},
            {"consumer record: the held one", kCairnUnitProperty_ConsumerCallbacks, record(&marker), record(&marker),
             0},
            {"consumer record: another", kCairnUnitProperty_ConsumerCallbacks, record(&marker), record(nullptr), 3},
        });
}

}  // namespace
}  // namespace Cairn::Testing
