// Makes several audio streams from one stream of non-interleaved PCM: each output carries, channel by channel, an input
// channel or silence, as its channel map says. No sample is copied: an output's channels refer to the input's data, and
// only silent channels get memory of their own. An output without a map gets the input buffer itself.

#include "Bundle/KELUPublic/OtherBases/KELUOneToManyBase.h"
#include "Bundle/Units/Helpers/Audio/AudioHelpers.h"
#include "Bundle/Utility/CAMutex.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Demux_Audio.Debug"};

// Other map entries are input channel numbers, counted from 0.
constexpr SInt32 kSilentChannel = -1;

}  // namespace

// Property calls and rendering share mSplittingInformation, one entry per output bus, under
// mMutex. A channel map arrives through the property; the matching output description is made when
// Split sees the first buffer, because only then is the input format known.
class KELUAudioSplitter final : public KELUOneToManyBase {
public:
    // The table starts with the same count that the base is given, and SetBusCount later changes
    // both.
    explicit KELUAudioSplitter(ComponentInstance& instance) : KELUOneToManyBase(instance, 2), mSplittingInformation(2) {
        mPullOnOutputZeroOnly = true;
    }

private:
    // What one output makes of the input.
    class SplittingInformation {
    public:
        bool HasMap() const { return !mMap.empty(); }
        std::span<const SInt32> GetMap() const { return mMap; }
        bool IsIdentity() const { return mIdentity; }
        OrbFormatDescription* GetOutputDescription() const { return mOutputDescription.Get(); }

        // An empty map means no map, and the output goes back to passing the input through.
        void SetChannelMap(std::span<const SInt32> map) {
            if (map.empty()) {
                mMap.clear();
                mIdentity = false;
                // Forgets the format as well, so that Split builds a new description from the
                // input after the next map is set.
                SetFormatDescription(nullptr);
                return;
            }
            mMap.assign(map.begin(), map.end());
            mIdentity = true;
            // True when each entry equals its own index: {0, 1} is an identity, {1, 0} is not. The
            // input's channel count isn't considered here, so Split compares it separately.
            for (std::size_t i = 0; i < mMap.size(); ++i) mIdentity = mIdentity && mMap[i] == SInt32(i);
            // If the input format is known already, only the channel count and layout change.
            // Otherwise the description waits for the first buffer.
            if (mOutputDescription) {
                mOutputFormat.mChannelsPerFrame = static_cast<UInt32>(mMap.size());
                MakeOutputDescription();
            }
        }

        // Clears everything before checking the input. If a check throws, no output description
        // remains, and Split tries again with the next buffer.
        void SetFormatDescription(const OrbFormatDescription* input) {
            mInputDescription = nullptr;
            mInputChannels = 0;
            mOutputDescription = nullptr;
            mOutputFormat = {};
            mOutputLayout.reset();
            if (!input) return;

            Require(input->GetMediaType() == kMediaType_Audio, kCairnErr_BadInputData);
            const AudioStreamBasicDescription& format = input->GetStreamBasicDescription();
            // SplitData finds a channel as one run of bytes, which interleaved samples don't
            // offer.
            Require(format.IsNonInterleaved(), kCairnErr_BadInputData);
            mInputChannels = format.mChannelsPerFrame;
            mInputDescription = Retain(input);
            mOutputFormat = format;
            // In a non-interleaved format the bytes per frame count one channel only, so they stay
            // right when the number of channels changes.
            mOutputFormat.mChannelsPerFrame = static_cast<UInt32>(mMap.size());
            MakeOutputDescription();
        }

        UInt64 NextSequenceNumber() {
            // kNoSequenceNumber marks that nothing has been numbered yet, so the first number is
            // 0, then 1, and so on. Each output counts on its own.
            mSequenceNumber = mSequenceNumber == kNoSequenceNumber ? 0 : mSequenceNumber + 1;
            return mSequenceNumber;
        }
        void ResetSequenceNumber() { mSequenceNumber = kNoSequenceNumber; }

        std::vector<SInt32> mMap;
        bool mIdentity = false;
        // Kept so that a new map can rebuild the layout without waiting for another buffer.
        Ref<const OrbFormatDescription> mInputDescription;
        UInt32 mInputChannels = 0;
        Ref<OrbFormatDescription> mOutputDescription;
        AudioStreamBasicDescription mOutputFormat{};
        std::optional<AudioChannelLayout> mOutputLayout;
        UInt64 mSequenceNumber = kNoSequenceNumber;

    private:
        void MakeOutputDescription() {
            // Comes first because the description is created with the layout that this leaves in
            // mOutputLayout.
            BuildAudioChannelLayout();
            mOutputDescription = OrbFormatDescription::CreateAudio(mOutputFormat, mOutputLayout);
        }

