#include "Bundle/KELUPublic/KELAdaptors.h"

namespace KEL {

KELProducerBase::~KELProducerBase() {
    CatchStatus([&] { SetOwningUnit(nullptr); });
}

void KELProducerBase::SetOwningUnit(CairnUnit* unit) {
    if (mOwningUnit) RemoveFrom(*mOwningUnit);
    mOwningUnit = nullptr;

    if (unit) InstallOn(*unit);
    mOwningUnit = Retain(unit);
}

KELConsumerBase::KELConsumerBase(CairnUnit& unit) : mOwningUnit(Retain(&unit)) {
    CatchStatus([&] { InstallOn(unit); });
}

KELConsumerBase::~KELConsumerBase() {
    CatchStatus([&] { RemoveFrom(*mOwningUnit); });
}

}  // namespace KEL
