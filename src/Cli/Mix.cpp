// cairn mix: audio files summed into one stereo file, as long as the longest of them.
//
//     file -> format-reader input -> audio converter (float, one rate) -> feeder -+
//     file -> format-reader input -> audio converter (float, one rate) -> feeder -+-> mixer -> converter -> file output
//
// The mixer takes one buffer from each input a render and drops a queue that grows past 5 seconds, so the feeders keep
// the inputs level: each gives at most a slice of the same length a render. An input that has ended answers the end,
// and the mixer mixes the others on with silence in its place.

#include <algorithm>

#include "Cli/Command.h"
#include "Cli/Console.h"
#include "Cli/FileOutputRun.h"
#include "Cli/GraphRun.h"
#include "Cli/Options.h"
#include "Cli/Outputs.h"
#include "Cli/ReaderGraph.h"
#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/AudioFormat.h"
#include "Platform/Host/AudioCompressionOptions.h"
#include "Platform/Host/Buffers.h"

namespace Cairn::Cli {
namespace {

namespace fs = std::filesystem;

constexpr double kDefaultRate = 48000;
constexpr SInt64 kSliceFrames = 4096;
// Empty answers of a converter in a row before a feeder gives what it has.
constexpr int kEmptyPullsPerSlice = 64;
constexpr UInt32 kSampleSize = sizeof(float);

struct Arguments {
    std::vector<Path> inputs;
    Path output;
    float volume = 1.0F;
    FileOptions file;
};

[[noreturn]] void Refuse(const Path& file, Status status, const std::string& cause) {
    throw CommandError(status, file.string(), cause);
}

// The format-reader input on the first audio track of the file. Answers the track's sample rate, 0 when unknown.
double OpenReader(CairnUnit& source, const Path& input) {
    const Status opened = CatchStatus([&] {
        source.SetProperty({kCairnUnitProperty_FilePath, Scope::Input, 0}, String::Create(input.string()));
    });
    if (opened == kOrbErr_NoReaderForStream || opened == kAudioFileErr_UnsupportedFileType ||
        opened == kAudioFileErr_InvalidFile) {
        Refuse(input, opened, "is not a file that cairn reads");
    }
    if (opened != kNoErr) Refuse(input, opened, "cannot be read: " + DescribeStatus(opened));

    const std::vector<FourCC> tracks =
        source.GetPropertyArray<FourCC>({kCairnUnitProperty_TrackMediaTypes, Scope::Input, 0});
    const auto track = std::ranges::find(tracks, kMediaType_Audio);
    if (track == tracks.end()) Refuse(input, kCairnErr_BadInputData, "holds no audio that cairn reads");
    const auto trackIndex = static_cast<UInt32>(track - tracks.begin());
    source.SetPropertyBytes({kCairnUnitProperty_BusToTrackMap, Scope::Global, 0}, std::as_bytes(One(trackIndex)));

    const Ref<Array> formats = source.CopyProperty<Array>({kCairnUnitProperty_AvailableFormats, Scope::Output, 0});
    const OrbFormatDescription* format = formats ? formats->Get(0).As<OrbFormatDescription>() : nullptr;
    return format && format->GetMediaType() == kMediaType_Audio ? format->GetStreamBasicDescription().mSampleRate : 0;
}

void SetRules(CairnUnit& converter, const AudioStreamBasicDescription& rules,
              std::optional<AudioChannelLayout> layout = std::nullopt) {
    converter.SetProperty(
        {kCairnUnitProperty_AudioCompressionOptions, Scope::Output},
        CairnUnitUtilityCreateAudioCompressionOptionsDictionary({.format = rules, .layout = std::move(layout)}));
}

// Gives the mixer each input in level slices on one time line, frames counted at the common rate.
class MixFeeder : Pinned {
public:
    MixFeeder(Graph&, std::vector<CairnUnit*> sources, std::vector<Path> inputs, double rate)
        : mRate(static_cast<SInt32>(rate)) {
        for (std::size_t i = 0; i < sources.size(); ++i) mInputs.push_back({.source = sources[i], .path = inputs[i]});
    }

