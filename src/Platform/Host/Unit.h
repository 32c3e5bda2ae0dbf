#pragma once

#include <optional>

#include "Platform/Core/Components.h"
#include "Platform/Host/UnitRecords.h"

namespace Cairn {

inline constexpr FourCC kCairnManufacturer = "kvxm"_4cc;

inline constexpr FourCC kCairnUnitType_Input = "cinp"_4cc;
inline constexpr FourCC kCairnUnitType_Demux = "cdmx"_4cc;
inline constexpr FourCC kCairnUnitType_Converter = "ccnv"_4cc;
inline constexpr FourCC kCairnUnitType_Synchronizer = "csyn"_4cc;
inline constexpr FourCC kCairnUnitType_Mux = "cmux"_4cc;
inline constexpr FourCC kCairnUnitType_Output = "cout"_4cc;

struct RenderResult {
    Ref<OrbSampleBuffer> buffer;
    UInt32 flags = 0;  // PullFlag
};

// The host's handle of a unit. Each call goes through the unit's entry point and throws the status that it answers.
//
// Call order: set properties and connections, Initialize, Start, Render or Pull again and again, Stop, Uninitialize,
// Close. A device unit keeps its own handle alive, so a host closes units explicitly; the handle outlives the unit,
// and calls on it then fail with kErr_Param.
class CairnUnit final : public Object {
public:
    // Opens the first registered component that matches, and hands the unit this handle.
    static Ref<CairnUnit> CreateFromDescription(const ComponentDescription& description);
    static Ref<CairnUnit> Create(const Component& component);
    void Close() { mInstance.Close(); }

    const ComponentDescription& GetDescription() const { return mInstance.GetComponent().description; }
    const std::string& GetName() const { return mInstance.GetComponent().name; }
    void* GetInstanceStorage() const { return mInstance.GetStorage(); }
    // Sends any request, and returns the answer as it is.
    Status Call(ComponentParameters& parameters) { return mInstance.Call(parameters); }

    void Initialize();
    void Uninitialize();
    void Start();
    void Stop();
    void Reset(Scope scope = Scope::Global, UInt32 element = 0);

    PropertyInfo GetPropertyInfo(const PropertyAddress& address);
    void GetPropertyBytes(const PropertyAddress& address, MutableByteSpan value);
    void SetPropertyBytes(const PropertyAddress& address, ByteSpan value);
    void RemovePropertyValue(const PropertyAddress& address) { SetPropertyBytes(address, {}); }

    template <typename T>
    T GetProperty(const PropertyAddress& address) {
        static_assert(std::is_trivially_copyable_v<T>, "an object is read with CopyProperty");
        T value{};
        GetPropertyBytes(address, std::as_writable_bytes(std::span(&value, 1)));
        return value;
    }

    // For a property that hands out an object retained.
    template <std::derived_from<Object> T>
    Ref<T> CopyProperty(const PropertyAddress& address) {
        return Adopt(GetProperty<T*>(address));
    }

    template <typename T>
    std::vector<T> GetPropertyArray(const PropertyAddress& address) {
        std::vector<T> values(GetPropertyInfo(address).size / sizeof(T));
        if (!values.empty()) GetPropertyBytes(address, std::as_writable_bytes(std::span(values)));
        return values;
    }

    // The value's type is its size, so spell out a number's: SetProperty<UInt8>(id, 1).
    template <typename T>
    requires std::is_trivially_copyable_v<T>
    void SetProperty(const PropertyAddress& address, const T& value) {
        SetPropertyBytes(address, std::as_bytes(One(value)));
    }

    template <typename T>
    void SetProperty(const PropertyAddress& address, const Ref<T>& object) {
        SetProperty(address, object.Get());
    }

    void AddPropertyListener(UInt32 id, CairnPropertyListenerProc proc, void* refCon);
    void RemovePropertyListener(UInt32 id, CairnPropertyListenerProc proc);
    void AddRenderNotification(CairnRenderCallback callback);
    void RemoveRenderNotification(CairnRenderCallback callback);
    void SetOutputConnectionState(UInt32 bus, bool connected);

    // Of a source or a filter.
    RenderResult Render(UInt32 bus = 0, UInt32 flags = 0);
    // Of a sink; answers the pull flags.
    UInt32 Pull(UInt32 flags = 0);
    Readiness SourceCanRenderNow();
    Readiness SinkCanRenderNow();

private:
    explicit CairnUnit(const Component& component) : mInstance(component) {}

    ComponentInstance mInstance;
};

}  // namespace Cairn
