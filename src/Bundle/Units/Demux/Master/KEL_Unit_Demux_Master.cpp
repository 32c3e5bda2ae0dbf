/*
 * Runs the installed demultiplexers behind one unit and passes each input to the one its format
 * calls for. DoOneToMany brings the connections up to date, lets FollowFormat choose through
 * Select and change over through SwitchTo, then renders the outputs one by one. While a bus
 * renders, the subordinate fetches the parked input through InputCallback, so the parked fields
 * hold for that call alone. Initialize creates the subordinates, and ReleaseSubordinates closes
 * them after saving their totals.
 */
#include <algorithm>

#include "Bundle/KELUPublic/OtherBases/KELUOneToManyBase.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Host/DemuxBuses.h"
#include "Platform/Host/UnitSelectors.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Demux_Master.Debug"};

constexpr FourCC kGenericDemux = "gnrc"_4cc;
// Demultiplexers that are not chosen by format: the audio splitter, the fan-out and the master itself.
constexpr FourCC kNotSubordinates[] = {"splt"_4cc, "fano"_4cc, "mstr"_4cc};

// The first four characters of the "Vendor" extension, packed as a code; 0 when there are not four of them.
FourCC VendorOf(const OrbFormatDescription& description) {
    // A longer string counts by its first four characters: "ABCD" and "ABCDE" both give
    // 0x41424344. A vendor of 0 need not fail the choice, since Select can settle for the subtype
    // alone.
    const std::optional<std::string> vendor =
        description.GetExtension(kOrbFormatDescriptionExtension_Vendor).AsString();
    if (!vendor || vendor->size() < 4) return 0;
    FourCC code = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto character = static_cast<unsigned char>((*vendor)[i]);
        if (character >= 0x80) return 0;  // not one byte in MacRoman either
        code = code << 8 | character;
    }
    return code;
}

std::string CodeString(FourCC code) {
    return FourCCString(code);
}

}  // namespace

// Picks the demultiplexer that fits the format of its input, and drives it as a subordinate through the host: the
// subordinate pulls the input buffer that is parked here, and its outputs become this unit's. Runs on the pull thread.
class KELUMasterDemux final : public KELUOneToManyBase {
public:
    explicit KELUMasterDemux(ComponentInstance& instance) : KELUOneToManyBase(instance, kDemuxBusCount) {}
    // Also runs after a Cleanup; the list is then empty and the saved totals stay as they are.
    ~KELUMasterDemux() override { ReleaseSubordinates(); }

private:
    // One created demultiplexer with the two codes Select compares.
    struct SubordinateDemuxer {
        Ref<CairnUnit> unit;
        FourCC subtype;
        FourCC manufacturer;
    };

    void SetInitialElementMediaTypes() override {
        for (UInt32 bus = 0; bus < kDemuxBusCount; ++bus) GetOutput(bus).FixMediaType(kDemuxBusMediaTypes[bus]);
    }

    // The subordinates are created here but not initialized; SwitchTo does that for the one
    // chosen. Leaving out the master's own subtype keeps it from choosing itself.
    void Initialize() override {
        for (const Component& component : FindComponents({kCairnUnitType_Demux})) {
            const ComponentDescription& description = component.description;
            if (std::ranges::count(kNotSubordinates, description.componentSubType) > 0) continue;
            mSubordinates.push_back(
                {CairnUnit::Create(component), description.componentSubType, description.componentManufacturer});
        }
        KELUOneToManyBase::Initialize();
    }

    void Cleanup() override {
        ReleaseSubordinates();
        KELUOneToManyBase::Cleanup();
    }

