/*
 * Routes each input by the media type of its format description: OutputFor picks the video or the
 * audio bus, and DoOneToMany puts the same buffer, with one more reference, in that bus's result.
 * One input gives at most one output, so pullAgain stays false. A buffer without a description, of
 * another media type or for a bus that is not wanted is dropped without an error.
 */
#include "Bundle/KELUPublic/OtherBases/KELUOneToManyBase.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Host/DemuxBuses.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Demux_GenericAV.Debug"};

std::optional<UInt32> OutputFor(const OrbSampleBuffer& buffer) {
    const OrbFormatDescription* format = buffer.GetFormatDescription();
    if (!format) {
        KEL_LOG(sLog, 1, "    %p, %p, ???? : ????", &buffer, format);
        return std::nullopt;
    }

    KEL_LOG(sLog, 1, "    %p, %p, %4.4s : %4.4s, %d", &buffer, format, FourCCString(format->GetMediaType()).c_str(),
            FourCCString(format->GetMediaSubType()).c_str(), format->GetRetainCount());
    switch (format->GetMediaType()) {
    case kMediaType_Video: return kDemuxBus_Video;
    case kMediaType_Audio: return kDemuxBus_Audio;
    default: return std::nullopt;
    }
}

}  // namespace

// Sorts a stream in which video and audio buffers simply follow each other. The muxed output never carries anything.
class KELUGenericAVDemux final : public KELUOneToManyBase {
public:
    explicit KELUGenericAVDemux(ComponentInstance& instance) : KELUOneToManyBase(instance, kDemuxBusCount) {}

private:
    void SetInitialElementMediaTypes() override {
        // The bus number is also the index into the type table, so the two must keep the same
        // order.
        for (UInt32 bus = 0; bus < kDemuxBusCount; ++bus) GetOutput(bus).FixMediaType(kDemuxBusMediaTypes[bus]);
    }

    void DoOneToMany(OrbSampleBuffer* input, UInt32, std::span<const bool> wanted, std::span<RenderedBusInfo> results,
                     bool& pullAgain) override {
        pullAgain = false;
        // Nothing is held between calls, so a null input leaves nothing to flush.
        if (!input) return;

        const std::optional<UInt32> bus = OutputFor(*input);
        if (!bus || !wanted[*bus]) return;
        KEL_LOG(sLog, 1, "%c - %p", *bus == kDemuxBus_Video ? 'V' : 'A', input);
        results[*bus].buffer = Retain(input);
    }
};

KEL_UNIT_ENTRY(CairnUnitGenericAVDemuxEntry, KELUGenericAVDemux)

}  // namespace KEL::Unit
