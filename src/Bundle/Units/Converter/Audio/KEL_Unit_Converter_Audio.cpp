/*
 * Holds the converter unit's state, its properties and the building of its audio converter.
 * Setting the compression options stores rules and drops the converter. When an input then needs a
 * new set-up, SetUpOutputFormat derives the output format from the input's and those rules, and
 * either chooses pass-through or goes on to RebuildAudioConverter. The rebuild creates,
 * configures, questions and sizes in that order, since each step reads what the one before it
 * settled. Having neither pass-through nor a converter is the state that makes the next input set
 * everything up again.
 */
#include "Bundle/Units/Converter/Audio/KEL_Unit_Converter_Audio.h"

#include <cmath>
#include <cstdio>

#include "Bundle/Units/Helpers/Audio/AudioHelpers.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Audio/AudioFormat.h"
#include "Platform/Host/AudioCompressionOptions.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {

using namespace Helpers::Audio;

namespace {

constinit LogModule sLog{"KEL_Unit_Converter_Audio.Debug"};

constexpr Status kStatusNoDescriptions = -2209;
// The length of the output packet description list, and so the most packets that one fill can
// describe.
constexpr UInt32 kPacketsWithoutSize = 1024;
constexpr UInt32 kDefaultMaximumOutputPacketSize = 4096;

// A failing property call is written whatever the debug level, and thrown on.
template <typename Work>
decltype(auto) ReportingFailure(Work&& work) {
    try {
        return work();
    } catch (...) {
        KEL_LOG_ERROR("### Err %ld", static_cast<long>(CurrentExceptionStatus()));
        throw;
    }
}

// Non-interleaved audio has a buffer for each channel, so stereo needs 2; interleaved stereo needs
// 1.
UInt32 BufferCountFor(const AudioStreamBasicDescription& format) {
    return format.IsNonInterleaved() ? format.mChannelsPerFrame : 1;
}

}  // namespace

KELUAudioConverter::KELUAudioConverter(ComponentInstance& instance)
    : KELUOneToOneBase(instance), mDebugFileWanted(KELModuleDebugLevel("KEL_Unit_Converter_Audio.DebugFile", 1)) {
    KEL_LOG(sLog, 1, "[%p] creating ...", static_cast<void*>(this));
}

KELUAudioConverter::~KELUAudioConverter() {
    _Cleanup();
}

void KELUAudioConverter::SetInitialElementMediaTypes() {
    GetInput(0).FixMediaType(kMediaType_Audio);
    GetOutput(0).FixMediaType(kMediaType_Audio);
}

void KELUAudioConverter::Initialize() {
    _Reset();
    KELUOneToOneBase::Initialize();
}

void KELUAudioConverter::Reset() {
    _Reset();
    KELUOneToOneBase::Reset();
}

// Forgets the stream as well as the converter: after this no sequence number, output time or input
// description is left to compare the next input with. The option fields stay, so the rules still
// hold if the unit is initialized again.
void KELUAudioConverter::Cleanup() {
    _Cleanup();
    mPendingDiscontinuityFlags = 0;
    mCarriedErrorFlags = 0;
    mLastInputSequenceNumber = mOutputSequenceNumber = kNoSequenceNumber;
    mNextOutputPresentationTime = kOrbTimeInvalid;
    mInputFormatDescription = mSourceFormatDescription = nullptr;
    KELUOneToOneBase::Cleanup();
}

void KELUAudioConverter::ResetGenerator() {
    if (mGenerator) mGenerator->Reset();
    mHostTimeFed = mAudioTimeStampFed = false;
    // All ones stands for no host time yet, so that the first one fed is not taken for a repeat,
    // as a 0 might be.
    mPrevHostTime = ~UInt64{0};
    mFedFrames = 0;
}

