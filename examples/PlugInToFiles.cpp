// A client that feeds the bundle's plug-in input with video frames and audio of its own, and has the generic
// demultiplexer split them into two files:
//
//     plugin-to-files FOLDER [SECONDS]    writes FOLDER/video.uyvy (320x240 8-bit 4:2:2 frames at 25 a second) and
//                                         FOLDER/audio.wav (48 kHz stereo), and says how many blocks came back
//
//     plug-in input --> generic demultiplexer --video--> native file output
//                                             --audio--> audio file output

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>

#include "Graph/FileCompletions.h"
#include "Graph/Graph.h"
#include "Platform/Host/DemuxBuses.h"
#include "Platform/Host/PlugInInput.h"
#include "Platform/Video/ImageDescription.h"

namespace {

using namespace Cairn;

constexpr VideoDimensions kSize{320, 240};
constexpr SInt32 kFramesPerSecond = 25;
constexpr UInt32 kSampleRate = 48000;
constexpr UInt32 kFramesOfAudio = kSampleRate / kFramesPerSecond;  // with each picture
constexpr UInt64 kFinishingTimeout = 60 * kNanosecondsPerSecond;

// Makes each picture and its audio in memory of its own, and counts what the unit gives back.
class Client {
public:
    explicit Client(int pictures) : mPictures(pictures) {}

    CairnPlugInCallbacks GetCallbacks() { return {Callback, this, nullptr, Release, Release}; }
    int GetHandedOut() const { return mHandedOut; }
    int GetReleased() const { return mReleased; }

private:
    struct Block {
        std::vector<std::byte> bytes;
        AudioBufferList buffers;  // of audio
    };

    static Status Callback(UInt32 selector, void*, void* out, void* refCon, void*) {
        if (selector != kCairnPlugInSelector_NextMedia) return kNoErr;
        return static_cast<Client*>(refCon)->Next(*static_cast<CairnPlugInMediaSpecifier*>(out));
    }

    static void Release(void* refCon, void* block, void*, UInt32) {
        delete static_cast<Block*>(block);
        ++static_cast<Client*>(refCon)->mReleased;
    }

    Status Next(CairnPlugInMediaSpecifier& media) {
        if (mNext == mPictures) return kNoErr;  // nothing more, and the last one said so
        auto* picture = new Block{std::vector<std::byte>(std::size_t(kSize.width) * kSize.height * 2), {}};
        for (std::size_t i = 0; i < picture->bytes.size(); ++i) picture->bytes[i] = std::byte(i / 640 + mNext);
        media.mVideoFrame = picture->bytes.data();
        media.mVideoFrameSize = static_cast<UInt32>(picture->bytes.size());
        media.mVideoPresentationTime = mNext;
        media.mVideoDecodeTime = kCairnPlugInNoDecodeTime;
        media.mVideoDuration = 1;
        media.mVideoTimeScale = kFramesPerSecond;
        media.mVideoReleaseArgument1 = this;
        media.mVideoReleaseArgument2 = picture;

        auto* audio = new Block{std::vector<std::byte>(kFramesOfAudio * 4), {}};
        for (UInt32 frame = 0; frame < kFramesOfAudio; ++frame) {
            const double t = double(mNext * kFramesOfAudio + frame) / kSampleRate;
            const auto sample = static_cast<SInt16>(8000 * std::sin(2 * std::numbers::pi * 440 * t));
            for (int channel = 0; channel < 2; ++channel) {
                std::memcpy(&audio->bytes[frame * 4 + channel * 2], &sample, 2);  // little-endian, as the format says
            }
        }
        audio->buffers = {{2, audio->bytes}};
        media.mAudioBuffers = &audio->buffers;
        media.mNumAudioPackets = kFramesOfAudio;  // a PCM packet is one frame
        media.mAudioPresentationTime = mNext * SInt64{kFramesOfAudio};
        media.mAudioDecodeTime = -1;
        media.mAudioDuration = kFramesOfAudio;
        media.mAudioTimeScale = kSampleRate;
        media.mAudioReleaseArgument1 = this;
        media.mAudioReleaseArgument2 = audio;

        if (mNext == 0) {  // the formats come with the first media
            media.mVideoImageDescription = &mImageDescription;
            media.mAudioStreamDescription = &mAudioFormat;
            media.mAudioStreamDescriptionSize = sizeof(mAudioFormat);
        }
        mHandedOut += 2;
        media.mEndOfData = ++mNext == mPictures;
        return kNoErr;
    }

