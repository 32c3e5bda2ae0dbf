#pragma once

// The base of every unit. The host calls, in this order:
//
//     open        the constructor, then PostConstructor: elements are made and SetInitialElementMediaTypes runs
//     configure   SetProperty, SetConnection, SetOutputConnectionState
//     Initialize  once, until Cleanup
//     Start, RenderBus again and again, Stop
//     Cleanup     at Uninitialize, and at close for a unit that is still initialized; it ends in Reset
//     close       the destructor
//
// An override does its own work and then calls its base's. Failures are thrown; the entry point turns them into
// statuses. The base takes no lock: a unit that other threads reach brings its own.
//
// A unit derives from the base of its family (source, sink, one-to-one, many-to-one, one-to-many), passes its counts of
// buses to it, fixes its buses' media types in SetInitialElementMediaTypes, overrides the one hook of its base and ends
// its source file with KEL_UNIT_ENTRY; Units/Demux/FanOut/KEL_Unit_Demux_FanOut.cpp is the smallest. Its own
// properties follow KELUProperty.h, its log lines Bundle/Utility/Logging.h. A hook is lent its input buffers and hands
// out a Ref, so a unit retains only what it keeps: `results[bus].buffer = Retain(input)`.

#include <array>

#include "Bundle/KELUPublic/KELUElement.h"
#include "Bundle/KELUPublic/KELUListeners.h"
#include "Bundle/KELUPublic/KELUProperty.h"
#include "Bundle/KELUPublic/KELUnitContainerBase.h"

namespace KEL::Unit {

// What the processing bases keep of each input between and during renders.
struct InputState {
    Ref<OrbSampleBuffer> buffer;
    UInt32 flags = 0;  // the pull flags that came with it
    bool release = true;
    UInt32 retryCount = 0;
};

class KELUBase : public KELUnitContainerBase, public KELUElementCreator {
public:
    // A render notification: called before and after every render, with kRenderFlag_PreRender or _PostRender added.
    using RenderCallback = CairnRenderCallback;

    KELUBase(ComponentInstance& instance, UInt32 numInputs, UInt32 numOutputs, UInt32 numGroups = 0);

    void PostConstructor() override;
    void PreDestructor() override { DoCleanup(); }
    Status ComponentEntryDispatch(ComponentParameters& parameters) override;

    // Runs the render notifications around RenderBus, and keeps a failure as the last render error.
    Status DoRender(UInt32 bus, UInt32 flags, UInt32& ioFlags, Ref<OrbSampleBuffer>& buffer) noexcept;

    // Calls the property's listeners on this thread, which may be any.
    void PropertyChanged(const PropertyAddress& address) { mPropertyListeners.Announce(GetHostUnit(), address); }
    void FormatDescriptionHasChanged(Scope scope, UInt32 element) {
        PropertyChanged({kCairnUnitProperty_FormatDescription, scope, element});
    }

    // True from the end of a successful Initialize to the end of Cleanup.
    bool IsInitialized() const { return mInitialized; }

protected:
    // Lifecycle.
    virtual void SetInitialElementMediaTypes() {}
    virtual void Initialize() { mEndOfStreamDelivered = false; }
    virtual void Cleanup() { ResetScope(Scope::Global, 0); }
    virtual void Start() {}
    virtual void Stop() {}
    // The reset selector. The global scope's is Reset.
    virtual void ResetScope(Scope scope, UInt32 element);
    virtual void Reset() { ReleaseInputsAndEnd(); }

    // At most one buffer. ioFlags comes in as 0 and goes out as the pull flags.
    virtual Ref<OrbSampleBuffer> RenderBus(UInt32 bus, UInt32 flags, UInt32& ioFlags);

    // A unit's own properties; an ID that it does not know goes to its base. A get has passed GetPropertyInfo, a set
    // has not. The dispatcher announces every set that succeeds, unless the unit marks the value unannounced.
    virtual PropertyInfo GetPropertyInfo(const PropertyAddress& address);
    virtual void GetProperty(const PropertyAddress& address, PropertyResult result);
    virtual void SetProperty(const PropertyAddress& address, PropertyValue value);
    virtual void RemovePropertyValue(const PropertyAddress& address);

    // What the framework's own properties ask the unit.
    virtual bool BusCountWritable(Scope) { return false; }
    virtual void SetBusCount(Scope scope, UInt32 count);
    virtual FourCC GetBusMediaType(Scope scope, UInt32 element);
    virtual void SetBusMediaType(Scope scope, UInt32 element, FourCC type);
    virtual void SetConnection(const CairnUnitConnection& connection);
    virtual void SetInputCallback(UInt32 id, UInt32 element, CairnRenderCallback callback);
    virtual void SetOutputConnectionState(UInt32 bus, bool connected);
    virtual Ref<Dictionary> SaveState();
    virtual void RestoreState(const Object* state);
    virtual Ref<Array> GetPresets() { Throw(kCairnErr_InvalidProperty); }
    virtual void NewFactoryPresetSet(const CairnUnitPreset&) { Throw(kCairnErr_InvalidProperty); }
    virtual std::vector<ComponentDescription> GetUIComponentDescs() { return {}; }
    virtual double GetLatency() { return 0; }
    virtual double GetTailTime() { return 0; }
    virtual bool SupportsTail() { return false; }

