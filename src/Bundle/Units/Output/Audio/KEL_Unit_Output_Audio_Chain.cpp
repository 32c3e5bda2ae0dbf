// The three stages that audio passes through: a converter to the device's rate and float form, a matrix mixer from
// the input's channels onto the device's, and the device's output stream.

#include <algorithm>
#include <cmath>

#include "Bundle/Units/Output/Audio/ChannelMatrix.h"
#include "Bundle/Units/Output/Audio/KEL_Unit_Output_Audio.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Audio/MatrixMixerDump.h"

namespace KEL::Unit {
namespace {

// Builds the chain from its device end back to its input end. The output stream comes first,
// because its format, layout and cycle size fix the converter's output, the mixer's output bus and
// the size of the play queue. The converter comes next and the mixer last, since the mixer takes
// its input channel count and layout from the conversion. The volumes and metering flags live in
// the unit, outlast each mixer and are applied again to the next one. Failures are thrown to the
// caller, except that of the debug file.
constinit LogModule sLog{"KEL_Unit_Output_Audio.Debug"};

constexpr double kQueueSeconds = 2.0;
// Marks a stored volume as "leave the mixer's value alone and read it back". It is compared
// exactly, so another negative value does not count as it.
constexpr float kKeepVolume = -1.0F;

// Runs one step against the platform, logs the status if it throws and passes the exception on, so
// the caller still has to deal with the failure.
template <typename Step>
auto Platform(Step&& step) {
    try {
        return step();
    } catch (...) {
        KEL_LOG_ERROR("### Err %ld", static_cast<long>(CurrentExceptionStatus()));
        throw;
    }
}

// The device's own labels, or Left and Right on its stereo pair and nothing elsewhere.
std::optional<AudioChannelLayout> DeviceLayout(const AudioStreamInfo& info) {
    if (const auto& preferred = info.preferredLayout) {
        const auto& descriptions = preferred->mChannelDescriptions;
        // Unknown labels count only when the tag says that the descriptions define the layout; a
        // layout given by another tag is taken as it is. An empty list of descriptions also counts
        // as all unknown and goes on to the stereo pair below.
        const bool allUnknown = preferred->mChannelLayoutTag == kAudioChannelLayoutTag_UseChannelDescriptions &&
                                std::all_of(descriptions.begin(), descriptions.end(), [](const auto& d) {
                                    return d.mChannelLabel == kAudioChannelLabel_Unknown;
                                });
        if (!allUnknown) return preferred;
        if (descriptions.size() == 1) return ChannelsLabelled(1, kAudioChannelLabel_Center);
    }
    AudioChannelLayout layout = ChannelsLabelled(info.format.mChannelsPerFrame, kAudioChannelLabel_Unused);
    for (UInt32 k = 1; k <= info.format.mChannelsPerFrame; ++k) {
        // The stereo pair counts channels from 1, hence k - 1. A pair of 3 and 4 on a four-channel
        // device gives Unused, Unused, Left, Right.
        if (k == info.stereoPair[0]) layout.mChannelDescriptions[k - 1].mChannelLabel = kAudioChannelLabel_Left;
        if (k == info.stereoPair[1]) layout.mChannelDescriptions[k - 1].mChannelLabel = kAudioChannelLabel_Right;
    }
    return layout;
}

// Fits the stored volumes to a new channel count and keeps those already set: 0.5 and 0.2 made
// three become 0.5, 0.2 and 1.0, and made one become 0.5. The volumes cut off are forgotten.
void Remake(std::vector<float>& volumes, UInt32 channels) {
    if (volumes.size() != channels) volumes.resize(channels, 1.0F);
}

}  // namespace

void KELUAudioOutput::_SetupAudioOutputUnit() {
    // The old stream goes before its device is replaced, the order that the OutputDevice struct
    // asks for.
    mOutput.mOutputUnit = nullptr;
    // A device chosen by ID wins. Otherwise the system is asked for its default now, so a rebuild
    // after a change of default lands on the new device.
    const AudioDeviceID id =
        mDeviceID != kAudioObjectUnknown ? mDeviceID : AudioHardware::GetDefaultDevice(AudioDirection::Output);
    mOutput.mAudioDevice = AudioHardware::GetDevice(id);
    if (!mOutput.mAudioDevice) {
        KEL_LOG_ERROR("### Err %ld", static_cast<long>(kCairnErr_DeviceNotFound));
        Throw(kCairnErr_DeviceNotFound);
    }
    // The stream's callback holds a bare pointer to this unit, so the stream must be gone before
    // the unit is.
    mOutput.mOutputUnit = Platform([&] {
        return mOutput.mAudioDevice->CreateStream(
            AudioDirection::Output, [this](const AudioIOCycle& cycle) { return _DoDeviceUnitRender(cycle); });
    });
    const AudioStreamInfo& info = mOutput.mOutputUnit->GetInfo();
    mOutput.mDeviceFormat = DeviceSideFormat(info.format, info.format.mChannelsPerFrame);
    mOutput.mDeviceChannelLayout = DeviceLayout(info);
    mOutput.mDeviceFormatDescription =
        OrbFormatDescription::CreateAudio(mOutput.mDeviceFormat, mOutput.mDeviceChannelLayout);
    // Either way mFramesPerPull becomes an upper bound: it sizes the queue's elements and is the
    // mixer's largest slice. A device with variable cycles may ask for less.
    mVariableFramesPerPull = info.variableFramesPerCycle.has_value();
    if (mVariableFramesPerPull) {
        mFramesPerPull = *info.variableFramesPerCycle;
        KEL_LOG(sLog, 1, "Output device reports variable frames per pull (max = %lu)",
                static_cast<unsigned long>(mFramesPerPull));
    } else {
        mFramesPerPull = info.framesPerCycle;
        KEL_LOG(sLog, 1, "Output device reports max frames per pull = %lu", static_cast<unsigned long>(mFramesPerPull));
    }

    // Rounded up, so that the queue holds at least two seconds in whole elements: at 48000 Hz and
    // 512 frames a cycle, 187.5 becomes 188.
    const auto capacity = static_cast<std::size_t>(std::ceil(kQueueSeconds * _DeviceRate() / mFramesPerPull));
    mPlayQueue = std::make_unique<PlayQueue>(capacity, mOutput.mDeviceFormat.mChannelsPerFrame, mFramesPerPull);
    _CalculateDeviceLatency();
}

void KELUAudioOutput::_CalculateDeviceLatency() {
    const AudioStreamInfo& info = mOutput.mOutputUnit->GetInfo();
    // Both parts are in frames at the device's rate, and the primed message later sends the sum
    // over the device's timescale: 480 frames at 48000 Hz are 10 ms.
    mDeviceLatencyFrames = info.deviceLatencyFrames + info.streamLatencyFrames;
}

// A converter that cannot be made fails the set-up, having kept the new description.
void KELUAudioOutput::_SetupAudioConverter(Ref<OrbFormatDescription> description) {
    // The packet counts belong to a buffer in the old format and mean nothing to the new
    // converter.
    mCurSBuf = {};
    const AudioStreamBasicDescription output = mConversion.Setup(std::move(description), mOutput.mDeviceFormat);
    // A file that is already open stays in use through a change of input format, so one file can
    // span several converters.
    if (mWriteDebugFiles && !mPostConverterDebugFile) _OpenPostConverterDebugFile(output);
}

// A file that cannot be made is only logged.
void KELUAudioOutput::_OpenPostConverterDebugFile(const AudioStreamBasicDescription& format) {
    const Ref<OrbFormatDescription> description =
        OrbFormatDescription::CreateAudio(format, mConversion.ChannelLayout());
    // The counter moves on even when the file cannot be made, so this unit's next attempt gets a
    // new name.
    char path[128];
    std::snprintf(path, sizeof path, "/tmp/KEL_Unit_Output_Audio_%s%lu.caf", "(PostConverter)",
                  static_cast<unsigned long>(mDebugFileCount++));
    CatchStatus([&] { mPostConverterDebugFile = Helpers::Audio::CairnCAFFile::CreateNew(path, *description); });
}

void KELUAudioOutput::_SetupAudioMixerUnit() {
    // The old mixer goes before the partial element, because its render callback lends out that
    // element's memory. The new mixer stays in a local until it is fully set up, so a throw leaves
    // mMixerUnit null rather than half made.
    mMixerUnit = nullptr;
    mMixerInputFormat = {};
    mPartiallyFilledMixerInputBuffer.reset();
    mMixerSampleTime = 0;

    Ref<MatrixMixer> mixer = MatrixMixer::Create();
    Platform([&] {
        // Called while the mixer renders, so the partial element must be in place before any
        // render.
        mixer->SetRenderCallback(0, [this](UInt32&, const AudioTimeStamp&, UInt32, UInt32, AudioBufferList& buffers) {
            // The partial element is lent as it is; the mixer reads it in place.
            Element& partial = *mPartiallyFilledMixerInputBuffer;
            for (std::size_t c = 0; c < buffers.size() && c < partial.mNumBuffers; ++c) {
                // There is one buffer a channel and only the frames filled so far are lent: 512
                // frames make 2048 bytes. Buffers beyond the element's own channels are left as
                // they came.
                buffers[c].mData = std::as_writable_bytes(std::span(partial.mDataPointers[c]))
                                       .first(std::size_t{partial.mNumFrames} * sizeof(float));
            }
            return kNoErr;
        });
        mixer->SetBusCount(AudioUnitScope::Output, 1);
        mixer->SetStreamFormat(AudioUnitScope::Output, 0, mOutput.mDeviceFormat);
        Remake(mOutputChannelVolumes, mOutput.mDeviceFormat.mChannelsPerFrame);
        mixer->SetMeteringMode(AudioUnitScope::Output, 0, mOutputMeteringEnabled != 0);
        mixer->SetBusCount(AudioUnitScope::Input, 1);
        // The input bus has the device's form but the input's channel count; going from one count
        // to the other is the work of the crosspoints.
        mMixerInputFormat = DeviceSideFormat(mOutput.mDeviceFormat, mConversion.Format().mChannelsPerFrame);
        mixer->SetStreamFormat(AudioUnitScope::Input, 0, mMixerInputFormat);
        Remake(mInputChannelVolumes, mConversion.Format().mChannelsPerFrame);
        mixer->SetMeteringMode(AudioUnitScope::Input, 0, mInputMeteringEnabled != 0);
        // No render asks for more than one element holds. This, the formats and the metering are
        // all set before Initialize.
        mixer->SetMaximumFramesPerSlice(mFramesPerPull);
        mixer->Initialize();
        // Every channel starts at 1.0, so that a stored volume of kKeepVolume reads back 1.0 from
        // a new mixer.
        for (UInt32 j = 0; j < mOutput.mDeviceFormat.mChannelsPerFrame; ++j) {
            mixer->SetParameter(kMatrixMixerParam_Volume, AudioUnitScope::Global, MatrixOutputChannel(j), 1.0F);
        }
        for (UInt32 i = 0; i < mConversion.Format().mChannelsPerFrame; ++i) {
            mixer->SetParameter(kMatrixMixerParam_Volume, AudioUnitScope::Global, MatrixInputChannel(i), 1.0F);
        }
    });
    _SetMixerVolumes(mixer.Get(), MixerVolumes::kAll);
    mMixerUnit = std::move(mixer);
    // Muted until start-up completes, when a coordinator has already said that the video is primed.
    const PlayFlags flags = mPlayState.Load();
    // Of the coordinator's notices, AllVideoOutputSynchronizersPrimed clears kFlushQueues and
    // AllVideoOutputsPrimed gives the green light. Between the two, the notice that mutes has
    // already gone by, so a mixer made now has to be muted here. The zero is passed in and not
    // stored, which keeps mMasterVolume for the unmute.
    if (mOutputCoordinator && !flags.Has(PlayFlag::kFlushQueues) && !flags.Has(PlayFlag::kCoordinatorGreenLight)) {
        _SetMixerVolumes(mMixerUnit.Get(), MixerVolumes::kMaster, 0.0F);
    }
}

void KELUAudioOutput::_SetMeteringMode(Scope scope) {
    // Without a mixer there is nothing to do: the next set-up reads the same metering flags.
    if (!mMixerUnit) return;
    Platform([&] {
        // The mixer is taken out of its initialized state around the change, as metering is also
        // set before Initialize in the set-up.
        mMixerUnit->Uninitialize();
        if (scope == Scope::Input) {
            mMixerUnit->SetMeteringMode(AudioUnitScope::Input, 0, mInputMeteringEnabled != 0);
        } else {
            mMixerUnit->SetMeteringMode(AudioUnitScope::Output, 0, mOutputMeteringEnabled != 0);
        }
        mMixerUnit->Initialize();
    });
}

// `which`: 1 master, 2 input channels, 4 output channels, 8 crosspoints. Under mMixerMutex.
void KELUAudioOutput::_SetMixerVolumes(MatrixMixer* mixer, MixerVolumes which, std::optional<float> givenMasterVolume) {
    // With no mixer the stored volumes simply wait for the next set-up, which applies them all.
    if (!mixer) return;
    const auto sets = [which](MixerVolumes part) {
        return (static_cast<UInt32>(which) & static_cast<UInt32>(part)) != 0;
    };
    const auto set = [&](UInt32 element, float value) {
        Platform([&] { mixer->SetParameter(kMatrixMixerParam_Volume, AudioUnitScope::Global, element, value); });
    };
    const auto get = [&](UInt32 element) {
        return Platform([&] { return mixer->GetParameter(kMatrixMixerParam_Volume, AudioUnitScope::Global, element); });
    };
    if (sets(MixerVolumes::kMaster)) {
        const float master = givenMasterVolume.value_or(mMasterVolume);
        // A stored kKeepVolume is replaced by what the mixer has, while a given one changes
        // nothing. A given volume is never written to mMasterVolume, which is what lets a mute be
        // undone.
        if (master != kKeepVolume) {
            set(kMatrixMaster, master);
        } else if (!givenMasterVolume) {
            mMasterVolume = get(kMatrixMaster);
        }
    }
    // The counts come from the mixer passed in, which during set-up is not yet mMixerUnit.
    const UInt32 inputs = mixer->GetStreamFormat(AudioUnitScope::Input, 0).mChannelsPerFrame;
    const UInt32 outputs = mixer->GetStreamFormat(AudioUnitScope::Output, 0).mChannelsPerFrame;
    const auto setChannels = [&](std::vector<float>& stored, UInt32 count, auto element) {
        for (UInt32 c = 0; c < count; ++c) {
            // A channel without a stored volume plays at 1.0. A stored kKeepVolume is overwritten
            // with the mixer's value, and any other negative volume is set as 0.0.
            const float value = c < stored.size() ? stored[c] : 1.0F;
            if (value == kKeepVolume) {
                if (c < stored.size()) stored[c] = get(element(c));
            } else {
                set(element(c), std::max(value, 0.0F));
            }
        }
    };
    if (sets(MixerVolumes::kInputChannels)) setChannels(mInputChannelVolumes, inputs, MatrixInputChannel);
    if (sets(MixerVolumes::kOutputChannels)) setChannels(mOutputChannelVolumes, outputs, MatrixOutputChannel);
    if (sets(MixerVolumes::kCrosspoints)) {
        // The matrix holds one row an input, each as long as the outputs: with 2 inputs and 6
        // outputs, input 1 to output 2 is at 1 * 6 + 2 = 8.
        const std::vector<float> matrix =
            CrosspointMatrix(mConversion.ChannelLayout(), inputs, mOutput.mDeviceChannelLayout, outputs);
        for (UInt32 i = 0; i < inputs; ++i) {
            for (UInt32 j = 0; j < outputs; ++j) set(MatrixCrosspoint(i, j), matrix[i * outputs + j]);
        }
        if (sLog.IsOn(1)) {
            std::fputs("\n", stderr);
            PrintMatrixMixerVolumes(stderr, *mixer);
        }
    }
}

}  // namespace KEL::Unit
