#pragma once

// Clients inside the bundle that own their client-edge unit.
//
// An initialized unit does not give up its record, so whoever owns an adaptor uninitializes the unit before destroying
// it. The destructor cannot do that: Uninitialize calls back into the adaptor.

#include "Bundle/Utility/KEL.h"
#include "Platform/Host/Clients.h"

namespace KEL {

class KELProducerBase : public CairnProducer {
public:
    ~KELProducerBase() override;

    // Leaves the unit that it owns, and then feeds this one, if any.
    void SetOwningUnit(CairnUnit* unit);
    CairnUnit* GetOwningUnit() const { return mOwningUnit.Get(); }
    // Lets go of a unit that has already dropped this producer's record, as one that owns its producer does while it
    // cleans up: the unit cannot be called then.
    void ForgetOwningUnit();

private:
    Ref<CairnUnit> mOwningUnit;
};

class KELConsumerBase : public CairnConsumer {
public:
    explicit KELConsumerBase(CairnUnit& unit);
    ~KELConsumerBase() override;

    CairnUnit& GetOwningUnit() const { return *mOwningUnit; }
    // As for a producer.
    void ForgetOwningUnit();

private:
    Ref<CairnUnit> mOwningUnit;
};

}  // namespace KEL