// Prepares for a new run of input but keeps a built converter, emptied of what it held.
// Pass-through is switched off, so a unit that was passing buffers through has no converter
// either, and its next input derives the format afresh.
void KELUAudioConverter::_Reset() {
    mPassThrough = false;
    if (mConverter) mConverter->Reset();
    mPendingInput = mLentInput = nullptr;
    mLentBlockBuffer = nullptr;
    if (mGenerator) {
        KEL_LOG(sLog, 1, "[%p] resetting timestamp generator", static_cast<void*>(this));
        ResetGenerator();
    }
    mPendingDiscontinuityFlags = 0;
    mCarriedErrorFlags = 0;
    mLastInputSequenceNumber = mOutputSequenceNumber = kNoSequenceNumber;
    mNextOutputPresentationTime = kOrbTimeInvalid;
}

// Drops the converter and what was sized for it. The formats, the options and the timestamp
// generator stay, because RebuildAudioConverter calls this first and then reads them. It also lets
// go of the pending input, so it must run before an input is made pending.
void KELUAudioConverter::_Cleanup() {
    mDebugFile = nullptr;
    mConverter = nullptr;
    mNumInputBuffers = mNumOutputBuffers = 0;
    mInputPacketDescriptions.clear();
    mOutputPacketDescriptions.clear();
    mPendingInput = mLentInput = nullptr;
    mLentBlockBuffer = nullptr;
}

PropertyInfo KELUAudioConverter::GetPropertyInfo(const PropertyAddress& address) {
    Require(address.element == 0, kCairnErr_InvalidElement);
    switch (address.id) {
    case kCairnUnitProperty_AudioCompressionOptions:
        RequireScope(address, Scope::Output);
        return Writable<Dictionary*>();
    case kCairnUnitProperty_AC3StereoMode: return Writable<UInt32>();
    default: return KELUOneToOneBase::GetPropertyInfo(address);
    }
}

void KELUAudioConverter::GetProperty(const PropertyAddress& address, PropertyResult result) {
    if (address.id != kCairnUnitProperty_AudioCompressionOptions && address.id != kCairnUnitProperty_AC3StereoMode) {
        return KELUOneToOneBase::GetProperty(address, result);
    }
    // Called only for its checks of element and scope; the info itself is not used.
    ReportingFailure([&] { GetPropertyInfo(address); });
    if (address.id == kCairnUnitProperty_AC3StereoMode) return result.Set(mAC3StereoMode);

    // The rules as they were set; after a build the cookie is the converter's own.
    const AudioCompressionOptions options{.format = mRulesASBD,
                                          .layout = mOptionsLayout,
                                          .settings = mOptionsSettings,
                                          .magicCookie = mOptionsMagicCookie};
    result.Set(ReportingFailure([&] { return CairnUnitUtilityCreateAudioCompressionOptionsDictionary(options); }));
}

void KELUAudioConverter::SetProperty(const PropertyAddress& address, PropertyValue value) {
    if (address.id != kCairnUnitProperty_AudioCompressionOptions && address.id != kCairnUnitProperty_AC3StereoMode) {
        return KELUOneToOneBase::SetProperty(address, value);
    }
    const Status info = CatchStatus([&] { GetPropertyInfo(address); });
    if (info != kNoErr && info != kCairnErr_NotConfigured) Throw(info);
    Require(value.GetBytes().size() >= GetPropertyInfo(address).size, kCairnErr_BadSize);
    if (address.id == kCairnUnitProperty_AC3StereoMode) {
        // Only stored here. A converter that is already built keeps its mode until
        // ConfigureConverter runs in the next rebuild.
        mAC3StereoMode = value.AsAtLeast<UInt32>();
        return;
    }
    {
        CAMutex::Locker lock(mMutex);
        // The whole dictionary is read before any field is assigned, so one that cannot be read
        // throws with the old rules and the old converter still in place.
        const AudioCompressionOptions options = ReportingFailure(
            [&] { return CairnUnitUtilityGetAudioCompressionOptionsDictionaryFields(value.As<Dictionary*>()); });
        mRulesASBD = options.format;
        mOptionsLayout = options.layout;
        mOptionsSettings = options.settings;
        mOptionsMagicCookie = options.magicCookie;
        _Cleanup();
    }
    // Sent after the block above has released the lock, so listeners do not run under it.
    PropertyChanged(address);
}

