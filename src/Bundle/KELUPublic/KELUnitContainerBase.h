#pragma once

#include <memory>

#include "Bundle/Utility/KEL.h"
#include "Platform/Host/Unit.h"

namespace KEL::Unit {

// The root of every unit: what its entry point creates, sends requests to and destroys.
class KELUnitContainerBase : Pinned {
public:
    explicit KELUnitContainerBase(ComponentInstance& instance) : mComponentInstance(instance) {}
    virtual ~KELUnitContainerBase() = default;

    virtual SInt32 Version() const { return 1; }
    virtual void PostConstructor() {}
    virtual void PreDestructor() {}

    // Each class answers its own selectors and passes the rest to its base. Close deletes the object.
    virtual Status ComponentEntryDispatch(ComponentParameters& parameters);

    ComponentInstance& GetComponentInstance() const { return mComponentInstance; }
    // Null while the unit is being opened.
    CairnUnit* GetHostUnit() const { return mHostUnit; }

protected:
    void SetHostUnit(CairnUnit* unit);

private:
    ComponentInstance& mComponentInstance;
    CairnUnit* mHostUnit = nullptr;
};

template <typename UnitClass>
struct ComponentEntryPoint {
    // `extra` goes to the constructor after the component instance.
    static Status Dispatch(ComponentParameters* parameters, void* storage, auto... extra) noexcept {
        try {
            Require(parameters != nullptr, kErr_Param);
            if (parameters->what == kComponentOpenSelect) {
                ComponentInstance& instance = *static_cast<OpenParameters*>(parameters)->instance;
                std::unique_ptr<KELUnitContainerBase> unit = std::make_unique<UnitClass>(instance, extra...);
                unit->PostConstructor();
                instance.SetStorage(unit.release());
                return kNoErr;
            }
            Require(storage != nullptr, kErr_Param);
            return static_cast<KELUnitContainerBase*>(storage)->ComponentEntryDispatch(*parameters);
        } catch (...) {
            return CurrentExceptionStatus();
        }
    }
};

}  // namespace KEL::Unit

// Defines a unit's exported entry point, at the end of its source file:
//
//     KEL_UNIT_ENTRY(CairnUnitFanOutEntry, KELUFanOut)
#define KEL_UNIT_ENTRY(entry, UnitClass, ...)                                                                         \
    extern "C" [[gnu::visibility("default")]] ::Cairn::Status entry(::Cairn::ComponentParameters* parameters,         \
                                                                    void* storage) {                                  \
        return ::KEL::Unit::ComponentEntryPoint<UnitClass>::Dispatch(parameters, storage __VA_OPT__(, ) __VA_ARGS__); \
    }
