/*
 * Runs video channels over digitizers against one shared timebase and passes their frames to a
 * callback. Channels come from NewChannel or SetSettings, both of which clear mPrepared; Prepare
 * gives the digitizers the timebase, and StartRecord calls it when that is still to be done.
 * StartRecord sets the timebase running and switches on the channels marked for recording, Idle
 * then polls those channels, and Stop undoes the start. Channels are neither added, removed nor
 * replaced while mRecording is set, so the loops over mChannels see a stable list. Digitizer
 * failures arrive as status values and mostly leave as exceptions through Check.
 */
#include "Platform/Devices/SequenceGrabber.h"

#include <algorithm>
#include <map>
#include <string>

#include "Platform/Core/Bytes.h"

namespace Cairn {
namespace {

// Opens the settings data; SetSettings refuses data that does not begin with it.
constexpr UInt32 kSettingsMagic = "SGst"_4cc;
// The scale of the zero time that StartRecord anchors. Frame times do not use it: they are in the
// digitizer's own scale, which GetChannelTimeScale tells.
constexpr SInt32 kTimeBaseScale = 30000;

// The search pattern of both NewChannel and GetChannelDeviceList, so the two walk the same
// components.
const ComponentDescription kAnyDigitizer{kVideoDigitizerComponentType, 0, 0, 0, 0};

// Compares the three codes that the settings also store, and leaves the remaining fields of the
// description out.
bool SameComponent(const ComponentDescription& a, const ComponentDescription& b) {
    return a.componentType == b.componentType && a.componentSubType == b.componentSubType &&
           a.componentManufacturer == b.componentManufacturer;
}

// A digitizer that fails to answer counts as visible, so the failure does not bar it from use.
bool HidesItself(ComponentInstance& digitizer) {
    Str255 name{};
    UInt32 flags = 0;
    return VDGetDeviceNameAndFlags(digitizer, name, flags) == kNoErr && (flags & kVDDeviceFlagHideDevice);
}

void AddInputs(ComponentInstance& digitizer, SGDeviceName& entry) {
    SInt16 lastInput = -1;
    // Returning here leaves sgDeviceNameFlagInputsAvailable unset, which tells an unanswered
    // question from a filled list.
    if (VDGetNumberOfInputs(digitizer, lastInput) != kNoErr || lastInput < 0) return;
    // Prefilled, so an input whose format call fails without writing counts as composite. The
    // formats are gathered before the naming loop because naming looks ahead at later inputs.
    std::vector<SInt16> formats(std::size_t(lastInput) + 1, kVDCompositeIn);
    for (SInt16 input = 0; input <= lastInput; ++input) {
        static_cast<void>(VDGetInputFormat(digitizer, input, formats[std::size_t(input)]));
    }
    std::map<SInt16, int> counters;
    for (SInt16 input = 0; input <= lastInput; ++input) {
        SGDeviceInputName name;
        // A name that the digitizer gave, even with a failure, names the input; an empty one gives way to its format,
        // numbered among the inputs of that format unless it is alone, so that each can be chosen by its name.
        static_cast<void>(VDGetInputName(digitizer, input, name.name));
        // The first byte of a Str255 is its length, so zero means an empty name.
        if (name.name[0] == 0) {
            const SInt16 format = formats[std::size_t(input)];
            const int counter = ++counters[format];
            // For three unnamed inputs of formats composite, S-Video and composite, the first
            // finds a later composite and becomes "Composite 1", the second stays "S-Video", and
            // the third has counter 2 and becomes "Composite 2".
            const bool alone =
                counter == 1 && std::find(formats.begin() + input + 1, formats.end(), format) == formats.end();
            std::string text(GenericVideoInputName(format));
            if (!alone) text += " " + std::to_string(counter);
            name.name = MakeStr255(text);
        }
        entry.inputs.push_back(name);
    }
    entry.flags |= sgDeviceNameFlagInputsAvailable;
    SInt16 selected = 0;
    // A digitizer that cannot tell its input is not asked; the entry then keeps selectedInput 0.
    if (CallComponentCanDo(digitizer, kVDGetInputSelect) && VDGetInput(digitizer, selected) == kNoErr) {
        entry.selectedInput = selected;
    }
}

}  // namespace

// Returns views of string literals, which stay valid for the whole run. An unlisted format is
// named as composite.
std::string_view GenericVideoInputName(SInt16 format) {
    switch (format) {
    case kVDSVideoIn: return "S-Video";
    case kVDRGBComponentIn: return "Component RGB";
    case kVDRGBComponentSyncIn: return "Component RGB - Sync";
    case kVDYUVComponentIn: return "Component YUV";
    case kVDYUVComponentSyncIn: return "Component YUV - Sync";
    case kVDTVTunerIn: return "TV Tuner";
    case kVDSDIIn: return "SDI";
    default: return "Composite";
    }
}

SGChannel::~SGChannel() = default;

SGDeviceList SGChannel::GetChannelDeviceList(SInt32 flags) {
    SGDeviceList list;
    for (const Component& component : FindComponents(kAnyDigitizer)) {
        // The channel's own digitizer is already open and is asked directly, not opened a second
        // time.
        const bool own = mDigitizer && SameComponent(mDigitizer->GetComponent().description, component.description);
        std::unique_ptr<ComponentInstance> opened;
        if (!own) {
            try {
                opened = std::make_unique<ComponentInstance>(component);
            } catch (const StatusError&) {
                // A digitizer that does not open is still listed, by its component name and
                // flagged, so that the user can see it exists.
                SGDeviceName entry{.name = MakeStr255(component.name), .flags = sgDeviceNameFlagDeviceUnavailable};
                list.entries.push_back(entry);
                continue;
            }
        }
        // The reference is good for this pass of the loop; opened closes a digitizer that is not
        // the channel's when the pass ends.
        ComponentInstance& digitizer = own ? *mDigitizer : *opened;
        Str255 deviceName{};
        UInt32 deviceFlags = 0;
        const bool named = VDGetDeviceNameAndFlags(digitizer, deviceName, deviceFlags) == kNoErr;
        if (named && (deviceFlags & kVDDeviceFlagHideDevice)) continue;

        SGDeviceName entry{.name = named && deviceName[0] ? deviceName : MakeStr255(component.name)};
        if (flags & sgDeviceListIncludeInputs) AddInputs(digitizer, entry);
        // Taken before the push, so it is the position the entry is about to get, with hidden
        // digitizers not counted. If the first of three components hides itself and the third is
        // the channel's own, the index is 1. When the channel's own is hidden it stays -1.
        if (own) list.selectedIndex = static_cast<SInt16>(list.entries.size());
        list.entries.push_back(std::move(entry));
    }
    return list;
}

void SGChannel::SetChannelDeviceInput(SInt16 input) {
    Require(mDigitizer != nullptr, kCairnErr_DeviceNotFound);
    // The digitizer may refuse, as the file digitizer does with kCairnErr_WrongState while
    // compression is on; Check throws that status.
    Check(VDSetInput(*mDigitizer, input));
}

void SGChannel::SetVideoDigitizerComponent(std::unique_ptr<ComponentInstance> digitizer) {
    Require(digitizer != nullptr, kErr_Param);
    VideoBounds bounds;
    // The bounds are not kept. The call tests that the digitizer answers before the channel's
    // present one is given up.
    Check(VDGetDigitizerRect(*digitizer, bounds));
    mDigitizer = std::move(digitizer);
}

VideoBounds SGChannel::GetSrcVideoBounds() {
    Require(mDigitizer != nullptr, kCairnErr_DeviceNotFound);
    VideoBounds bounds;
    Check(VDGetDigitizerRect(*mDigitizer, bounds));
    return bounds;
}

// Asked of the digitizer on every call. The file digitizer describes its selected input, so a
// description fetched before SetChannelDeviceInput may no longer fit.
std::vector<std::byte> SGChannel::GetChannelSampleDescription() {
    Require(mDigitizer != nullptr, kCairnErr_DeviceNotFound);
    std::vector<std::byte> description;
    Check(VDGetImageDescription(*mDigitizer, description));
    return description;
}

SInt32 SGChannel::GetChannelTimeScale() {
    Require(mDigitizer != nullptr, kCairnErr_DeviceNotFound);
    SInt32 timescale = 0;
    Check(VDGetTimeScale(*mDigitizer, timescale));
    return timescale;
}

Ref<SequenceGrabber> SequenceGrabber::Create() {
    return Adopt(new SequenceGrabber);
}

// Runs on the host clock, the clock whose time StartRecord uses as the anchor; the two must stay
// the same.
SequenceGrabber::SequenceGrabber() : mTimeBase(OrbTimebase::Create(Retain(&OrbClock::GetHostTimeClock()))) {}

SequenceGrabber::~SequenceGrabber() {
    // Destructors are noexcept by default, so an exception leaving Stop would end the program.
    CatchStatus([&] { Stop(); });
}

void SequenceGrabber::SetDataRef(const void* dataRef, SInt32 flags) {
    // Stores nothing: it accepts the one supported combination and refuses the others.
    Require(dataRef == nullptr && (flags & seqGrabDontMakeMovie), kErr_Param);
}

void SequenceGrabber::SetDataProc(SGDataProc proc, void* refCon) {
    mDataProc = proc;
    mDataProcRefCon = refCon;
}

// A member, since SGChannel's constructor is private and open to SequenceGrabber as a friend; a
// free helper could not call it.
Ref<SGChannel> SequenceGrabber::MakeChannel(std::unique_ptr<ComponentInstance> digitizer) {
    return Adopt(new SGChannel(std::move(digitizer)));
}

Ref<SGChannel> SequenceGrabber::NewChannel(FourCC mediaType) {
    Require(mInitialized, kCairnErr_Uninitialized);
    Require(mediaType == kVideoMediaType, kErr_Param);
    Require(!mRecording, kCairnErr_WrongState);
    for (const Component& component : FindComponents(kAnyDigitizer)) {
        std::unique_ptr<ComponentInstance> digitizer;
        try {
            digitizer = std::make_unique<ComponentInstance>(component);
        } catch (const StatusError&) {
            // A digitizer that does not open, perhaps because it is in use, is passed over in
            // favour of the next.
            continue;
        }
        if (HidesItself(*digitizer)) continue;
        Ref<SGChannel> channel = MakeChannel(std::move(digitizer));
        mChannels.push_back(channel);
        // The new digitizer has no timebase yet, so an earlier Prepare no longer covers all
        // channels. The channel's usage is also still 0, and StartRecord skips it until
        // seqGrabRecord is set.
        mPrepared = false;
        return channel;
    }
    Throw(kCairnErr_DeviceNotFound);
}

void SequenceGrabber::DisposeChannel(SGChannel& channel) {
    Require(!mRecording, kCairnErr_WrongState);
    // Compares identity; a channel that is not in the list is ignored. Another Ref keeps the
    // channel and its digitizer alive after this.
    std::erase_if(mChannels, [&](const Ref<SGChannel>& each) { return each.Get() == &channel; });
}

Ref<SGChannel> SequenceGrabber::GetIndChannel(UInt32 index) const {
    // Zero is refused first, as index - 1 would wrap around.
    Require(index >= 1 && index <= mChannels.size(), kErr_Param);
    return mChannels[index - 1];
}

Ref<Data> SequenceGrabber::GetSettings(SInt32) const {
    std::vector<std::byte> bytes;
    ByteWriter writer(bytes);
    writer.Write<UInt32>(kSettingsMagic);
    writer.Write<UInt32>(static_cast<UInt32>(mChannels.size()));
    for (const Ref<SGChannel>& channel : mChannels) {
        ComponentDescription description{};
        // Stays 0, the first input, when the digitizer cannot tell its selection.
        SInt16 input = 0;
        if (ComponentInstance* digitizer = channel->GetVideoDigitizerComponent()) {
            description = digitizer->GetComponent().description;
            if (CallComponentCanDo(*digitizer, kVDGetInputSelect)) static_cast<void>(VDGetInput(*digitizer, input));
        }
        // The order and widths of these five writes must match the reads in SetSettings.
        writer.Write<UInt32>(description.componentType);
        writer.Write<UInt32>(description.componentSubType);
        writer.Write<UInt32>(description.componentManufacturer);
        writer.Write<SInt16>(input);
        writer.Write<SInt32>(channel->GetChannelUsage());
    }
    return Data::Create(bytes);
}

void SequenceGrabber::SetSettings(const Data& settings, SInt32) {
    Require(!mRecording, kCairnErr_WrongState);
    ByteReader reader(settings.GetBytes());
    Require(reader.Read<UInt32>() == kSettingsMagic, kErr_Param);
    const auto count = reader.Read<UInt32>();
    // The new channels are built aside, so a failure at any record leaves mChannels as it was.
    std::vector<Ref<SGChannel>> channels;
    for (UInt32 i = 0; i < count; ++i) {
        ComponentDescription wanted{};
        wanted.componentType = reader.Read<UInt32>();
        wanted.componentSubType = reader.Read<UInt32>();
        wanted.componentManufacturer = reader.Read<UInt32>();
        const auto input = reader.Read<SInt16>();
        const auto usage = reader.Read<SInt32>();
        // Tested for each record, so a count larger than the data ends at the first missing one:
        // with a count of 5 and two records, the third pass throws. It also comes before the
        // values read are used for a search.
        Require(!reader.Overran() && wanted.componentType == kVideoDigitizerComponentType, kErr_Param);

        const std::vector<Component> found = FindComponents(wanted);
        Require(!found.empty(), kCairnErr_DeviceNotFound);
        auto digitizer = std::make_unique<ComponentInstance>(found.front());
        Check(VDSetInput(*digitizer, input));
        Ref<SGChannel> channel = MakeChannel(std::move(digitizer));
        channel->SetChannelUsage(usage);
        channels.push_back(std::move(channel));
    }
    // The former channels leave the grabber here. A caller that still holds one has a channel that
    // Idle no longer polls.
    mChannels = std::move(channels);
    mPrepared = false;
}

void SequenceGrabber::Prepare(bool, bool) {
    Require(mInitialized, kCairnErr_Uninitialized);
    for (const Ref<SGChannel>& channel : mChannels) {
        ComponentInstance* digitizer = channel->GetVideoDigitizerComponent();
        Require(digitizer != nullptr, kCairnErr_DeviceNotFound);
        // Goes to channels of any usage, so setting seqGrabRecord later does not call for another
        // Prepare.
        Check(VDSetTimeBase(*digitizer, mTimeBase));
    }
    // Reached when no channel failed; after an exception StartRecord prepares them again.
    mPrepared = true;
}

void SequenceGrabber::StartRecord() {
    Require(!mRecording, kCairnErr_WrongState);
    if (!mPrepared) Prepare(false, true);
    // Must precede the switch-on: a digitizer may take the current time as the start of its
    // frames, as the file digitizer does, and would otherwise read the time of a halted or earlier
    // run.
    mTimeBase->SetRateAndAnchorTime(1.0, OrbTime::Make(0, kTimeBaseScale), OrbClock::GetHostTimeClock().GetTime());
    std::vector<ComponentInstance*> started;
    for (const Ref<SGChannel>& channel : mChannels) {
        if (!(channel->GetChannelUsage() & seqGrabRecord)) continue;
        ComponentInstance& digitizer = *channel->GetVideoDigitizerComponent();
        if (const Status status = VDSetCompressionOnOff(digitizer, true)) {
            // Undoes a partial start: the digitizers already on are switched off, and their own
            // failures are ignored so that the first status is the one thrown.
            for (ComponentInstance* each : started) static_cast<void>(VDSetCompressionOnOff(*each, false));
            mTimeBase->SetRate(0);
            Throw(status);
        }
        started.push_back(&digitizer);
    }
    // Set last, so after a failed start Idle and Stop do nothing.
    mRecording = true;
}

void SequenceGrabber::Idle() {
    if (!mRecording) return;
    for (const Ref<SGChannel>& channel : mChannels) {
        if (!(channel->GetChannelUsage() & seqGrabRecord)) continue;
        ComponentInstance& digitizer = *channel->GetVideoDigitizerComponent();
        // Empties one channel before going on to the next. If a file digitizer at timescale 30000
        // started at 0 and the timebase now shows 3000, a 525/60 input yields the frames at 0,
        // 1001 and 2002; the one at 3003 ends the loop.
        for (;;) {
            bool done = false;
            VideoDigitizerFrame frame;
            Check(VDCompressDone(digitizer, done, frame));
            if (!done) break;
            SInt32 offset = 0;
            const Status answer = mDataProc ? mDataProc(channel.Get(), frame.data.data(), SInt32(frame.data.size()),
                                                        &offset, 0, frame.time, 0, mDataProcRefCon)
                                            : kNoErr;
            // Comes before the answer is looked at, so a frame that the procedure refuses is
            // counted, as is one that meets no procedure.
            ++mFramesRecorded;
            if (answer != kNoErr) {
                // Stopping first means that the caller who catches the status finds the digitizers
                // switched off and IsRecording false.
                Stop();
                Throw(answer);
            }
        }
    }
}

void SequenceGrabber::Stop() {
    // Reads and clears the flag in one step, so a second Stop, such as the destructor's after an
    // explicit one, returns at once.
    if (!std::exchange(mRecording, false)) return;
    // Usage is not consulted, because it may have changed since StartRecord and a running
    // digitizer would be left on. Failures are ignored so that one does not keep the others
    // running.
    for (const Ref<SGChannel>& channel : mChannels) {
        if (ComponentInstance* digitizer = channel->GetVideoDigitizerComponent()) {
            static_cast<void>(VDSetCompressionOnOff(*digitizer, false));
        }
    }
    // mPrepared is left as it is, so StartRecord can follow without another Prepare.
    mTimeBase->SetRate(0);
}

}  // namespace Cairn
