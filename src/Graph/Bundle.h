#pragma once

// The bundle as a host sees it: a shared object with one entry point for each kind of unit.

#include "Platform/Host/Unit.h"

namespace Cairn {

// Each is named as in its entry point: FanOut is behind CairnUnitFanOutEntry.
enum class UnitKind {
    InputFromProcs,
    DALInput,
    HALInput,
    VDIGInput,
    OFRInput,
    PlugInInput,
    InputFromTSFile,
    MasterDemux,
    GenericAVDemux,
    AudioSplitter,
    DVDemux,
    MPEG2Demux,
    FanOut,
    AudioConverter,
    VideoDecompressor,
    VideoCompressor,
    VideoSynchronizer,
    AudioSynchronizer,
    MuxedSynchronizer,
    AudioMixer,
    DVMux,
    MPEG2Mux,
    OutputToProcs,
    DALOutput,
    NativeFileOutput,
    BFrameFileOutput,
    AudioFileOutput,
    VideoOutput,
    AudioOutput,
};

struct UnitCatalogEntry {
    UnitKind kind;
    const char* entryPoint;
    const char* className;
    FourCC type;
    FourCC subType;

    ComponentDescription GetDescription() const { return {type, subType, kCairnManufacturer}; }
};

std::span<const UnitCatalogEntry> GetUnitCatalog();

// At first use, loads CairnUnits.so from beside the platform library and registers its units as components. It is never
// unloaded. Throws std::runtime_error when it cannot be loaded.
Ref<CairnUnit> OpenUnit(UnitKind kind);
// Whether the loaded bundle has an entry point for that kind. Loads it as OpenUnit does.
bool HasUnit(UnitKind kind);

}  // namespace Cairn
