/*
 * Drives the plug-in input unit with a client that follows a script, and checks what each render
 * gives and that the client's memory comes back. RenderAll opens a unit, installs the client's
 * callbacks, renders a fixed number of times and returns the buffers and statuses. Buffers made
 * from the client's media keep its blocks in use, so the tests let the Rendered go out of scope
 * before they compare releases with blocks handed out. The client has to outlive both the unit and
 * those buffers, since the release callback writes into it.
 */
#include <gtest/gtest.h>

#include "Platform/Host/PlugInInput.h"
#include "Platform/Video/ImageDescription.h"
#include "Support/Expect.h"
#include "Support/Units.h"

namespace Cairn::Testing {
namespace {

// Hands out what a script says, in memory of its own, and counts every block that comes back.
class ScriptedClient {
public:
    // One render's media, before its memory is filled in.
    struct Step {
        // By default a step hands out both media without their descriptions. A status other than
        // kNoErr makes the step hand out nothing, whatever the other fields say.
        bool video = true;
        bool audio = true;
        bool formats = false;
        std::function<void(CairnPlugInMediaSpecifier&)> change;
        Status status = kNoErr;
    };

    explicit ScriptedClient(std::vector<Step> script) : mScript(std::move(script)) {}

    // The client passes its own address as refCon, and Next stores it as the first release
    // argument of each medium, so both static functions can find their way back to the object.
    CairnPlugInCallbacks GetCallbacks() { return {Callback, this, nullptr, Release, Release}; }
    int handedOut = 0;
    int nextMediaCalls = 0;
    std::map<void*, int> releases;  // by block

    int Released() const {
        int count = 0;
        for (const auto& [block, times] : releases) count += times;
        return count;
    }
    // This holds for an empty map as well, so the tests use it together with a comparison of
    // Released and handedOut. If two blocks went out and one came back twice, the totals would
    // agree and only this check would fail.
    bool EachReleasedOnce() const {
        return std::ranges::all_of(releases, [](const auto& entry) { return entry.second == 1; });
    }

private:
    static Status Callback(UInt32 selector, void*, void* out, void* refCon, void*) {
        auto& client = *static_cast<ScriptedClient*>(refCon);
        // Any other selector succeeds without effect, so the script advances only when media is
        // asked for.
        if (selector != kCairnPlugInSelector_NextMedia) return kNoErr;
        return client.Next(*static_cast<CairnPlugInMediaSpecifier*>(out));
    }
    static void Release(void* client, void*, void* memory, UInt32) {
        ++static_cast<ScriptedClient*>(client)->releases[memory];
    }

    Status Next(CairnPlugInMediaSpecifier& media) {
        ++nextMediaCalls;
        // The call has been counted by now, so asking again after the end of the script shows up
        // in nextMediaCalls.
        if (mNext >= mScript.size()) return -1;
        const Step& step = mScript[mNext];
        // The position in the script serves as the media time, and it moves on even when the step
        // fails. Step 1 gives video at 1/25 s and audio at 1920/48000 s, which is the same moment.
        const auto time = static_cast<SInt64>(mNext++);
        if (step.status != kNoErr) return step.status;
        if (step.video) {
            mMemory.push_back(std::make_unique<Bytes>(RandomBytes(1000)));
            media.mVideoFrame = mMemory.back()->data();
            media.mVideoFrameSize = 1000;
            media.mVideoPresentationTime = time;
            media.mVideoDecodeTime = kCairnPlugInNoDecodeTime;
            media.mVideoDuration = 1;
            media.mVideoTimeScale = 25;
            media.mVideoReleaseArgument1 = this;
            ++handedOut;
        }
        if (step.audio) {
            mMemory.push_back(std::make_unique<Bytes>(RandomBytes(1920 * 4)));
            // The list refers to two channels' data in the block just pushed: 1920 packets of 4
            // bytes, two 16-bit samples each.
            mBuffers.push_back(std::make_unique<AudioBufferList>(AudioBufferList{{2, *mMemory.back()}}));
            media.mAudioBuffers = mBuffers.back().get();
            media.mNumAudioPackets = 1920;
            media.mAudioPresentationTime = time * 1920;
            media.mAudioDecodeTime = -1;
            media.mAudioDuration = 1920;
            media.mAudioTimeScale = 48000;
            media.mAudioReleaseArgument1 = this;
            ++handedOut;
        }
        if (step.formats) {
            media.mVideoImageDescription = &mImage;
            media.mAudioStreamDescription = &mAudioFormat;
            media.mAudioStreamDescriptionSize = sizeof(mAudioFormat);
        }
        // This runs last, so it can overrule any field set above. The blocks are already counted
        // in handedOut by then, which means that one with a spoilt size or duration is still
        // expected back.
        if (step.change) step.change(media);
        return kNoErr;
    }