// Derives the output format for this input and stores both formats. It ends with either
// pass-through and no converter, or a rebuild.
void KELUAudioConverter::SetUpOutputFormat(const OrbSampleBuffer& input) {
    KEL_LOG(sLog, 1, "[%p] stream description changed", static_cast<void*>(this));
    OrbFormatDescription* inputFormat = input.GetFormatDescription();
    Require(inputFormat != nullptr, kCairnErr_BadInputData);
    const AudioStreamBasicDescription inputASBD = inputFormat->GetStreamBasicDescription();
    std::optional<AudioStreamBasicDescription> source;
    ByteSpan sourceCookie;
    if (mSourceFormatDescription && mSourceFormatDescription->GetMediaType() == kMediaType_Audio) {
        source = mSourceFormatDescription->GetStreamBasicDescription();
        sourceCookie = mSourceFormatDescription->GetMagicCookie();
    }
    // The source format, if one came attached to an input, is passed only when its format ID is
    // set; otherwise the rules work from the input's format alone.
    const ConformedFormat conformed = ConformOutputASBDToInputASBDWithRules(
        inputASBD, mRulesASBD, source && source->mFormatID != 0 ? &*source : nullptr, sourceCookie);
    const AudioStreamBasicDescription& outputASBD = conformed.format;

    std::optional<AudioChannelLayout> layout;
    // The options' layout counts only if the output has the channel count that the rules named.
    // Next comes the tag from the conforming, then the input's own layout if the channel count was
    // left open or did not change. Rules for 2 channels without a layout, applied to 6 channels
    // with no tag, give an output of 2 channels with no layout at all.
    if (mRulesASBD.mChannelsPerFrame == outputASBD.mChannelsPerFrame && mOptionsLayout) {
        layout = mOptionsLayout;
    } else if (conformed.layoutTag != 0) {
        layout = AudioChannelLayout{.mChannelLayoutTag = conformed.layoutTag};
    } else if (mRulesASBD.mChannelsPerFrame == 0 || outputASBD.mChannelsPerFrame == inputASBD.mChannelsPerFrame) {
        layout = inputFormat->GetChannelLayout();
    }
    Ref<OrbFormatDescription> output = OrbFormatDescription::CreateAudio(outputASBD, layout, mOptionsMagicCookie);

    // Assigned only now, after the steps above that can throw, so a failure there leaves the
    // former formats untouched.
    mInputFormatDescription = Retain(inputFormat);
    mInputASBD = inputASBD;
    mOutputFormatDescription = output;
    mOutputASBD = outputASBD;
    if (mInputFormatDescription->Equals(*mOutputFormatDescription)) {
        mPassThrough = true;
        // A converter of an earlier format must not come back into use at a Reset.
        _Cleanup();
        return;
    }
    mPassThrough = false;
    RebuildAudioConverter();
}

Ref<AudioConverter> KELUAudioConverter::CreateConverter(const AudioStreamBasicDescription& outputASBD) {
    Ref<AudioConverter> converter;
    const Status created = CatchStatus([&] { converter = AudioConverter::Create(mInputASBD, outputASBD); });
    if (created != kNoErr) {
        KEL_LOG(sLog, 1, "[%p] could not create the converter:  0x%lx, 0x%.4s", static_cast<void*>(this),
                static_cast<unsigned long>(created), FourCCString(static_cast<FourCC>(created)).c_str());
        Throw(created);
    }
    return converter;
}