    // An ended subordinate would eat all that follows, so it starts again with this unit.
    void Reset() override {
        KELUOneToManyBase::Reset();
        if (mCurrent) mCurrent->Reset();
        // A request to pull again from before the reset would otherwise have its bus rendered
        // without input.
        mPullAgain = {};
    }

    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override {
        if (address.id == kCairnUnitProperty_DVSilencedSound) {
            RequireScope(address, Scope::Global);
            return ReadOnly<CairnDVSilencedSound>();
        }
        if (address.id == kCairnUnitProperty_LostAtEnd) {
            RequireScope(address, Scope::Global);
            return ReadOnly<CairnLostAtEnd>();
        }
        if (address.id != kCairnUnitProperty_UseDropFrameTimecode) return KELUOneToManyBase::GetPropertyInfo(address);
        RequireScope(address, Scope::Global);
        RequireElement(address);
        return Writable<UInt8>();
    }

    void GetProperty(const PropertyAddress& address, PropertyResult result) override {
        // Answers the byte held here, while the two totals below are summed over the subordinates
        // at the time of asking.
        if (address.id == kCairnUnitProperty_UseDropFrameTimecode) return result.Set(mUseDropFrameTimecode);
        if (address.id == kCairnUnitProperty_DVSilencedSound) return result.Set(GetSilencedSound());
        if (address.id == kCairnUnitProperty_LostAtEnd) return result.Set(GetLostAtEnd());
        KELUOneToManyBase::GetProperty(address, result);
    }

    // The subordinate that runs keeps the byte it was given; the next one gets the new one.
    void SetProperty(const PropertyAddress& address, PropertyValue value) override {
        if (address.id == kCairnUnitProperty_UseDropFrameTimecode) {
            RequireScope(address, Scope::Global);
            // Only stored; SwitchTo passes it on before it initializes a subordinate.
            mUseDropFrameTimecode = value.As<UInt8>();
            return;
        }
        KELUOneToManyBase::SetProperty(address, value);
        PropertyChanged(address);
    }

    void SetBusMediaType(Scope scope, UInt32 element, FourCC type) override {
        if (mCurrent) mCurrent->SetProperty({kCairnUnitProperty_BusMediaType, scope, element}, type);
    }

    // This unit's queues hold what the subordinate's hold.
    void SetQueueLimit(UInt32 bus, const CairnUnitQueueLimit& suggested) override {
        // The suggestion is what remains if there is no subordinate or it fails to answer.
        // Otherwise it is first suggested to the subordinate, and the limit that one then reports
        // is used here. SwitchTo calls this again for every bus once a subordinate runs.
        CairnUnitQueueLimit limit = suggested;
        if (!mCurrent) {
            KEL_LOG(sLog, 1, "queue %d suggested Queue Limit: %lf : %d ... no subordinate demuxer yet", bus,
                    suggested.maximumDuration.GetSeconds(), suggested.maximumCount);
        } else if (CatchStatus([&] {
                       mCurrent->SetProperty({kCairnUnitProperty_SuggestedQueueLimit, Scope::Output, bus}, suggested);
                   }) != kNoErr) {
            KEL_LOG(sLog, 1,
                    "could not set kCairnUnitProperty_SuggestedQueueLimit of subordinate demuxer;  things could get "
                    "nasty");
        } else if (
            CatchStatus([&] {
                limit = mCurrent->GetProperty<CairnUnitQueueLimit>({kCairnUnitProperty_QueueLimit, Scope::Output, bus});
            }) != kNoErr) {
            KEL_LOG(sLog, 1,
                    "could not get kCairnUnitProperty_QueueLimit of subordinate demuxer;  things could get nasty");
            limit = suggested;
        }
        if (mCurrent) {
            KEL_LOG(sLog, 1, "queue %d suggested Queue Limit: %lf : %d, using Queue Limit: %lf : %d", bus,
                    suggested.maximumDuration.GetSeconds(), suggested.maximumCount, limit.maximumDuration.GetSeconds(),
                    limit.maximumCount);
        }
        KELUOneToManyBase::SetQueueLimit(bus, limit);
    }

