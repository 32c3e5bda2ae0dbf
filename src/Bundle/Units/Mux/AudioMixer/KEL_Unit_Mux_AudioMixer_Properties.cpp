/*
 * Serves the mixer unit's property queries, reads and writes. Ids listed in IsOwnProperty are
 * handled here under mMutex, and others go straight to the base class. OwnPropertyInfo checks
 * scope and element and works out the size for both GetPropertyInfo and SetProperty. A write lands
 * in a member first. Volumes and metering are then pushed to the mixer, while a new output format
 * or channel map clears mMixerReady, which keeps level reads and metering changes away from the
 * mixer until it is set again.
 */
#include <cfloat>
#include <cstdio>
#include <string>

#include "Bundle/Units/Mux/AudioMixer/KEL_Unit_Mux_AudioMixer.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Host/AudioCompressionOptions.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Mux_AudioMixer.Debug"};

// This list has to agree with the switches below. An id listed here but not in OwnPropertyInfo
// ends in kCairnErr_InvalidProperty, and an id left out here goes to the base class even if it has
// a case below.
bool IsOwnProperty(UInt32 id) {
    switch (id) {
    case kCairnUnitProperty_AudioCompressionOptions:
    case kCairnUnitProperty_MasterVolume:
    case kCairnUnitProperty_ChannelVolumes:
    case kCairnUnitProperty_LevelMetersEnabled:
    case kCairnUnitProperty_PeakHoldLevels:
    case kCairnUnitProperty_AveragePowerLevels:
    case kCairnUnitProperty_ChannelMap: return true;
    default: return false;
    }
}

// Only a size of 0 is left to the caller: a get fails with it, a set goes on.
PropertyInfo SizedArray(std::size_t count, bool writable) {
    return ArrayOf<float>(count, writable);
}

}  // namespace

// Takes no lock of its own, so the caller must hold mMutex while the formats, volumes and channel
// map are read. Refusals are thrown, not returned.
PropertyInfo KELUAudioMixer::OwnPropertyInfo(const PropertyAddress& address) {
    const bool input = address.scope == Scope::Input;
    const UInt32 inputChannels = _GetAggregateInputASBD().mChannelsPerFrame;
    const UInt32 outputChannels = mOutputFormat.mChannelsPerFrame;
    PropertyInfo info;
    switch (address.id) {
    case kCairnUnitProperty_AudioCompressionOptions:
        RequireScope(address, Scope::Output);
        info = Writable<Dictionary*>();
        break;
    case kCairnUnitProperty_MasterVolume:
        RequireScope(address, Scope::Global);
        info = Writable<float>();
        break;
    case kCairnUnitProperty_ChannelVolumes: {
        RequireScope(address, Scope::Input, Scope::Output);
        const std::vector<float>& stored = input ? mInputVolumes : mOutputVolumes;
        // Stored volumes fix the size, even when they outnumber the channels. Before the first
        // set, the current channel count decides: a stereo input reports two floats, 8 bytes.
        info = SizedArray(!stored.empty() ? stored.size() : input ? inputChannels : outputChannels, true);
        break;
    }
    case kCairnUnitProperty_LevelMetersEnabled:
        RequireScope(address, Scope::Input, Scope::Output);
        info = Writable<UInt8>();
        break;
    case kCairnUnitProperty_PeakHoldLevels:
    case kCairnUnitProperty_AveragePowerLevels:
        RequireScope(address, Scope::Input, Scope::Output);
        info = SizedArray(input ? inputChannels : outputChannels, false);
        break;
    case kCairnUnitProperty_ChannelMap:
        RequireScope(address, Scope::Global);
        // The size is 0 until a map has been set, so a get fails with kCairnErr_NotConfigured
        // until then.
        info = ArrayOf<SInt32>(mChannelMap.size(), true);
        break;
    default: Throw(kCairnErr_InvalidProperty);
    }
    // The scope has been checked by now, so an address wrong in both respects reports its scope.
    Require(address.element == 0, kCairnErr_InvalidElement);
    return info;
}

PropertyInfo KELUAudioMixer::GetPropertyInfo(const PropertyAddress& address) {
    if (!IsOwnProperty(address.id)) return KELUManyToOneBase::GetPropertyInfo(address);
    const CAMutex::Locker lock(mMutex);
    const PropertyInfo info = OwnPropertyInfo(address);
    Require(info.size != 0, kCairnErr_NotConfigured);
    return info;
}