    RenderResult Next(UInt32 index) {
        for (Input& input : mInputs) Fill(input);
        Input& input = mInputs[index];
        if (!input.start) {
            if (input.ended) Refuse(input.path, kCairnErr_BadInputData, "holds no audio that cairn reads");
            return {};
        }

        if (input.Queued() > 0) return Slice(input, std::min(kSliceFrames, input.Queued()));
        return {.flags = input.ended ? UInt32{kEndOfStream} : 0u};
    }

    // Where the mix is: the least of the inputs that still give audio.
    double GetPosition() const {
        SInt64 least = Horizon();
        for (const Input& input : mInputs) {
            if (input.start && !(input.ended && input.Queued() == 0)) {
                least = std::min(least, *input.start + input.delivered);
            }
        }
        return double(least) / mRate;
    }

private:
    struct Input {
        SInt64 Queued() const { return static_cast<SInt64>(planes.empty() ? 0 : planes[0].size() / kSampleSize); }

        CairnUnit* source;
        Path path;
        Ref<OrbFormatDescription> format;
        std::vector<std::vector<std::byte>> planes;  // frames received and not yet given, one a channel
        std::optional<SInt64> start;                 // of the first frame
        SInt64 received = 0;
        SInt64 delivered = 0;
        UInt64 sequenceNumber = 0;
        bool ended = false;
    };

    // The end of the audio that the longest input has given so far.
    SInt64 Horizon() const {
        SInt64 horizon = 0;
        for (const Input& input : mInputs) {
            if (input.start) horizon = std::max(horizon, *input.start + input.received);
        }
        return horizon;
    }

    void Fill(Input& input) {
        for (int empty = 0; !input.ended && input.Queued() < kSliceFrames && empty < kEmptyPullsPerSlice;) {
            const RenderResult result = input.source->Render(0);
            if (result.flags & kEndOfStream) input.ended = true;
            const OrbSampleBuffer* buffer = result.buffer.Get();
            if (!buffer || !buffer->GetDataBuffer() || buffer->GetNumSamples() == 0) {
                if (!(result.flags & kPullAgain)) ++empty;
                continue;
            }
            Take(input, *buffer);
        }
    }

    void Take(Input& input, const OrbSampleBuffer& buffer) {
        const AudioStreamBasicDescription& format = buffer.GetFormatDescription()->GetStreamBasicDescription();
        const bool planarFloat = format.IsPCM() && (format.mFormatFlags & kAudioFormatFlagIsFloat) &&
                                 format.mBitsPerChannel == 32 &&
                                 (format.IsNonInterleaved() || format.mChannelsPerFrame == 1);
        if (!planarFloat) Refuse(input.path, kAudioErr_FormatNotSupported, "cannot be converted for the mix");
        if (!input.format) {
            input.format = Retain(buffer.GetFormatDescription());
            input.planes.assign(format.mChannelsPerFrame, {});
            const OrbTime pts = buffer.GetPresentationTimeStamp();
            input.start = pts.IsNumeric() ? pts.ConvertScale(mRate).value : 0;
        } else if (format.mChannelsPerFrame != input.planes.size()) {
            Refuse(input.path, kCairnErr_BadInputData, "changes its number of channels, which a mix cannot follow");
        }
        const std::size_t bytes = buffer.GetNumSamples() * kSampleSize;
        for (std::size_t c = 0; c < input.planes.size(); ++c) {
            std::vector<std::byte>& plane = input.planes[c];
            plane.resize(plane.size() + bytes);
            buffer.GetDataBuffer()->CopyDataBytes(c * bytes, MutableByteSpan(plane).last(bytes));
        }
        input.received += static_cast<SInt64>(buffer.GetNumSamples());
    }

    // The next `frames` of the input's queue, in the input's own format.
    RenderResult Slice(Input& input, SInt64 frames) {
        const std::size_t bytes = static_cast<std::size_t>(frames) * kSampleSize;
        std::vector<std::byte> data(bytes * input.planes.size());
        for (std::size_t c = 0; c < input.planes.size(); ++c) {
            std::vector<std::byte>& plane = input.planes[c];
            std::copy_n(plane.begin(), bytes, data.begin() + static_cast<std::ptrdiff_t>(c * bytes));
            plane.erase(plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(bytes));
        }
        const OrbSampleTimingInfo timing{OrbTime::Make(1, mRate), OrbTime::Make(*input.start + input.delivered, mRate),
                                         kOrbTimeInvalid};
        input.delivered += frames;
        return {.buffer = OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithMemoryBlock(std::move(data)),
                                                   .format = input.format,
                                                   .numSamples = static_cast<std::size_t>(frames),
                                                   .timing = std::span(&timing, 1),
                                                   .sequenceNumber = input.sequenceNumber++})};
    }