    void DoOneToMany(OrbSampleBuffer* input, UInt32 flags, std::span<const bool> wanted,
                     std::span<RenderedBusInfo> results, bool& pullAgain) override {
        KEL_LOG(sLog, 1, "source data = %p", input);
        pullAgain = false;
        // Comes before the format is looked at, so the subordinate in use knows its connections;
        // one chosen afterwards gets them from SwitchTo.
        MirrorConnections();

        const Status status = CatchStatus([&] {
            // A call without input keeps the format and the subordinate, which may still have
            // output to give or an end of stream to handle.
            if (input) FollowFormat(*input);
            if (!mCurrent) return;
            mParkedInput = input;
            RenderSubordinate(flags, wanted, results, pullAgain);
        });
        // The buffer is only borrowed. CatchStatus lets control come here after an error too, so
        // no pointer outlasts the call.
        mParkedInput = nullptr;
        if (status != kNoErr) {
            KEL_LOG(sLog, 1, "error %d ('%.4s') occurred", status, CodeString(static_cast<FourCC>(status)).c_str());
            // Buses that already got a buffer keep it with their own status; the others, rendered
            // or not, report the error.
            for (RenderedBusInfo& result : results) {
                if (!result.buffer) result.status = status;
            }
        }
        KEL_LOG(sLog, 1, "leaving with data = %p (%d)", input, RetainCountOf(input));
    }

    // Passes on only the differences between the outputs and what the subordinate was last told.
    void MirrorConnections() {
        if (!mCurrent) return;
        for (UInt32 bus = 0; bus < kDemuxBusCount; ++bus) {
            const bool connected = IsOutputConnected(bus);
            if (connected == mConnected[bus]) continue;
            KEL_LOG(sLog, 1, "connection %d changed from %c to %c", bus, TF(mConnected[bus]), TF(connected));
            mCurrent->SetOutputConnectionState(bus, connected);
            // Noted after the call, so a change that throws is still seen as a difference next
            // time.
            mConnected[bus] = connected;
        }
    }

    // A format that no subordinate serves, or whose subordinate could not start, is refused for as long as it lasts:
    // its buffers would otherwise go nowhere without a word.
    void FollowFormat(const OrbSampleBuffer& input) {
        OrbFormatDescription* description = input.GetFormatDescription();
        // The same object, or two nulls, is no change, and an equal description in another object
        // is none either. A null against a description is one.
        const bool changed = mStreamDescription.Get() != description &&
                             !(mStreamDescription && description && mStreamDescription->Equals(*description));
        // The outcome of the last choice is given again without a new search, so a refused format
        // fails on each of its buffers.
        if (!changed) return Check(mFormatFailure);

        // Set before the choice, because Select reads it and a failure must stay tied to this
        // description.
        mStreamDescription = Retain(description);
        KEL_LOG(sLog, 1, "new stream description %p", description);
        mFormatFailure = CatchStatus([&] {
            const std::optional<SubordinateDemuxer*> chosen = Select();
            if (!chosen) Throw(kCairnErr_BadInputData);
            // The subordinate is left running when the new format leads to the same one, and so
            // keeps its state. A null choice only needs a change if one is running.
            if (*chosen ? (*chosen)->unit != mCurrent : mCurrent != nullptr) SwitchTo(*chosen);
        });
        Check(mFormatFailure);
    }

    // Empty when no subordinate serves the format; null for none at all.
    std::optional<SubordinateDemuxer*> Select() {
        if (!mStreamDescription) return nullptr;
        // Anything but a muxed stream goes to the generic demultiplexer.
        FourCC subtype = kGenericDemux, manufacturer = kCairnManufacturer;
        if (mStreamDescription->GetMediaType() == kMediaType_Muxed) {
            subtype = mStreamDescription->GetMediaSubType();
            manufacturer = VendorOf(*mStreamDescription);
        }

        // A match of both codes ends the search; failing that, the first with the right subtype
        // serves. With makers A and B for one subtype, vendor B gets the second and vendor C the
        // first. A muxed subtype that none has does not fall back on the generic one.
        SubordinateDemuxer* found = nullptr;
        for (SubordinateDemuxer& subordinate : mSubordinates) {
            if (subordinate.subtype != subtype) continue;
            if (subordinate.manufacturer == manufacturer) {
                found = &subordinate;
                break;
            }
            if (!found) found = &subordinate;
        }
        if (!found) return std::nullopt;
        KEL_LOG(sLog, 1, "new demux unit '%.4s'", CodeString(subtype).c_str());
        return found;
    }

