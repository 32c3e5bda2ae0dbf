#pragma once

// Components: code that is found by description and reached through one C entry point.

#include <vector>

#include "Platform/Core/Status.h"

namespace Cairn {

struct ComponentDescription {
    FourCC componentType = 0;
    FourCC componentSubType = 0;
    FourCC componentManufacturer = 0;
    UInt32 componentFlags = 0;
    UInt32 componentFlagsMask = 0;

    bool operator==(const ComponentDescription&) const = default;
};
static_assert(sizeof(ComponentDescription) == 20);

// The head of every request. A selector with arguments has a struct of its own that derives from this one.
struct ComponentParameters {
    SInt16 what;
};

template <SInt16 selector>
struct ParametersOf : ComponentParameters {
    static constexpr SInt16 kSelector = selector;
    ParametersOf() : ComponentParameters{selector} {}
};

enum : SInt16 {
    kComponentOpenSelect = -1,
    kComponentCloseSelect = -2,
    kComponentCanDoSelect = -3,    // answers 1 or 0
    kComponentVersionSelect = -4,  // answers the version
};

class ComponentInstance;

struct OpenParameters : ParametersOf<kComponentOpenSelect> {
    ComponentInstance* instance;
};

struct CanDoParameters : ParametersOf<kComponentCanDoSelect> {
    SInt16 selector;
};

using ComponentEntry = Status (*)(ComponentParameters* parameters, void* storage);

struct Component {
    ComponentDescription description;
    ComponentEntry entry = nullptr;
    std::string name;
};

// The registry is process-wide and safe on any thread. A component with the same description is replaced.
void RegisterComponent(Component component);
void UnregisterComponent(const ComponentDescription& description);

// The components that match, in the order of registration. A type, subtype or manufacturer of 0 matches any.
std::vector<Component> FindComponents(const ComponentDescription& wanted);

// An open component. Construction sends the open selector and throws its failure.
class ComponentInstance : Pinned {
public:
    explicit ComponentInstance(Component component);
    ~ComponentInstance() { Close(); }

    // Sends the close selector, once. Later calls answer kErr_Param without reaching the entry point.
    void Close();
    Status Call(ComponentParameters& parameters) {
        return mClosed ? kErr_Param : mComponent.entry(&parameters, mStorage);
    }

    const Component& GetComponent() const { return mComponent; }
    void* GetStorage() const { return mStorage; }
    void SetStorage(void* storage) { mStorage = storage; }

private:
    Component mComponent;
    void* mStorage = nullptr;
    bool mClosed = false;
};

}  // namespace Cairn