// Layouts, cookies, settings and the AC-3 stereo mode: each is tried, and one that the converter refuses is left out.
void KELUAudioConverter::ConfigureConverter(AudioConverter& converter) {
    const std::optional<AudioChannelLayout>& inputLayout = mInputFormatDescription->GetChannelLayout();
    const std::optional<AudioChannelLayout>& outputLayout = mOutputFormatDescription->GetChannelLayout();
    const ByteSpan inputCookie = mInputFormatDescription->GetMagicCookie();
    const ByteSpan outputCookie = mOutputFormatDescription->GetMagicCookie();
    // The input layout is withheld if either layout has duplicate descriptions. Each step has its
    // own CatchStatus, so a refusal of one does not keep the later ones from being tried.
    static_cast<void>(CatchStatus([&] {
        if (inputLayout && !AudioChannelLayoutContainsDuplicateDescriptions(inputLayout) &&
            !AudioChannelLayoutContainsDuplicateDescriptions(outputLayout))
            converter.SetInputChannelLayout(*inputLayout);
    }));
    static_cast<void>(CatchStatus([&] {
        if (!inputCookie.empty()) converter.SetDecompressionMagicCookie(inputCookie);
    }));
    static_cast<void>(CatchStatus([&] {
        if (outputLayout) converter.SetOutputChannelLayout(*outputLayout);
    }));
    static_cast<void>(CatchStatus([&] {
        // Explicit settings win over the cookie; the two are never both applied.
        if (mOptionsSettings) {
            converter.SetSettings(*mOptionsSettings);
        } else if (!outputCookie.empty()) {
            converter.SetCompressionMagicCookie(outputCookie);
        }
    }));
    if (mInputASBD.mFormatID == kAudioFormatAC3 && mOutputASBD.IsPCM() && mOutputASBD.mChannelsPerFrame == 2) {
        const Status status = CatchStatus([&] { converter.SetAC3StereoMode(mAC3StereoMode); });
        if (status != kNoErr) {
            KEL_LOG(sLog, 1, "AudioConverterSetProperty(TEMP_kAC3CodecPrivatePropertyStereoMode) failed (%ld)",
                    static_cast<long>(status));
        }
    }
}

// The formats that the converter settled on; the output's description changes when they differ from those asked.
void KELUAudioConverter::TakeConverterFormats(AudioConverter& converter, const AudioStreamBasicDescription& asked) {
    // The converter may report a rate of 0. The input then keeps the rate it had, and the output
    // takes the input's, so the time arithmetic in the conversion has a rate to work with.
    const double previousInputRate = mInputASBD.mSampleRate;
    mInputASBD = converter.GetCurrentInputStreamDescription();
    if (mInputASBD.mSampleRate == 0) mInputASBD.mSampleRate = previousInputRate;
    mOutputASBD = converter.GetCurrentOutputStreamDescription();
    if (mOutputASBD.mSampleRate == 0) mOutputASBD.mSampleRate = mInputASBD.mSampleRate;

    const ByteSpan outputCookie = mOutputFormatDescription->GetMagicCookie();
    const std::vector<std::byte> cookie = converter.GetCompressionMagicCookie();
    // The description must match what the converter really produces, as it goes out with each
    // converted buffer. The new cookie also replaces the options' one, so it is what GetProperty
    // answers and what the next derived format starts from.
    if (!AudioStreamBasicDescriptionsAreEqual(mOutputASBD, asked) || !MagicCookiesAreEqual(cookie, outputCookie)) {
        mOutputFormatDescription =
            OrbFormatDescription::CreateAudio(mOutputASBD, mOutputFormatDescription->GetChannelLayout(), cookie);
        mOptionsMagicCookie = cookie;
    }
    // With plain PCM at one rate on both sides, TakeInput leaves the converter alone at a
    // discontinuity instead of resetting it.
    mPCMOnly = mInputASBD.IsPCM() && mOutputASBD.IsPCM() && mInputASBD.mSampleRate == mOutputASBD.mSampleRate &&
               mInputASBD.mBytesPerPacket != 0 && mOutputASBD.mBytesPerPacket != 0;
}

