#pragma once

// Units made for tests, opened through the entry-point template of the bundle's own, and probes that watch them.

#include <algorithm>
#include <string>
#include <vector>

#include "Bundle/KELUPublic/KELUnitContainerBase.h"
#include "Platform/Host/UnitSelectors.h"

namespace KEL::Unit::Testing {

template <typename UnitClass, auto... extra>
Status EntryOf(ComponentParameters* parameters, void* storage) {
    return ComponentEntryPoint<UnitClass>::Dispatch(parameters, storage, extra...);
}

inline constexpr FourCC kTestUnitSubType = "test"_4cc;

// A unit of that class under a description of its own, which its saved state names.
template <typename UnitClass, auto... extra>
Ref<CairnUnit> OpenTestUnit(FourCC subType = kTestUnitSubType) {
    return CairnUnit::Create({{"ctst"_4cc, subType, kCairnManufacturer}, EntryOf<UnitClass, extra...>, "test unit"});
}

template <typename UnitClass>
UnitClass& ObjectOf(const CairnUnit& unit) {
    return dynamic_cast<UnitClass&>(*static_cast<KELUnitContainerBase*>(unit.GetInstanceStorage()));
}

// The answer of a request as the entry point gives it, for requests that CairnUnit turns into exceptions.
template <typename Parameters, typename... Arguments>
Status Ask(CairnUnit& unit, Arguments... arguments) {
    Parameters parameters{{}, arguments...};
    return unit.Call(parameters);
}

inline Status CanDo(CairnUnit& unit, SInt16 selector) {
    return Ask<CanDoParameters>(unit, selector);
}

// Each call's property, scope and element, in order. Listen to as many properties as you like.
class ListenerLog : Pinned {
public:
    struct Call {
        CairnUnit* unit;
        UInt32 id;
        Scope scope;
        UInt32 element;
    };

    void Listen(CairnUnit& unit, UInt32 id) { unit.AddPropertyListener(id, Record, this); }
    int CountOf(UInt32 id) const {
        return static_cast<int>(std::ranges::count_if(calls, [&](const Call& call) { return call.id == id; }));
    }

    std::vector<Call> calls;

private:
    static void Record(void* refCon, CairnUnit* unit, UInt32 id, Scope scope, UInt32 element) {
        static_cast<ListenerLog*>(refCon)->calls.push_back({unit, id, scope, element});
    }
};

}  // namespace KEL::Unit::Testing
