#pragma once

// Lets a time base (Platform/MediaCore/TimeBase.h) follow an OrbTimebase, so that frames scheduled on it show on the
// graph's time line.
//
// The clock component 'clok' 'orb ' 'kvxm' reads its time from an OrbClock, handed to it once as the component
// property ('clok', 'orb ', type 'oclk'); it answers open, close, can-do, version, the three property calls and get
// time itself and passes every other call to a microsecond clock that it opens. It is registered at the first bridge.
//
//     Ref<TimeBase> timeBase;
//     Check(Cairn3_NewTimeBaseFromOrbTimebase(timebase, timeBase));   // the timebase must stand still
//     ...                                                             // time and rate follow the timebase
//     Cairn3_DetachTimeBaseFromOrbTimebase(timeBase.Get(), timebase);
//     timeBase = nullptr;
//
// The time base then runs on the timebase's ultimate master clock from the timebase's time, and mirrors each time
// jump and effective-rate change, on the thread that posts it.

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/TimeBase.h"

namespace KEL {

inline constexpr FourCC kOrbClockSubType = "orb "_4cc;
inline constexpr FourCC kOrbClockPropertyClass = "clok"_4cc;
inline constexpr FourCC kOrbClockPropertyID = "orb "_4cc;
inline constexpr FourCC kOrbClockPropertyType = "oclk"_4cc;

// The component's entry, for a test that looks at it.
Status QTOrbClockComponentDispatch(ComponentParameters* parameters, void* storage);
// Once a process.
void registerOrbClockComponent();

// kErr_Param when the timebase runs or its time is not valid, kClockErr_NoClock when the component is missing, or the
// status of the step that failed; then `out` is null.
Status Cairn3_NewTimeBaseFromOrbTimebase(OrbTimebase* timebase, Ref<TimeBase>& out);
// Ends the following. kErr_Param when the pair was not joined.
Status Cairn3_DetachTimeBaseFromOrbTimebase(TimeBase* timeBase, OrbTimebase* timebase);

}  // namespace KEL
