#include <gtest/gtest.h>

#include <cstring>

#include "Platform/Core/Bytes.h"
#include "Platform/Video/GraphicsWorld.h"
#include "Platform/Video/VisualContext.h"
#include "Support/Process.h"
#include "VideoOutputHarness.h"

namespace Cairn::Testing {
namespace {

// A video output without a coordinator, fed from a script.
struct Output {
    Output() : unit(OpenUnit(UnitKind::VideoOutput)), input(*unit) {}
    // The body runs before the members are destroyed, so the unit is closed while its input and
    // screen still exist. Stop and Uninitialize may be refused, for instance if the test never
    // began; CatchStatus keeps such an error from escaping the destructor, which would end the
    // process, and lets Close run.
    ~Output() {
        CatchStatus([&] { unit->Stop(); });
        CatchStatus([&] { unit->Uninitialize(); });
        unit->Close();
    }

    // Set the timebase before this call, since a running unit refuses a new one.
    void Begin() {
        unit->Initialize();
        unit->Start();
    }
    // Gives the error as a status instead of throwing it. kNoErr does not mean that a picture
    // appeared: a disabled output, or one still waiting for a sync frame, returns it too.
    Status Show(const Ref<OrbSampleBuffer>& frame) {
        input.Push(frame);
        return CatchStatus([&] { unit->Pull(); });
    }

