/*
 * Tests two units that spread one input over several outputs: the fan-out, which hands the same
 * buffer to its connected outputs, and the generic demux, which sorts buffers by media type.
 * Fixture opens the unit, connects the outputs a test names and feeds it from a scripted input. A
 * render that finds nothing kept for its output pulls from the input, and what it pulls is also
 * kept for the other connected outputs that should get it. The tests follow this through the pull
 * count and through the retain counts of the buffers.
 */
#include <gtest/gtest.h>

#include "Graph/Bundle.h"
#include "Platform/Host/DemuxBuses.h"
#include "Support/Expect.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

// Any other value, such as 0, gives a buffer without a format description, which the demux test
// uses as input of no known type.
Ref<OrbSampleBuffer> BufferOf(FourCC mediaType) {
    switch (mediaType) {
    case kMediaType_Video: return MakeBuffer({}, OrbFormatDescription::CreateVideo("dvc "_4cc, {720, 480}));
    case kMediaType_Audio:
        return MakeBuffer({}, OrbFormatDescription::CreateAudio({.mSampleRate = 48000, .mFormatID = "lpcm"_4cc}));
    case kMediaType_Muxed: return MakeBuffer({}, OrbFormatDescription::CreateMuxed(kMuxedStreamType_DV));
    default: return MakeBuffer({});
    }
}

struct Fixture {
    // Outputs left out of the list are not connected, which the tests of dropped buffers rely on.
    Fixture(UnitKind kind, std::initializer_list<UInt32> connected) : unit(OpenUnit(kind)), input(*unit) {
        for (const UInt32 bus : connected) unit->SetOutputConnectionState(bus, true);
    }

    // Members are built in the order they are declared, so unit has to stand before input, whose
    // constructor takes the opened unit.
    const Ref<CairnUnit> unit;
    ScriptedInput input;
};

TEST(FanOut, EveryConnectedOutputGetsTheSameBuffer) {
    Fixture fanOut(UnitKind::FanOut, {0, 1});
    const Ref<OrbSampleBuffer> buffer = BufferOf(kMediaType_Video);
    fanOut.input.Push(buffer);

    const RenderResult second = fanOut.unit->Render(1);
    // The three references are the test's, the one in second and the one kept for output 0, which
    // has not rendered yet.
    EXPECT_EQ(buffer->GetRetainCount(), 3);
    const RenderResult first = fanOut.unit->Render(0);
    EXPECT_EQ(first.buffer, buffer);
    EXPECT_EQ(second.buffer, buffer);
    // The render of output 1 pulled; the render of output 0 was answered from what that pull left
    // behind.
    EXPECT_EQ(fanOut.input.GetPullCount(), 1);
}

TEST(FanOut, AnOutputThatNobodyTakesGetsNothing) {
    Fixture fanOut(UnitKind::FanOut, {1});
    const Ref<OrbSampleBuffer> buffer = BufferOf(kMediaType_Audio);
    fanOut.input.Push(buffer);
    fanOut.input.Push(BufferOf(kMediaType_Audio));

    EXPECT_FALSE(fanOut.unit->Render(0).buffer);  // it pulls, and keeps nothing for itself
    // One reference is the test's and one is kept for output 1. Had the unit kept the buffer for
    // output 0 as well, there would be three.
    EXPECT_EQ(buffer->GetRetainCount(), 2);
    EXPECT_EQ(fanOut.unit->Render(1).buffer, buffer);
    // The first buffer was already waiting for output 1, so this second render is the one that
    // reaches the second buffer.
    EXPECT_TRUE(fanOut.unit->Render(1).buffer);
    EXPECT_EQ(fanOut.unit->GetProperty<Status>(kCairnUnitProperty_LastRenderError), kNoErr);
}