void KELUAudioConverter::SizeBuffers(AudioConverter& converter) {
    // A fixed packet size needs no query: 16-bit interleaved stereo PCM has 4 bytes in each
    // packet. With 0 the converter is asked for its largest packet, and the default stands in if
    // it gives no answer.
    mMaximumOutputPacketSize = mOutputASBD.mBytesPerPacket;
    if (mMaximumOutputPacketSize == 0) {
        const Status status = CatchStatus([&] { mMaximumOutputPacketSize = converter.GetMaximumOutputPacketSize(); });
        if (status != kNoErr || mMaximumOutputPacketSize == 0) {
            KEL_LOG(sLog, 1, "[%p] AudioConverterGetProperty(max output packet size) failed (%ld) for format %.4s",
                    static_cast<void*>(this), static_cast<long>(status), FourCCString(mOutputASBD.mFormatID).c_str());
            mMaximumOutputPacketSize = kDefaultMaximumOutputPacketSize;
        }
    }
    mNumInputBuffers = BufferCountFor(mInputASBD);
    mNumOutputBuffers = BufferCountFor(mOutputASBD);
    // A self-framed format of packets that vary in size still needs their sizes, which each output buffer lists.
    const bool packetsVary = !mOutputASBD.IsPCM() && mOutputASBD.mBytesPerPacket == 0;
    // _Cleanup has emptied this list, so it has entries only for formats that need them. The
    // conversion code tests for emptiness to choose between sizes for each packet and one size for
    // all.
    if (AudioFormatIsExternallyFramed(mOutputASBD) || packetsVary)
        mOutputPacketDescriptions.resize(kPacketsWithoutSize);
    mNumOutputTimingInfos = mOutputASBD.mFramesPerPacket == 0 ? kPacketsWithoutSize : 1;
}

// Both descriptions must be set. If a step throws, mConverter is still null from the _Cleanup, so
// the next input tries the set-up again.
void KELUAudioConverter::RebuildAudioConverter() {
    Require(mInputFormatDescription && mOutputFormatDescription, kStatusNoDescriptions);
    _Cleanup();
    if (mInputASBD.mFormatID == 0) mInputASBD = mInputFormatDescription->GetStreamBasicDescription();
    if (mOutputASBD.mFormatID == 0) mOutputASBD = mOutputFormatDescription->GetStreamBasicDescription();
    const AudioStreamBasicDescription asked = mOutputASBD;
    AudioStreamBasicDescription outputASBD = mOutputASBD;
    // Without a rate in the rules, the converter is asked with 0 and left to choose. For a 44100
    // input, if it still reports 0, TakeConverterFormats fills in 44100. The copy in asked keeps
    // the derived rate for the comparison there.
    if (mRulesASBD.mSampleRate == 0) outputASBD.mSampleRate = 0;

    Ref<AudioConverter> converter = CreateConverter(outputASBD);
    ConfigureConverter(*converter);
    TakeConverterFormats(*converter, asked);
    SizeBuffers(*converter);

    // The generator outlives converters, so only its first creation sets the option; a later
    // rebuild just clears what it has learnt from the earlier rates.
    if (!mGenerator) {
        mGenerator = std::make_unique<AUTimestampGenerator>();
        mGenerator->SetStartInputAtZero(false);
    } else {
        KEL_LOG(sLog, 1, "[%p] resetting timestamp generator because we rebuilt the audio converter",
                static_cast<void*>(this));
    }
    ResetGenerator();
    // Stored last, so that mConverter is never seen half configured.
    mConverter = std::move(converter);
}

KEL_UNIT_ENTRY(CairnUnitAudioConverterEntry, KELUAudioConverter)

}  // namespace KEL::Unit