    void SwitchTo(SubordinateDemuxer* next) {
        // mCurrent is emptied first, so whatever throws from here on leaves no subordinate in
        // force.
        if (const Ref<CairnUnit> old = std::exchange(mCurrent, nullptr)) {
            for (UInt32 bus = 0; bus < kDemuxBusCount; ++bus) {
                // Disconnects just the buses the old one was told were connected, and clears the
                // record for the next one.
                if (std::exchange(mConnected[bus], false)) old->SetOutputConnectionState(bus, false);
            }
            old->Uninitialize();
        }
        if (!next) return;

        CairnUnit& unit = *next->unit;
        // Given before Initialize, so that the subordinate has its input source from the start.
        unit.SetProperty({kCairnUnitProperty_InputCallback, Scope::Input, 0}, CairnRenderCallback{InputCallback, this});
        // The error is dropped: a subordinate that refuses this property is used all the same.
        CatchStatus([&] { unit.SetProperty<UInt8>(kCairnUnitProperty_UseDropFrameTimecode, mUseDropFrameTimecode); });
        for (UInt32 bus = 0; bus < kDemuxBusCount; ++bus) {
            mConnected[bus] = IsOutputConnected(bus);
            if (mConnected[bus] && CatchStatus([&] { unit.SetOutputConnectionState(bus, true); }) != kNoErr) {
                KEL_LOG(sLog, 1, "could not connect to new demux unit.");
            }
        }
        // The requests came from the old subordinate and mean nothing to the new one.
        mPullAgain = {};
        unit.Initialize();
        // Set only once Initialize has succeeded. If it throws, FollowFormat keeps the error and
        // later calls find no subordinate.
        mCurrent = next->unit;
        // Must follow the line above, since SetQueueLimit speaks to mCurrent.
        for (UInt32 bus = 0; bus < kDemuxBusCount; ++bus) SetQueueLimit(bus, GetSuggestedQueueLimit(bus));
    }

    // Only the outputs rendered in this call say whether to call again.
    void RenderSubordinate(UInt32 flags, std::span<const bool> wanted, std::span<RenderedBusInfo> results,
                           bool& pullAgain) {
        Status first = kNoErr;
        for (UInt32 bus = 0; bus < kDemuxBusCount; ++bus) {
            RenderedBusInfo& result = results[bus];
            const bool ended = result.flags & kEndOfStream;
            // A wanted bus is rendered when there is input or when it asked to be pulled again;
            // without input, a bus that did not ask is passed over. An ended bus is rendered even
            // if not wanted, so the subordinate hears of the end.
            if (!((wanted[bus] && (mParkedInput || mPullAgain[bus])) || ended)) continue;

            // InputCallback hands these on, so they must be those of the bus about to render.
            mParkedFlags = result.flags;
            UInt32 hints = 0;
            OrbSampleBuffer* buffer = nullptr;
            RenderParameters parameters{{}, bus, flags, &hints, &buffer};
            result.status = mCurrent->Call(parameters);
            // The subordinate's reference passes to the result, which releases it from then on.
            result.buffer = Adopt(buffer);
            // An error on one bus does not stop the others; the first is raised after the loop.
            KeepFirstError(first, result.status);
            KEL_LOG(sLog, 1, "Render %d returned:  error %d, rendering process hints = 0x%08x -> 0x%08x, data = %p",
                    bus, result.status, mParkedFlags, hints, buffer);
            // The request to pull again is taken out of the flags: it goes to the caller through
            // pullAgain, set if any bus rendered here asks, and is kept per bus for the next call.
            mPullAgain[bus] = hints & kPullAgain;
            result.flags = hints & ~kPullAgain;
            pullAgain |= mPullAgain[bus];
        }
        Check(first);
    }

