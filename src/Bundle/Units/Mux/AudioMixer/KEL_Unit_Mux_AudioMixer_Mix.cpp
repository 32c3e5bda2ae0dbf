/*
 * Turns queued input into output buffers through a matrix mixer, which pulls each input bus by a
 * render callback. _Mix drives this: it builds the mixer when none is ready, settles the frame
 * count, renders into one plane a channel and wraps the planes in a sample buffer. The set-up
 * fixes the output format and layout first, because the output bus, the volumes and the
 * crosspoints are derived from them. mFramesToMix carries the count from _Mix to the callback, and
 * mAttachmentSource brings the primary input's attachments back.
 */
#include "Bundle/Units/Helpers/Audio/AudioHelpers.h"
#include "Bundle/Units/Mux/AudioMixer/KEL_Unit_Mux_AudioMixer.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Audio/MatrixMixerDump.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Mux_AudioMixer.Debug"};

constexpr float kKeepVolume = -1.0F;  // a stored volume that leaves the mixer's own in place

// One buffer a channel, as the matrix mixer takes it.
AudioStreamBasicDescription NonInterleaved(AudioStreamBasicDescription format) {
    // Setting the flag alone is enough for a mono input, whose byte counts are the same in both
    // forms.
    format.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
    return format;
}

// Grows or shrinks stored volumes to the channel count, new channels at 1.0.
void Resize(std::vector<float>& volumes, UInt32 channels) {
    // Volumes that still have a channel are kept: {0.5, 0.7} grown to three channels becomes {0.5,
    // 0.7, 1.0}. Shrinking drops the tail for good.
    if (volumes.size() != channels) volumes.resize(channels, 1.0F);
}

}  // namespace

// The layout is chosen in order: the requested one if its channel count fits, then labels looked
// up through the channel map, then the inputs' own if no channel count was requested. Otherwise
// there is none, and SetCrosspoints takes that as a mix into output 0.
void KELUAudioMixer::_SetupValidOutputFormatDescription() {
    // Dropped first, so that a throw further down leaves no description of an earlier format.
    mOutputDescription = nullptr;
    const AudioStreamBasicDescription aggregate = _GetAggregateInputASBD();
    AudioStreamBasicDescription rules = mRequestedOutputFormat;
    // A requested count wins over the map. Without one, a map {0, 0, -1} asks for three output
    // channels.
    if (rules.mChannelsPerFrame == 0 && !mChannelMap.empty()) {
        rules.mChannelsPerFrame = static_cast<UInt32>(mChannelMap.size());
    }
    // The planes of a mix lie one after another, so the output is always one buffer a channel.
    mOutputFormat = NonInterleaved(MixerStep("ConformOutputASBDToInputASBDWithRules() failed", [&] {
        return Helpers::Audio::ConformOutputASBDToInputASBDWithRules(aggregate, rules).format;
    }));
    const UInt32 outputs = mOutputFormat.mChannelsPerFrame;
    if (outputs == 0) {
        KEL_LOG_ERROR("output num channels == 0");
        Throw(kCairnErr_BadInputData);
    }

    const std::optional<AudioChannelLayout> inputLayout = _GetAggregateInputChannelLayout();
    std::optional<AudioChannelLayout> layout;
    UInt32 requestedChannels = 0;
    if (mRequestedOutputLayout) {
        // A layout whose channels cannot be counted leaves 0 here. That never equals outputs,
        // which is above 0 by now, so the layout is passed over and the set-up goes on.
        CatchStatus([&] { requestedChannels = AudioFormatGetNumberOfChannelsForLayout(*mRequestedOutputLayout); });
    }
    if (mRequestedOutputLayout && requestedChannels == outputs) {
        layout = Helpers::Audio::ExpandAudioChannelLayout(*mRequestedOutputLayout);
    } else if (mChannelMap.size() >= outputs) {
        layout.emplace();
        for (UInt32 j = 0; j < outputs; ++j) {
            // With input labels Left, Right, a map {1, -1, 7} labels the outputs Right, Unknown,
            // Unused: a negative entry means no source, and 7 lies past the input channels.
            const SInt32 entry = mChannelMap[j];
            UInt32 label = kAudioChannelLabel_Unused;
            if (entry < 0) {
                label = kAudioChannelLabel_Unknown;
            } else if (inputLayout && std::size_t(entry) < inputLayout->mChannelDescriptions.size()) {
                label = inputLayout->mChannelDescriptions[entry].mChannelLabel;
            }
            layout->mChannelDescriptions.push_back({.mChannelLabel = label});
        }
    } else if (mRequestedOutputFormat.mChannelsPerFrame == 0) {
        layout = inputLayout;
    }
    mOutputDescription = MixerStep("OrbAudioFormatDescriptionCreate() failed",
                                   [&] { return OrbFormatDescription::CreateAudio(mOutputFormat, layout); });
}

