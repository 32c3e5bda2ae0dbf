// cairn mux: the pictures of one file and the sound of another (or the same) muxed into DV frames or an HDV transport
// stream. Each input gets a source and a demultiplexer of its own, even when both are one file: one demultiplexer
// that fed both inputs would wait for the input that the mux no longer pulls, and never end.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Cli/CodecGraph.h"
#include "Cli/Command.h"
#include "Cli/DemuxRoad.h"
#include "Cli/FileOutputRun.h"
#include "Cli/FileWritingReport.h"
#include "Cli/MovieGraph.h"
#include "Cli/Mux.h"
#include "Cli/MuxFeeds.h"
#include "Cli/Options.h"
#include "Cli/Outputs.h"
#include "Cli/ReaderGraph.h"
#include "Platform/Host/AudioCompressionOptions.h"
#include "Platform/Host/UnitProperties.h"

namespace Cairn::Cli {
namespace {

namespace fs = std::filesystem;

constexpr UInt32 kDVSampleRates[] = {48000, 44100, 32000};
constexpr UInt32 kDVStereo = 2;
constexpr UInt32 kHDVSampleRate = 48000;
constexpr UInt32 kHDVChannels = 2;
constexpr SInt64 kHDVAudioBitRate = 384'000;
// The frame rates that the multiplexer converts pictures' flags to: 30 at 1080 lines and 60 at 720 from 23.976.
constexpr UInt32 kPullDownRates[] = {24, 25, 30, 50, 60};

struct Arguments {
    Path video;
    Path audio;
    Path output;
    CodecOptions codec;
    FileOptions file;
    std::optional<UInt32> pulldown;
};

// One stream of an input, through a source and a demultiplexer or a format reader of its own.
struct InputStream {
    std::optional<DemuxRoad> road;
    std::optional<Port> port;
};

InputStream WireInputStream(Graph& graph, const Path& input, DemuxRoad::Stream stream) {
    InputStream wired;
    wired.road = DemuxRoad::ForStream(input, stream);
    if (wired.road) {
        wired.road->CheckInput();
        wired.port = wired.road->Wire(graph);
    } else if (IsReaderInput(input)) {
        wired.port =
            WireReaderTrack(graph, input, stream == DemuxRoad::Stream::Pictures ? kMediaType_Video : kMediaType_Audio);
    } else {
        throw UsageError("cannot read " + input.filename().string() +
                         ": the inputs are DV, transport streams, program streams or audio files");
    }
    return wired;
}

// What the demultiplexers dropped after a loss in the last group, in one line: the pictures of the pictures' input and
// the sound of the sound's. The sound under those pictures that the mux left out with them, ending with the pictures
// it had, follows in the same line: of the same file, what its demultiplexer held back under them is part of it.
// Without such a loss, sound under the last pictures that the mux left out, as after a break, has a line of its own.
void WarnOfLossAtEnd(const InputStream& video, const InputStream& audio, bool sameFile, bool isDV,
                     MuxFeeds::SoundLeftOut leftOut) {
    constexpr double kMPEGAudioFrameSeconds = 1152.0 / 48000;
    CairnLostAtEnd lost;
    if (video.road) {
        const CairnLostAtEnd pictures = video.road->GetLostAtEnd();
        lost.pictures = pictures.pictures;
        lost.pictureSeconds = pictures.pictureSeconds;
    }
    if (audio.road) {
        const CairnLostAtEnd sound = audio.road->GetLostAtEnd();
        lost.sound = sound.sound;
        lost.soundSeconds = sound.soundSeconds;
    }
    if (lost.pictures == 0) {
        if (leftOut.frames > 0) {
            char text[128];
            std::snprintf(text, sizeof text, "%llu audio %s (%.3f s) under the last pictures %s left out at the end",
                          static_cast<unsigned long long>(leftOut.frames), leftOut.frames == 1 ? "frame" : "frames",
                          leftOut.seconds, leftOut.frames == 1 ? "was" : "were");
            Console::Get().Warning(text);
        }
        leftOut = {};
    }
    if (sameFile && lost.pictures > 0 && lost.sound > 0) {
        // Seconds of DV's sound under the lost pictures are no more than theirs.
        leftOut.seconds += lost.soundSeconds;
        if (isDV) leftOut.seconds = std::min(leftOut.seconds, lost.pictureSeconds);
        if (!isDV) leftOut.frames += static_cast<UInt64>(std::llround(lost.soundSeconds / kMPEGAudioFrameSeconds));
        lost.sound = 0;
        lost.soundSeconds = 0;
    }
    std::string warning = DescribeLostAtEnd(lost);
    if (warning.empty()) return;
    char sound[128] = "";
    const char* them = lost.pictures == 1 ? "it" : "them";
    if (leftOut.frames > 0) {
        std::snprintf(sound, sizeof sound, ", and the %llu audio %s (%.3f s) under %s %s left out with %s",
                      static_cast<unsigned long long>(leftOut.frames), leftOut.frames == 1 ? "frame" : "frames",
                      leftOut.seconds, them, leftOut.frames == 1 ? "was" : "were", them);
    } else if (leftOut.seconds > 0) {
        std::snprintf(sound, sizeof sound, ", and the %.3f s of sound under %s were left out with %s", leftOut.seconds,
                      them, them);
    }
    Console::Get().Warning(warning + sound);
}

Port AppendSoundConverter(Graph& graph, Port audio, const AudioStreamBasicDescription& rules,
                          Ref<Dictionary> settings) {
    CairnUnit& converter = graph.Append(audio, UnitKind::AudioConverter);
    converter.SetProperty(
        {kCairnUnitProperty_AudioCompressionOptions, Scope::Output},
        CairnUnitUtilityCreateAudioCompressionOptionsDictionary({.format = rules, .settings = std::move(settings)})
            .Get());
    return converter;
}

// The channels of a sound file's track, as its reader tells them before the run; 0 when it tells none.
UInt32 ReaderTrackChannels(Port track) {
    const Ref<Array> formats =
        track.unit->CopyProperty<Array>({kCairnUnitProperty_AvailableFormats, Scope::Output, track.bus});
    const OrbFormatDescription* format = formats ? formats->Get(0).As<OrbFormatDescription>() : nullptr;
    if (!format || format->GetMediaType() != kMediaType_Audio) return 0;
    return format->GetStreamBasicDescription().mChannelsPerFrame;
}

// 16-bit interleaved PCM at the rate asked, 48 kHz otherwise, with the channels asked. Without --channels, DV's sound
// and a sound file of more than two channels keep their own, which the mux refuses where the frames cannot hold them;
// any other becomes stereo, which DV holds at every rate.
Port AppendDVSound(Graph& graph, CairnUnit& mux, Port audio, const CodecOptions& options, bool soundIsDV,
                   UInt32 fileChannels) {
    if (options.audioCodec && *options.audioCodec != "pcm") throw UsageError("DV holds PCM sound: --audio-codec pcm");
    const UInt32 rate = options.sampleRate.value_or(kDVSampleRates[0]);
    if (std::ranges::find(kDVSampleRates, rate) == std::end(kDVSampleRates))
        throw UsageError("DV sound is at 48000, 44100 or 32000 Hz, not " + std::to_string(rate));
    if (options.channels && !MuxFeeds::DVHoldsChannels(rate, *options.channels)) {
        throw UsageError("DV holds " + std::string(MuxFeeds::DVChannelsAt(rate)) + " channels at " +
                         std::to_string(rate) + " Hz, not " + std::to_string(*options.channels));
    }
    mux.SetProperty<UInt32>(kCairnUnitProperty_DVAudioSampleRate, rate);
    AudioStreamBasicDescription rules;
    rules.mFormatID = kAudioFormatLinearPCM;
    rules.mFormatFlags = kAudioFormatFlagsBigEndianInteger;
    rules.mBitsPerChannel = 16;
    rules.mSampleRate = rate;
    rules.mChannelsPerFrame = options.channels.value_or(soundIsDV ? 0 : std::max(fileChannels, kDVStereo));
    return AppendSoundConverter(graph, audio, rules, nullptr);
}

// MPEG-1 layer II at 48 kHz and 384 kb/s, in stereo: the only sound that HDV holds.
Port AppendHDVSound(Graph& graph, Port audio, const CodecOptions& options) {
    if ((options.audioCodec && *options.audioCodec != "mp2") || (options.sampleRate && *options.sampleRate != 48000) ||
        (options.channels && *options.channels != kHDVChannels)) {
        throw UsageError(
            "HDV holds MPEG-1 layer II sound at 48 kHz in stereo: no other --audio-codec, --rate or "
            "--channels");
    }
    AudioStreamBasicDescription rules;
    rules.mFormatID = kAudioFormatMPEGLayer2;
    rules.mSampleRate = kHDVSampleRate;
    rules.mChannelsPerFrame = kHDVChannels;
    return AppendSoundConverter(graph, audio, rules,
                                Dictionary::Create({{kCairnAudioSettingsKey_BitRate, kHDVAudioBitRate}}));
}

int Mux(Arguments arguments) {
    for (Path* path : {&arguments.video, &arguments.audio, &arguments.output})
        *path = fs::absolute(*path).lexically_normal();
    const std::string extension = LowerExtension(arguments.output);
    const bool isDV = extension == ".dv";
    if (!isDV && extension != ".m2t" && extension != ".ts") {
        throw UsageError("cairn mux writes .dv or .m2t files, not " + arguments.output.filename().string());
    }
    if (arguments.pulldown && isDV) throw UsageError("--pulldown is for HDV: a .m2t output");
    if (arguments.pulldown && std::ranges::find(kPullDownRates, *arguments.pulldown) == std::end(kPullDownRates)) {
        throw UsageError("--pulldown converts to 24, 25, 30, 50 or 60 frames a second, not " +
                         std::to_string(*arguments.pulldown));
    }
    const Path inputs[] = {arguments.video, arguments.audio};
    CheckOutputs(inputs, One(arguments.output), arguments.file.force);

    Graph graph(Graph::Pace::Offline);
    CairnUnit& mux = graph.Add(isDV ? UnitKind::DVMux : UnitKind::MPEG2Mux);
    if (arguments.pulldown) mux.SetProperty<UInt32>(kCairnUnitProperty_MPEG2MuxTargetFrameRate, *arguments.pulldown);

    const InputStream video = WireInputStream(graph, arguments.video, DemuxRoad::Stream::Pictures);
    const InputStream audio = WireInputStream(graph, arguments.audio, DemuxRoad::Stream::Sound);
    // DV that keeps the pictures' frame rate: PAL for 25 and 50 a second.
    const bool videoIsDV = video.road && video.road->GetSource() == DemuxRoad::Source::DV;
    const UInt32 sourceLines = arguments.codec.videoCodec ? DVLinesForFile(arguments.video, videoIsDV) : 0;
    const Port pictures = AppendVideoCodecs(graph, *video.port, arguments.codec, sourceLines).output;
    // A transport stream's sound that the demultiplexer gives is already HDV's: it checked that before.
    const bool soundIsHDV = audio.road && audio.road->GetSource() == DemuxRoad::Source::TransportStream;
    const bool soundIsDV = audio.road && audio.road->GetSource() == DemuxRoad::Source::DV;
    const UInt32 fileChannels = audio.road ? 0 : ReaderTrackChannels(*audio.port);
    const Port sound = isDV         ? AppendDVSound(graph, mux, *audio.port, arguments.codec, soundIsDV, fileChannels)
                       : soundIsHDV ? *audio.port
                                    : AppendHDVSound(graph, *audio.port, arguments.codec);
    MuxFeeds& feeds = graph.Make<MuxFeeds>(
        isDV ? MuxFeeds::Format::DV : MuxFeeds::Format::HDV, mux, pictures, sound,
        MuxFeeds::Inputs{.video = arguments.video,
                         .audio = arguments.audio,
                         .soundSource = isDV || !soundIsHDV ? std::optional(*audio.port) : std::nullopt,
                         .channelsAsked = arguments.codec.channels.has_value(),
                         .soundTimed = audio.road && audio.road->GetSource() == DemuxRoad::Source::TransportStream,
                         .picturesLostAtEnd = video.road ? std::function<double()>([road = &*video.road] {
                             return road->GetLostAtEnd().pictureSeconds;
                         })
                                                         : std::function<double()>{}});

    CairnUnit& output = graph.Append(mux, UnitKind::NativeFileOutput);
    FileOutputRun run(graph, output, {arguments.video.string(), arguments.output, arguments.file, true});
    const int status = run.Run({.endStreams = video.road ? video.road->GetEndStreams() : std::function<void()>{},
                                .progress = video.road ? video.road->GetProgress() : std::function<ProgressState()>{}});
    feeds.TellLosses();
    for (const InputStream* input : {&video, &audio}) {
        if (input->road) input->road->ReportLeftOut();
        // The same file read twice is damaged once.
        const bool toldOfItsFile = input == &audio && arguments.audio == arguments.video;
        if (status != kExitFailure && !input->road && !toldOfItsFile) WarnOfDamage(*input->port->unit);
    }
    WarnOfLossAtEnd(video, audio, arguments.audio == arguments.video, isDV, feeds.GetSoundLeftOutAtEnd());
    if (status == kExitSuccess && feeds.GetPaddedSeconds() > 0) {
        char padded[64];
        std::snprintf(padded, sizeof padded, "%.3f s of silence follow the sound", feeds.GetPaddedSeconds());
        Console::Get().Note(padded);
    }
    return status;
}

Runner SetUp(CLI::App& command) {
    auto arguments = std::make_shared<Arguments>();
    command.add_option("VIDEO", arguments->video, "The file whose pictures are taken")->required();
    command.add_option("AUDIO", arguments->audio, "The file whose sound is taken; it may be VIDEO")->required();
    command.add_option("OUTPUT", arguments->output, "The .dv or .m2t file to write")->required();
    AddCodecOptions(command, arguments->codec);
    AddFileOptions(command, arguments->file);
    command.add_option("--pulldown", arguments->pulldown,
                       "HDV: the frame rate that the pictures' flags declare, such as 30 for 23.976 video at 1080 "
                       "lines, or 60 at 720");
    return [arguments] { return Mux(*arguments); };
}

const CommandRegistration kMux{{"mux",
                                "Mux the pictures of one file and the sound of another into DV or HDV",
                                {"cairn mux tape.dv voice.wav dubbed.dv", "cairn mux camera.m2t camera.m2t tape.m2t",
                                 "cairn mux film.m2t film.m2t tape.m2t --pulldown 30"},
                                SetUp}};

}  // namespace

int RunMux(const MuxedFiles& files, const CodecOptions& codec, const FileOptions& file) {
    return Mux({files.video, files.audio, files.output, codec, file, std::nullopt});
}

}  // namespace Cairn::Cli