void KELUAudioMixer::GetProperty(const PropertyAddress& address, PropertyResult result) {
    if (!IsOwnProperty(address.id)) return KELUManyToOneBase::GetProperty(address, result);
    const CAMutex::Locker lock(mMutex);
    switch (address.id) {
    case kCairnUnitProperty_AudioCompressionOptions: {
        Ref<Dictionary> options;
        // The dictionary is built anew for each read from the format and layout last requested. A
        // failure is caught only to log it and is then thrown on with the same status.
        const Status status = CatchStatus([&] {
            options = CairnUnitUtilityCreateAudioCompressionOptionsDictionary(
                {.format = mRequestedOutputFormat, .layout = mRequestedOutputLayout});
        });
        if (status != kNoErr) {
            KEL_LOG_ERROR("### Err %ld", static_cast<long>(status));
            Throw(status);
        }
        return result.Set(options);
    }
    case kCairnUnitProperty_MasterVolume: return result.Set(mMasterVolume);
    case kCairnUnitProperty_ChannelVolumes: {
        const std::vector<float>& stored = address.scope == Scope::Input ? mInputVolumes : mOutputVolumes;
        if (!stored.empty()) return result.SetArray(stored);
        // With nothing stored, every channel reads as 1.0. The result buffer's length sets the
        // count, so 8 bytes give two values.
        return result.SetArray(std::vector<float>(result.GetBytes().size() / sizeof(float), 1.0F));
    }
    case kCairnUnitProperty_LevelMetersEnabled:
        return result.Set<UInt8>(address.scope == Scope::Input ? mInputMetering : mOutputMetering);
    case kCairnUnitProperty_PeakHoldLevels:
    case kCairnUnitProperty_AveragePowerLevels: return GetLevels(address, result);
    case kCairnUnitProperty_ChannelMap: return result.SetArray(mChannelMap);
    default: break;
    }
}

// Runs under the lock taken by GetProperty. The levels start at the lowest finite float, which is
// what a caller reads while the mixer is not ready.
void KELUAudioMixer::GetLevels(const PropertyAddress& address, PropertyResult result) {
    std::vector<float> levels(result.GetBytes().size() / sizeof(float), -FLT_MAX);
    if (mMixerReady && mMixer) {
        const UInt32 id = address.id == kCairnUnitProperty_PeakHoldLevels ? kMatrixMixerParam_PostPeakHoldLevel
                                                                          : kMatrixMixerParam_PostAveragePower;
        const bool input = address.scope == Scope::Input;
        for (UInt32 c = 0; c < levels.size(); ++c) {
            // The mixer is asked in its global scope for both sides. The property's scope only
            // chooses which function turns channel c into an element number.
            levels[c] = mMixer->GetParameter(id, AudioUnitScope::Global,
                                             input ? MatrixInputChannel(c) : MatrixOutputChannel(c));
        }
    }
    result.SetArray(levels);
}