// Starts from nothing each time: the old mixer goes first, so a refusal below leaves none behind
// that has outdated formats. Before the unit is initialized it stops there.
void KELUAudioMixer::_SetupAudioMixer() {
    mMixerReady = false;
    mMixer = nullptr;
    if (!IsInitialized()) return;

    const double primaryRate = mPrimaryInput >= 0 ? mMixerInputs[mPrimaryInput]->GetASBD().mSampleRate : 0.0;
    // Goes over all of mMixerInputs, connected or not, because each gets a bus with its own format
    // below.
    for (const auto& input : mMixerInputs) {
        const AudioStreamBasicDescription format = input->GetASBD();
        const auto refuse = [](const char* why) {
            KEL_LOG_ERROR("%s, Error: %ld (%s)", why, static_cast<long>(kCairnErr_BadInputData),
                          FourCCText(kCairnErr_BadInputData).c_str());
            Throw(kCairnErr_BadInputData);
        };
        if (format.mChannelsPerFrame == 0) refuse("an input element had 0 channels");
        // The buses are set to one buffer a channel of 32-bit floats. A mono input passes with or
        // without the non-interleaved flag, while several interleaved channels are refused.
        if (!format.IsPCM() || !(format.mFormatFlags & kAudioFormatFlagIsFloat) || format.mBitsPerChannel != 32 ||
            !(format.IsNonInterleaved() || format.mChannelsPerFrame == 1)) {
            refuse("an input element had an AU unsafe format");
        }
        if (mPrimaryInput >= 0 && format.mSampleRate != primaryRate) {
            refuse("an input element had a different sample rate than the primary input");
        }
    }
    // Has to come before the mixer is configured, as it fills the mOutputFormat that the output
    // bus and the number of output volumes are taken from.
    MixerStep("_SetupValidOutputFormatDescription failed", [&] { _SetupValidOutputFormatDescription(); });

    const Ref<MatrixMixer> mixer = MatrixMixer::Create();
    const UInt32 outputs = mOutputFormat.mChannelsPerFrame;
    MixerStep("output SetProperty(kAudioUnitProperty_BusCount) failed",
              [&] { mixer->SetBusCount(AudioUnitScope::Output, 1); });
    MixerStep("output SetProperty(kAudioUnitProperty_StreamFormat) failed",
              [&] { mixer->SetStreamFormat(AudioUnitScope::Output, 0, NonInterleaved(mOutputFormat)); });
    Resize(mOutputVolumes, outputs);
    MixerStep("output SetProperty(kAudioUnitProperty_MeteringMode) failed",
              [&] { mixer->SetMeteringMode(AudioUnitScope::Output, 0, mOutputMetering); });

    const auto busCount = static_cast<UInt32>(mMixerInputs.size());
    MixerStep("input SetProperty(kAudioUnitProperty_BusCount) failed",
              [&] { mixer->SetBusCount(AudioUnitScope::Input, busCount); });
    // The matrix numbers its input channels through the buses in order. With a stereo bus 0 and a
    // mono bus 1, bus 1 is matrix input 2, which is also its index in mInputVolumes and in the
    // aggregate layout.
    for (UInt32 bus = 0; bus < busCount; ++bus) {
        MixerStep("input SetProperty(kAudioUnitProperty_StreamFormat) failed", [&] {
            mixer->SetStreamFormat(AudioUnitScope::Input, bus, NonInterleaved(mMixerInputs[bus]->GetASBD()));
        });
        MixerStep("input SetProperty(kAudioUnitProperty_MeteringMode) failed",
                  [&] { mixer->SetMeteringMode(AudioUnitScope::Input, bus, mInputMetering); });
        MixerStep("SetRenderCallback failed", [&] {
            // The callback holds a plain this, so the mixer must not render once this object is
            // gone.
            mixer->SetRenderCallback(
                bus, [this](UInt32&, const AudioTimeStamp&, UInt32 inputBus, UInt32 frames, AudioBufferList& buffers) {
                    return DoMixerRenderCallback(inputBus, frames, buffers);
                });
        });
    }
    Resize(mInputVolumes, _GetAggregateInputASBD().mChannelsPerFrame);

    // Set before the mixer is initialized; a later change has to go through ReinitializeMixer.
    MixerStep("SetProperty(MaximumFramesPerSlice) failed",
              [&] { mixer->SetMaximumFramesPerSlice(mMaximumFramesPerSlice); });
    MixerStep("AudioUnitInitialize() failed", [&] { mixer->Initialize(); });
    // Stored only after every step above has succeeded, so a failed set-up leaves mMixer null and
    // the next _Mix tries again.
    mMixer = mixer;
    mMixerReady = true;

    const MatrixMixer::Dimensions dimensions = mixer->GetMatrixDimensions();
    // This 1.0 is what a channel stored as kKeepVolume reads back in SetChannelVolumesOf, so it
    // must be set before the stored volumes are applied. A refusal here is let pass.
    for (UInt32 j = 0; j < dimensions.outputChannels; ++j) {
        CatchStatus([&] {
            mixer->SetParameter(kMatrixMixerParam_Volume, AudioUnitScope::Global, MatrixOutputChannel(j), 1.0F);
        });
    }
    for (UInt32 i = 0; i < dimensions.inputChannels; ++i) {
        CatchStatus([&] {
            mixer->SetParameter(kMatrixMixerParam_Volume, AudioUnitScope::Global, MatrixInputChannel(i), 1.0F);
        });
    }
    MixerStep("_SetMixerVolumes() failed", [&] { _SetMixerVolumes(kVolumes_All); });
    // _Mix sizes its buffer list by the number of planes, so there must be one for each output
    // channel.
    mOutputPlanes.assign(outputs, {});
}