    // These two run whenever the buses change: after the scopes are sized or resized (a bus count, names in a restored
    // state) and after an output's connection state changes. The base's starts every input's state over.
    virtual void OutputConfigurationChanged() { mConfiguredOutputCount = GetOutputCount(); }
    virtual void InputConfigurationChanged() { mInputs.assign(GetInputCount(), {}); }
    void IOConfigurationChanged();
    std::unique_ptr<KELUElement> CreateElement(Scope scope, UInt32 index) override;

    // Elements. A scope or an input or output that does not exist is thrown.
    KELUScope& GetScope(Scope scope);
    KELUElement* GetElement(Scope scope, UInt32 index) { return GetScope(scope).GetElement(index); }
    UInt32 GetInputCount() const { return Inputs().GetNumberOfElements(); }
    UInt32 GetOutputCount() const { return Outputs().GetNumberOfElements(); }
    KELUInputElement& GetInput(UInt32 i) const { return static_cast<KELUInputElement&>(Inputs().SafeGetElement(i)); }
    KELUOutputElement& GetOutput(UInt32 i) const {
        return static_cast<KELUOutputElement&>(Outputs().SafeGetElement(i));
    }
    bool HasInput(UInt32 index) const { return GetInput(index).GetKind() != KELUInputElement::Kind::None; }
    bool HasAnyInput() const;
    // Renders what is attached to the input, as the processing bases do. Throws its failure; see KELUInputElement for
    // its kind and retry limit.
    Ref<OrbSampleBuffer> PullInput(UInt32 input, UInt32 flags, UInt32& ioFlags) {
        return GetInput(input).PullInput(input, flags, ioFlags);
    }

    // Checks and effects of properties; see KELUProperty.h.
    void RequireElement(const PropertyAddress& address) { GetScope(address.scope).SafeGetElement(address.element); }
    void RequireUninitialized(Status otherwise = kCairnErr_NotWritable) const { Require(!mInitialized, otherwise); }
    // Stores the value and tells the listeners, if it changed.
    template <typename T>
    void Assign(T& member, std::type_identity_t<T> value, const PropertyAddress& address) {
        if (member == value) return;
        member = std::move(value);
        PropertyChanged(address);
    }
    // The same, for a property whose equal value changes nothing at all: the set is then not announced either.
    template <typename T>
    void Assign(T& member, std::type_identity_t<T> value, const PropertyAddress& address, const PropertyValue& set) {
        if (member == value) return set.MarkUnannounced();
        member = std::move(value);
        PropertyChanged(address);
    }

    // Null when none was set.
    const Array* GetDependentUnits() const { return mDependentUnits.Get(); }
    bool IsFrameDroppingAllowed() const { return mFrameDroppingAllowed != 0; }

    // One for each input, rebuilt whenever the number of inputs changes.
    std::vector<InputState> mInputs;
    // The caller has been told that the stream ended, and every later render answers kEndOfStream without pulling.
    // Set by the processing bases, and by any unit that ends its own stream; Initialize and Reset clear it.
    bool mEndOfStreamDelivered = false;

private:
    struct Preset {
        SInt32 number = -1;
        Ref<String> name;
    };

    const KELUScope& Inputs() const { return mScopes[static_cast<UInt32>(Scope::Input)]; }
    const KELUScope& Outputs() const { return mScopes[static_cast<UInt32>(Scope::Output)]; }
    void CreateElements();
    void DoInitialize();
    void DoCleanup();
    void ReleaseInputsAndEnd();

    void SetRenderNotification(RenderCallback callback);
    void RemoveRenderNotification(RenderCallback callback) { std::erase(mRenderNotifications, callback); }
    void NoteRenderError(Status status);

    void AnswerGetProperty(const PropertyAddress& address, void* data, UInt32 dataSize, UInt32* returnedSize);
    void AnswerSetProperty(const PropertyAddress& address, const void* data, UInt32 dataSize);
    PropertyInfo DispatchGetPropertyInfo(const PropertyAddress& address);
    std::optional<PropertyInfo> GetElementPropertyInfo(const PropertyAddress& address);
    void DispatchGetProperty(const PropertyAddress& address, PropertyResult result);
    void DispatchSetProperty(const PropertyAddress& address, PropertyValue value);
    // False when the change is not the dispatcher's to announce.
    bool ApplyProperty(const PropertyAddress& address, PropertyValue value);
    void SetPreset(const CairnUnitPreset& preset);
    template <typename T>
    void SaveProperty(Dictionary& state, Key key, PropertyID id);
    template <typename T>
    void RestoreProperty(PropertyID id, T value);

    const std::array<UInt32, 4> mInitialElementCounts;
    std::array<KELUScope, 4> mScopes;
    UInt32 mConfiguredOutputCount = 0;
    std::atomic<bool> mInitialized = false;

    std::vector<RenderCallback> mRenderNotifications;  // oldest first
    std::atomic<Status> mLastRenderError = kNoErr;
    KELUPropertyListeners mPropertyListeners;

    Preset mCurrentPreset;
    Ref<Array> mDependentUnits;
    UInt8 mFrameDroppingAllowed = 1;
};

// The render entry that a unit hands to the unit downstream; its first argument is the instance storage.
Status KELUBaseRender(void* storage, UInt32 bus, UInt32 flags, UInt32* ioFlags, OrbSampleBuffer** buffer);

// For log lines: 'T' or 'F', and a buffer's retain count, 0 for none.
constexpr char TF(bool flag) {
    return flag ? 'T' : 'F';
}
inline int RetainCountOf(const Object* object) {
    return object ? object->GetRetainCount() : 0;
}

}  // namespace KEL::Unit