        // Each output channel takes the description of its input channel; silence and a channel beyond the input's
        // layout are centre.
        void BuildAudioChannelLayout() {
            mOutputLayout.reset();
            if (mMap.empty() || !mInputDescription || !mInputDescription->GetChannelLayout()) return;
            // Expanding gives one description per channel, which the map entries can index.
            const AudioChannelLayout expanded =
                Helpers::Audio::ExpandAudioChannelLayout(*mInputDescription->GetChannelLayout());
            const auto& described = expanded.mChannelDescriptions;
            AudioChannelLayout layout;
            // For a left and right input, the map {1, -1, 0} gives right, centre, left.
            for (const SInt32 entry : mMap) {
                const bool known = entry >= 0 && std::size_t(entry) < described.size();
                layout.mChannelDescriptions.push_back(
                    known ? described[entry] : AudioChannelDescription{.mChannelLabel = kAudioChannelLabel_Center});
            }
            mOutputLayout = std::move(layout);
        }
    };

    void SetInitialElementMediaTypes() override {
        GetInput(0).FixMediaType(kMediaType_Audio);
        for (UInt32 bus = 0; bus < GetOutputCount(); ++bus) GetOutput(bus).FixMediaType(kMediaType_Audio);
    }

    void Initialize() override {
        ResetSequenceNumbers();
        KELUOneToManyBase::Initialize();
    }

    void Reset() override {
        ResetSequenceNumbers();
        KELUOneToManyBase::Reset();
    }

    // Initialize and Reset both come through here, so the next buffer that an output numbers
    // itself gets 0.
    void ResetSequenceNumbers() {
        for (SplittingInformation& output : mSplittingInformation) output.ResetSequenceNumber();
    }

    bool BusCountWritable(Scope scope) override { return scope == Scope::Output; }

    void SetBusCount(Scope scope, UInt32 count) override {
        Require(scope == Scope::Output, kCairnErr_InvalidScope);
        {
            // The inner block ends the lock before the base is called, so the base's work doesn't
            // run under mMutex.
            const CAMutex::Locker lock(mMutex);
            // Replaces every entry, including those of outputs that remain. Channel maps are lost
            // with any change of count and have to be set after it.
            mSplittingInformation.assign(count, {});
        }
        KELUOneToManyBase::SetBusCount(scope, count);
    }

    // The property lives in the global scope, and its element number selects the output bus. Hold
    // mMutex while using the result: it refers into the vector that SetBusCount refills.
    SplittingInformation& OutputAt(const PropertyAddress& address) {
        RequireScope(address, Scope::Global);
        Require(address.element < mSplittingInformation.size(), kCairnErr_InvalidElement);
        return mSplittingInformation[address.element];
    }

    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override {
        if (address.id != kCairnUnitProperty_ChannelMap) return KELUOneToManyBase::GetPropertyInfo(address);
        const CAMutex::Locker lock(mMutex);
        // An output without a map reports an array of no elements.
        return ArrayOf<SInt32>(OutputAt(address).GetMap().size(), true);
    }

    void GetProperty(const PropertyAddress& address, PropertyResult result) override {
        if (address.id != kCairnUnitProperty_ChannelMap) return KELUOneToManyBase::GetProperty(address, result);
        const CAMutex::Locker lock(mMutex);
        result.SetArray(OutputAt(address).GetMap());
    }

    void SetProperty(const PropertyAddress& address, PropertyValue value) override {
        if (address.id != kCairnUnitProperty_ChannelMap) return KELUOneToManyBase::SetProperty(address, value);
        // Also rejects a wrong scope or element. GetPropertyInfo takes mMutex itself, so it is
        // called before the lock below.
        Require(GetPropertyInfo(address).writable, kCairnErr_NotWritable);
        // Only whole entries are accepted: 8 bytes make two, 6 are refused, and 0 bytes remove the
        // map. The entries' values aren't checked here, since SplitData turns those outside the
        // input into silence.
        Require(value.GetBytes().size() % sizeof(SInt32) == 0, kCairnErr_InvalidValue);
        const CAMutex::Locker lock(mMutex);
        OutputAt(address).SetChannelMap(value.AsArray<SInt32>());
        PropertyChanged(address);
    }

    void RemovePropertyValue(const PropertyAddress& address) override {
        if (address.id != kCairnUnitProperty_ChannelMap) return KELUOneToManyBase::RemovePropertyValue(address);
        Require(GetPropertyInfo(address).writable, kCairnErr_NotWritable);
        const CAMutex::Locker lock(mMutex);
        OutputAt(address).SetChannelMap({});
        PropertyChanged(address);
    }

