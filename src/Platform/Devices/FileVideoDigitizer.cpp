/*
 * Finds the DV format of a set of files and registers a digitizer that plays them back as live
 * inputs. The FileVideoDigitizer constructor probes each file with ReadDVFileFormat, then gives
 * the registry a factory that builds a FileDigitizerInstance from copies of the options and
 * formats. An instance needs a timebase before compression is switched on; from then on
 * CompressDone is polled and reads the next frame from the file once the timebase has passed its
 * time. The selected input index ties the option list, the format list and the open stream
 * together, so it cannot change while compression is on.
 */
#include "Platform/Devices/FileVideoDigitizer.h"

#include <fstream>

#include "Platform/MediaCore/DIF.h"
#include "Platform/Video/CodecTypes.h"
#include "Platform/Video/ImageDescription.h"

namespace Cairn {
namespace {

// Counted in segments of 625/50, the argument being the is525_60 of ReadDVFileFormat. It bounds
// how far that function looks for a second frame.
constexpr std::size_t kLargestFrame = 4 * DIF::SegmentSize(false);

// A frame begins with the header block of sequence 0 of the first channel.
bool IsFrameStart(ByteSpan block) {
    // Reads two bytes, so the block must hold at least that many. The sequence number sits in the
    // high bits of the second byte, hence the shift instead of a mask.
    const auto id0 = std::to_integer<UInt8>(block[0]);
    const auto id1 = std::to_integer<UInt8>(block[1]);
    return (id0 & DIF::kSectionMask) == DIF::kHeader && (id1 >> DIF::kSequenceNumberShift) == 0 &&
           (id1 & DIF::kChannelMask) == DIF::kChannelCodes[0];
}

// True when each application ID, once masked, equals 1; a single other value makes it plain DV.
// The caller passes a whole header block.
bool IsDVCPro(ByteSpan header) {
    for (std::size_t i = 0; i < DIF::kApplicationIDCount; ++i) {
        if ((std::to_integer<UInt8>(header[DIF::kApplicationIDOffset + i]) & DIF::kApplicationIDMask) != 1) {
            return false;
        }
    }
    return true;
}

class FileDigitizerInstance final : public VideoDigitizer {
public:
    FileDigitizerInstance(const FileVideoDigitizerOptions& options, std::vector<DVFileFormat> formats)
        : mOptions(options), mFormats(std::move(formats)) {}

    Status GetDeviceNameAndFlags(Str255& name, UInt32& flags) override {
        name = MakeStr255(mOptions.deviceName);
        flags = mOptions.deviceFlags;
        return kNoErr;
    }

    Status GetDigitizerRect(VideoBounds& bounds) override {
        const VideoDimensions size = mFormats.at(mInput).dimensions;
        // Height goes before width: a 625/50 input gives {0, 0, 576, 720}.
        bounds = {0, 0, static_cast<SInt16>(size.height), static_cast<SInt16>(size.width)};
        return kNoErr;
    }

    Status GetNumberOfInputs(SInt16& lastInput) override {
        // The index of the last input, not their number: three inputs give 2. The constructor
        // refuses an empty list, so this does not fall to -1.
        lastInput = static_cast<SInt16>(mOptions.inputs.size() - 1);
        return kNoErr;
    }

    Status GetInputFormat(SInt16 input, SInt16& format) override {
        if (!HasInput(input)) return kErr_Param;
        format = mOptions.inputs[input].format;
        return kNoErr;
    }

    Status GetInputName(SInt32 input, Str255& name) override {
        if (!HasInput(input)) return kErr_Param;
        name = MakeStr255(mOptions.inputs[input].name);
        // The name is already written when the failure is returned, so a caller that ignores the
        // status, as AddInputs of the sequence grabber does, still sees it.
        return mOptions.inputs[input].nameFails ? kErr_Param : kNoErr;
    }

    Status GetInput(SInt16& input) override {
        input = mInput;
        return kNoErr;
    }

