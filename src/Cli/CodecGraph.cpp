/*
 * Appends decoders, compressors and audio converters to a Graph as the codec options and the
 * output's extension ask, and hands back the Port that the next unit connects to. Where nothing
 * has to change, the port comes back as it was given and the media is copied. Video gets a
 * decoder, then a compressor unless raw frames are wanted, and FollowTheLoadOf takes the resulting
 * VideoCodecs. Sound for a sound-only file is decided by SoundFileRules, which touches no graph,
 * and wired afterwards by AppendAudioConverter. Observers and finishing steps run later, so what
 * they capture must outlast these functions.
 */
#include "Cli/CodecGraph.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "Cli/Command.h"
#include "Cli/Outputs.h"

#include "Graph/DVFileSource.h"
#include "Platform/Host/AudioCompressionOptions.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Host/DemuxBuses.h"
#include "Platform/Video/CompressionSessionOptions.h"
#include "Platform/Video/PixelBuffer.h"

namespace Cairn::Cli {
namespace {

constexpr UInt32 kPALLines = 576;
constexpr UInt32 kNTSCLines = 480;
// How far a live compressor's queue may fall behind before frames are dropped: its queue then holds 10.
constexpr double kLiveCompressorLatency = 1.0;
constexpr SInt32 kLatencyTimescale = 1000;

void AllowFrameDropping(CairnUnit& unit, bool allowed) {
    unit.SetProperty<UInt8>(kCairnUnitProperty_FrameDroppingAllowed, allowed ? 1 : 0);
}

// A buffer that a codec could not make is told, with its place in the stream.
void ReportCodecErrors(Graph& graph, Port port, const char* what) {
    // The lambda keeps the bare pointer `what`, not a copy of the text, so callers must pass a
    // string that outlives the graph's run, such as a literal.
    graph.Observe(port, [what](OrbSampleBuffer* buffer, UInt32) {
        if (!buffer || !(buffer->GetDiscontinuityFlags() & kDiscontinuity_Error)) return;
        const OrbTime time = buffer->GetPresentationTimeStamp();
        char at[48] = "";
        // A buffer without a numeric time is still reported, only without its place; with one the
        // text ends like " at 12.040 s".
        if (time.IsNumeric()) std::snprintf(at, sizeof at, " at %.3f s", time.GetSeconds());
        Console::Get().Warning(std::string("a frame could not be ") + what + at);
    });
}

Ref<Dictionary> FrameAttributes(const std::optional<FrameSize>& size) {
    Ref<Dictionary> attributes = Dictionary::Create({{kCVPixelBufferPixelFormatTypeKey, kCVPixelFormatType_2vuy}});
    // Both size keys are left out when no size is asked, so that the decoder keeps the source's
    // size.
    if (size) {
        attributes->Set(kCVPixelBufferWidthKey, size->width);
        attributes->Set(kCVPixelBufferHeightKey, size->height);
    }
    return attributes;
}

}  // namespace

// Only exactly 576 lines make DV "dvcp"; every other height, 480 or 1080 alike, gives "dvc ". The
// other codecs ignore `lines`.
FourCC VideoCodecTypeFor(const std::string& name, UInt32 lines) {
    if (name == "dv") return lines == kPALLines ? "dvcp"_4cc : "dvc "_4cc;
    if (name == "mpeg2") return "mp2v"_4cc;
    if (name == "h264") return "avc1"_4cc;
    if (name == "mjpeg") return "jpeg"_4cc;
    if (name == "raw") return kCVPixelFormatType_2vuy;
    throw CLI::ValidationError("--video-codec", "no codec is called " + name);
}

Port AppendFrameDecoder(Graph& graph, Port video, const std::optional<FrameSize>& size) {
    CairnUnit& decoder = graph.Append(video, UnitKind::VideoDecompressor);
    decoder.SetProperty(kCairnUnitProperty_PixelBufferAttributes, FrameAttributes(size));
    // Written in both cases, so an offline graph turns dropping off explicitly. FollowTheLoadOf
    // later turns it on for the decoder that it is given.
    AllowFrameDropping(decoder, graph.GetPace() == Graph::Pace::RealTime);
    ReportCodecErrors(graph, decoder, "decoded");
    return decoder;
}

VideoCodecs AppendVideoCodecs(Graph& graph, Port video, const CodecOptions& options, UInt32 sourceLines) {
    // The result has neither decoder nor compressor, which FollowTheLoadOf takes as the sign that
    // nothing can drop pictures.
    if (!options.videoCodec && !options.size && !options.bitRate) return {video};
    // --size alone thus means scaled raw frames, while --bit-rate alone also lands on "raw" and is
    // refused just below.
    const std::string codec = options.videoCodec.value_or("raw");
    // Raw frames are scaled by the decoder; a compressor would pass them through at their own size.
    if (codec == "raw") {
        if (options.bitRate) throw UsageError("--bit-rate is for encoded pictures: name their --video-codec");
        CairnUnit& decoder = *AppendFrameDecoder(graph, video, options.size).unit;
        return {decoder, &decoder};
    }

    // No size goes to the decoder here: the compressor gets it as its dimensions below, so the
    // decoder hands over pictures at the source's size.
    CairnUnit& decoder = *AppendFrameDecoder(graph, video, std::nullopt).unit;
    CairnUnit& compressor = graph.Append(decoder, UnitKind::VideoCompressor);
    // The asked height wins over the source's, because DV's type must match the pictures that are
    // written. With --size 720x576 and a 480-line source this gives 576 and so "dvcp"; with no
    // size and `sourceLines` 0 it gives 480 and so "dvc ".
    const UInt32 lines = options.size ? options.size->height : sourceLines != 0 ? sourceLines : kNTSCLines;
    compressor.SetProperty<FourCC>(kCairnUnitProperty_CodecType, VideoCodecTypeFor(codec, lines));
    if (options.size) {
        compressor.SetProperty(kCairnUnitProperty_Dimensions,
                               VideoDimensions{SInt32(options.size->width), SInt32(options.size->height)});
        compressor.SetProperty<UInt8>(kCairnUnitProperty_MaintainSourcePixelAspectRatio, 0);
    }
    if (options.bitRate) {
        // The rate is capped before it is narrowed to 32 bits. Without the cap 5000000000 would
        // wrap to 705032704; with it the compressor is asked for 4294967295.
        const Ref<ICMCompressionSessionOptions> settings = ICMCompressionSessionOptions::Create(
            {.averageBitRate = static_cast<UInt32>(std::min<UInt64>(*options.bitRate, UINT32_MAX))});
        compressor.SetProperty(kCairnUnitProperty_ICMCompressionOptions, settings.Get());
    }
    ReportCodecErrors(graph, compressor, "encoded");
    return {compressor, &decoder, &compressor};
}

void FollowTheLoadOf(Graph& graph, Port video, const VideoCodecs& codecs, CairnUnit& fileOutput) {
    if (!codecs.decoder) return;
    // A dropped picture lends its time to the one shown before it, whether the decoder or the encoder drops it, so the
    // pictures are counted where both have had their say.
    struct Counts {
        UInt64 in = 0, out = 0;
    };
    // Shared by both observers and the finishing step, which run after this function has returned;
    // the last of them to go frees it.
    const auto counts = std::make_shared<Counts>();
    graph.Observe(video, [counts](OrbSampleBuffer* buffer, UInt32) {
        // Buffers that carry no data are skipped here and at the other end, so that the two counts
        // compare pictures only.
        if (buffer && buffer->GetDataBuffer()) ++counts->in;
    });
    // Watches the last codec in the chain, so that drops by the decoder and by the compressor both
    // show up as the difference.
    graph.Observe(codecs.compressor ? *codecs.compressor : *codecs.decoder, [counts](OrbSampleBuffer* buffer, UInt32) {
        if (buffer && buffer->GetDataBuffer()) ++counts->out;
    });
    graph.AddFinishingStep([counts] {
        // This test also keeps the unsigned subtraction below from wrapping. With 300 in and 297
        // out the warning says "3 of 300".
        if (counts->out >= counts->in) return;
        Console::Get().Warning(std::to_string(counts->in - counts->out) + " of " + std::to_string(counts->in) +
                               " pictures were dropped to keep up with the encoder");
    });
    // The file output is a dependent in every case; the compressor joins it only when there is
    // one, so for raw frames the decoder follows the file output alone.
    Ref<Array> dependents = Array::Create({Value(Retain(&fileOutput))});
    if (codecs.compressor) {
        dependents->Append(Value(Retain(codecs.compressor)));
        codecs.compressor->SetProperty(kCairnUnitProperty_MaximumLatencyBeforeDropping,
                                       OrbTime::MakeWithSeconds(kLiveCompressorLatency, kLatencyTimescale));
        codecs.compressor->SetProperty<UInt8>(kCairnUnitProperty_CoprocessingAllowedToDropFrames, 1);
    }
    codecs.decoder->SetProperty(kCairnUnitProperty_DependentUnits, dependents.Get());
    // AppendFrameDecoder set this from the graph's pace; here it is turned on whatever that pace
    // was, since the dependents are of use only to a decoder that may drop.
    AllowFrameDropping(*codecs.decoder, true);
}

Port AppendAudioCodecs(Graph& graph, Port audio, const CodecOptions& options) {
    if (!options.audioCodec && !options.sampleRate && !options.channels) return audio;
    AudioStreamBasicDescription rules;
    if (options.audioCodec) {
        const std::string& codec = *options.audioCodec;
        if (codec == "pcm") {
            rules.mFormatID = kAudioFormatLinearPCM;
            rules.mFormatFlags = kCairnAudioFormatFlags_DerivedPCM;
        } else if (codec == "mp2") {
            rules.mFormatID = kAudioFormatMPEGLayer2;
        } else if (codec == "aac") {
            rules.mFormatID = kAudioFormatAAC;
        } else if (codec == "alac") {
            rules.mFormatID = kAudioFormatALAC;
        }
    }
    if (options.sampleRate) rules.mSampleRate = *options.sampleRate;
    if (options.channels) rules.mChannelsPerFrame = *options.channels;
    CairnUnit& converter = graph.Append(audio, UnitKind::AudioConverter);
    converter.SetProperty({kCairnUnitProperty_AudioCompressionOptions, Scope::Output},
                          CairnUnitUtilityCreateAudioCompressionOptionsDictionary({.format = rules}).Get());
    return converter;
}

// MPEG audio of unstated layer counts as layer II. The default takes in AC-3 as well as PCM, so
// AC-3 sound that only changes its rate on the way to a .caf file is decoded to PCM.
std::string AudioCodecKeeping(FourCC sourceFormat) {
    switch (sourceFormat) {
    case kAudioFormatMPEG:
    case kAudioFormatMPEGLayer2: return "mp2";
    case kAudioFormatAAC: return "aac";
    case kAudioFormatALAC: return "alac";
    default: return "pcm";
    }
}

void CheckLayerIIRate(const CodecOptions& options) {
    // No --rate passes, since the rate is then settled from the source. The match is exact: 44100
    // passes and 44000 is refused.
    if (!options.sampleRate || std::ranges::find(kLayerIIRates, *options.sampleRate) != kLayerIIRates.end()) return;
    throw UsageError("MPEG layer II sound is at 16000, 22050, 24000, 32000, 44100 or 48000 Hz, not " +
                     std::to_string(*options.sampleRate));
}

UInt32 NearestLayerIIRate(double sourceRate) {
    // The table rises and min_element keeps the first of equals, so a tie goes to the lower rate:
    // 23025 is 975 away from both 22050 and 24000 and gives 22050. Rates outside the table go to
    // its ends, 96000 to 48000 and 11025 to 16000.
    return *std::ranges::min_element(kLayerIIRates, {},
                                     [sourceRate](UInt32 rate) { return std::abs(rate - sourceRate); });
}

bool IsSoundFile(const std::filesystem::path& output) {
    // SoundFileRules branches on .ac3, .mp2 and .caf and treats any other extension as a PCM file,
    // so a new entry here that holds something else needs a branch there.
    return HasExtension(output, {".wav", ".aiff", ".aif", ".caf", ".mp2", ".ac3"});
}

std::optional<AudioStreamBasicDescription> SoundFileRules(FourCC sourceFormat, const CodecOptions& options,
                                                          const std::filesystem::path& input,
                                                          const std::filesystem::path& output) {
    const std::string extension = LowerExtension(output);
    const std::string file = (extension == ".ac3" ? "an " : "a ") + extension + " file";
    // Checked before the source's format is looked at, so that wrong options are told as wrong
    // usage whatever the input holds.
    if (options.videoCodec || options.size || options.bitRate)
        throw UsageError(file + " holds sound alone: --video-codec, --size and --bit-rate do not apply");
    const bool isPCM = sourceFormat == kAudioFormatLinearPCM;
    const bool isMPEG = sourceFormat == kAudioFormatMPEG || sourceFormat == kAudioFormatMPEGLayer2;
    const std::optional<std::string>& codec = options.audioCodec;
    const bool resamples = options.sampleRate || options.channels;

    AudioStreamBasicDescription rules;
    // Zero stands for a rate or channel count that was not asked. TakeNearestLayerIIRate relies on
    // it to tell whether the user named a rate.
    rules.mSampleRate = options.sampleRate.value_or(0);
    rules.mChannelsPerFrame = options.channels.value_or(0);
    // Fills the shared `rules` and returns a copy. PCM sources keep their depth through the
    // derived flag and 0 bits, so 24-bit sound with --rate 48000 is not cut to 16. Compressed
    // sources have no PCM depth to keep and get 16 bits.
    const auto pcm = [&](bool keepsDepth) {
        rules.mFormatID = kAudioFormatLinearPCM;
        rules.mFormatFlags = keepsDepth ? kCairnAudioFormatFlags_DerivedPCM : kAudioFormatFlagsBigEndianInteger;
        rules.mBitsPerChannel = keepsDepth ? 0 : 16;
        return rules;
    };
    if (extension == ".ac3") {
        if (codec || resamples)
            throw UsageError(
                "an .ac3 file holds AC-3 as it is, and cairn encodes none: no --audio-codec, --rate or "
                "--channels");
        if (sourceFormat != kAudioFormatAC3) {
            throw CommandError(kCairnErr_BadInputData, input.string(),
                               "its sound is not AC-3, and cairn encodes none: write it to .mp2, .wav, .aiff or .caf");
        }
        return std::nullopt;
    }
    if (extension == ".mp2") {
        if (codec && *codec != "mp2")
            throw UsageError("an .mp2 file holds MPEG audio: --audio-codec mp2, or a .caf file");
        // MPEG audio of any layer is copied untouched here; only a new rate or channel count has
        // it encoded again, as layer II.
        if (isMPEG && !resamples) return std::nullopt;
        CheckLayerIIRate(options);
        rules.mFormatID = kAudioFormatMPEGLayer2;
        return rules;
    }
    if (extension != ".caf") {
        if (codec && *codec != "pcm")
            throw UsageError(file + " holds PCM sound: --audio-codec " + *codec + " is for a " +
                             (*codec == "aac" ? ".mov" : ".caf") + " file");
        if (isPCM && !resamples) return std::nullopt;
        return pcm(isPCM);
    }
    // The CAF writer has no way to describe AAC.
    const auto noAAC = [&](FourCC format) {
        if (format != kAudioFormatAAC) return;
        if (codec) throw UsageError("cairn writes no AAC into a .caf file: a .mov file holds it");
        throw CommandError(
            kCairnErr_BadInputData, input.string(),
            "holds AAC, which cairn writes into no .caf file: --audio-codec alac or pcm, or a .wav file");
    };
    if (!codec) {
        noAAC(sourceFormat);
        if (!resamples) return std::nullopt;
        const std::string keeping = AudioCodecKeeping(sourceFormat);
        if (keeping == "pcm") return pcm(isPCM);
        // AAC was refused and PCM has returned by now, so a `sourceFormat` kept here is ALAC.
        rules.mFormatID = keeping == "mp2" ? kAudioFormatMPEGLayer2 : sourceFormat;
        if (keeping == "mp2") CheckLayerIIRate(options);
        return rules;
    }
    // Returns rules even for a PCM source with no other option, so naming pcm for a .caf file puts
    // a converter in the graph instead of copying.
    if (*codec == "pcm") return pcm(isPCM);
    rules.mFormatID = *codec == "mp2" ? kAudioFormatMPEGLayer2 : *codec == "aac" ? kAudioFormatAAC : kAudioFormatALAC;
    noAAC(rules.mFormatID);
    if (rules.mFormatID == kAudioFormatMPEGLayer2) CheckLayerIIRate(options);
    // A named codec that the source already has is copied. The formats must be equal, so a source
    // marked kAudioFormatMPEG is encoded again for mp2 here, though an .mp2 file would copy it.
    if (rules.mFormatID == sourceFormat && !resamples) return std::nullopt;
    return rules;
}

std::string TakeNearestLayerIIRate(AudioStreamBasicDescription& rules, double sourceRate) {
    // Leaves alone other formats, a rate that was asked for, and a source whose rate is unknown.
    // To take effect it must run after SoundFileRules and before AppendAudioConverter;
    // AppendSoundFileCodecs does not call it.
    if (rules.mFormatID != kAudioFormatMPEGLayer2 || rules.mSampleRate > 0 || sourceRate <= 0) return "";
    const UInt32 nearest = NearestLayerIIRate(sourceRate);
    // The rate stays 0 when the source's own rate fits: 48000 changes nothing, while 11025 sets
    // 16000 and returns the notice.
    if (nearest == sourceRate) return "";
    rules.mSampleRate = nearest;
    char text[128];
    std::snprintf(text, sizeof text, "the sound was resampled from %g Hz to %u Hz, the nearest rate of layer II",
                  sourceRate, nearest);
    return text;
}

Port AppendAudioConverter(Graph& graph, Port sound, const AudioStreamBasicDescription& rules) {
    CairnUnit& converter = graph.Append(sound, UnitKind::AudioConverter);
    converter.SetProperty({kCairnUnitProperty_AudioCompressionOptions, Scope::Output},
                          CairnUnitUtilityCreateAudioCompressionOptionsDictionary({.format = rules}).Get());
    return converter;
}

Port AppendSoundFileCodecs(Graph& graph, Port sound, FourCC sourceFormat, const CodecOptions& options,
                           const std::filesystem::path& input, const std::filesystem::path& output) {
    const std::optional<AudioStreamBasicDescription> rules = SoundFileRules(sourceFormat, options, input, output);
    return rules ? AppendAudioConverter(graph, sound, *rules) : sound;
}

DVFileSource& MakeDVFileSource(Graph& graph, const std::filesystem::path& input) {
    try {
        return graph.Make<DVFileSource>(input);
    } catch (const StatusError& error) {
        // Keeps the status but adds the input's name, which FormatFailure then puts in front of
        // the cause.
        throw CommandError(error.GetStatus(), input.string(), "it cannot be read");
    }
}

void WarnOfBytesLeftOut(const DVFileSource& tape) {
    for (const DVGridBreak& lost : tape.GetGridBreaks()) {
        std::string text = std::to_string(lost.bytes) + " bytes from byte " + std::to_string(lost.at) +
                           " of the file were off the block grid and were passed over to the next frame";
        // Bytes can be lost between frames without cutting one, so the frames are mentioned only
        // when there are some.
        if (lost.framesCut > 0) {
            text += ", and at least " + std::to_string(lost.framesCut) + (lost.framesCut == 1 ? " frame" : " frames") +
                    " with them";
        }
        Console::Get().Warning(text);
    }
    if (tape.GetTrailingBytes() == 0) return;
    Console::Get().Warning(std::to_string(tape.GetTrailingBytes()) +
                           " bytes at the end, less than a whole frame, were read but not written");
}

FramesGraph WireFramesGraph(Graph& graph, const std::filesystem::path& input, bool transportStream,
                            const CodecOptions& options) {
    if (options.videoCodec && *options.videoCodec != "raw") {
        throw CommandError(kCairnErr_InvalidValue, input.string(), "a .uyvy file holds decoded frames only");
    }
    // Only the DV branch sets `endStreams` and `reportLeftOut`, and `progress` is set by neither,
    // so a caller must test each for being empty: calling an empty std::function throws.
    FramesGraph wired;
    CairnUnit* master = nullptr;
    if (transportStream) {
        CairnUnit& source = graph.Add(UnitKind::InputFromTSFile);
        source.SetProperty({kCairnUnitProperty_FilePath, Scope::Input, 0}, String::Create(input.string()));
        master = &graph.Append(source, UnitKind::MasterDemux);
    } else {
        auto& tape = MakeDVFileSource(graph, input);
        master = &graph.Append(tape.GetOutput(), UnitKind::MasterDemux);
        // Both closures hold the tape by reference and must not be called once it is gone.
        wired.endStreams = [&tape] { tape.EndNow(); };
        wired.reportLeftOut = [&tape] { WarnOfBytesLeftOut(tape); };
    }
    const Port frames = AppendFrameDecoder(graph, {*master, kDemuxBus_Video}, options.size);
    wired.output = &graph.Append(frames, UnitKind::NativeFileOutput);
    return wired;
}

}  // namespace Cairn::Cli
