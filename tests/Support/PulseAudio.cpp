/*
 * Runs a throwaway PulseAudio daemon in a temporary folder and points this process's environment
 * at its socket, so that clients started from here find it. Start polls until the daemon answers;
 * when it gives up, it leaves the cause in one shared string, which WhyNot reads afterwards. The
 * environment belongs to the whole process, so let only one server live at a time.
 */
#include "Support/PulseAudio.h"

#include <cstdlib>
#include <thread>

namespace Cairn::Testing {
namespace {

std::string& Reason() {
    static std::string reason;
    return reason;
}

// About 5 s of sleeping in all, plus the time the pactl runs take.
constexpr int kReadinessChecks = 100;  // of 50 ms each

}  // namespace

std::unique_ptr<PrivatePulseAudio> PrivatePulseAudio::Start() {
    if (RunShell("command -v pulseaudio && command -v pactl").exitCode != 0) {
        Reason() = "no PulseAudio daemon here (the pulseaudio and pulseaudio-utils packages)";
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot call it.
    std::unique_ptr<PrivatePulseAudio> server(new PrivatePulseAudio);
    const Path& folder = server->GetFolder();
    const std::string socket = (folder / "native").string();
    setenv("PULSE_RUNTIME_PATH", folder.c_str(), 1);
    setenv("PULSE_STATE_PATH", folder.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    setenv("PULSE_SINK", "cairn", 1);
    setenv("PULSE_SOURCE", "cairn.monitor", 1);
    server->mDaemon = std::make_unique<Process>(
        "HOME=" + Quote(folder) + " XDG_CONFIG_HOME=" + Quote(folder) +
        " exec pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes"
        " --log-target=stderr --load='module-null-sink sink_name=cairn rate=48000'"
        " --load='module-native-protocol-unix auth-anonymous=1 socket=" +
        socket + "'");
    for (int check = 0; check < kReadinessChecks; ++check) {
        if (RunShell("pactl info").exitCode == 0) return server;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Reason() = "the PulseAudio daemon did not come up: " + server->mDaemon->Wait().err;
    return nullptr;
}

std::string PrivatePulseAudio::WhyNot() {
    return "cannot test through ALSA's pulse device: " + Reason();
}

// The daemon goes first, while its folder still exists.
PrivatePulseAudio::~PrivatePulseAudio() {
    mDaemon.reset();
    unsetenv("PULSE_SERVER");
}

}  // namespace Cairn::Testing
