/*
 * Holds the table of unit kinds and opens a unit from its kind. The first OpenUnit or HasUnit
 * loads the shared object and registers a component for each entry point found; from then on both
 * go by the component description alone. GetUnitCatalog hands out the table without loading
 * anything.
 */
#include "Graph/Bundle.h"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>

namespace Cairn {
namespace {

// The kind gives both the enumerator and the exported symbol: UNIT(DALInput, DeviceInput, ...)
// looks for CairnUnitDALInputEntry and shows the class name DeviceInput.
#define UNIT(kind, className, type, subType) \
    { UnitKind::kind, "CairnUnit" #kind "Entry", #className, kCairnUnitType_##type, subType }

// In the order of UnitKind.
constexpr UnitCatalogEntry kCatalog[] = {
    UNIT(InputFromProcs, KELUInputFromProcs, Input, "proc"_4cc),
    UNIT(DALInput, DeviceInput, Input, "dal "_4cc),
    UNIT(HALInput, KELUHALInput, Input, "hal "_4cc),
    UNIT(VDIGInput, KELUVDIGInput, Input, "vdig"_4cc),
    UNIT(OFRInput, KELUOFRInput, Input, "ofr "_4cc),
    UNIT(PlugInInput, KELUPlugInInput, Input, "plug"_4cc),
    UNIT(InputFromTSFile, KELUInputFromTSFile, Input, "tsfl"_4cc),
    UNIT(MasterDemux, KELUMasterDemux, Demux, "mstr"_4cc),
    UNIT(GenericAVDemux, KELUGenericAVDemux, Demux, "gnrc"_4cc),
    UNIT(AudioSplitter, KELUAudioSplitter, Demux, "splt"_4cc),
    UNIT(DVDemux, KELUDVDemux, Demux, "dv  "_4cc),
    UNIT(MPEG2Demux, KELUMPEG2Demux, Demux, "mp2t"_4cc),
    UNIT(FanOut, KELUFanOut, Demux, "fano"_4cc),
    UNIT(AudioConverter, KELUAudioConverter, Converter, "audi"_4cc),
    UNIT(VideoDecompressor, KELUVideoDecompressor, Converter, "vdec"_4cc),
    UNIT(VideoCompressor, KELUVideoCompressor, Converter, "venc"_4cc),
    UNIT(VideoSynchronizer, KELUVideoSynchronizer, Synchronizer, "vide"_4cc),
    UNIT(AudioSynchronizer, KELUAudioSynchronizer, Synchronizer, "soun"_4cc),
    UNIT(MuxedSynchronizer, KELUMuxedSynchronizer, Synchronizer, "muxx"_4cc),
    UNIT(AudioMixer, KELUAudioMixer, Mux, "amix"_4cc),
    UNIT(DVMux, KELUDVMux, Mux, "dv  "_4cc),
    UNIT(MPEG2Mux, KELUMPEG2Mux, Mux, "mp2t"_4cc),
    UNIT(OutputToProcs, KELUOutputToProcs, Output, "proc"_4cc),
    UNIT(DALOutput, DeviceOutput, Output, "dal "_4cc),
    UNIT(NativeFileOutput, KELUNativeFileOutput, Output, "natv"_4cc),
    UNIT(BFrameFileOutput, KELUBFrameFileOutput, Output, "bfrm"_4cc),
    UNIT(AudioFileOutput, KELUAudioFileOutput, Output, "afil"_4cc),
    UNIT(VideoOutput, KELUVideoOutput, Output, "vide"_4cc),
    UNIT(AudioOutput, KELUAudioOutput, Output, "soun"_4cc),
};

#undef UNIT

// dladdr names the library that holds RegisterComponent, and only the last part of its path is
// replaced: /opt/a/libb.so gives /opt/a/CairnUnits.so.
std::filesystem::path FindBundle() {
    Dl_info platform{};
    if (!dladdr(reinterpret_cast<void*>(&RegisterComponent), &platform)) {
        throw std::runtime_error("cannot find the platform library");
    }
    return std::filesystem::path(platform.dli_fname).replace_filename("CairnUnits.so");
}

void LoadBundle() {
    // RTLD_NOW makes an unresolved symbol fail here, not at a later call into a unit.
    void* bundle = dlopen(FindBundle().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!bundle) throw std::runtime_error(dlerror());

    for (const UnitCatalogEntry& unit : kCatalog) {
        const auto entry = reinterpret_cast<ComponentEntry>(dlsym(bundle, unit.entryPoint));
        // A kind without its symbol stays unregistered, which is how HasUnit comes to answer
        // false.
        if (entry) RegisterComponent({unit.GetDescription(), entry, unit.className});
    }
}

void EnsureLoaded() {
    // A static local is initialized once, even with several threads calling. If LoadBundle throws,
    // it stays uninitialized and the next call tries again.
    [[maybe_unused]] static const bool loaded = (LoadBundle(), true);
}

}  // namespace

std::span<const UnitCatalogEntry> GetUnitCatalog() {
    return kCatalog;
}

Ref<CairnUnit> OpenUnit(UnitKind kind) {
    EnsureLoaded();
    // The kind is the index, so a table entry out of order would open another unit.
    return CairnUnit::CreateFromDescription(kCatalog[static_cast<std::size_t>(kind)].GetDescription());
}

bool HasUnit(UnitKind kind) {
    EnsureLoaded();
    return !FindComponents(kCatalog[static_cast<std::size_t>(kind)].GetDescription()).empty();
}

}  // namespace Cairn