// Without a ready mixer this does nothing; the stored values wait until the set-up applies them
// with kVolumes_All.
void KELUAudioMixer::_SetMixerVolumes(FourCC what) {
    if (!mMixerReady || !mMixer) return;
    const bool all = what == kVolumes_All;
    if (what == kVolumes_Master || all) {
        MixerStep("unable to set global volume", [&] {
            mMixer->SetParameter(kMatrixMixerParam_Volume, AudioUnitScope::Global, kMatrixMaster, mMasterVolume);
        });
        PropertyChanged({kCairnUnitProperty_MasterVolume, Scope::Global});
        if (!all) return;
    }
    if (what == kVolumes_Input || all) SetChannelVolumesOf(true);
    if (what == kVolumes_Output || all) SetChannelVolumesOf(false);
    if (what == kVolumes_Crosspoints || all) {
        const MatrixMixer::Dimensions dimensions = mMixer->GetMatrixDimensions();
        SetCrosspoints(dimensions.inputChannels, dimensions.outputChannels);
        if (sLog.IsOn(1)) {
            KEL_LOG_ERROR("%p:", static_cast<void*>(this));
            PrintMatrixMixerVolumes(stderr, *mMixer);
        }
    }
}

void KELUAudioMixer::SetChannelVolumesOf(bool inputScope) {
    const MatrixMixer::Dimensions dimensions = mMixer->GetMatrixDimensions();
    const UInt32 count = inputScope ? dimensions.inputChannels : dimensions.outputChannels;
    std::vector<float>& volumes = inputScope ? mInputVolumes : mOutputVolumes;
    const char* failure = inputScope ? "unable to set input channel volume" : "unable to set output channel volume";
    for (UInt32 c = 0; c < count; ++c) {
        const UInt32 element = inputScope ? MatrixInputChannel(c) : MatrixOutputChannel(c);
        // A channel with no stored volume plays at 1.0.
        const float value = c < volumes.size() ? volumes[c] : 1.0F;
        // The value read back replaces the marker in the store, so later calls treat it as an
        // ordinary volume. The index is in range here, since a channel past the end was given 1.0
        // above.
        if (value == kKeepVolume) {
            volumes[c] = MixerStep(failure, [&] {
                return mMixer->GetParameter(kMatrixMixerParam_Volume, AudioUnitScope::Global, element);
            });
        } else {
            MixerStep(failure, [&] {
                // Other negative volumes are sent as silence, while the stored value stays as it
                // is.
                mMixer->SetParameter(kMatrixMixerParam_Volume, AudioUnitScope::Global, element, std::max(value, 0.0F));
            });
        }
    }
    PropertyChanged({kCairnUnitProperty_ChannelVolumes, inputScope ? Scope::Input : Scope::Output});
}

