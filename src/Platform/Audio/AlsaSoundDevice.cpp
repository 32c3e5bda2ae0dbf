#include "Platform/Audio/SoundDeviceRegistry.h"

namespace Cairn {

Ref<AudioDevice> OpenAlsaDevice(std::string_view) {
    return nullptr;
}

}  // namespace Cairn
