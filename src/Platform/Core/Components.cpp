/*
 * Keeps a process-wide list of components and sends an instance's open and close requests. Adding,
 * removing and finding take the same mutex; finding hands back copies, so an instance is opened
 * from its own copy with no registry lock held. The open request carries the instance's address,
 * through which the entry point can set the storage that later calls receive.
 */
#include "Platform/Core/Components.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace Cairn {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<Component> components;
};

Registry& GetRegistry() {
    static auto* registry = new Registry;  // outlives every thread
    return *registry;
}

bool Matches(const ComponentDescription& description, const ComponentDescription& wanted) {
    const auto fits = [](FourCC code, FourCC wantedCode) { return wantedCode == 0 || code == wantedCode; };
    // Flags and mask take no part here, though they do count in the == by which a component is
    // replaced or removed.
    return fits(description.componentType, wanted.componentType) &&
           fits(description.componentSubType, wanted.componentSubType) &&
           fits(description.componentManufacturer, wanted.componentManufacturer);
}

}  // namespace

void RegisterComponent(Component component) {
    Require(component.entry != nullptr, kErr_Param);
    Registry& registry = GetRegistry();
    const std::lock_guard lock(registry.mutex);
    const auto same = std::ranges::find(registry.components, component.description, &Component::description);
    if (same != registry.components.end()) {
        *same = std::move(component);
    } else {
        registry.components.push_back(std::move(component));
    }
}

void UnregisterComponent(const ComponentDescription& description) {
    Registry& registry = GetRegistry();
    const std::lock_guard lock(registry.mutex);
    std::erase_if(registry.components, [&](const Component& each) { return each.description == description; });
}

std::vector<Component> FindComponents(const ComponentDescription& wanted) {
    Registry& registry = GetRegistry();
    const std::lock_guard lock(registry.mutex);
    std::vector<Component> found;
    for (const Component& component : registry.components) {
        if (Matches(component.description, wanted)) found.push_back(component);
    }
    return found;
}

ComponentInstance::ComponentInstance(Component component) : mComponent(std::move(component)) {
    Require(mComponent.entry != nullptr, kErr_Param);
    OpenParameters open{{}, this};
    // If this throws, the destructor does not run and no close request follows, so an entry point
    // whose open fails has to free its own storage.
    Check(Call(open));
}

void ComponentInstance::Close() {
    // The storage goes first: a closing component cannot be called back into, and may release this instance's owner.
    if (std::exchange(mClosed, true)) return;
    void* storage = std::exchange(mStorage, nullptr);
    // An instance whose storage is null at this point is closed without a request.
    if (!storage) return;
    ComponentParameters close{kComponentCloseSelect};
    mComponent.entry(&close, storage);
}

}  // namespace Cairn