// Cell (i, j) is the gain from input channel i to output channel j. A channel map goes before
// everything else; next comes a straight pass-through, then a mix without an output layout, and
// last a mix by channel labels.
void KELUAudioMixer::SetCrosspoints(UInt32 inputs, UInt32 outputs) {
    const auto set = [&](UInt32 i, UInt32 j, float value) {
        mMixer->SetParameter(kMatrixMixerParam_Volume, AudioUnitScope::Global, MatrixCrosspoint(i, j), value);
    };
    if (!mChannelMap.empty()) {
        // Cleared first, because the walk below sets only the cells it names. A map {0, 0} sends
        // input 0 to both outputs, while each output takes at most one input.
        for (UInt32 i = 0; i < inputs; ++i) {
            for (UInt32 j = 0; j < outputs; ++j) CatchStatus([&] { set(i, j, 0.0F); });
        }
        MixerStep("unable to walk channel map while setting crosspoint volumes", [&] {
            for (UInt32 j = 0; j < outputs && j < mChannelMap.size(); ++j) {
                if (mChannelMap[j] >= 0 && UInt32(mChannelMap[j]) < inputs) set(UInt32(mChannelMap[j]), j, 1.0F);
            }
        });
        return;
    }
    // Channel n goes to output n. With more inputs than outputs the surplus is not heard, and
    // surplus outputs stay silent.
    if (mRequestedOutputFormat.mChannelsPerFrame == 0) {
        MixerStep("error while setting passthru mixer crosspoint volumes", [&] {
            for (UInt32 i = 0; i < inputs; ++i) {
                for (UInt32 j = 0; j < outputs; ++j) set(i, j, i == j ? 1.0F : 0.0F);
            }
        });
        return;
    }
    const std::optional<AudioChannelLayout>& outputLayout = mOutputDescription->GetChannelLayout();
    if (!outputLayout) {
        // All inputs add up at full gain in output 0, and further outputs get nothing.
        MixerStep("error while setting mono output mixer crosspoint volumes", [&] {
            for (UInt32 i = 0; i < inputs; ++i) {
                for (UInt32 j = 0; j < outputs; ++j) set(i, j, j == 0 ? 1.0F : 0.0F);
            }
        });
        return;
    }

    // One row an input channel: with 2 outputs, the gain from input 1 to output 0 is at index 2.
    std::vector<float> coefficients(std::size_t{inputs} * outputs, 0.0F);
    const std::optional<AudioChannelLayout> inputLayout = _GetAggregateInputChannelLayout();
    const std::size_t described = inputLayout ? inputLayout->mChannelDescriptions.size() : 0;
    for (std::size_t k = 0; k < described && k < inputs; ++k) {
        const auto row = std::span(coefficients).subspan(k * outputs, outputs);
        // Asks for the gains of this single channel, under the given label, into the output
        // layout. The row is written only on success, so a failed try leaves its zeros for the
        // next one.
        const auto ask = [&](UInt32 label) {
            AudioChannelLayout one;
            one.mChannelDescriptions.push_back(inputLayout->mChannelDescriptions[k]);
            one.mChannelDescriptions[0].mChannelLabel = label;
            std::vector<float> map;
            if (CatchStatus([&] { map = AudioFormatGetMatrixMixMap(one, *outputLayout); }) != kNoErr) return false;
            std::copy_n(map.begin(), std::min<std::size_t>(map.size(), outputs), row.begin());
            return true;
        };
        UInt32 label = inputLayout->mChannelDescriptions[k].mChannelLabel;
        // A channel labelled Unused for which there is no mix map stays silent, without the
        // fallbacks below.
        if (ask(label) || label == kAudioChannelLabel_Unused) continue;
        if (label == kAudioChannelLabel_Unknown) {
            label = kAudioChannelLabel_Center;
            if (ask(label)) continue;
        }
        // A discrete label has its channel number in the low 16 bits, so Discrete_0 + 3 goes to
        // output 3. Any other label falls back on the channel's own position. A column past the
        // outputs leaves the channel silent.
        const bool discrete = (label & 0xFFFF0000) == kAudioChannelLabel_Discrete_0;
        const std::size_t column = discrete ? (label & 0xFFFF) : k;
        if (column < outputs) row[column] = 1.0F;
    }
    // Zeros are written too, so no gain from an earlier setting remains.
    MixerStep("unable to set coefficients", [&] {
        for (UInt32 i = 0; i < inputs; ++i) {
            for (UInt32 j = 0; j < outputs; ++j) set(i, j, coefficients[std::size_t{i} * outputs + j]);
        }
    });
}

