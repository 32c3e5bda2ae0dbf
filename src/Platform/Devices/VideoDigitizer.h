#pragma once

// Video digitizers: components of type 'vdig', each a source of pictures with one or more inputs, of which one is
// chosen. A client finds them with FindComponents, opens an instance, and asks it through the VD calls below; the
// sequence grabber's video channel captures through the same calls.
//
// A digitizer names itself and its inputs with length-prefixed text. It captures compressed frames against a
// timebase that its client sets: once compression is on, each call of VDCompressDone hands out the oldest frame whose
// time lies before the timebase's present, with that time in the digitizer's timescale.
//
// Calls on one instance come from one thread at a time.

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/Core/Components.h"
#include "Platform/MediaCore/Clock.h"

namespace Cairn {

inline constexpr FourCC kVideoDigitizerComponentType = "vdig"_4cc;

// Length-prefixed text: a length byte, then that many bytes of UTF-8.
using Str255 = std::array<UInt8, 256>;
Str255 MakeStr255(std::string_view text);
std::string_view Str255View(const Str255& text);

// What an input carries, for a name when it has none.
enum VideoInputFormat : SInt16 {
    kVDCompositeIn = 0,
    kVDSVideoIn = 1,
    kVDRGBComponentIn = 2,
    kVDRGBComponentSyncIn = 3,
    kVDYUVComponentIn = 4,
    kVDYUVComponentSyncIn = 5,
    kVDTVTunerIn = 6,
    kVDSDIIn = 7,
};

enum VideoDigitizerDeviceFlags : UInt32 {
    kVDDeviceFlagShowInputsAsDevices = 1,
    kVDDeviceFlagHideDevice = 2,  // listed by no one
};

struct VideoBounds {
    SInt16 top = 0;
    SInt16 left = 0;
    SInt16 bottom = 0;
    SInt16 right = 0;

    SInt16 GetWidth() const { return static_cast<SInt16>(right - left); }
    SInt16 GetHeight() const { return static_cast<SInt16>(bottom - top); }
    bool operator==(const VideoBounds&) const = default;
};

enum VideoDigitizerSelector : SInt16 {
    kVDGetDigitizerRectSelect = 6,
    kVDGetNumberOfInputsSelect = 60,
    kVDGetInputFormatSelect = 61,
    kVDSetInputSelect = 62,
    kVDGetInputSelect = 63,
    kVDSetTimeBaseSelect = 80,
    kVDGetTimeScaleSelect = 81,
    kVDGetImageDescriptionSelect = 82,
    kVDSetCompressionOnOffSelect = 83,
    kVDCompressDoneSelect = 84,
    kVDGetInputNameSelect = 86,
    kVDGetDeviceNameAndFlagsSelect = 87,
};

// A captured frame, lent until the next call on the instance.
struct VideoDigitizerFrame {
    ByteSpan data;
    SInt32 time = 0;  // in the digitizer's timescale, from the timebase's start
};

// What a digitizer component keeps in its instance storage. Each answers a status; an output may be left partly
// written by a failure, as a name that the call began to fill.
class VideoDigitizer : Pinned {
public:
    virtual ~VideoDigitizer() = default;

    virtual Status GetDeviceNameAndFlags(Str255& name, UInt32& flags) = 0;
    virtual Status GetDigitizerRect(VideoBounds& bounds) = 0;
    // The index of the last input.
    virtual Status GetNumberOfInputs(SInt16& lastInput) = 0;
    virtual Status GetInputFormat(SInt16 input, SInt16& format) = 0;
    virtual Status GetInputName(SInt32 input, Str255& name) = 0;
    virtual Status GetInput(SInt16& input) = 0;
    virtual Status SetInput(SInt16 input) = 0;
    // Whether it answers VDGetInput; most do.
    virtual bool CanGetInput() const { return true; }

    virtual Status SetTimeBase(Ref<OrbTimebase> timebase) = 0;
    virtual Status GetTimeScale(SInt32& timescale) = 0;
    // The chosen input's frames as a movie's sample description: big-endian bytes.
    virtual Status GetImageDescription(std::vector<std::byte>& description) = 0;
    // On: frames are captured from the timebase's present on. Off: nothing more is captured.
    virtual Status SetCompressionOnOff(bool on) = 0;
    virtual Status CompressDone(bool& done, VideoDigitizerFrame& frame) = 0;
};

// Registers a digitizer component, whose open selector makes its storage with `make`. The name is the component's.
void RegisterVideoDigitizer(const ComponentDescription& description, std::string name,
                            std::function<std::unique_ptr<VideoDigitizer>()> make);
void UnregisterVideoDigitizer(const ComponentDescription& description);

// The calls of a client. Each sends its selector to the instance and answers its status.
Status VDGetDeviceNameAndFlags(ComponentInstance& digitizer, Str255& name, UInt32& flags);
Status VDGetDigitizerRect(ComponentInstance& digitizer, VideoBounds& bounds);
Status VDGetNumberOfInputs(ComponentInstance& digitizer, SInt16& lastInput);
Status VDGetInputFormat(ComponentInstance& digitizer, SInt16 input, SInt16& format);
Status VDGetInputName(ComponentInstance& digitizer, SInt32 input, Str255& name);
Status VDGetInput(ComponentInstance& digitizer, SInt16& input);
Status VDSetInput(ComponentInstance& digitizer, SInt16 input);
Status VDSetTimeBase(ComponentInstance& digitizer, Ref<OrbTimebase> timebase);
Status VDGetTimeScale(ComponentInstance& digitizer, SInt32& timescale);
Status VDGetImageDescription(ComponentInstance& digitizer, std::vector<std::byte>& description);
Status VDSetCompressionOnOff(ComponentInstance& digitizer, bool on);
Status VDCompressDone(ComponentInstance& digitizer, bool& done, VideoDigitizerFrame& frame);

// 1 when the component answers that selector, else 0.
SInt32 CallComponentCanDo(ComponentInstance& instance, SInt16 selector);

}  // namespace Cairn