    // Called by the subordinate from within RenderSubordinate. Every bus that pulls gets the same
    // parked buffer, with a reference of its own to give up, so the loan from the caller is left
    // untouched.
    static Status InputCallback(void* refCon, UInt32, UInt32, UInt32* ioFlags, OrbSampleBuffer** buffer) {
        auto& master = *static_cast<KELUMasterDemux*>(refCon);
        *ioFlags = master.mParkedFlags;
        *buffer = Retain(master.mParkedInput).Detach();
        KEL_LOG(sLog, 1, "rendering process hints 0x%lx, data = %p (%d)", static_cast<unsigned long>(*ioFlags), *buffer,
                RetainCountOf(*buffer));
        return kNoErr;
    }

    // What the DV subordinates counted, also those released by a clean-up: the other kinds keep no count.
    CairnDVSilencedSound GetSilencedSound() const {
        // Starts from the saved totals, so counts survive a clean-up. The catch stands inside the
        // loop: a subordinate without this property adds nothing and the next is still asked.
        CairnDVSilencedSound total = mReleasedSilence;
        for (const SubordinateDemuxer& subordinate : mSubordinates) {
            CatchStatus([&] {
                const auto counted = subordinate.unit->GetProperty<CairnDVSilencedSound>(
                    {kCairnUnitProperty_DVSilencedSound, Scope::Global, 0});
                total.frames += counted.frames;
                total.seconds += counted.seconds;
                total.framesAtNoSoundSpeed += counted.framesAtNoSoundSpeed;
                total.secondsAtNoSoundSpeed += counted.secondsAtNoSoundSpeed;
            });
        }
        return total;
    }

    // What the transport-stream subordinates still held at the end, also those released by a clean-up: the others tell
    // every loss on a buffer.
    CairnLostAtEnd GetLostAtEnd() const {
        // Summed in the same way as the silenced sound, with the saved loss as the start.
        CairnLostAtEnd total = mReleasedLoss;
        for (const SubordinateDemuxer& subordinate : mSubordinates) {
            CatchStatus([&] {
                const auto held =
                    subordinate.unit->GetProperty<CairnLostAtEnd>({kCairnUnitProperty_LostAtEnd, Scope::Global, 0});
                total.pictures += held.pictures;
                total.pictureSeconds += held.pictureSeconds;
                total.sound += held.sound;
                total.soundSeconds += held.soundSeconds;
            });
        }
        return total;
    }

    void ReleaseSubordinates() {
        // Must come before the units are closed and the list is emptied. The getters already
        // include the saved totals, so assigning is right where adding would count them twice.
        mReleasedSilence = GetSilencedSound();
        mReleasedLoss = GetLostAtEnd();
        mStreamDescription = nullptr;
        mCurrent = nullptr;
        for (SubordinateDemuxer& subordinate : mSubordinates) subordinate.unit->Close();
        mSubordinates.clear();
        mConnected = {};
        // Goes with the stream description dropped above: the next input is then a new format and
        // is chosen for afresh.
        mFormatFailure = kNoErr;
    }

    // The format the last choice was made for, whether that succeeded or not.
    Ref<OrbFormatDescription> mStreamDescription;
    OrbSampleBuffer* mParkedInput = nullptr;  // lent for the render in progress
    // The input flags of the bus being rendered.
    UInt32 mParkedFlags = 0;
    // Shares the unit with its entry in the list; null until a format has been served.
    Ref<CairnUnit> mCurrent;
    std::vector<SubordinateDemuxer> mSubordinates;
    UInt8 mUseDropFrameTimecode = 0;
    // By bus, whether the subordinate asked to be called again without new input.
    std::array<bool, kDemuxBusCount> mPullAgain{};
    // What the subordinate in use was last told of each output.
    std::array<bool, kDemuxBusCount> mConnected{};
    Status mFormatFailure = kNoErr;  // of the stream description in force
    // The two totals as they stood when subordinates were last released.
    CairnDVSilencedSound mReleasedSilence;
    CairnLostAtEnd mReleasedLoss;
};

KEL_UNIT_ENTRY(CairnUnitMasterDemuxEntry, KELUMasterDemux)

}  // namespace KEL::Unit
