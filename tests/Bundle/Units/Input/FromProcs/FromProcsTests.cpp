/*
 * Runs KELUInputFromProcs through the public CairnUnit calls, with a test client behind its
 * callback record. A Client hands out a CairnProducerCallbacks whose refCon is the Client itself,
 * and Install sets that record as a property on a unit from OpenInput or OpenTestUnit. The tests
 * then compare the unit's answers with what the client wrote down or stored. The record points at
 * the Client without owning it, and the unit still calls back while it is being released, so the
 * client is declared before the unit and outlives it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "Bundle/KELUPublic/TestUnits.h"
#include "Bundle/Units/Input/FromProcs/KEL_Unit_Input_FromProcs.h"
#include "Support/Expect.h"
#include "Support/Units.h"

namespace KEL::Unit::Testing {
namespace {

using Cairn::Testing::MakeBuffer;

// A client that writes down each call and answers from its fields.
struct Client {
    // One function per callback name, because a plain function pointer could not tell which
    // callback it stands for. The comparison with failing is by text, so an empty failing lets all
    // of them succeed.
    template <const char* name>
    static Status Note(void* refCon) {
        auto& client = *static_cast<Client*>(refCon);
        client.calls += std::string(client.calls.empty() ? "" : " ") + name;
        return client.failing == name ? kCairnErr_WrongState : kNoErr;
    }

    // Hands over a new buffer on every call, whatever the flags are, and passes its reference to
    // the caller through Detach. It writes nothing to calls, which is why renders leave no trace
    // in the expected texts.
    static Status Render(void* refCon, UInt32, UInt32, UInt32* ioFlags, OrbSampleBuffer** buffer) {
        auto& client = *static_cast<Client*>(refCon);
        *ioFlags = client.renderFlags;
        *buffer = MakeBuffer({}).Detach();
        return kNoErr;
    }

    // The copied Ref is detached, so the caller gets a reference of its own and the client keeps
    // its one.
    static Array* Formats(void* refCon, UInt32) { return Ref(static_cast<Client*>(refCon)->formats).Detach(); }

    // The answer is a fixed 42 and not the word that SetProperty stores, so reading and writing
    // are checked apart.
    static Status GetProperty(void*, UInt32 id, Scope, UInt32, void* data) {
        if (id != kClientProperty) return kCairnErr_InvalidProperty;
        *static_cast<UInt32*>(data) = 42;
        return kNoErr;
    }
    // The id is checked before the size, since the two errors are treated differently: an unknown
    // id lets the unit try, while a wrong size is the final answer.
    static Status SetProperty(void* refCon, UInt32 id, Scope, UInt32, const void* data, UInt32 size) {
        if (id != kClientProperty) return kCairnErr_InvalidProperty;
        if (size != sizeof(UInt32)) return kCairnErr_InvalidValue;
        std::memcpy(&static_cast<Client*>(refCon)->word, data, size);
        return kNoErr;
    }
    static Status GetPropertyInfo(void*, UInt32 id, Scope, UInt32, UInt32* size, bool* writable) {
        if (id != kClientProperty) return kCairnErr_InvalidProperty;
        *size = sizeof(UInt32);
        *writable = false;
        return kNoErr;
    }

    // The record holds this as its refCon, so the Client must not move while a unit has it. The
    // version is not named here and keeps its default.
    CairnProducerCallbacks Record() {
        return {.refCon = this,
                .render = Render,
                .initialize = Note<kInitialize>,
                .uninitialize = Note<kUninitialize>,
                .start = Note<kStart>,
                .stop = Note<kStop>,
                .reset = Note<kReset>,
                .deallocate = Note<kDeallocate>,
                .copyAvailableFormats = Formats,
                .getPropertyInfo = GetPropertyInfo,
                .getProperty = GetProperty,
                .setProperty = SetProperty};
    }

    // These are static arrays because Note takes their addresses as template arguments, which a
    // string literal cannot supply.
    static constexpr char kInitialize[] = "initialize", kUninitialize[] = "uninitialize", kStart[] = "start",
                          kStop[] = "stop", kReset[] = "reset", kDeallocate[] = "deallocate";
    static constexpr UInt32 kClientProperty = 90000;

    std::string calls;
    // The name of the callback that answers kCairnErr_WrongState; it is written down in calls all
    // the same.
    std::string failing;
    UInt32 renderFlags = 0;
    Ref<Array> formats;
    UInt32 word = 0;
};

Ref<CairnUnit> OpenInput() {
    return OpenTestUnit<KELUInputFromProcs, 1u>();
}

// A size below the full one passes just the front of the record, as a client with a shorter struct
// would. It must not exceed the size of the record, since first() requires that.
void Install(CairnUnit& unit, const CairnProducerCallbacks& record, std::size_t size = sizeof(CairnProducerCallbacks)) {
    unit.SetPropertyBytes(kCairnUnitProperty_ProducerCallbacks, std::as_bytes(std::span(&record, 1)).first(size));
}

TEST(ClientEdgeInput, TheClientSeesTheLifecycleInItsOrder) {
    Client client;
    Ref<CairnUnit> unit = OpenInput();
    Install(*unit, client.Record());
    unit->Initialize();
    unit->Start();
    EXPECT_TRUE(unit->Render().buffer);
    unit->Stop();
    unit->Uninitialize();
    // Dropping the last reference here makes the closing calls happen before the comparison.
    unit = nullptr;
    // Uninitialize accounts for "uninitialize stop reset", and the release adds "stop deallocate".
    // So stop reaches the client three times for one Start, and a client has to bear a stop when
    // it is not running.
    EXPECT_EQ(client.calls, "initialize start stop uninitialize stop reset stop deallocate");
}

TEST(ClientEdgeInput, MissingAndFailingCallbacksAreAnswered) {
    Client client;
    const Ref<CairnUnit> unit = OpenInput();
    // Without a record the unit cannot be initialized, so Render finds it uninitialized, while the
    // other calls report that the configuration is missing.
    EXPECT_STATUS(kCairnErr_InvalidValue, unit->Initialize());
    EXPECT_STATUS(kCairnErr_Uninitialized, unit->Render());
    EXPECT_STATUS(kCairnErr_NotConfigured, unit->Start());
    EXPECT_STATUS(kCairnErr_NotConfigured, unit->Reset());
    EXPECT_STATUS(kCairnErr_NotConfigured, unit->SourceCanRenderNow());

    Install(*unit, client.Record());
    client.failing = Client::kStart;
    // Start reaches the client even though the unit is not initialized yet, and the client's error
    // comes back to the caller.
    EXPECT_STATUS(kCairnErr_WrongState, unit->Start());
    client.failing = Client::kUninitialize;  // only written down
    unit->Initialize();
    EXPECT_STATUS(kNoErr, unit->Uninitialize());
    // The failing uninitialize does not cut short the stop and reset that come after it.
    EXPECT_EQ(client.calls, "start initialize uninitialize stop reset");
}

TEST(ClientEdgeInput, TakesAShorterRecordAndIgnoresRepeatsOfTheSame) {
    ListenerLog log;
    Client client;
    const Ref<CairnUnit> unit = OpenInput();
    log.Listen(*unit, kCairnUnitProperty_ProducerCallbacks);

    CairnProducerCallbacks first = client.Record();
    first.version = 1;
    // The record ends just before getPropertyInfo, so that callback and those after it are not
    // among the bytes passed.
    const std::size_t withoutProperties = offsetof(CairnProducerCallbacks, getPropertyInfo);
    Install(*unit, first, withoutProperties);
    const auto stored = unit->GetProperty<CairnProducerCallbacks>(kCairnUnitProperty_ProducerCallbacks);
    EXPECT_EQ(stored.render, first.render);
    // The callback is set in first but lies beyond the size given, so it has to read back as null.
    EXPECT_EQ(stored.getProperty, nullptr);
    EXPECT_STATUS(kCairnErr_InvalidProperty, unit->GetPropertyInfo(Client::kClientProperty));
    EXPECT_EQ(log.calls.size(), 2u);  // the unit's own announcement and the dispatcher's

    Install(*unit, first, withoutProperties);
    EXPECT_EQ(log.calls.size(), 2u);  // the same record changes nothing, and nobody hears of it

    Install(*unit, client.Record());
    EXPECT_EQ(log.calls.size(), 4u);
    EXPECT_EQ(unit->GetProperty<UInt32>(Client::kClientProperty), 42u);
    EXPECT_STATUS(kCairnErr_InvalidValue, Install(*unit, client.Record(), 3));
    CairnProducerCallbacks third = client.Record();
    third.version = 3;
    EXPECT_STATUS(kCairnErr_InvalidValue, Install(*unit, third));
    EXPECT_STATUS(kCairnErr_InvalidScope,
                  unit->SetProperty({kCairnUnitProperty_ProducerCallbacks, Scope::Output}, client.Record()));
    unit->Initialize();
    // This record equals the one in place and is refused all the same: once initialized, the unit
    // does not let a repeat pass quietly.
    EXPECT_STATUS(kCairnErr_NotWritable, Install(*unit, client.Record()));
    EXPECT_STATUS(kCairnErr_NotWritable, unit->SetProperty<OrbClock*>(kCairnUnitProperty_Clock, nullptr));
    unit->Uninitialize();
}

// The client answers first; what it does not know goes to the unit, and what it refuses stays refused.
TEST(ClientEdgeInput, AClientSetsItsOwnPropertiesAndTheRestGoToTheUnit) {
    ListenerLog log;
    Client client;
    const Ref<CairnUnit> unit = OpenInput();
    Install(*unit, client.Record());
    log.Listen(*unit, Client::kClientProperty);

    unit->SetProperty<UInt32>(Client::kClientProperty, 7);
    EXPECT_EQ(client.word, 7u);
    EXPECT_EQ(log.CountOf(Client::kClientProperty), 2) << "the unit's own announcement and the dispatcher's";
    // One byte instead of four: the client refuses the size, and a refused set is not announced,
    // so the count stays at 2.
    EXPECT_STATUS(kCairnErr_InvalidValue, unit->SetProperty<UInt8>(Client::kClientProperty, 1));
    EXPECT_EQ(log.CountOf(Client::kClientProperty), 2);

    EXPECT_STATUS(kCairnErr_NotWritable,  // the source base's answer
                  unit->SetProperty<Array*>({kCairnUnitProperty_AvailableFormats, Scope::Output}, nullptr));
    EXPECT_STATUS(kCairnErr_InvalidProperty, unit->SetProperty<UInt32>(Client::kClientProperty + 1, 1));
}

TEST(ClientEdgeInput, PassesTheEndButNotARequestToPullAgain) {
    Client client;
    const Ref<CairnUnit> unit = OpenInput();
    Install(*unit, client.Record());
    client.renderFlags = kPullAgain | kEndOfStream;
    EXPECT_EQ(unit->Render().flags, kEndOfStream);
    EXPECT_STATUS(kCairnErr_InvalidElement, unit->Render(1));
}

TEST(ClientEdgeInput, AnOutputTakesTheMediaTypeThatAllItsFormatsShare) {
    const auto video = OrbFormatDescription::CreateVideo("dvc "_4cc, {720, 480});
    const auto audio = OrbFormatDescription::CreateAudio({.mSampleRate = 48000, .mFormatID = "lpcm"_4cc});
    // Mixed media types give Any, two video formats give Video, and an empty list gives Any
    // because it has no type to share.
    const struct {
        std::vector<Value> formats;
        FourCC type;
    } cases[] = {{{video, audio}, kMediaType_Any}, {{video, video}, kMediaType_Video}, {{}, kMediaType_Any}};
    for (const auto& c : cases) {
        Client client;
        client.formats = Array::Create(c.formats);
        const Ref<CairnUnit> unit = OpenInput();
        Install(*unit, client.Record());
        EXPECT_EQ(unit->GetProperty<FourCC>({kCairnUnitProperty_BusMediaType, Scope::Output, 0}), c.type);
    }
}

TEST(ClientEdgeInput, AClientsRequestIsAnnouncedOnItsOwnThread) {
    Client client;
    const Ref<CairnUnit> unit = OpenInput();
    Install(*unit, client.Record());
    // Static, because the listener is passed as a plain function pointer and so its lambda cannot
    // capture.
    static std::thread::id sListenerThread;
    const auto listener = [](void*, CairnUnit*, UInt32, Scope, UInt32) {
        sListenerThread = std::this_thread::get_id();
    };
    unit->AddPropertyListener(kCairnUnitProperty_RenderRequested, listener, nullptr);

    const auto request = unit->GetProperty<CairnRequestRenderCallback>(kCairnUnitProperty_RequestRenderCallback);
    std::thread clientThread([&] { request.proc(request.refCon); });
    // Read before join, because a joined thread has the default id. That is also what
    // sListenerThread starts with, so a listener that was not called would then pass the test.
    const std::thread::id clientId = clientThread.get_id();
    clientThread.join();
    EXPECT_EQ(sListenerThread, clientId);
    EXPECT_EQ(unit->GetProperty<UInt8>(kCairnUnitProperty_RenderRequested), 1);
    request.proc(nullptr);  // nothing happens
}

// A source of its own that ends its stream, as a device input does when its device goes away.
class EndingInput : public KELUInputFromProcs {
public:
    EndingInput(ComponentInstance& instance) : KELUInputFromProcs(instance, 1) {}
    // Raises the base's flag directly, with no render having delivered an end. The Reset in the
    // test below clears it again.
    void End() { mEndOfStreamDelivered = true; }
};

TEST(ClientEdgeInput, AnEndedInputAnswersTheEndWithoutAskingItsClient) {
    Client client;
    const Ref<CairnUnit> unit = OpenTestUnit<EndingInput>();
    Install(*unit, client.Record());
    ObjectOf<EndingInput>(*unit).End();
    const RenderResult result = unit->Render();
    EXPECT_EQ(result.flags, kEndOfStream);
    // Client::Render always hands over a buffer, so the missing one shows that the client was not
    // asked.
    EXPECT_FALSE(result.buffer);
    unit->Reset();
    EXPECT_TRUE(unit->Render().buffer);
}

}  // namespace
}  // namespace KEL::Unit::Testing
