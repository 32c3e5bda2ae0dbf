#pragma once

// A video digitizer that replays the frames of DV files: each input is a file, whose frames come once, one frame
// period apart from the moment compression is switched on, and then stop, as a camera that was unplugged. Every
// frame is an intra frame.
//
// The frame size, the codec and the frame period come from the file's first frame. A frame's time is its start,
// n periods in the digitizer's timescale; a frame is due once the timebase has passed that time.

#include <filesystem>

#include "Platform/Devices/VideoDigitizer.h"
#include "Platform/MediaCore/FormatDescription.h"

namespace Cairn {

struct FileVideoDigitizerInput {
    std::filesystem::path file;
    SInt16 format = kVDCompositeIn;
    std::string name;        // empty: the input has none
    bool nameFails = false;  // VDGetInputName fails, leaving the name as far as it came
};

struct FileVideoDigitizerOptions {
    // Of type 'vdig'.
    ComponentDescription description{kVideoDigitizerComponentType, "dvfl"_4cc, "kvxm"_4cc, 0, 0};
    std::string componentName = "DV File";
    std::string deviceName;  // what VDGetDeviceNameAndFlags gives; may be empty
    UInt32 deviceFlags = 0;
    std::vector<FileVideoDigitizerInput> inputs;
    SInt32 timescale = 30000;
    bool answersGetInput = true;
};

// Registered with the component registry while it lives.
class FileVideoDigitizer : Pinned {
public:
    // Throws kCairnErr_BadInputData for an input that holds no whole DV frame of standard definition, and the
    // file's status for one that cannot be read.
    explicit FileVideoDigitizer(FileVideoDigitizerOptions options);
    ~FileVideoDigitizer();

    const ComponentDescription& GetDescription() const { return mOptions.description; }

private:
    const FileVideoDigitizerOptions mOptions;
};

// What a DV file's first frame says of it. Empty for anything else.
struct DVFileFormat {
    FourCC codecType = 0;
    VideoDimensions dimensions;
    std::size_t frameSize = 0;
    bool is525_60 = false;
};
std::optional<DVFileFormat> ReadDVFileFormat(const std::filesystem::path& file);

}  // namespace Cairn