    const SInt32 mRate;
    std::vector<Input> mInputs;
};

int Mix(Arguments arguments) {
    for (Path& input : arguments.inputs) input = fs::absolute(input).lexically_normal();
    arguments.output = fs::absolute(arguments.output).lexically_normal();
    const FourCC fileType = AudioFileTypeFor(arguments.output);
    if (fileType == 0) throw UsageError("the mix goes to a .wav, .aiff or .caf file");
    for (const Path& input : arguments.inputs) {
        RefuseMovieFile(input);
        if (!IsReaderInput(input))
            throw UsageError(input.filename().string() + " is not an audio file that cairn reads");
    }
    if (arguments.file.duration || arguments.file.maxSize) {
        throw UsageError("--duration and --max-size do not cut a mix");
    }
    CheckOutputs(arguments.inputs, One(arguments.output), arguments.file.force);

    Graph graph(Graph::Pace::Offline);
    std::vector<CairnUnit*> sources;
    double rate = 0;
    for (const Path& input : arguments.inputs) {
        CairnUnit& reader = graph.Add(UnitKind::OFRInput, {.outputs = 1});
        rate = std::max(rate, OpenReader(reader, input));
        sources.push_back(&reader);
    }
    if (rate == 0) rate = kDefaultRate;

    // Every input as float, one buffer a channel, at the highest of their rates.
    std::vector<CairnUnit*> converted;
    for (CairnUnit* reader : sources) {
        CairnUnit& converter = graph.Append(*reader, UnitKind::AudioConverter);
        SetRules(converter, AudioStreamBasicDescription::PCM(rate, 0, 32, kAudioFormatFlagsCanonical));
        graph.Tap(converter);
        converted.push_back(&converter);
    }
    auto& feeder = graph.Make<MixFeeder>(converted, arguments.inputs, rate);

    const auto count = static_cast<UInt32>(arguments.inputs.size());
    CairnUnit& mixer = graph.Add(UnitKind::AudioMixer, {.inputs = count});
    // Two channels and a stereo layout: the inputs' channels are summed by their speakers, not set side by side.
    mixer.SetProperty({kCairnUnitProperty_AudioCompressionOptions, Scope::Output},
                      CairnUnitUtilityCreateAudioCompressionOptionsDictionary(
                          {.format = {.mChannelsPerFrame = 2},
                           .layout = AudioFormatGetChannelLayoutForTag(kAudioChannelLayoutTag_Stereo)}));
    mixer.SetProperty<float>({kCairnUnitProperty_MasterVolume}, arguments.volume);
    for (UInt32 i = 0; i < count; ++i) graph.Feed(mixer, i, [&feeder, i] { return feeder.Next(i); });

    CairnUnit& sixteenBits = graph.Append(mixer, UnitKind::AudioConverter);
    SetRules(sixteenBits,
             AudioStreamBasicDescription::PCM(rate, 2, 16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked));
    CairnUnit& output = graph.Append(sixteenBits, UnitKind::AudioFileOutput);

    FileOutputRun run(graph, output,
                      {.input = arguments.output.string(), .output = arguments.output, .audioFileType = fileType});
    return run.Run({.progress = [&feeder] { return ProgressState{feeder.GetPosition(), std::nullopt}; }});
}

Runner SetUp(CLI::App& command) {
    auto arguments = std::make_shared<Arguments>();
    command.add_option("INPUT", arguments->inputs, "The audio files to mix")->required();
    command.add_option("--output", arguments->output, "The file to write: .wav, .aiff or .caf")->required();
    command.add_option("--volume", arguments->volume, "The master gain, 1 for none")->check(CLI::NonNegativeNumber);
    AddFileOptions(command, arguments->file);
    return [arguments] { return Mix(*arguments); };
}

const CommandRegistration kMix{{"mix",
                                "Mix audio files into one stereo file",
                                {"cairn mix voice.wav music.mp3 --output mix.wav --volume 0.8"},
                                SetUp}};

}  // namespace
}  // namespace Cairn::Cli