    Status SetInput(SInt16 input) override {
        if (!HasInput(input)) return kErr_Param;
        // The open file, the frame buffer's size and the frame period belong to the input chosen
        // at switch-on. mOn stays true after the file has run out, so compression must be switched
        // off before another input is taken.
        if (mOn) return kCairnErr_WrongState;
        mInput = input;
        return kNoErr;
    }

    bool CanGetInput() const override { return mOptions.answersGetInput; }

    Status SetTimeBase(Ref<OrbTimebase> timebase) override {
        mTimebase = std::move(timebase);
        return kNoErr;
    }

    Status GetTimeScale(SInt32& timescale) override {
        timescale = mOptions.timescale;
        return kNoErr;
    }

    Status GetImageDescription(std::vector<std::byte>& description) override {
        const DVFileFormat& format = mFormats.at(mInput);
        ImageDescription image(format.codecType, format.dimensions);
        image.SetName("DV");
        image.SetDataSize(static_cast<UInt32>(format.frameSize));
        const ByteSpan bytes = image.GetBytes();
        description.assign(bytes.begin(), bytes.end());
        return kNoErr;
    }

    Status SetCompressionOnOff(bool on) override {
        if (!on) {
            mOn = false;
            mFile.close();
            return kNoErr;
        }
        // Present() dereferences the timebase, so SetTimeBase has to come first.
        if (!mTimebase) return kCairnErr_NotConfigured;
        // A new stream replaces the old one, end-of-file state included, so each switch-on replays
        // from the first frame.
        mFile = std::ifstream(mOptions.inputs.at(mInput).file, std::ios::binary);
        if (!mFile) return kFileErr_NotFound;
        mFrame.resize(mFormats.at(mInput).frameSize);
        // Frame times count from this moment, not from the timebase's zero.
        mStart = Present();
        mNext = 0;
        mOn = true;
        return kNoErr;
    }

    Status CompressDone(bool& done, VideoDigitizerFrame& frame) override {
        done = false;
        // The stream test covers the time after the last frame: the short read leaves the stream
        // failed, closing does not clear that, and later calls end here without an error.
        if (!mOn || !mFile) return kNoErr;
        const SInt64 time = mStart + FrameOffset(mNext);
        // A frame is due strictly after its time. At timescale 30000 with mStart 0, frame 1 of a
        // 525/60 file has time 1001 and comes once the timebase shows 1002. Late frames are not
        // dropped; a caller that asks until done is false catches up.
        if (time >= Present()) return kNoErr;

        mFile.read(reinterpret_cast<char*>(mFrame.data()), static_cast<std::streamsize>(mFrame.size()));
        // An incomplete frame at the end of the file is discarded, not delivered short.
        if (static_cast<std::size_t>(mFile.gcount()) != mFrame.size()) {
            mFile.close();  // the last frame has gone: nothing more comes
            return kNoErr;
        }
        ++mNext;
        done = true;
        frame = {mFrame, static_cast<SInt32>(time)};
        return kNoErr;
    }

private:
    // Takes the wider type so that both SInt16 and SInt32 callers fit. The sign is tested before
    // the conversion, which would turn -1 into a huge index.
    bool HasInput(SInt32 input) const { return input >= 0 && std::size_t(input) < mOptions.inputs.size(); }

    // The timebase's time in the timescale, rounded down.
    SInt64 Present() const { return mTimebase->GetTime().ConvertScale(mOptions.timescale, Rounding::TowardZero).value; }

    // Frame n's distance from the first, rounded down.
    SInt64 FrameOffset(UInt64 n) const {
        const bool is525_60 = mFormats.at(mInput).is525_60;
        const SInt64 periodNumerator = is525_60 ? 1001 : 1;
        const SInt64 periodDenominator = is525_60 ? 30000 : 25;
        // Computed from n afresh and multiplied before dividing, so rounding does not add up. At
        // timescale 600 a 525/60 frame lasts 20.02 units: frame 1 gives 20, and frame 50 gives
        // 1001, where adding 20 each time would give 1000.
        return SInt64(n) * periodNumerator * mOptions.timescale / periodDenominator;
    }

