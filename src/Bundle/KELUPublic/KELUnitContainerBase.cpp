#include "Bundle/KELUPublic/KELUnitContainerBase.h"

namespace KEL::Unit {

Status KELUnitContainerBase::ComponentEntryDispatch(ComponentParameters& parameters) {
    switch (parameters.what) {
    case kComponentCloseSelect:
        PreDestructor();
        delete this;
        return kNoErr;
    case kComponentVersionSelect: return Version();
    case kComponentCanDoSelect: {
        const SInt16 selector = static_cast<CanDoParameters&>(parameters).selector;
        return selector >= kComponentVersionSelect && selector <= kComponentOpenSelect;
    }
    default: return kErr_BadSelector;
    }
}

void KELUnitContainerBase::SetHostUnit(CairnUnit* unit) {
    Require(!mHostUnit, kCairnErr_HostHandleAlreadySet);
    mHostUnit = unit;
}

}  // namespace KEL::Unit