TEST(FanOut, TheHostChoosesHowManyOutputsThereAre) {
    Fixture fanOut(UnitKind::FanOut, {});
    const PropertyAddress outputs{kCairnUnitProperty_ElementCount, Scope::Output};
    EXPECT_TRUE(fanOut.unit->GetPropertyInfo(outputs).writable);
    fanOut.unit->SetProperty<UInt32>(outputs, 4);
    EXPECT_EQ(fanOut.unit->GetProperty<UInt32>(outputs), 4u);

    // The outputs are connected before the first render, since a buffer pulled earlier would not
    // be kept for them. One pushed buffer then has to serve all four renders.
    for (UInt32 bus = 0; bus < 4; ++bus) fanOut.unit->SetOutputConnectionState(bus, true);
    fanOut.input.Push(BufferOf(kMediaType_Muxed));
    for (UInt32 bus = 0; bus < 4; ++bus) EXPECT_TRUE(fanOut.unit->Render(bus).buffer) << bus;

    // Only the number of outputs is up to the host: the same property in the input scope reports
    // itself as not writable and refuses the change.
    EXPECT_STATUS(kCairnErr_NotWritable, fanOut.unit->SetProperty<UInt32>({outputs.id, Scope::Input}, 2));
    EXPECT_FALSE(fanOut.unit->GetPropertyInfo({outputs.id, Scope::Input}).writable);
}

TEST(FanOut, OutputsThatRemainKeepTheirNamesAndLimits) {
    Fixture fanOut(UnitKind::FanOut, {});
    const PropertyAddress outputs{kCairnUnitProperty_ElementCount, Scope::Output};
    const PropertyAddress name{kCairnUnitProperty_ElementName, Scope::Output, 1};
    const auto limitOf = [&](UInt32 bus) {
        return fanOut.unit->GetProperty<CairnUnitQueueLimit>(
            {kCairnUnitProperty_SuggestedQueueLimit, Scope::Output, bus});
    };
    const CairnUnitQueueLimit limit{OrbTime::Make(1, 1), 30};
    fanOut.unit->SetProperty({kCairnUnitProperty_SuggestedQueueLimit, Scope::Output, 1}, limit);
    fanOut.unit->SetProperty(name, String::Create("file"));

    // The count goes up to 5 and then down to 2, so output 1 lives through both changes while
    // output 4 is made new, with a default limit, and taken away again.
    fanOut.unit->SetProperty<UInt32>(outputs, 5);
    EXPECT_EQ(limitOf(1), limit);
    EXPECT_EQ(limitOf(4), CairnUnitQueueLimit{});
    fanOut.unit->SetProperty<UInt32>(outputs, 2);
    EXPECT_EQ(limitOf(1), limit);
    EXPECT_EQ(fanOut.unit->CopyProperty<String>(name)->GetText(), "file");
    // With two outputs left the valid numbers are 0 and 1, so asking for output 2 fails.
    EXPECT_STATUS(kCairnErr_InvalidElement, limitOf(2));
}

// A saved state may name outputs that the unit does not have yet; they come with a queue and a limit of their own.
TEST(FanOut, ASavedStateThatNamesAFurtherOutputMakesItWhole) {
    Fixture fanOut(UnitKind::FanOut, {});
    Ref<Dictionary> state = fanOut.unit->CopyProperty<Dictionary>(kCairnUnitProperty_ClassInfo);
    // The inner key is the number of an output. Naming output 3 makes the unit grow to 3 + 1 = 4
    // outputs.
    state->Set(Key("element-name"),
               Dictionary::Create({{Key("2"), Dictionary::Create({{Key("3"), String::Create("monitor")}})}}));
    fanOut.unit->SetProperty(kCairnUnitProperty_ClassInfo, state);
    ASSERT_EQ(fanOut.unit->GetProperty<UInt32>({kCairnUnitProperty_ElementCount, Scope::Output}), 4u);

    const CairnUnitQueueLimit limit{kOrbTimeInvalid, 1};
    fanOut.unit->SetProperty({kCairnUnitProperty_SuggestedQueueLimit, Scope::Output, 3}, limit);
    // The limit is set as a suggestion and read back as the limit in force, which shows that the
    // new output really has one.
    EXPECT_EQ(fanOut.unit->GetProperty<CairnUnitQueueLimit>({kCairnUnitProperty_QueueLimit, Scope::Output, 3}), limit);
    fanOut.unit->SetOutputConnectionState(3, true);
    const Ref<OrbSampleBuffer> buffer = BufferOf(kMediaType_Video);
    fanOut.input.Push(buffer);
    EXPECT_EQ(fanOut.unit->Render(3).buffer, buffer);
}