    const FileVideoDigitizerOptions mOptions;
    // In the order of mOptions.inputs, so mInput indexes both.
    const std::vector<DVFileFormat> mFormats;
    SInt16 mInput = 0;
    Ref<OrbTimebase> mTimebase;
    bool mOn = false;
    std::ifstream mFile;
    std::vector<std::byte> mFrame;
    SInt64 mStart = 0;
    UInt64 mNext = 0;
};

}  // namespace

std::optional<DVFileFormat> ReadDVFileFormat(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) Throw(kFileErr_NotFound);
    // The extra block lets the loop below see the header that follows a frame of the largest size.
    std::vector<std::byte> bytes(kLargestFrame + DIF::kBlockSize);
    stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(stream.gcount()));
    if (bytes.size() < DIF::kSequenceSize || !IsFrameStart(bytes)) return std::nullopt;

    const ByteSpan header(bytes.data(), DIF::kBlockSize);
    const bool is525_60 = !(std::to_integer<UInt8>(header[DIF::kDSFOffset]) & DIF::kDSF625_50);
    const std::size_t segment = DIF::SegmentSize(is525_60);
    std::size_t frameSize = 0;
    // A frame is a whole number of segments, so only segment boundaries are tested. In a
    // two-channel frame the second segment carries another channel code and fails IsFrameStart;
    // the next match, at two segments, is the frame size.
    for (std::size_t at = segment; at + DIF::kBlockSize <= bytes.size(); at += segment) {
        if (IsFrameStart(ByteSpan(bytes).subspan(at))) {
            frameSize = at;
            break;
        }
    }
    // A file of one frame ends where it ends.
    if (frameSize == 0 && bytes.size() % segment == 0 && bytes.size() <= kLargestFrame) frameSize = bytes.size();

    DVFileFormat format{.dimensions = {720, is525_60 ? 480 : 576}, .frameSize = frameSize, .is525_60 = is525_60};
    // One segment is a 25 Mbit/s format, two a DVCPro50 one. The application IDs matter for 625/50
    // alone; a one-segment 525/60 file is DVNTSC whatever they say. Three or four segments, or no
    // size found, give nothing.
    if (frameSize == segment) {
        format.codecType = is525_60 ? kCodecType_DVNTSC : IsDVCPro(header) ? kCodecType_DVCProPAL : kCodecType_DVPAL;
    } else if (frameSize == 2 * segment) {
        format.codecType = is525_60 ? kCodecType_DVCPro50NTSC : kCodecType_DVCPro50PAL;
    } else {
        return std::nullopt;
    }
    return format;
}

FileVideoDigitizer::FileVideoDigitizer(FileVideoDigitizerOptions options) : mOptions(std::move(options)) {
    Require(!mOptions.inputs.empty(), kErr_Param);
    std::vector<DVFileFormat> formats;
    // Files are probed before anything is registered, so an exception here leaves the registry
    // untouched.
    for (const FileVideoDigitizerInput& input : mOptions.inputs) {
        const std::optional<DVFileFormat> format = ReadDVFileFormat(input.file);
        Require(format.has_value(), kCairnErr_BadInputData);
        formats.push_back(*format);
    }
    RegisterVideoDigitizer(mOptions.description, mOptions.componentName,
                           [options = mOptions, formats]() -> std::unique_ptr<VideoDigitizer> {
                               return std::make_unique<FileDigitizerInstance>(options, formats);
                           });
}

FileVideoDigitizer::~FileVideoDigitizer() {
    // mOptions is const, so this is the same description that was registered.
    UnregisterVideoDigitizer(mOptions.description);
}

}  // namespace Cairn