    void DoOneToMany(OrbSampleBuffer* input, UInt32, std::span<const bool> wanted, std::span<RenderedBusInfo> results,
                     bool& pullAgain) override {
        const CAMutex::Locker lock(mMutex);
        // One call uses up the whole input buffer, so there is never a remainder to come back for.
        pullAgain = false;
        for (UInt32 bus = 0; bus < results.size() && bus < mSplittingInformation.size(); ++bus) {
            if (!wanted[bus]) continue;
            SplittingInformation& output = mSplittingInformation[bus];
            if (!output.HasMap()) {
                // Outputs without a map share the input buffer, each with its own reference.
                if (input) results[bus].buffer = Retain(input);
                continue;
            }
            if (!input) continue;  // the end of the stream, which the base passes on
            results[bus].buffer = Split(*input, output);
        }
    }

    Ref<OrbSampleBuffer> Split(OrbSampleBuffer& input, SplittingInformation& output) {
        // Runs before anything below, which relies on the output description and mInputChannels
        // matching this buffer.
        if (!output.GetOutputDescription() || GetInput(0).FormatChanged()) {
            KEL_LOG(sLog, 1, "stream description changed");
            output.SetFormatDescription(input.GetFormatDescription());
        }
        const UInt32 flags = input.GetDiscontinuityFlags();

        Ref<OrbSampleBuffer> result;
        if (!input.GetDataBuffer()) {
            // A buffer with neither data nor discontinuity flags yields nothing. With flags, a
            // marker carries them on and takes a sequence number of its own.
            if (flags == 0) return nullptr;
            result =
                CairnSampleBufferCreateNoDataMarker(GetNoDataReason(input).value_or(kNoDataReason_Unknown),
                                                    output.GetOutputDescription(), output.NextSequenceNumber(), flags);
        } else if (output.IsIdentity() && output.GetMap().size() == output.mInputChannels) {
            // The map would rebuild the input exactly, as {0, 1} does for a stereo input, so the
            // input goes on with its own sequence number. With six input channels the same map
            // takes the path below.
            return Retain(&input);
        } else {
            result = SplitData(input, output, flags);
            if (!result) return nullptr;
        }
        result->CopyAllAttachments(input);
        return result;
    }

    Ref<OrbSampleBuffer> SplitData(const OrbSampleBuffer& input, SplittingInformation& output, UInt32 flags) {
        const UInt32 channels = output.mInputChannels;
        const UInt32 bytesPerFrame = output.mOutputFormat.mBytesPerFrame;
        const OrbBlockBuffer& data = *input.GetDataBuffer();
        if (channels == 0 || bytesPerFrame == 0) return nullptr;
        // Channels lie one after another in equal runs: 4096 bytes of two channels give 2048 each,
        // or 512 samples at 4 bytes per frame.
        const std::size_t channelBytes = data.GetDataLength() / channels;

        const Ref<OrbBlockBuffer> block = OrbBlockBuffer::CreateEmpty();
        for (const SInt32 entry : output.GetMap()) {
            // An entry below -1 is as silent as -1, and never reaches before the data.
            if (entry <= kSilentChannel || UInt32(entry) >= channels) {
                // The vector's bytes start as zero, which is silence in signed integer and
                // floating-point PCM.
                block->AppendMemoryBlock(std::vector<std::byte>(channelBytes));
            } else {
                // With 2048 bytes per channel, entry 1 refers to bytes 2048 to 4095. Outputs
                // naming the same channel share that memory, so changing the samples of one would
                // change the others.
                block->AppendBufferReference(data, std::size_t(entry) * channelBytes, channelBytes);
            }
        }
        // At most the first timing entry is passed on; taking the smaller of size and 1 keeps
        // first() valid when there is none.
        const std::span<const OrbSampleTimingInfo> timing = input.GetSampleTimingInfoArray();
        return OrbSampleBuffer::Create({.data = block,
                                        .format = Retain(output.GetOutputDescription()),
                                        .numSamples = channelBytes / bytesPerFrame,
                                        .timing = timing.first(std::min<std::size_t>(timing.size(), 1)),
                                        .sequenceNumber = output.NextSequenceNumber(),
                                        .discontinuityFlags = flags});
    }

    std::vector<SplittingInformation> mSplittingInformation;
    CAMutex mMutex{"KELUAudioSplitter_MixerMutex"};
};

KEL_UNIT_ENTRY(CairnUnitAudioSplitterEntry, KELUAudioSplitter)

}  // namespace KEL::Unit
