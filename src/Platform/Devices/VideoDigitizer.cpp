#include "Platform/Devices/VideoDigitizer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

namespace Cairn {
namespace {

// The parameters of one selector: pointers to the caller's arguments.
template <SInt16 selector, typename... Arguments>
struct VDParameters : ParametersOf<selector> {
    explicit VDParameters(Arguments&... arguments) : arguments(&arguments...) {}
    std::tuple<Arguments*...> arguments;
};

using DeviceNameAndFlagsParameters = VDParameters<kVDGetDeviceNameAndFlagsSelect, Str255, UInt32>;
using DigitizerRectParameters = VDParameters<kVDGetDigitizerRectSelect, VideoBounds>;
using NumberOfInputsParameters = VDParameters<kVDGetNumberOfInputsSelect, SInt16>;
using InputFormatParameters = VDParameters<kVDGetInputFormatSelect, SInt16, SInt16>;
using InputNameParameters = VDParameters<kVDGetInputNameSelect, SInt32, Str255>;
using GetInputParameters = VDParameters<kVDGetInputSelect, SInt16>;
using SetInputParameters = VDParameters<kVDSetInputSelect, SInt16>;
using TimeBaseParameters = VDParameters<kVDSetTimeBaseSelect, Ref<OrbTimebase>>;
using TimeScaleParameters = VDParameters<kVDGetTimeScaleSelect, SInt32>;
using ImageDescriptionParameters = VDParameters<kVDGetImageDescriptionSelect, std::vector<std::byte>>;
using CompressionParameters = VDParameters<kVDSetCompressionOnOffSelect, bool>;
using CompressDoneParameters = VDParameters<kVDCompressDoneSelect, bool, VideoDigitizerFrame>;

struct Factories {
    std::mutex mutex;
    std::map<std::tuple<FourCC, FourCC, FourCC>, std::function<std::unique_ptr<VideoDigitizer>()>> makers;
};

Factories& GetFactories() {
    static auto* factories = new Factories;  // outlives every thread
    return *factories;
}

auto KeyOf(const ComponentDescription& description) {
    return std::tuple(description.componentType, description.componentSubType, description.componentManufacturer);
}

template <typename Parameters>
auto& Arguments(ComponentParameters& parameters) {
    return static_cast<Parameters&>(parameters).arguments;
}

Status Dispatch(VideoDigitizer& digitizer, ComponentParameters& parameters) {
    switch (parameters.what) {
    case kVDGetDeviceNameAndFlagsSelect: {
        auto [name, flags] = Arguments<DeviceNameAndFlagsParameters>(parameters);
        return digitizer.GetDeviceNameAndFlags(*name, *flags);
    }
    case kVDGetDigitizerRectSelect:
        return digitizer.GetDigitizerRect(*std::get<0>(Arguments<DigitizerRectParameters>(parameters)));
    case kVDGetNumberOfInputsSelect:
        return digitizer.GetNumberOfInputs(*std::get<0>(Arguments<NumberOfInputsParameters>(parameters)));
    case kVDGetInputFormatSelect: {
        auto [input, format] = Arguments<InputFormatParameters>(parameters);
        return digitizer.GetInputFormat(*input, *format);
    }
    case kVDGetInputNameSelect: {
        auto [input, name] = Arguments<InputNameParameters>(parameters);
        return digitizer.GetInputName(*input, *name);
    }
    case kVDGetInputSelect:
        if (!digitizer.CanGetInput()) return kErr_BadSelector;
        return digitizer.GetInput(*std::get<0>(Arguments<GetInputParameters>(parameters)));
    case kVDSetInputSelect: return digitizer.SetInput(*std::get<0>(Arguments<SetInputParameters>(parameters)));
    case kVDSetTimeBaseSelect: return digitizer.SetTimeBase(*std::get<0>(Arguments<TimeBaseParameters>(parameters)));
    case kVDGetTimeScaleSelect: return digitizer.GetTimeScale(*std::get<0>(Arguments<TimeScaleParameters>(parameters)));
    case kVDGetImageDescriptionSelect:
        return digitizer.GetImageDescription(*std::get<0>(Arguments<ImageDescriptionParameters>(parameters)));
    case kVDSetCompressionOnOffSelect:
        return digitizer.SetCompressionOnOff(*std::get<0>(Arguments<CompressionParameters>(parameters)));
    case kVDCompressDoneSelect: {
        auto [done, frame] = Arguments<CompressDoneParameters>(parameters);
        return digitizer.CompressDone(*done, *frame);
    }
    default: return kErr_BadSelector;
    }
}

bool Answers(const VideoDigitizer& digitizer, SInt16 selector) {
    switch (selector) {
    case kComponentOpenSelect:
    case kComponentCloseSelect:
    case kComponentCanDoSelect:
    case kVDGetDeviceNameAndFlagsSelect:
    case kVDGetDigitizerRectSelect:
    case kVDGetNumberOfInputsSelect:
    case kVDGetInputFormatSelect:
    case kVDGetInputNameSelect:
    case kVDSetInputSelect:
    case kVDSetTimeBaseSelect:
    case kVDGetTimeScaleSelect:
    case kVDGetImageDescriptionSelect:
    case kVDSetCompressionOnOffSelect:
    case kVDCompressDoneSelect: return true;
    case kVDGetInputSelect: return digitizer.CanGetInput();
    default: return false;
    }
}

Status VideoDigitizerEntry(ComponentParameters* parameters, void* storage) {
    try {
        if (parameters->what == kComponentOpenSelect) {
            ComponentInstance& instance = *static_cast<OpenParameters*>(parameters)->instance;
            std::function<std::unique_ptr<VideoDigitizer>()> make;
            {
                Factories& factories = GetFactories();
                const std::lock_guard lock(factories.mutex);
                const auto found = factories.makers.find(KeyOf(instance.GetComponent().description));
                if (found == factories.makers.end()) return kErr_Param;
                make = found->second;
            }
            instance.SetStorage(make().release());
            return kNoErr;
        }
        auto* digitizer = static_cast<VideoDigitizer*>(storage);
        if (!digitizer) return kErr_Param;
        if (parameters->what == kComponentCloseSelect) {
            delete digitizer;
            return kNoErr;
        }
        if (parameters->what == kComponentCanDoSelect) {
            return Answers(*digitizer, static_cast<CanDoParameters*>(parameters)->selector) ? 1 : 0;
        }
        return Dispatch(*digitizer, *parameters);
    } catch (...) {
        return CurrentExceptionStatus();
    }
}

template <typename Parameters, typename... Arguments>
Status Send(ComponentInstance& digitizer, Arguments&... arguments) {
    Parameters parameters(arguments...);
    return digitizer.Call(parameters);
}

}  // namespace

Str255 MakeStr255(std::string_view text) {
    Str255 result{};
    const std::size_t length = std::min<std::size_t>(text.size(), result.size() - 1);
    result[0] = static_cast<UInt8>(length);
    std::memcpy(&result[1], text.data(), length);
    return result;
}

std::string_view Str255View(const Str255& text) {
    return {reinterpret_cast<const char*>(&text[1]), text[0]};
}

void RegisterVideoDigitizer(const ComponentDescription& description, std::string name,
                            std::function<std::unique_ptr<VideoDigitizer>()> make) {
    Require(description.componentType == kVideoDigitizerComponentType && make, kErr_Param);
    {
        Factories& factories = GetFactories();
        const std::lock_guard lock(factories.mutex);
        factories.makers[KeyOf(description)] = std::move(make);
    }
    RegisterComponent({description, &VideoDigitizerEntry, std::move(name)});
}

void UnregisterVideoDigitizer(const ComponentDescription& description) {
    UnregisterComponent(description);
    Factories& factories = GetFactories();
    const std::lock_guard lock(factories.mutex);
    factories.makers.erase(KeyOf(description));
}

Status VDGetDeviceNameAndFlags(ComponentInstance& digitizer, Str255& name, UInt32& flags) {
    return Send<DeviceNameAndFlagsParameters>(digitizer, name, flags);
}

Status VDGetDigitizerRect(ComponentInstance& digitizer, VideoBounds& bounds) {
    return Send<DigitizerRectParameters>(digitizer, bounds);
}

Status VDGetNumberOfInputs(ComponentInstance& digitizer, SInt16& lastInput) {
    return Send<NumberOfInputsParameters>(digitizer, lastInput);
}

Status VDGetInputFormat(ComponentInstance& digitizer, SInt16 input, SInt16& format) {
    return Send<InputFormatParameters>(digitizer, input, format);
}

Status VDGetInputName(ComponentInstance& digitizer, SInt32 input, Str255& name) {
    return Send<InputNameParameters>(digitizer, input, name);
}

Status VDGetInput(ComponentInstance& digitizer, SInt16& input) {
    return Send<GetInputParameters>(digitizer, input);
}

Status VDSetInput(ComponentInstance& digitizer, SInt16 input) {
    return Send<SetInputParameters>(digitizer, input);
}

Status VDSetTimeBase(ComponentInstance& digitizer, Ref<OrbTimebase> timebase) {
    return Send<TimeBaseParameters>(digitizer, timebase);
}

Status VDGetTimeScale(ComponentInstance& digitizer, SInt32& timescale) {
    return Send<TimeScaleParameters>(digitizer, timescale);
}

Status VDGetImageDescription(ComponentInstance& digitizer, std::vector<std::byte>& description) {
    return Send<ImageDescriptionParameters>(digitizer, description);
}

Status VDSetCompressionOnOff(ComponentInstance& digitizer, bool on) {
    return Send<CompressionParameters>(digitizer, on);
}

Status VDCompressDone(ComponentInstance& digitizer, bool& done, VideoDigitizerFrame& frame) {
    return Send<CompressDoneParameters>(digitizer, done, frame);
}

SInt32 CallComponentCanDo(ComponentInstance& instance, SInt16 selector) {
    CanDoParameters parameters;
    parameters.what = kComponentCanDoSelect;
    parameters.selector = selector;
    return instance.Call(parameters) == 1 ? 1 : 0;
}

}  // namespace Cairn
