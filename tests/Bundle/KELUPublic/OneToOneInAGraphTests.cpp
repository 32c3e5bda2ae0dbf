#include <gtest/gtest.h>

#include <stdexcept>

#include "Bundle/KELUPublic/OtherBases/KELUOneToOneBase.h"
#include "Bundle/KELUPublic/TestUnits.h"
#include "Support/Units.h"

namespace KEL::Unit::Testing {
namespace {

using Cairn::Testing::Collector;
using Cairn::Testing::FailingProducer;

// Passes each buffer on, and fails as `sFail` says at the buffer numbered `sFailAt`.
class PassOn : public KELUOneToOneBase {
public:
    using KELUOneToOneBase::KELUOneToOneBase;

    static inline std::size_t sFailAt = ~std::size_t{0};
    static inline std::function<void()> sFail;

protected:
    Ref<OrbSampleBuffer> DoOneToOne(OrbSampleBuffer* input, UInt32, UInt32& ioFlags) override {
        if (!input) return nullptr;  // ioFlags holds the end, if that is why
        if (mPassed++ == sFailAt) sFail();
        ioFlags = 0;
        return Retain(input);
    }

private:
    std::size_t mPassed = 0;
};

struct Case {
    const char* what;
    std::size_t producerFailsAt;
    std::size_t unitFailsAt;
    std::function<void()> fail;
    Status status;
    bool unitIsToBlame;
};

// A one-to-one unit swallows its input's failure and gives nothing; the run still fails, naming the unit where the
// failure began and its status, whatever was thrown.
TEST(OneToOneInAGraph, AFailureOnEitherSideOfAOneToOneUnitFailsTheRun) {
    const Case cases[] = {
        {"producer", 100, ~std::size_t{0}, [] { Throw(kCairnErr_BadInputData); }, kCairnErr_BadInputData, false},
        {"unit, a status", ~std::size_t{0} - 1, 100, [] { Throw(kCairnErr_WrongState); }, kCairnErr_WrongState, true},
        {"unit, another exception", ~std::size_t{0} - 1, 100, [] { throw std::logic_error("no"); }, kErr_Unknown, true},
    };
    for (const Case& c : cases) {
        PassOn::sFailAt = c.unitFailsAt;
        PassOn::sFail = c.fail;
        Graph graph;
        const auto& producer = graph.Make<FailingProducer>(c.producerFailsAt, c.fail);
        CairnUnit& unit = graph.Add(OpenTestUnit<PassOn>());
        graph.Connect(producer.GetOutput(), unit);
        const Collector& collector = graph.Make<Collector>(Port{unit});

        try {
            graph.Run();
            ADD_FAILURE() << c.what << ": the run ended as if nothing had happened";
        } catch (const GraphError& error) {
            EXPECT_EQ(error.GetStatus(), c.status) << c.what;
            EXPECT_EQ(error.GetUnit(), c.unitIsToBlame ? &unit : producer.GetOutput().unit) << c.what;
        }
        EXPECT_EQ(collector.buffers.size(), 100u) << c.what;
    }
}

}  // namespace
}  // namespace KEL::Unit::Testing