TEST(GenericAVDemux, SortsBuffersByTheirMediaType) {
    Fixture demux(UnitKind::GenericAVDemux, {kDemuxBus_Muxed, kDemuxBus_Video, kDemuxBus_Audio});
    for (UInt32 bus = 0; bus < kDemuxBusCount; ++bus) {
        EXPECT_EQ(demux.unit->GetProperty<FourCC>({kCairnUnitProperty_BusMediaType, Scope::Output, bus}),
                  kDemuxBusMediaTypes[bus]);
    }
    EXPECT_EQ(demux.unit->GetProperty<FourCC>({kCairnUnitProperty_BusMediaType, Scope::Input}), kMediaType_Any);

    const Ref<OrbSampleBuffer> video = BufferOf(kMediaType_Video);
    const Ref<OrbSampleBuffer> audio = BufferOf(kMediaType_Audio);
    // The order of these four inputs, muxed, undescribed, video, audio, gives the positions in the
    // expected lists below.
    demux.input.Push(BufferOf(kMediaType_Muxed));
    demux.input.Push(BufferOf(0));  // no description at all
    demux.input.Push(video);
    demux.input.Push(audio);

    // Every output answers each input once, most of them with nothing.
    const auto renders = [&](UInt32 bus) {
        Buffers out;
        for (int i = 0; i < 4; ++i) out.push_back(demux.unit->Render(bus).buffer);
        return out;
    };
    // These four renders pull all the inputs. The audio and muxed outputs are asked afterwards and
    // live on what was kept for them, an empty answer for each input included.
    const Buffers videoOut = renders(kDemuxBus_Video);
    EXPECT_EQ(videoOut, (Buffers{nullptr, nullptr, video, nullptr}));
    EXPECT_EQ(video->GetRetainCount(), 2);  // the test's and the one handed out
    EXPECT_EQ(renders(kDemuxBus_Audio), (Buffers{nullptr, nullptr, nullptr, audio}));
    // Buffers(4) is four null references: the muxed output hands out nothing here, not even for
    // the muxed buffer.
    EXPECT_EQ(renders(kDemuxBus_Muxed), Buffers(4));
    // Twelve renders, four on each output, cost only four pulls.
    EXPECT_EQ(demux.input.GetPullCount(), 4);
}

TEST(GenericAVDemux, VideoForAnOutputThatNobodyTakesIsDropped) {
    Fixture demux(UnitKind::GenericAVDemux, {kDemuxBus_Audio});
    const Ref<OrbSampleBuffer> video = BufferOf(kMediaType_Video);
    demux.input.Push(video);
    demux.input.Push(BufferOf(kMediaType_Audio));

    // This render pulls the video buffer and answers with nothing; it does not go on pulling until
    // audio turns up.
    EXPECT_FALSE(demux.unit->Render(kDemuxBus_Audio).buffer);
    // Only the test's own reference is left, so nothing was kept for the unconnected video output.
    EXPECT_EQ(video->GetRetainCount(), 1);
    EXPECT_TRUE(demux.unit->Render(kDemuxBus_Audio).buffer);
    EXPECT_EQ(demux.input.GetPullCount(), 2);
}

}  // namespace
}  // namespace Cairn::Testing
