/*
 * Builds a small graph, one source feeding one synchronizer, and the one-sample frames that go
 * through it. Pass puts a buffer in the source's queue and renders the unit once; the unit gets
 * the buffer when it pulls PullInput. UseClockAndTimebase and the property setters come before
 * Initialize, which starts the source's unit ahead of the synchronizer.
 */
#include "Bundle/Units/Synchronizer/SynchronizerRig.h"

#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"

namespace Cairn::Testing {

Ref<OrbSampleBuffer> ClockedSource::PullInput(UInt32, UInt32, UInt32& ioFlags) {
    // An empty queue gives null, and the end flag is added only after End, so buffers still
    // waiting when End is called come out first.
    if (mWaiting.empty()) {
        if (mEnded) ioFlags = kEndOfStream;
        return nullptr;
    }
    Ref<OrbSampleBuffer> buffer = std::move(mWaiting.front());
    mWaiting.pop_front();
    return buffer;
}

Ref<OrbSampleBuffer> MakeFrame(Ref<OrbFormatDescription> format, const FrameSpec& spec) {
    static constexpr std::byte kPicture[16]{};
    const OrbSampleTimingInfo timing{spec.duration, spec.pts, spec.dts};
    const std::size_t size = sizeof kPicture;
    Ref<OrbSampleBuffer> frame = OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithCopy(kPicture),
                                                          .format = std::move(format),
                                                          .numSamples = 1,
                                                          .timing = One(timing),
                                                          .sizes = One(size),
                                                          .sequenceNumber = spec.sequenceNumber,
                                                          .discontinuityFlags = spec.discontinuityFlags});
    if (spec.hostTime) AttachHostTime(*frame, *spec.hostTime);
    if (spec.mediaSampleFlags) {
        KEL::Unit::Helpers::ICMUtilities::AttachMediaSampleFlagsToSampleBuffer(spec.mediaSampleFlags, *frame);
    }
    return frame;
}

// Members are built in the order the header declares them: source needs graph and clock, and unit
// needs source's output, so moving a declaration can break this.
SynchronizerRig::SynchronizerRig(UnitKind kind)
    : source(graph.Make<ClockedSource>(clock)), unit(graph.Append(source.GetOutput(), kind)) {}

void SynchronizerRig::UseClockAndTimebase() {
    unit.SetProperty(kCairnUnitProperty_ClockSourceUnit, source.GetOutput().unit);
    unit.SetProperty(kCairnUnitProperty_Timebase, timebase);
}

void SynchronizerRig::Initialize() {
    source.GetOutput().unit->Initialize();
    unit.Initialize();
}

RenderResult SynchronizerRig::Pass(Ref<OrbSampleBuffer> buffer) {
    source.Push(std::move(buffer));
    return unit.Render(0);
}

}  // namespace Cairn::Testing