    std::vector<Step> mScript;
    std::size_t mNext = 0;
    // Blocks stay allocated as long as the client lives, even after their release. Each therefore
    // keeps an address of its own, and no count in the releases map can mix up two blocks that
    // followed each other in the same memory.
    std::vector<std::unique_ptr<Bytes>> mMemory;
    std::vector<std::unique_ptr<AudioBufferList>> mBuffers;
    // mImage takes a pointer to this description's bytes when it is built, so this member has to
    // be declared before it.
    const ImageDescription mDescription{"2vuy"_4cc, {20, 25}};
    const CairnPlugInImageDescription mImage{mDescription.GetBytes().data(),
                                             static_cast<UInt32>(mDescription.GetBytes().size())};
    const AudioStreamBasicDescription mAudioFormat =
        AudioStreamBasicDescription::PCM(48000, 2, 16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);
};

struct Rendered {
    std::vector<RenderResult> results;
    std::vector<Status> statuses;
    Status callbackError = kNoErr;
};

// Callbacks and media set must both be in place before Initialize, which refuses to go on without
// them. The unit is local to this function, while the buffers live on in the result.
Rendered RenderAll(ScriptedClient& client, int renders) {
    Rendered rendered;
    const Ref<CairnUnit> unit = OpenUnit(UnitKind::PlugInInput);
    unit->SetProperty({kCairnUnitProperty_PlugInCallback, Scope::Global, 0}, client.GetCallbacks());
    unit->SetProperty({kCairnUnitProperty_PlugInMediaSet, Scope::Global, 0},
                      Array::Create({Array::Create({Dictionary::Create({{Key("Kind"), "test"}})})}));
    unit->Initialize();
    unit->Start();
    for (int i = 0; i < renders; ++i) {
        RenderResult result;
        // A render that throws leaves its result as constructed and is still pushed, so results
        // and statuses share one index.
        rendered.statuses.push_back(CatchStatus([&] { result = unit->Render(0); }));
        rendered.results.push_back(std::move(result));
    }
    rendered.callbackError = unit->GetProperty<Status>({kCairnUnitProperty_PlugInCallbackError, Scope::Global, 0});
    unit->Stop();
    unit->Uninitialize();
    return rendered;
}

TEST(PlugInInput, AudioComesFirstAndItsVideoAtTheNextRenderWithoutAskingTheClient) {
    // The second step brings no descriptions, so the ones from the first have to remain in force
    // for its audio and video.
    ScriptedClient client({{.formats = true}, {}});
    {
        const Rendered rendered = RenderAll(client, 6);
        // Renders 0 and 2 ask the client and give the audio, 1 and 3 give the video kept from the
        // same media, 4 meets the client's -1 and 5 reports the end. None of the six throws.
        ASSERT_EQ(rendered.statuses, (std::vector<Status>(6, kNoErr)));
        const auto type = [&](int i) { return rendered.results[i].buffer->GetFormatDescription()->GetMediaType(); };
        EXPECT_EQ(type(0), kMediaType_Audio);
        EXPECT_EQ(type(1), kMediaType_Video);
        EXPECT_EQ(type(2), kMediaType_Audio);
        EXPECT_EQ(type(3), kMediaType_Video);
        EXPECT_EQ(rendered.results[4].buffer, nullptr) << "the client's -1 ends the stream";
        EXPECT_EQ(rendered.results[5].flags, kEndOfStream);
        EXPECT_EQ(rendered.callbackError, -1) << "the end was a failure of the client";
        EXPECT_EQ(client.nextMediaCalls, 3) << "none for the pending video, none after the failure";
        EXPECT_EQ(rendered.results[2].buffer->GetSequenceNumber(), 1u);
        EXPECT_EQ(rendered.results[3].buffer->GetPresentationTimeStamp(), OrbTime::Make(1, 25));
        EXPECT_EQ(client.Released(), 0) << "the test still holds the buffers";
    }
    EXPECT_EQ(client.Released(), client.handedOut);
    EXPECT_TRUE(client.EachReleasedOnce());
}

TEST(PlugInInput, EveryBlockGoesBackExactlyOnceAlsoWhenItCannotBeUsed) {
    using Step = ScriptedClient::Step;
    const auto descriptionSize = [](UInt32 size) {
        return [size](CairnPlugInMediaSpecifier& media) { media.mAudioStreamDescriptionSize = size; };
    };
    // Each script has a single step, so the later renders can find no more than a video left
    // pending and then the -1 of the client. Some cases fail the render and others only yield
    // nothing usable, but the count of blocks has to match in all of them.
    const struct {
        const char* what;
        std::vector<Step> script;
        Status failure;  // of the first render
    } cases[] = {
        {"a stream description of 36 bytes",
         {{.formats = true, .change = descriptionSize(36)}},
         kCairnErr_BadInputData},
        {"no descriptions yet", {{}}, kNoErr},
        {"a duration of 0",
         {{.formats = true, .change = [](auto& m) { m.mAudioDuration = 0; }}},
         kCairnErr_BadDuration},
        {"a negative video time",
         {{.formats = true, .change = [](auto& m) { m.mVideoPresentationTime = -5; }}},
         kCairnErr_BadDuration},
        {"variable sizes without packet descriptions",
         {{.formats = true,
           .change =
               [](CairnPlugInMediaSpecifier& m) {
                   // The specifier keeps a pointer to this description, which has to stay valid
                   // after the lambda returns, hence static. It states no size for a packet, so
                   // the 3 packets could only be told apart by packet descriptions.
                   static const AudioStreamBasicDescription aac{.mSampleRate = 48000,
                                                                .mFormatID = kAudioFormatAAC,
                                                                .mFramesPerPacket = 1024,
                                                                .mChannelsPerFrame = 2};
                   m.mAudioStreamDescription = &aac;
                   m.mNumAudioPackets = 3;
               }}},
         kCairnErr_NoPacketDescriptions},
        {"a video frame of no bytes",
         {{.audio = false, .formats = true, .change = [](auto& m) { m.mVideoFrameSize = 0; }}},
         kNoErr},
        {"a client that fails", {{.status = kCairnErr_BadInputData}}, kNoErr},
    };
    for (const auto& c : cases) {
        ScriptedClient client(c.script);
        {
            // Buffers that were made give their blocks back at the end of this scope, which makes
            // the counts below final.
            const Rendered rendered = RenderAll(client, 3);
            EXPECT_EQ(rendered.statuses[0], c.failure) << c.what;
        }
        EXPECT_EQ(client.Released(), client.handedOut) << c.what;
        EXPECT_TRUE(client.EachReleasedOnce()) << c.what;
    }
}

TEST(PlugInInput, AFailedAudioBufferMarksTheNextOneThatSucceeds) {
    // With audio alone no video is left pending, so every render asks the client and the three
    // steps line up with the three renders.
    ScriptedClient client(
        {{.video = false,
          .formats = true,
          .change = [](CairnPlugInMediaSpecifier& m) { m.mAudioStreamDescriptionSize = 36; }},
         {.video = false, .formats = true, .change = [](CairnPlugInMediaSpecifier& m) { m.mAudioDuration = 0; }},
         {.video = false, .formats = true}});
    const Rendered rendered = RenderAll(client, 3);
    EXPECT_EQ(rendered.statuses[0], kCairnErr_BadInputData);
    EXPECT_EQ(rendered.statuses[1], kCairnErr_BadDuration);
    ASSERT_NE(rendered.results[2].buffer, nullptr);
    // Two failures in a row leave one mark, on the first buffer that gets through. The media
    // refused for its description took no sequence number, the one with a duration of 0 used up
    // number 0, and this one gets 1.
    EXPECT_EQ(rendered.results[2].buffer->GetDiscontinuityFlags(), kDiscontinuity_Error);
    EXPECT_EQ(rendered.results[2].buffer->GetSequenceNumber(), 1u) << "the media with bad times was counted";
}

TEST(PlugInInput, InitializeWantsACallbackAndAMediaSet) {
    const Ref<CairnUnit> unit = OpenUnit(UnitKind::PlugInInput);
    // A failed Initialize leaves the unit usable: the same one is given its properties and tried
    // again below.
    EXPECT_STATUS(kCairnErr_ObjectMissing, unit->Initialize());
    ScriptedClient client({});
    unit->SetProperty({kCairnUnitProperty_PlugInCallback, Scope::Global, 0}, client.GetCallbacks());
    unit->SetProperty({kCairnUnitProperty_PlugInMediaSet, Scope::Global, 0}, Array::Create());
    EXPECT_STATUS(kCairnErr_ObjectMissing, unit->Initialize()) << "an empty set copies to none";
    // Setting the pair raises no error, but reading it gives 0 and 1 and not the 7 and 0 that were
    // written.
    unit->SetProperty({kCairnUnitProperty_PlugInClientPairA, Scope::Global, 0}, CairnPlugInClientPair{7, 0});
    const auto pair =
        unit->GetProperty<CairnPlugInClientPair>({kCairnUnitProperty_PlugInClientPairA, Scope::Global, 0});
    EXPECT_EQ(pair.first, 0);
    EXPECT_EQ(pair.second, 1);
}

}  // namespace
}  // namespace Cairn::Testing
