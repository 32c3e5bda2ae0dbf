#pragma once

#include "Bundle/KELUPublic/KELUEdgeBase.h"
#include "Bundle/Utility/Logging.h"

namespace KEL::Unit {

// What tells the two client-edge units apart.
struct ClientEdgeKind {
    PropertyID recordProperty;
    const char* recordName;
    Scope busScope;
    LogModule& log;
};

// A source or a sink whose lifecycle, formats, clock and extra properties come from a client's record of callbacks.
template <typename Base, typename Callbacks>
class KELUClientEdge : public Base {
public:
    // A closed unit stops its client and lets it go.
    ~KELUClientEdge() override {
        if (mClient.stop) mClient.stop(mClient.refCon);
        CallAndLog(mClient.deallocate, "deallocate");
    }

protected:
    KELUClientEdge(ComponentInstance& instance, UInt32 numBuses, const ClientEdgeKind& kind)
        : Base(instance, numBuses), mKind(kind) {}

    void Initialize() override {
        Require(mClient.render && mClient.initialize, kCairnErr_InvalidValue);
        Check(mClient.initialize(mClient.refCon));
        Base::Initialize();
    }

    // The client sees uninitialize, stop and reset, in that order.
    void Cleanup() override {
        CallAndLog(mClient.uninitialize, "uninitialize");
        Base::Cleanup();
    }

    void Start() override {
        const auto start = Required(mClient.start);
        Base::Start();
        const Status status = start(mClient.refCon);
        if (status != kNoErr) Base::Stop();
        Check(status);
    }

    void Stop() override {
        Check(Required(mClient.stop)(mClient.refCon));
        Base::Stop();
    }

    void Reset() override {
        Check(Required(mClient.reset)(mClient.refCon));
        Base::Reset();
    }

    Readiness CanRenderNow() override {
        Readiness readiness;
        readiness.canRender = Required(mClient.canRenderNow)(mClient.refCon, &readiness.retryHint);
        return readiness;
    }

    Ref<Array> AvailableFormats(UInt32 bus) override {
        return Adopt(Required(mClient.copyAvailableFormats)(mClient.refCon, bus));
    }

    FourCC GetBusMediaType(Scope scope, UInt32 element) override {
        DiscoverMediaTypes();
        return Base::GetBusMediaType(scope, element);
    }

    void SetConnection(const CairnUnitConnection& connection) override {
        DiscoverMediaTypes();
        Base::SetConnection(connection);
    }

    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override {
        if (address.id == mKind.recordProperty || IsReadOnly(address)) {
            RequireGlobalElement(address);
            if (address.id == kCairnUnitProperty_Clock) return ReadOnly<OrbClock*>();
            if (address.id == mKind.recordProperty) return Writable<Callbacks>(!this->IsInitialized());
            return ReadOnly<CairnRequestRenderCallback>();
        }
        PropertyInfo info;
        if (AskClient(mClient.getPropertyInfo, address, &info.size, &info.writable)) return info;
        return Base::GetPropertyInfo(address);
    }

    void GetProperty(const PropertyAddress& address, PropertyResult result) override {
        if (address.id == mKind.recordProperty) return result.Set(mClient);
        if (address.id == kCairnUnitProperty_RequestRenderCallback) {
            return result.Set(CairnRequestRenderCallback{RequestRenderCallback, this});
        }
        if (address.id == kCairnUnitProperty_Clock && mClient.copyClock) {
            return result.Set(Adopt(mClient.copyClock(mClient.refCon)));
        }
        if (!AskClient(mClient.getProperty, address, result.GetBytes().data())) Base::GetProperty(address, result);
    }

    void SetProperty(const PropertyAddress& address, PropertyValue value) override {
        if (address.id == mKind.recordProperty) return SetRecord(address, value);
        Require(!IsReadOnly(address), kCairnErr_NotWritable);

        const ByteSpan bytes = value.GetBytes();
        if (!AskClient(mClient.setProperty, address, bytes.data(), static_cast<UInt32>(bytes.size()))) {
            Base::SetProperty(address, value);
        }
        this->PropertyChanged(address);  // and the dispatcher announces it once more
    }

    const Callbacks& GetClient() const { return mClient; }
    // Drops the record of a client that the unit owns, without a word to it, so that the unit can destroy it during
    // Cleanup, when the record cannot be set.
    void ForgetClient() {
        mClient = {};
        mMediaTypesDiscovered = false;
    }

private:
    static constexpr UInt32 kVersionWithProperties = 2;

    static void RequestRenderCallback(void* unit) {
        if (unit) CatchStatus([&] { static_cast<KELUClientEdge*>(unit)->RequestRender(); });
    }

    static bool IsReadOnly(const PropertyAddress& address) {
        return address.id == kCairnUnitProperty_Clock || address.id == kCairnUnitProperty_RequestRenderCallback;
    }

    static auto Required(auto callback) {
        Require(callback != nullptr, kCairnErr_NotConfigured);
        return callback;
    }

    void CallAndLog(Status (*callback)(void*), const char* name) const {
        const Status status = callback ? callback(mClient.refCon) : kNoErr;
        if (status != kNoErr) KEL_LOG(mKind.log, 1, "%s %s() failed (%d)", mKind.recordName, name, status);
    }

    // False when the request is left to the unit.
    bool AskClient(auto callback, const PropertyAddress& address, auto... arguments) const {
        if (mClient.version != kVersionWithProperties || !callback) return false;
        const Status status = callback(mClient.refCon, address.id, address.scope, address.element, arguments...);
        if (status == kCairnErr_InvalidProperty) return false;
        Check(status);
        return true;
    }

    void SetRecord(const PropertyAddress& address, const PropertyValue& value) {
        const ByteSpan bytes = value.GetBytes();
        this->RequireUninitialized();
        RequireScope(address, Scope::Global);
        Require(bytes.size() >= sizeof(mClient.version) && bytes.size() <= sizeof(Callbacks), kCairnErr_InvalidValue);

        const auto over = [&](Callbacks record) {
            std::memcpy(static_cast<void*>(&record), bytes.data(), bytes.size());
            return record;
        };
        const Callbacks given = over({});
        Require(given.version == 1 || given.version == kVersionWithProperties, kCairnErr_InvalidValue);
        if (over(mClient) == mClient) return value.MarkUnannounced();

        mClient = given;
        this->PropertyChanged(address);
        mMediaTypesDiscovered = false;
    }

    // A bus whose formats all have one media type takes that type.
    void DiscoverMediaTypes() {
        if (mMediaTypesDiscovered || !mClient.copyAvailableFormats) return;
        for (UInt32 bus = 0; KELUElement* element = this->GetElement(mKind.busScope, bus); ++bus) {
            const Ref<Array> formats = AvailableFormats(bus);
            if (const auto type = formats ? CommonMediaType(*formats) : std::nullopt) element->SetMediaType(*type);
        }
        mMediaTypesDiscovered = true;
    }

    static std::optional<FourCC> CommonMediaType(const Array& formats) {
        std::optional<FourCC> common;
        for (const Value& value : formats) {
            const auto* format = value.As<OrbFormatDescription>();
            if (!format || (common && *common != format->GetMediaType())) return std::nullopt;
            common = format->GetMediaType();
        }
        return common;
    }

    const ClientEdgeKind mKind;
    Callbacks mClient;
    bool mMediaTypesDiscovered = false;
};

}  // namespace KEL::Unit
