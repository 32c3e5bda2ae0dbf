/*
 * Binds a Presentation to an optional window and words the failures of the sound device as
 * CommandErrors. Construction settles the device first, then the window, and only then wires the
 * chains into the graph. Each Turn handles the window's events before it steps the presentation.
 * Close sets mClosed, after which Turn answers false although the chains can still be run.
 */
#include "Cli/Preview.h"

#include "Cli/Console.h"
#include "Platform/Host/UnitProperties.h"

namespace Cairn::Cli {
namespace {

// The device that the sound goes to, refused before anything runs when there is none.
Presentation::Sound ChooseSoundDevice(const std::string& name, const std::string& without) {
    const auto unusable = [&](const std::string& why) {
        return CommandError(kCairnErr_DeviceNotFound, name, why + ": " + without);
    };
    Ref<AudioDevice> device;
    if (name.empty()) {
        device = AudioHardware::GetDevice(AudioHardware::GetDefaultDevice(AudioDirection::Output));
        if (!device || !device->HasStreams(AudioDirection::Output)) {
            throw unusable("there is no sound device to play on");
        }
    } else {
        device = AudioHardware::GetDeviceForUID(name);
        if (!device) throw unusable("no such sound device");
        if (!device->HasStreams(AudioDirection::Output)) throw unusable("the sound device does not play");
    }
    const AudioStreamInfo info = device->GetStreamInfo(AudioDirection::Output);
    // For the default device the id stays unknown, so that the presentation follows the default,
    // while the latency is that of the device found now. 480 frames at 48000 Hz give 0.01 s; a
    // rate of 0 gives 0 instead of a division by zero.
    return {.device = name.empty() ? kAudioObjectUnknown : device->GetID(),
            .latency = info.format.mSampleRate > 0 ? info.GetLatencyFrames() / info.format.mSampleRate : 0};
}

}  // namespace

Preview::Preview(Graph& graph, CairnUnit& source, std::optional<Port> video, std::optional<Port> audio,
                 const Settings& settings)
    : mSettings(settings) {
    const Presentation::Sound sound =
        audio ? ChooseSoundDevice(settings.audioDevice, settings.withoutSound) : Presentation::Sound{};
    if (video) mWindow = PlayWindow::Open(settings.title, settings.withoutPictures);
    mPresentation = std::make_unique<Presentation>(graph, source, video, audio, sound);
}

Preview::~Preview() = default;

void Preview::Prepare() {
    try {
        mPresentation->Prepare();
    } catch (const GraphError& error) {
        // An error without a unit must not match the null audio output of a presentation without
        // sound, so the unit is tested first. Errors of other units pass through unchanged.
        if (!error.GetUnit() || error.GetUnit() != mPresentation->GetAudioOutput()) throw;
        throw CommandError(error.GetStatus(), mSettings.audioDevice,
                           "the sound device cannot play: " + mSettings.withoutSound);
    }
}

void Preview::Begin() {
    mPresentation->Begin();
}

// The coordinator is stepped after the window has closed as well, so that the chains keep taking what comes.
bool Preview::Turn() {
    bool open = !mClosed;
    if (mWindow) {
        if (mWindow->HandleEvents()) {
            mWindow->ShowNewest(mPresentation->GetVisualContext());
        } else {
            open = false;
        }
    }
    // Called on a line of its own, since && in the return would skip it once open is false.
    const bool presenting = mPresentation->Turn();
    return open && presenting;
}

void Preview::Close() {
    // A second call does nothing, so the window and the outputs are shut down once.
    if (std::exchange(mClosed, true)) return;
    mWindow.reset();
    for (CairnUnit* output : {mPresentation->GetVideoOutput(), mPresentation->GetAudioOutput()}) {
        if (output) output->SetProperty<UInt8>(kCairnUnitProperty_OutputEnabled, 0);
    }
}

}  // namespace Cairn::Cli
