/*
 * Runs whole graphs from a DV file or a transport stream file through a master demux into file
 * writing units, and compares the written files with the source or with what FFmpeg gets out of
 * it. ToFiles appends the writing units and counts them; its Run drives the graph and then waits
 * for that many completions. So each Write has to come before Run, and the results are read once
 * Run has returned.
 */
#include "Graph/DVFileSource.h"
#include "Graph/FileCompletions.h"
#include "Platform/Audio/AudioFile.h"
#include "Platform/Host/DemuxBuses.h"
#include "Platform/Host/FileWritingKeys.h"
#include "Support/DVFixtures.h"
#include "Support/Expect.h"
#include "Support/HDVFixtures.h"
#include "Support/Process.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

// The roads that `cairn convert` takes from muxed files to files of one stream.
class ToFiles : Pinned {
public:
    // Both members are references and the completions are made by the graph, so the graph has to
    // outlive this object.
    explicit ToFiles(Graph& graph) : mGraph(graph), mFiles(graph.Make<FileCompletions>()) {}

    void Write(Port from, UnitKind kind, const Path& path, std::optional<FourCC> audioFileType = std::nullopt) {
        CairnUnit& output = mGraph.Append(from, kind);
        const Ref<Dictionary> options =
            Dictionary::Create({{kCairnFileWritingOptionsKey_OutputFilePath, path.string()},
                                {kCairnFileWritingOptionsKey_FileCompletionCallback, mFiles.GetOption()}});
        if (audioFileType) options->Set(kCairnFileWritingOptionsKey_AudioFileType, *audioFileType);
        output.SetProperty(kCairnUnitProperty_FileWritingOptions, options);
        // One completion is expected for each file: copy.dv and sound.wav in one graph make Run
        // wait for two.
        ++mExpected;
    }

    void Run() {
        ASSERT_TRUE(mGraph.Run());
        ASSERT_TRUE(mFiles.WaitForFiles(mExpected, 60 * kNanosecondsPerSecond));
        // A completed file can still have failed, so the status of each one is checked, with its
        // path in the message.
        for (const auto& file : mFiles.GetFiles()) EXPECT_EQ(file.status, kNoErr) << file.path;
    }

private:
    Graph& mGraph;
    FileCompletions& mFiles;
    std::size_t mExpected = 0;
};

TEST(DemuxToFiles, DVBecomesItsFramesAndItsSoundInWaveAndAIFF) {
    const Path dv = DVFixture(kDVNTSC);
    const TempDir folder;
    {
        // Locals go in reverse order, so files is gone before the graph it refers to, and both are
        // gone before the written files are compared.
        Graph graph;
        ToFiles files(graph);
        CairnUnit& master = graph.Append(graph.Make<DVFileSource>(dv).GetOutput(), UnitKind::MasterDemux);
        files.Write({master, kDemuxBus_Muxed}, UnitKind::NativeFileOutput, folder / "copy.dv");
        files.Write({master, kDemuxBus_Audio}, UnitKind::AudioFileOutput, folder / "sound.wav", kAudioFileWAVEType);
        files.Run();
    }
    {
        Graph graph;
        ToFiles files(graph);
        CairnUnit& master = graph.Append(graph.Make<DVFileSource>(dv).GetOutput(), UnitKind::MasterDemux);
        files.Write({master, kDemuxBus_Audio}, UnitKind::AudioFileOutput, folder / "sound.aiff", kAudioFileAIFFType);
        files.Run();
    }
    EXPECT_TRUE(SameBytes(ReadFile(folder / "copy.dv"), ReadFile(dv)));
    const Bytes expected = DVAudioByFFmpeg(dv, 2);
    for (const char* name : {"sound.wav", "sound.aiff"}) {
        // Both files are decoded to raw big-endian 16-bit samples, so the byte order inside the
        // container, little-endian in WAVE and big-endian in AIFF, has no effect on the
        // comparison.
        EXPECT_TRUE(SameBytes(FFmpeg("-i " + Quote(folder / name) + " -f s16be"), expected)) << name;
    }
}

TEST(DemuxToFiles, ATransportStreamBecomesItsPicturesAndItsAudioFrames) {
    const Path m2t = HDVFixture("hdv.m2t");
    const TempDir folder;
    {
        Graph graph;
        ToFiles files(graph);
        CairnUnit& source = graph.Add(UnitKind::InputFromTSFile);
        source.SetProperty({kCairnUnitProperty_FilePath, Scope::Input, 0}, String::Create(m2t.string()));
        CairnUnit& master = graph.Append(source, UnitKind::MasterDemux);
        // No audio file type is given for either output: the streams are written as they are and
        // compared byte for byte.
        files.Write({master, kDemuxBus_Video}, UnitKind::NativeFileOutput, folder / "pictures.m2v");
        files.Write({master, kDemuxBus_Audio}, UnitKind::NativeFileOutput, folder / "sound.mp2");
        files.Run();
    }
    EXPECT_TRUE(SameBytes(ReadFile(folder / "pictures.m2v"), HDVVideoByFFmpeg(m2t)));
    EXPECT_TRUE(SameBytes(ReadFile(folder / "sound.mp2"), HDVAudioByFFmpeg(m2t)));
}

}  // namespace
}  // namespace Cairn::Testing
