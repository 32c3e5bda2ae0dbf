// The properties that the framework implements for every unit, and the saved state.

#include "Bundle/KELUPublic/KELUBase.h"

namespace KEL::Unit {
namespace {

constexpr SInt32 kStateVersion = 0;
const Key kVersionKey{"version"};
const Key kTypeKey{"type"};
const Key kSubtypeKey{"subtype"};
const Key kManufacturerKey{"manufacturer"};
const Key kNameKey{"name"};
const Key kPartKey{"part"};
const Key kRenderQualityKey{"render-quality"};
const Key kCPULoadKey{"cpu-load"};
const Key kElementNameKey{"element-name"};

// What a saved state says of whose it is.
Ref<Dictionary> CreateIdentity(const CairnUnit* unit) {
    Require(unit != nullptr, kErr_Param);
    const ComponentDescription& description = unit->GetDescription();
    return Dictionary::Create({{kVersionKey, kStateVersion},
                               {kTypeKey, static_cast<SInt32>(description.componentType)},
                               {kSubtypeKey, static_cast<SInt32>(description.componentSubType)},
                               {kManufacturerKey, static_cast<SInt32>(description.componentManufacturer)}});
}

PropertyInfo InGlobalScope(const PropertyAddress& address, PropertyInfo info) {
    RequireScope(address, Scope::Global);
    return info;
}

}  // namespace

PropertyInfo KELUBase::GetPropertyInfo(const PropertyAddress&) {
    Throw(kCairnErr_InvalidProperty);
}

void KELUBase::GetProperty(const PropertyAddress&, PropertyResult) {
    Throw(kCairnErr_InvalidProperty);
}

void KELUBase::SetProperty(const PropertyAddress&, PropertyValue) {
    Throw(kCairnErr_InvalidProperty);
}

void KELUBase::RemovePropertyValue(const PropertyAddress&) {
    Throw(kCairnErr_InvalidValue);
}

PropertyInfo KELUBase::DispatchGetPropertyInfo(const PropertyAddress& address) {
    switch (address.id) {
    case kCairnUnitProperty_RenderEntry: return InGlobalScope(address, ReadOnly<CairnRenderProc>());
    case kCairnUnitProperty_ElementCount: return Writable<UInt32>(BusCountWritable(GetScope(address.scope).GetScope()));
    case kCairnUnitProperty_DependentUnits: return InGlobalScope(address, Writable<Array*>(!mInitialized));
    case kCairnUnitProperty_FrameDroppingAllowed: return InGlobalScope(address, Writable<UInt8>(!mInitialized));
    default: break;
    }

    const std::optional<PropertyInfo> info = GetElementPropertyInfo(address);
    if (!info) return GetPropertyInfo(address);
    RequireElement(address);
    return *info;
}

// The framework's properties whose element has to exist.
std::optional<PropertyInfo> KELUBase::GetElementPropertyInfo(const PropertyAddress& address) {
    switch (address.id) {
    case kCairnUnitProperty_ClassInfo: return InGlobalScope(address, Writable<Dictionary*>());
    case kCairnUnitProperty_MakeConnection:
        RequireScope(address, Scope::Global, Scope::Input);
        return Writable<CairnUnitConnection>();
    case kCairnUnitProperty_InputCallback:
        RequireScope(address, Scope::Global, Scope::Input);
        return Writable<CairnRenderCallback>();
    case kCairnUnitProperty_BusMediaType: RequireScope(address, Scope::Input, Scope::Output); return Writable<FourCC>();
    case kCairnUnitProperty_Latency: return InGlobalScope(address, ReadOnly<double>());
    case kCairnUnitProperty_UIComponentList: {
        RequireScope(address, Scope::Global);
        const std::size_t count = GetUIComponentDescs().size();
        Require(count > 0, kCairnErr_InvalidProperty);
        return ArrayOf<ComponentDescription>(count, false);
    }
    case kCairnUnitProperty_TailTime:
        RequireScope(address, Scope::Global);
        Require(SupportsTail(), kCairnErr_InvalidProperty);
        return ReadOnly<double>();
    case kCairnUnitProperty_LastRenderError: return InGlobalScope(address, ReadOnly<Status>());
    case kCairnUnitProperty_FactoryPresets:
        RequireScope(address, Scope::Global);
        GetPresets();
        return ReadOnly<Array*>();
    case kCairnUnitProperty_CurrentPreset:
    case kCairnUnitProperty_PresentPreset: return InGlobalScope(address, Writable<CairnUnitPreset>());
    case kCairnUnitProperty_ElementName: return Writable<String*>();
    case kCairnUnitProperty_FormatDescription: return ReadOnly<OrbFormatDescription*>();
    case kCairnUnitProperty_InputRetryLimit: RequireScope(address, Scope::Input); return Writable<UInt32>();
    default: return std::nullopt;
    }
}

void KELUBase::DispatchGetProperty(const PropertyAddress& address, PropertyResult result) {
    const auto [id, scope, element] = address;
    switch (id) {
    case kCairnUnitProperty_ClassInfo: return result.Set(SaveState());
    case kCairnUnitProperty_RenderEntry:
        RequireGlobalElement(address);
        return result.Set<CairnRenderProc>(KELUBaseRender);
    case kCairnUnitProperty_BusMediaType: return result.Set(GetBusMediaType(scope, element));
    case kCairnUnitProperty_ElementCount: return result.Set(GetScope(scope).GetNumberOfElements());
    case kCairnUnitProperty_Latency: return result.Set(GetLatency());
    case kCairnUnitProperty_UIComponentList: return result.SetArray(GetUIComponentDescs());
    case kCairnUnitProperty_TailTime: return result.Set(GetTailTime());
    case kCairnUnitProperty_LastRenderError: return result.Set(mLastRenderError.exchange(kNoErr));
    case kCairnUnitProperty_FactoryPresets: return result.Set(GetPresets());
    case kCairnUnitProperty_CurrentPreset:
        return result.Set(CairnUnitPreset{mCurrentPreset.number, mCurrentPreset.name.Get()});
    case kCairnUnitProperty_PresentPreset:
        return result.Set(CairnUnitPreset{mCurrentPreset.number, Ref(mCurrentPreset.name).Detach()});
    case kCairnUnitProperty_ElementName: {
        const Ref<String>& name = GetElement(scope, element)->GetName();
        Require(name != nullptr, kCairnErr_InvalidValue);
        return result.Set(name);
    }
    case kCairnUnitProperty_FormatDescription:
        RequireScope(address, Scope::Input, Scope::Output);
        return result.Set(static_cast<KELUIOElement*>(GetElement(scope, element))->CopyFormatDescription());
    case kCairnUnitProperty_DependentUnits: return result.Set(mDependentUnits ? mDependentUnits->Copy() : nullptr);
    case kCairnUnitProperty_FrameDroppingAllowed: return result.Set(mFrameDroppingAllowed);
    case kCairnUnitProperty_InputRetryLimit: return result.Set(GetInput(element).GetRetryLimit());
    default: return GetProperty(address, result);
    }
}

void KELUBase::DispatchSetProperty(const PropertyAddress& address, PropertyValue value) {
    if (ApplyProperty(address, value)) PropertyChanged(address);
}

bool KELUBase::ApplyProperty(const PropertyAddress& address, PropertyValue value) {
    const auto [id, scope, element] = address;
    switch (id) {
    case kCairnUnitProperty_ClassInfo:
        RequireScope(address, Scope::Global);
        RestoreState(value.As<Object*>());
        return false;
    case kCairnUnitProperty_MakeConnection:
        RequireScope(address, Scope::Global, Scope::Input);
        SetConnection(value.AsAtLeast<CairnUnitConnection>());
        return false;
    case kCairnUnitProperty_InputCallback:
        RequireScope(address, Scope::Global, Scope::Input);
        SetInputCallback(id, element, value.AsAtLeast<CairnRenderCallback>());
        return false;
    case kCairnUnitProperty_BusMediaType:
        RequireScope(address, Scope::Input, Scope::Output);
        SetBusMediaType(scope, element, value.As<FourCC>());
        return false;
    case kCairnUnitProperty_ElementCount: {
        const auto count = value.As<UInt32>();
        Require(BusCountWritable(scope), kCairnErr_NotWritable);
        SetBusCount(scope, count);
        return true;
    }
    case kCairnUnitProperty_CurrentPreset:
    case kCairnUnitProperty_PresentPreset: {
        const auto preset = value.As<CairnUnitPreset>();
        RequireScope(address, Scope::Global);
        SetPreset(preset);
        return true;
    }
    case kCairnUnitProperty_ElementName: {
        Ref<String> name = value.AsObject<String>();
        GetScope(scope).SafeGetElement(element).SetName(std::move(name));
        return true;
    }
    case kCairnUnitProperty_DependentUnits: {
        RequireScope(address, Scope::Global);
        const Array* units = value.As<Array*>();
        RequireUninitialized();
        mDependentUnits = units ? units->Copy() : nullptr;
        return true;
    }
    case kCairnUnitProperty_FrameDroppingAllowed: {
        RequireScope(address, Scope::Global);
        const auto allowed = value.As<UInt8>();
        RequireUninitialized();
        return std::exchange(mFrameDroppingAllowed, allowed) != allowed;
    }
    case kCairnUnitProperty_InputRetryLimit: {
        RequireScope(address, Scope::Input);
        const auto limit = value.As<UInt32>();
        if (GetInput(element).GetRetryLimit() == limit) return false;
        GetInput(element).SetRetryLimit(limit);
        return true;
    }
    default: {
        bool unannounced = false;
        SetProperty(address, PropertyValue(value.GetBytes(), &unannounced));
        return !unannounced;
    }
    }
}

void KELUBase::SetPreset(const CairnUnitPreset& preset) {
    if (preset.presetNumber >= 0) return NewFactoryPresetSet(preset);
    Require(preset.presetName != nullptr, kCairnErr_InvalidValue);
    mCurrentPreset = {preset.presetNumber, Retain(preset.presetName)};
}

// A unit need not have the property.
template <typename T>
void KELUBase::SaveProperty(Dictionary& state, Key key, PropertyID id) {
    T value{};
    const PropertyResult result(std::as_writable_bytes(std::span(&value, 1)));
    if (CatchStatus([&] { DispatchGetProperty(id, result); }) == kNoErr) state.Set(key, value);
}

template <typename T>
void KELUBase::RestoreProperty(PropertyID id, T value) {
    CatchStatus([&] { DispatchSetProperty(id, PropertyValue(std::as_bytes(One(value)))); });
}

Ref<Dictionary> KELUBase::SaveState() {
    Ref<Dictionary> state = CreateIdentity(GetHostUnit());
    state->Set(kNameKey, mCurrentPreset.name);
    SaveProperty<SInt32>(*state, kRenderQualityKey, kCairnUnitProperty_RenderQuality);
    SaveProperty<float>(*state, kCPULoadKey, kCairnUnitProperty_CPULoad);

    const Ref<Dictionary> names = Dictionary::Create();
    for (const KELUScope& scope : mScopes) scope.AddElementNamesToDict(*names);
    if (names->GetCount() > 0) state->Set(kElementNameKey, names);
    return state;
}

void KELUBase::RestoreState(const Object* saved) {
    const auto* state = dynamic_cast<const Dictionary*>(saved);
    Require(state && !state->Contains(kPartKey), kCairnErr_InvalidValue);
    const Ref<Dictionary> identity = CreateIdentity(GetHostUnit());
    for (const auto& [key, value] : *identity) Require(state->Get(key) == value, kCairnErr_InvalidValue);

    mCurrentPreset = {.name = String::Create(state->Get(kNameKey).AsString().value_or("Untitled"))};
    PropertyChanged(kCairnUnitProperty_CurrentPreset);
    PropertyChanged(kCairnUnitProperty_PresentPreset);

    if (const auto quality = state->Get(kRenderQualityKey).AsInteger()) {
        RestoreProperty(kCairnUnitProperty_RenderQuality, static_cast<SInt32>(*quality));
    }
    if (const auto load = state->Get(kCPULoadKey).AsDouble()) {
        RestoreProperty(kCairnUnitProperty_CPULoad, static_cast<float>(*load));
    }

    const auto* names = state->Get(kElementNameKey).As<Dictionary>();
    if (!names) return;
    for (KELUScope& scope : mScopes) {
        if (!scope.RestoreElementNames(*names)) continue;
        IOConfigurationChanged();
        PropertyChanged({kCairnUnitProperty_ElementCount, scope.GetScope()});
    }
}

}  // namespace KEL::Unit
