/*
 * Counts how many announcements a listener hears when a property of a file output is set, for
 * native, audio and movie outputs. The first test crosses a table of property changes with the
 * three kinds of unit; the second sets the output-enabled byte to a new value and then to the same
 * one. In both, the listener exists only around the set being measured, so earlier sets do not
 * count.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Platform/Host/FileWritingControlToken.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

using Setting = std::function<void(CairnUnit&)>;

// Does nothing, as the tests only store it: its address and a refCon form the pair that is
// compared.
void Control(void*, UInt32, CairnFileWritingControlToken*) {}

Setting RealTimeGraph(UInt8 byte) {
    return [byte](CairnUnit& unit) { unit.SetProperty<UInt8>(kCairnUnitProperty_RealTimeGraph, byte); };
}

Setting ControlCallback(FileWritingControlCallback callback) {
    return [callback](CairnUnit& unit) {
        unit.SetProperty({kCairnUnitProperty_FileWritingControlCallback, Scope::Global, 0}, callback);
    };
}

Setting ExcludedVolumes(std::vector<Value> paths) {
    // Every run of the setting creates a new array. Setting equal paths twice thus hands over two
    // different objects, and staying silent takes a comparison of their contents.
    return [paths](CairnUnit& unit) { unit.SetProperty(kCairnUnitProperty_ExcludedVolumes, Array::Create(paths)); };
}

Setting NoExcludedVolumes() {
    // The cast gives the null its array type, which a bare nullptr would not carry.
    return [](CairnUnit& unit) { unit.SetProperty(kCairnUnitProperty_ExcludedVolumes, static_cast<Array*>(nullptr)); };
}

Setting FileWritingOptions(Ref<Dictionary> options) {
    return [options](CairnUnit& unit) { unit.SetProperty(kCairnUnitProperty_FileWritingOptions, options); };
}

// Each case configures an initialized unit and then sets one property once more, while a listener counts what it hears
// of that second set. A movie output announces a change twice: once from its base and once of its own.
TEST(FileOutputProperties, ASetThatChangesNothingIsNotAnnounced) {
    // For cases that need the property just as Initialize left it, with no value stored by the
    // test.
    const Setting nothing = [](CairnUnit&) {};
    // Only the address matters: it is a refCon that differs from null and stays the same across
    // both sets.
    int marker = 0;
    const struct {
        const char* what;
        UInt32 id;
        Setting before;
        Setting set;
        bool heard;
    } cases[] = {
        {"real-time graph to the stored value", kCairnUnitProperty_RealTimeGraph, RealTimeGraph(1), RealTimeGraph(1),
         false},
        {"real-time graph to another value", kCairnUnitProperty_RealTimeGraph, RealTimeGraph(1), RealTimeGraph(0),
         true},
        {"control callback to the stored pair", kCairnUnitProperty_FileWritingControlCallback,
         ControlCallback({Control, &marker}), ControlCallback({Control, &marker}), false},
        {"control callback to another refCon", kCairnUnitProperty_FileWritingControlCallback,
         ControlCallback({Control, &marker}), ControlCallback({Control, nullptr}), true},
        {"excluded volumes to null while none is stored", kCairnUnitProperty_ExcludedVolumes, nothing,
         NoExcludedVolumes(), false},
        {"excluded volumes to an equal array", kCairnUnitProperty_ExcludedVolumes, ExcludedVolumes({"/a", "/b"}),
         ExcludedVolumes({"/a", "/b"}), false},
        {"excluded volumes to another array", kCairnUnitProperty_ExcludedVolumes, ExcludedVolumes({"/a", "/b"}),
         ExcludedVolumes({"/a"}), true},
        {"excluded volumes to null over an array", kCairnUnitProperty_ExcludedVolumes, ExcludedVolumes({"/a"}),
         NoExcludedVolumes(), true},
        {"file-writing options to null", kCairnUnitProperty_FileWritingOptions, nothing, FileWritingOptions(nullptr),
         false},
        {"file-writing options to a dictionary", kCairnUnitProperty_FileWritingOptions, nothing,
         FileWritingOptions(Dictionary::Create({{kCairnFileWritingOptionsKey_OutputFilePath, "/x/clip.mov"}})), true},
    };
    const struct {
        const char* name;
        UnitKind kind;
        int heardPerChange;
    } units[] = {{"native", UnitKind::NativeFileOutput, 1},
                 {"audio", UnitKind::AudioFileOutput, 1},
                 {"movie", UnitKind::BFrameFileOutput, 2}};

    for (const auto& u : units) {
        for (const auto& c : cases) {
            // Every pairing of the 3 kinds with the 10 cases gets a unit of its own, so a value
            // stored by one case cannot turn a change into a repeat in the next.
            const Ref<CairnUnit> output = OpenUnit(u.kind);
            output->Initialize();
            c.before(*output);
            int heard = 0;
            {
                // Starts listening after the preparing set and is gone before Uninitialize and
                // Close, so neither side of the measured set adds to the count.
                const AnnouncementCounter counter(*output, c.id);
                c.set(*output);
                heard = counter.GetCount();
            }
            // A change is heard once from a native or audio output and twice from a movie output;
            // a set that changes nothing must give 0 for all three.
            EXPECT_EQ(heard, c.heard ? u.heardPerChange : 0) << u.name << " output, " << c.what;
            output->Uninitialize();
            output->Close();
        }
    }
}

// The output base announces a change of the output-enabled byte; the file output and the dispatcher announce every
// set of it once more, and a movie output once again.
TEST(FileOutputProperties, ASetThatTheOutputBaseTakesIsAnnouncedByEachLayer) {
    const struct {
        const char* name;
        UnitKind kind;
        // A change on a native output is heard from the output base, the file output and the
        // dispatcher, which makes 3; the movie output adds its own for 4. Repeating the value
        // silences only the base, leaving 2 and 3.
        int heardOfAChange;
        int heardOfTheSameValue;
    } units[] = {{"native", UnitKind::NativeFileOutput, 3, 2},
                 {"audio", UnitKind::AudioFileOutput, 3, 2},
                 {"movie", UnitKind::BFrameFileOutput, 4, 3}};
    for (const auto& u : units) {
        const Ref<CairnUnit> output = OpenUnit(u.kind);
        output->Initialize();
        // Each call makes a fresh counter, so the results are separate counts and not running
        // totals.
        const auto heardOf = [&](UInt8 enabled) {
            const AnnouncementCounter counter(*output, kCairnUnitProperty_OutputEnabled);
            output->SetProperty<UInt8>(kCairnUnitProperty_OutputEnabled, enabled);
            return counter.GetCount();
        };
        // The order matters: the first set to 0 is the change, which relies on the byte not being
        // 0 after Initialize, and the second repeats the value now stored.
        EXPECT_EQ(heardOf(0), u.heardOfAChange) << u.name;
        EXPECT_EQ(heardOf(0), u.heardOfTheSameValue) << u.name;
        output->Uninitialize();
        output->Close();
    }
}

}  // namespace
}  // namespace Cairn::Testing