    // Must stay declared before the input, which is built from it: members are initialized in the
    // order of their declaration.
    Ref<CairnUnit> unit;
    ScriptedInput input;
    Screen screen;
};

std::vector<int> NumbersOfType(std::size_t count, const std::string& types) {
    std::vector<int> numbers;
    for (std::size_t i = 0; i < count; ++i) {
        if (types.find(NumberedClip()[i].type) != std::string::npos) {
            numbers.push_back(int(NumberedClip()[i].displayIndex));
        }
    }
    return numbers;
}

TEST(VideoOutputUnit, RefusesChangesThatItsStateForbids) {
    Output output;
    Ref<OrbTimebase> timebase = OrbTimebase::Create(Retain(&OrbClock::GetHostTimeClock()));
    const struct {
        PropertyAddress address;
        ByteSpan value;
    } clockSets[] = {{{kCairnUnitProperty_Clock}, std::as_bytes(std::span(&timebase, 1))},
                     {{kCairnUnitProperty_Clock, Scope::Input}, std::as_bytes(std::span("x", 1))}};
    for (const auto& set : clockSets) {
        // The second entry has another scope and a value of a single byte, yet gets the same
        // answer: the clock is refused whatever its scope or size.
        EXPECT_EQ(CatchStatus([&] { output.unit->SetPropertyBytes(set.address, set.value); }), kCairnErr_NotWritable);
    }
    EXPECT_EQ(CatchStatus([&] {
                  output.unit->SetProperty<UInt32>({kCairnUnitProperty_CodecAccuracy, Scope::Input}, 1);
              }),
              kCairnErr_InvalidScope);
    // The scope is accepted here, but one byte is too small for the value, which this property
    // reports as InvalidValue.
    EXPECT_EQ(CatchStatus([&] { output.unit->SetProperty<UInt8>(kCairnUnitProperty_CodecAccuracy, 1); }),
              kCairnErr_InvalidValue);
    output.unit->SetProperty<UInt32>(kCairnUnitProperty_AllowedMaximumDecodeMode, 7);
    EXPECT_EQ(output.unit->GetProperty<UInt32>(kCairnUnitProperty_AllowedMaximumDecodeMode), 7u);
    // Reads as an invalid time as long as no clearing has been asked for.
    EXPECT_FALSE(output.unit->GetProperty<OrbTime>(kCairnUnitProperty_ClearVisualContextAtTime).IsValid());

    output.Begin();
    // With no timebase set, the unit reports the host time clock as its own.
    EXPECT_EQ(output.unit->CopyProperty<OrbClock>(kCairnUnitProperty_Clock).Get(), &OrbClock::GetHostTimeClock());
    EXPECT_EQ(CatchStatus([&] { output.unit->SetProperty(kCairnUnitProperty_Timebase, timebase); }),
              kCairnErr_NotWritable);
    const Ref<CairnOutputCoordinator> coordinator =
        CairnOutputCoordinator::Create(Retain(&OrbClock::GetHostTimeClock()));
    EXPECT_EQ(CatchStatus([&] { output.unit->SetProperty(kCairnUnitProperty_OutputCoordinator, coordinator); }),
              kCairnErr_NotWritable);
    output.unit->Stop();
    // The same timebase that was refused a moment ago is taken once the unit has stopped.
    output.unit->SetProperty(kCairnUnitProperty_Timebase, timebase);
    EXPECT_EQ(output.unit->CopyProperty<OrbTimebase>(kCairnUnitProperty_Timebase), timebase);
}

// The log shows what the new attributes are, values and all.
TEST(VideoOutputUnit, LogsTheWholeOfNewPixelBufferAttributes) {
    // The test runs in two processes. The first gets the rerun's result here, checks its error
    // output and returns; in the rerun there is no result, so control goes on to set the property
    // that is logged.
    if (const auto run = RerunWithPreferences("Debug = 1\nKEL_Unit_Output_Video.Debug = 1")) {
        EXPECT_NE(run->err.find("new attributes:"), std::string::npos) << run->err;
        EXPECT_NE(run->err.find("{Width = 720; PixelFormat = \"2vuy\"}"), std::string::npos) << run->err;
        return;
    }
    Output output;
    output.unit->SetProperty(kCairnUnitProperty_PixelBufferAttributes,
                             Dictionary::Create({{Key("Width"), 720}, {Key("PixelFormat"), "2vuy"}}));
}

TEST(VideoOutputUnit, HoldsNoCoordinatorWhoseTimebaseAlreadyRuns) {
    Presentation running(NumberedFrames(30));
    while (running.coordinator->GetState() < CairnOutputCoordinator::kState_Running) running.Step();

    Output output;
    output.unit->SetProperty(kCairnUnitProperty_OutputCoordinator, running.coordinator);
    // Setting the running coordinator raises no error, so only reading the property back shows
    // that the unit did not keep it.
    EXPECT_EQ(output.unit->CopyProperty<CairnOutputCoordinator>(kCairnUnitProperty_OutputCoordinator), nullptr);
    output.unit->SetProperty(kCairnUnitProperty_Timebase, running.graphTimebase);
    output.unit->SetProperty(kCairnUnitProperty_DisplayCallback, output.screen.Callback());
    output.Begin();
    running.coordinator->Reset();  // heard by no one: the unit shows frames as they come
    EXPECT_EQ(output.Show(running.frames[0]), kNoErr);
    // The list holds one picture, numbered 0, shown during the single pull.
    EXPECT_EQ(output.screen.GetNumbers(), std::vector<int>{0});
}

TEST(VideoOutputUnit, ChecksEachFrameBeforeDecodingIt) {
    Output output;
    output.unit->SetProperty(kCairnUnitProperty_DisplayCallback, output.screen.Callback());
    output.Begin();
    const Buffers frames = NumberedFrames(1);

    const OrbSampleTimingInfo timing = frames[0]->GetSampleTimingInfo(0);
    // The two sizes add up to the original sample, so the data and sizes agree, and the number of
    // samples is what gets the buffer refused.
    const std::size_t sizes[] = {10, frames[0]->GetSampleSize(0) - 10};
    const OrbSampleBuffer::Contents twoSamples{.data = Retain(frames[0]->GetDataBuffer()),
                                               .format = Retain(frames[0]->GetFormatDescription()),
                                               .numSamples = 2,
                                               .timing = std::span(&timing, 1),
                                               .sizes = sizes};
    EXPECT_EQ(output.Show(OrbSampleBuffer::Create(twoSamples)), kCairnErr_BadInputData);

    output.unit->SetProperty<UInt8>(kCairnUnitProperty_OutputEnabled, 0);
    EXPECT_EQ(output.Show(frames[0]), kNoErr);
    output.unit->SetProperty<UInt8>(kCairnUnitProperty_OutputEnabled, 1);
    EXPECT_TRUE(output.screen.GetNumbers().empty()) << "a disabled output ignores its input";
    // An ignored frame must not be kept either: only the vector still holds it.
    EXPECT_EQ(frames[0]->GetRetainCount(), 1);
}

TEST(VideoOutputUnit, NeedsATargetAndThenASyncFrame) {
    Output output;
    output.Begin();
    const Buffers frames = NumberedFrames(40);
    // The unit starts without a target and reports the lack only when a frame arrives; the target
    // may then be set while it runs.
    EXPECT_EQ(output.Show(frames[0]), kCairnErr_WrongState) << "no visual context or display procedure";
    output.unit->SetProperty(kCairnUnitProperty_DisplayCallback, output.screen.Callback());
    // From the first P picture on: it and what follows it cannot start a decoder, the next I picture can.
    std::size_t first = 0;
    while (NumberedClip()[first].type != 'P') ++first;
    std::size_t sync = first;
    while (NumberedClip()[sync].type != 'I') ++sync;
    for (std::size_t i = first; i < frames.size(); ++i) EXPECT_EQ(output.Show(frames[i]), kNoErr);
    // Without a timebase the output runs ahead of time: references shown as they are decoded, B pictures never.
    std::vector<int> expected;
    for (std::size_t i = sync; i < frames.size(); ++i) {
        if (NumberedClip()[i].type != 'B') expected.push_back(int(NumberedClip()[i].displayIndex));
    }
    // Makes sure that the 40 frames hold enough references after the sync frame for the comparison
    // to mean something.
    ASSERT_GT(expected.size(), 3u);
    EXPECT_EQ(output.screen.GetNumbers(), expected);
    for (const auto& frame : frames) EXPECT_EQ(frame->GetRetainCount(), 1);
}

TEST(VideoOutputUnit, ShowsOnlySyncFramesOfARealTimeSourceWithoutACoordinator) {
    Output output;
    output.unit->SetProperty(kCairnUnitProperty_DisplayCallback, output.screen.Callback());
    // This timebase is what sets the test apart from the one before, where P pictures were shown
    // as well.
    output.unit->SetProperty(kCairnUnitProperty_Timebase, OrbTimebase::Create(Retain(&OrbClock::GetHostTimeClock())));
    output.Begin();
    const Buffers frames = NumberedFrames(40);
    for (const auto& frame : frames) EXPECT_EQ(output.Show(frame), kNoErr);
    EXPECT_EQ(output.screen.GetNumbers(), NumbersOfType(frames.size(), "I"));
}

// A new display procedure drops only a session: the graphics world's sequence goes on, and the procedure is not
// called until a change ends the sequence.
TEST(VideoOutputUnit, ANewDisplayProcedureLeavesTheGraphicsWorldsSequenceRunning) {
    const Ref<GWorld> world = GWorld::Create({128, 96}, kCVPixelFormatType_2vuy);
    Output output;
    // The last four numbers are top, left, bottom and right, so 0, 0, 96, 128 covers the whole
    // world of 128 by 96.
    output.unit->SetProperty(kCairnUnitProperty_GraphicsWorld,
                             CairnVideoOutputGraphicsWorld{world.Get(), nullptr, 0, 0, 96, 128});
    output.Begin();
    const Buffers frames = NumberedFrames(40);
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(output.Show(frames[i]), kNoErr);
    output.unit->SetProperty(kCairnUnitProperty_DisplayCallback, output.screen.Callback());
    for (std::size_t i = 20; i < frames.size(); ++i) EXPECT_EQ(output.Show(frames[i]), kNoErr);
    // The last 20 frames were decoded with the procedure already set, and still none reached it.
    EXPECT_TRUE(output.screen.GetNumbers().empty());

    // Same size and pixel format as the first world, so the change of world alone is what ends the
    // sequence.
    const Ref<GWorld> other = GWorld::Create({128, 96}, kCVPixelFormatType_2vuy);
    output.unit->SetProperty(kCairnUnitProperty_GraphicsWorld,
                             CairnVideoOutputGraphicsWorld{other.Get(), nullptr, 0, 0, 96, 128});
    // Feeds the clip again from its start, because the decoder that follows the ended sequence
    // needs a sync frame first.
    for (const auto& frame : NumberedFrames(40)) EXPECT_EQ(output.Show(frame), kNoErr);
    EXPECT_FALSE(output.screen.GetNumbers().empty()) << "a new graphics world ends the sequence: the procedure shows";
}

TEST(VideoOutputUnit, DrawsIntoAGraphicsWorld) {
    const Ref<GWorld> world = GWorld::Create({128, 96}, kCVPixelFormatType_2vuy);
    {
        Output output;
        // Top 48, left 64, bottom 96, right 128: the last two are edges, not a height and width,
        // so the picture fills 64 by 48 pixels at the bottom right.
        output.unit->SetProperty(kCairnUnitProperty_GraphicsWorld,
                                 CairnVideoOutputGraphicsWorld{world.Get(), nullptr, 48, 64, 96, 128});
        output.unit->SetProperty(kCairnUnitProperty_Timebase,
                                 OrbTimebase::Create(Retain(&OrbClock::GetHostTimeClock())));
        output.Begin();
        const Buffers frames = NumberedFrames(40);
        for (const auto& frame : frames) EXPECT_EQ(output.Show(frame), kNoErr);
        output.unit->Stop();  // ends the sequence, so that every frame is done
        for (const auto& frame : frames) EXPECT_EQ(frame->GetRetainCount(), 1);
    }
    // The last I picture, scaled into the bottom right quarter; the rest stays black.
    const std::lock_guard lock(world->GetLock());
    const CVPixelBuffer& pixels = world->GetPixels();
    const Ref<CVPixelBuffer> quarter = CVPixelBuffer::Create({64, 48}, kCVPixelFormatType_2vuy);
    for (std::size_t row = 0; row < 48; ++row) {
        // Copied row by row because the two buffers may pad their rows differently. 2vuy takes two
        // bytes a pixel, so a row of the quarter starts 128 bytes in and is 128 bytes long.
        std::memcpy(quarter->GetBaseAddress() + row * quarter->GetBytesPerRow(),
                    pixels.GetBaseAddress() + (48 + row) * pixels.GetBytesPerRow() + 64 * 2, 64 * 2);
    }
    EXPECT_EQ(NumberIn(*quarter), NumbersOfType(40, "I").back());
    // In 2vuy the second byte is the first pixel's luma, and 0x10 is black in video range: the top
    // left corner was not drawn on.
    EXPECT_EQ(ToUInt8(pixels.GetBytes()[1]), 0x10);
}

TEST(VideoOutputUnit, ClearsTheVisualContextWhenAsked) {
    const Ref<QTVisualContext> context = QTVisualContext::Create();
    Output output;
    EXPECT_EQ(
        CatchStatus([&] { output.unit->SetProperty(kCairnUnitProperty_ClearVisualContextAtTime, kOrbTimeInvalid); }),
        kNoErr)
        << "before the first frame there is nothing to clear";
    output.unit->SetProperty(kCairnUnitProperty_VisualContext, context);
    output.unit->SetProperty(kCairnUnitProperty_Timebase, OrbTimebase::Create(Retain(&OrbClock::GetHostTimeClock())));
    output.Begin();
    ASSERT_EQ(output.Show(NumberedFrames(1)[0]), kNoErr);
    output.unit->SetProperty(kCairnUnitProperty_ClearVisualContextAtTime, kOrbTimeInvalid);
    // The queue holds the picture and, behind it, the empty image that the clearing added.
    ASSERT_EQ(context->GetQueuedImageCount(), 2u);
    // Asked for the present host time, the context gives the later of the two, so an image is
    // returned but carries no picture.
    const std::optional<QTVisualContext::Image> image = context->CopyImageForTime(GetHostTime());
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->picture) << "an empty frame";
}

}  // namespace
}  // namespace Cairn::Testing
