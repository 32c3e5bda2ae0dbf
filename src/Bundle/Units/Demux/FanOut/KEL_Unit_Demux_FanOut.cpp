#include "Bundle/KELUPublic/OtherBases/KELUOneToManyBase.h"
#include "Bundle/Utility/Logging.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_FanOut.Debug"};

}  // namespace

// Gives every buffer, as the same object, to each output that wants one.
class KELUFanOut final : public KELUOneToManyBase {
public:
    explicit KELUFanOut(ComponentInstance& instance) : KELUOneToManyBase(instance, 2) {}

private:
    bool BusCountWritable(Scope scope) override { return scope == Scope::Output; }

    void SetBusCount(Scope scope, UInt32 count) override {
        Require(scope == Scope::Output, kCairnErr_InvalidScope);
        KELUOneToManyBase::SetBusCount(scope, count);
    }

    void DoOneToMany(OrbSampleBuffer* input, UInt32, std::span<const bool> wanted, std::span<RenderedBusInfo> results,
                     bool& pullAgain) override {
        pullAgain = false;
        if (!input) return;  // the end of the stream, which the base passes on
        for (UInt32 bus = 0; bus < results.size(); ++bus) {
            if (!wanted[bus]) continue;
            results[bus].buffer = Retain(input);
            KEL_LOG(sLog, 1, "%d: bus %d returning [ %p, 0x%08x, %d ]", GetSerialNumber(), bus, input,
                    results[bus].flags, results[bus].status);
        }
    }
};

KEL_UNIT_ENTRY(CairnUnitFanOutEntry, KELUFanOut)

}  // namespace KEL::Unit
