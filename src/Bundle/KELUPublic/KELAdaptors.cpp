#include "Bundle/KELUPublic/KELAdaptors.h"

#include "Bundle/Utility/Logging.h"

namespace KEL {
namespace {

// The unit still holds the adaptor as its client, and will call into freed memory: the owner did not uninitialize it.
void ReportRecordLeftBehind(const char* adaptor, Status status) {
    if (status != kNoErr) KEL_LOG_ERROR("%s destroyed while its unit still uses it (%d)", adaptor, status);
}

}  // namespace

KELProducerBase::~KELProducerBase() {
    ReportRecordLeftBehind("KELProducerBase", CatchStatus([&] { SetOwningUnit(nullptr); }));
}

void KELProducerBase::SetOwningUnit(CairnUnit* unit) {
    Ref<CairnUnit> next = Retain(unit);  // the old unit may be this one, and this producer its only owner
    if (mOwningUnit) RemoveFrom(*mOwningUnit);
    mOwningUnit = nullptr;

    if (next) InstallOn(*next);
    mOwningUnit = std::move(next);
}

void KELProducerBase::ForgetOwningUnit() {
    mRequestRender = {};
    mOwningUnit = nullptr;
}

KELConsumerBase::KELConsumerBase(CairnUnit& unit) : mOwningUnit(Retain(&unit)) {
    CatchStatus([&] { InstallOn(unit); });
}

void KELConsumerBase::ForgetOwningUnit() {
    mRequestRender = {};
    mOwningUnit = nullptr;
}

KELConsumerBase::~KELConsumerBase() {
    if (!mOwningUnit) return;
    ReportRecordLeftBehind("KELConsumerBase", CatchStatus([&] { RemoveFrom(*mOwningUnit); }));
}

}  // namespace KEL