void KELUAudioMixer::SetProperty(const PropertyAddress& address, PropertyValue value) {
    if (!IsOwnProperty(address.id)) return KELUManyToOneBase::SetProperty(address, value);
    const CAMutex::Locker lock(mMutex);
    PropertyInfo info;
    // GetPropertyInfo cannot be used here because it refuses a size of 0, and that would keep the
    // first channel map from ever being set.
    const Status status = CatchStatus([&] { info = OwnPropertyInfo(address); });
    if (status != kNoErr) {
        KEL_LOG_ERROR("GetPropertyInfo() failed");
        Throw(status);
    }
    if (!info.writable) {
        KEL_LOG_ERROR("property not writable");
        Throw(kCairnErr_NotWritable);
    }

    switch (address.id) {
    case kCairnUnitProperty_AudioCompressionOptions: {
        if (value.GetBytes().size() != sizeof(Dictionary*)) {
            KEL_LOG_ERROR("wrong size for AudioCompressionOptions");
            Throw(kCairnErr_BadSize);
        }
        AudioCompressionOptions options;
        const Status read = CatchStatus(
            [&] { options = CairnUnitUtilityGetAudioCompressionOptionsDictionaryFields(value.As<Dictionary*>()); });
        if (read != kNoErr) {
            KEL_LOG_ERROR("CairnUnitUtilityGetAudioCompressionOptionsDictionaryFields failed");
            Throw(read);
        }
        // Both fields are stored only after the dictionary has been read in full, so a dictionary
        // that cannot be read leaves the earlier request in force.
        mRequestedOutputFormat = options.format;
        mRequestedOutputLayout = options.layout;
        mMixerReady = false;
        return PropertyChanged(address);
    }
    case kCairnUnitProperty_MasterVolume: {
        if (value.GetBytes().size() != sizeof(float)) {
            KEL_LOG_ERROR("wrong size for MasterVolume ");
            Throw(kCairnErr_BadSize);
        }
        const auto volume = value.As<float>();
        if (volume == mMasterVolume) return;
        mMasterVolume = volume;
        // _SetMixerVolumes is told which group to push but not the value, so the member must hold
        // the new volume before this call.
        const Status set = CatchStatus([&] { _SetMixerVolumes(kVolumes_Master); });
        if (set != kNoErr) {
            KEL_LOG_ERROR("MasterVolume - _SetMixerVolumes() failed");
            Throw(set);
        }
        return;
    }
    case kCairnUnitProperty_ChannelVolumes: return SetChannelVolumes(address, value);
    case kCairnUnitProperty_LevelMetersEnabled: return SetMetering(address, value);
    case kCairnUnitProperty_ChannelMap: {
        mChannelMap = value.AsArray<SInt32>();
        mMixerReady = false;
        std::string text = "ChannelMap: { ";
        for (const SInt32 entry : mChannelMap) {
            // The longest SInt32 takes 11 characters, so with the comma, space and terminator 14
            // of the 16 bytes are used. A map of 0 and 1 is logged as "ChannelMap: {  0,  1, }".
            char shown[16];
            std::snprintf(shown, sizeof shown, "%2d, ", static_cast<int>(entry));
            text += shown;
        }
        KEL_LOG(sLog, 1, "%s}", text.c_str());
        return PropertyChanged(address);
    }
    default: break;
    }
}

void KELUAudioMixer::SetChannelVolumes(const PropertyAddress& address, PropertyValue value) {
    const bool input = address.scope == Scope::Input;
    const std::vector<float> given = value.AsArray<float>();
    const UInt32 channels = input ? _GetAggregateInputASBD().mChannelsPerFrame : mOutputFormat.mChannelsPerFrame;
    // Channels without a given value get 1.0: setting 0.5 alone on a side with three channels
    // stores 0.5, 1.0, 1.0. A longer array is kept whole, not cut to the channel count.
    std::vector<float> volumes(std::max<std::size_t>(channels, given.size()), 1.0F);
    std::copy(given.begin(), given.end(), volumes.begin());
    (input ? mInputVolumes : mOutputVolumes) = std::move(volumes);
    const Status set = CatchStatus([&] { _SetMixerVolumes(input ? kVolumes_Input : kVolumes_Output); });
    if (set != kNoErr) {
        KEL_LOG_ERROR("ChannelVolumes - _SetMixerVolumes() failed");
        Throw(set);
    }
}

void KELUAudioMixer::SetMetering(const PropertyAddress& address, PropertyValue value) {
    if (value.GetBytes().size() != 1) {
        KEL_LOG_ERROR("wrong size for LevelMetersEnabled");
        Throw(kCairnErr_BadSize);
    }
    const bool input = address.scope == Scope::Input;
    bool& flag = input ? mInputMetering : mOutputMetering;
    const bool enabled = value.AsFlag();
    // An unchanged flag returns before the mixer is reinitialized and before listeners are told.
    if (flag == enabled) return;
    flag = enabled;
    // Without a ready mixer only the flag is stored. With one, the mode is changed inside
    // ReinitializeMixer, on each input bus or on output bus 0 alone.
    if (mMixerReady && mMixer) {
        ReinitializeMixer([&] {
            if (input) {
                MixerStep("input SetProperty(kAudioUnitProperty_MeteringMode) failed", [&] {
                    for (UInt32 bus = 0; bus < mMixer->GetBusCount(AudioUnitScope::Input); ++bus) {
                        mMixer->SetMeteringMode(AudioUnitScope::Input, bus, enabled);
                    }
                });
            } else {
                MixerStep("output SetProperty(kAudioUnitProperty_MeteringMode) failed",
                          [&] { mMixer->SetMeteringMode(AudioUnitScope::Output, 0, enabled); });
            }
        });
    }
    PropertyChanged(address);
}

}  // namespace KEL::Unit