// Uninitializes the mixer around a change that needs it, and makes it ready again.
void KELUAudioMixer::ReinitializeMixer(const std::function<void()>& change) {
    mMixer->Uninitialize();
    // If the change or the new initialization throws, this stays false and the next _Mix builds a
    // new mixer.
    mMixerReady = false;
    change();
    MixerStep("AudioUnitInitialize() failed", [&] { mMixer->Initialize(); });
    mMixerReady = true;
}

Ref<OrbSampleBuffer> KELUAudioMixer::_Mix() {
    // A throw after the last render may have left samples in the planes.
    for (auto& plane : mOutputPlanes) plane.clear();
    // Done as late as this because the set-up needs the formats that queued buffers bring.
    if (!mMixerReady) MixerStep("_SetupAudioMixer() failed", [&] { _SetupAudioMixer(); });
    mFramesToMix = _GetNumInputFramesToPull();
    if (mFramesToMix == 0) {
        KEL_LOG(sLog, 3, "%p _GetNumInputFramesToPull returned 0, not pulling mixer.", this);
        return nullptr;
    }
    // The limit only grows here: from 4096, a mix of 6000 frames raises it to 6000, and smaller
    // mixes after that need no new initialization.
    if (mFramesToMix > mMaximumFramesPerSlice) {
        mMaximumFramesPerSlice = mFramesToMix;
        if (mMixerReady) {
            ReinitializeMixer([&] {
                MixerStep("SetProperty(MaximumFramesPerSlice) failed",
                          [&] { mMixer->SetMaximumFramesPerSlice(mMaximumFramesPerSlice); });
            });
            // Sent again rather than relying on the mixer to keep its parameters while
            // uninitialized.
            MixerStep("_SetMixerVolumes() failed", [&] { _SetMixerVolumes(kVolumes_All); });
        }
    }

    const UInt32 frames = mFramesToMix;
    // For one plane, not for all: 512 frames of 4 bytes give 2048 bytes.
    const std::size_t planeSize = std::size_t{frames} * mOutputFormat.mBytesPerPacket;
    AudioBufferList list(mOutputPlanes.size());
    for (std::size_t c = 0; c < mOutputPlanes.size(); ++c) {
        // The list points into the planes, so they must not be resized between here and the end of
        // the render.
        mOutputPlanes[c].resize(planeSize);
        list[c] = {1, MutableByteSpan(mOutputPlanes[c])};
    }
    AudioTimeStamp timeStamp{.mSampleTime = mSampleTime, .mFlags = kAudioTimeStampSampleTimeValid};
    UInt32 actionFlags = 0;
    // DoMixerRenderCallback runs inside this call and may set mAttachmentSource, so that is read
    // only afterwards.
    MixerStep("AudioUnitRender() failed", [&] { mMixer->Render(actionFlags, timeStamp, 0, frames, list); });
    mSampleTime += frames;

    // The planes move into the output, and fresh ones are made for the next mix.
    const Ref<OrbBlockBuffer> block =
        MixerStep("OrbBlockBufferCreateEmpty() failed", [] { return OrbBlockBuffer::CreateEmpty(); });
    for (auto& plane : mOutputPlanes) {
        MixerStep("OrbBlockBufferAppendMemoryBlock() failed", [&] { block->AppendMemoryBlock(std::move(plane)); });
        // A moved-from vector has no specified content; this makes it surely empty.
        plane = {};
    }

    const UInt64 sequenceNumber = NextSequenceNumber();
    const auto rate = static_cast<SInt32>(mOutputFormat.mSampleRate);
    // One entry serves all frames: each lasts 1/rate, and the first is presented at
    // mNextOutputTime.
    const OrbSampleTimingInfo timing{OrbTime::Make(1, rate), mNextOutputTime, kOrbTimeInvalid};
    Ref<OrbSampleBuffer> output = MixerStep("CairnSampleBufferCreate() failed", [&] {
        return OrbSampleBuffer::Create({.data = block,
                                        .format = mOutputDescription,
                                        .numSamples = frames,
                                        .timing = std::span(&timing, 1),
                                        .sequenceNumber = sequenceNumber,
                                        .discontinuityFlags = mPendingDiscontinuityFlags});
    });
    KEL_LOG(sLog, 3,
            "%p Returning sbuf w/ %8u frames, pts = %10llu / %8u, dur = %10llu / %8u, sn = %8llu, discont = %u", this,
            frames, static_cast<unsigned long long>(mNextOutputTime.value),
            static_cast<unsigned>(mNextOutputTime.timescale), static_cast<unsigned long long>(frames),
            static_cast<unsigned>(rate), static_cast<unsigned long long>(sequenceNumber), mPendingDiscontinuityFlags);
    // Cleared only once the output exists, so a failure before this keeps the flags for the next
    // buffer.
    mPendingDiscontinuityFlags = 0;
    // Time moves on by the frames given out, not by input time stamps: 512 frames at 48000 add
    // 512/48000 s, and each buffer starts where the last one ended.
    mNextOutputTime = mNextOutputTime + OrbTime::Make(frames, rate);

    if (mAttachmentSource) {
        MixerStep("CairnSampleBufferCopyNonRequiredAttachments() failed for propagatable attachments",
                  [&] { output->CopyNonRequiredAttachments(*mAttachmentSource, AttachmentMode::ShouldPropagate); });
        MixerStep("CairnSampleBufferCopyNonRequiredAttachments() failed for non-propagatable attachments",
                  [&] { output->CopyNonRequiredAttachments(*mAttachmentSource, AttachmentMode::ShouldNotPropagate); });
        MixerStep("CairnSampleBufferCopySampleAttachments() failed",
                  [&] { output->CopySampleAttachments(*mAttachmentSource); });
        // Released after one use, so the next output does not carry the same attachments again.
        mAttachmentSource = nullptr;
    }
    return output;
}

Status KELUAudioMixer::DoMixerRenderCallback(UInt32 bus, UInt32 frames, AudioBufferList& buffers) {
    KEL_LOG(sLog, 3, "%p input %u, num frames = %u", this, bus, frames);
    if (bus >= mMixerInputs.size()) return kCairnErr_InvalidElement;
    // Every queue has to give up the same number of frames in a mix, so a pull of any size other
    // than the one _Mix settled on is refused.
    if (frames != mFramesToMix) return kErr_Param;
    MixerInput& input = *mMixerInputs[bus];
    if (buffers.size() != input.GetChannelCount()) return kAudioErr_BadFormat;
    // Failures go back to the mixer as a status, so that no exception has to pass through its
    // render call. Only the primary bus gets a place to leave an attachment source, so the output
    // has the attachments of one input at most.
    return CatchStatus([&] {
        input.DequeueFrames(frames, buffers, mPendingDiscontinuityFlags,
                            SInt32(bus) == mPrimaryInput ? &mAttachmentSource : nullptr);
    });
}

}  // namespace KEL::Unit