    const int mPictures;
    int mNext = 0;
    int mHandedOut = 0;
    std::atomic<int> mReleased = 0;  // by the threads that let go of the buffers
    const ImageDescription mDescription{"2vuy"_4cc, kSize};
    const CairnPlugInImageDescription mImageDescription{mDescription.GetBytes().data(),
                                                        static_cast<UInt32>(mDescription.GetBytes().size())};
    const AudioStreamBasicDescription mAudioFormat = AudioStreamBasicDescription::PCM(
        kSampleRate, 2, 16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);
};

// Until the unit's writer thread has finished its file.
void WaitForWriter(CairnUnit& unit) {
    HostEvent changed;
    const auto signal = [](void* refCon, CairnUnit*, UInt32, Scope, UInt32) {
        static_cast<HostEvent*>(refCon)->Signal();
    };
    unit.AddPropertyListener(kCairnUnitProperty_WriterThreadActive, signal, &changed);
    while (unit.GetProperty<UInt8>(kCairnUnitProperty_WriterThreadActive) != 0) changed.Wait();
    unit.RemovePropertyListener(kCairnUnitProperty_WriterThreadActive, signal);
}

int RunGraph(Client& client, const std::filesystem::path& folder);

int Run(const std::filesystem::path& folder, int pictures) {
    Client client(pictures);
    const int status = RunGraph(client, folder);
    // Every block is back once the graph has let go of its buffers.
    std::fprintf(stderr, "%d of %d blocks came back\n", client.GetReleased(), client.GetHandedOut());
    return status == 0 && client.GetReleased() == client.GetHandedOut() ? 0 : 1;
}

int RunGraph(Client& client, const std::filesystem::path& folder) {
    Graph graph;
    auto& files = graph.Make<FileCompletions>();

    CairnUnit& input = graph.Add(UnitKind::PlugInInput);
    input.SetProperty({kCairnUnitProperty_PlugInCallback, Scope::Global, 0}, client.GetCallbacks());
    input.SetProperty({kCairnUnitProperty_PlugInMediaSet, Scope::Global, 0},
                      Array::Create({Array::Create({Dictionary::Create({{Key("Media"), "video and audio"}})})}));
    CairnUnit& demux = graph.Append(input, UnitKind::GenericAVDemux);

    const auto output = [&](DemuxBus bus, UnitKind kind, const char* name) -> CairnUnit& {
        CairnUnit& unit = graph.Append({demux, bus}, kind);
        const Ref<Dictionary> options =
            Dictionary::Create({{kCairnFileWritingOptionsKey_OutputFilePath, (folder / name).string()},
                                {kCairnFileWritingOptionsKey_FileCompletionCallback, files.GetOption()}});
        if (kind == UnitKind::AudioFileOutput) options->Set(kCairnFileWritingOptionsKey_AudioFileType, "WAVE"_4cc);
        unit.SetProperty(kCairnUnitProperty_FileWritingOptions, options);
        return unit;
    };
    CairnUnit& video = output(kDemuxBus_Video, UnitKind::NativeFileOutput, "video.uyvy");
    CairnUnit& audio = output(kDemuxBus_Audio, UnitKind::AudioFileOutput, "audio.wav");
    // End of data does not close a file; Stop does, on the writer threads.
    graph.AddFinishingStep([&] {
        WaitForWriter(video);
        WaitForWriter(audio);
        if (!files.WaitForFiles(2, kFinishingTimeout)) Throw(kFileErr_IO);
    });

    graph.Run();
    // A client's failure ends the stream as its end would; the unit keeps it.
    const Status clientError = input.GetProperty<Status>({kCairnUnitProperty_PlugInCallbackError, Scope::Global, 0});
    int status = clientError == kNoErr ? 0 : 1;
    for (const FileCompletions::File& file : files.GetFiles()) {
        if (file.status != kNoErr) status = 1;
        std::printf("%s\n", file.path.c_str());
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: plugin-to-files FOLDER [SECONDS]\n");
        return 2;
    }
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 2;
    try {
        return Run(std::filesystem::absolute(argv[1]), std::max(seconds, 1) * kFramesPerSecond);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "plugin-to-files: %s\n", error.what());
        return 1;
    }
}
