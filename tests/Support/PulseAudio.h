#pragma once

// A private sound server for tests that play or capture through ALSA: a PulseAudio daemon with a runtime folder of
// its own and one null sink, "cairn", whose monitor is the default source. ALSA's `pulse` device reaches it, because
// the environment names its socket while the server lives; what is played into the sink is recorded from the
// monitor, both paced in real time.
//
//     auto server = PrivatePulseAudio::Start();
//     if (!server) GTEST_SKIP() << PrivatePulseAudio::WhyNot();

#include <memory>

#include "Support/Process.h"

namespace Cairn::Testing {

class PrivatePulseAudio : Pinned {
public:
    // None where no daemon can run here.
    static std::unique_ptr<PrivatePulseAudio> Start();
    static std::string WhyNot();
    ~PrivatePulseAudio();

    const Path& GetFolder() const { return mFolder.Get(); }

private:
    PrivatePulseAudio() = default;

    TempDir mFolder;
    std::unique_ptr<Process> mDaemon;
};

}  // namespace Cairn::Testing
