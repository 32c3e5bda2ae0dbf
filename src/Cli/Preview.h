#pragma once

// A presentation with its window: what `cairn play` shows and plays, and what `cairn capture --preview` shows and plays
// beside the recording. The window is opened and the sound device chosen before anything runs, so that a missing
// display or device fails at once.
//
//     Preview preview(graph, source, video, audio, {.title = "tape.dv", .audioDevice = "pulse", ...});
//     preview.Prepare();            // initializes the graph
//     preview.Begin();              // starts it
//     while (preview.Turn()) { ... pull the graph ... }
//
// Every call comes from the graph's thread, which is the program's main thread.

#include <memory>
#include <optional>
#include <string>

#include "Cli/PlayWindow.h"
#include "Cli/Presentation.h"

namespace Cairn::Cli {

class Preview : Pinned {
public:
    struct Settings {
        std::string title;        // of the window
        std::string audioDevice;  // an ALSA name; empty for the default output device
        // What a failure to open the window, or to play the sound, tells the user to do instead.
        std::string withoutPictures;
        std::string withoutSound;
    };

    // Opens the window when there are pictures and chooses the sound device when there is sound; throws a CommandError
    // when either cannot be had.
    Preview(Graph& graph, CairnUnit& source, std::optional<Port> video, std::optional<Port> audio,
            const Settings& settings);
    ~Preview();

    // A sound device that cannot play fails as a CommandError.
    void Prepare();
    void Begin();
    // The host's turn before each round of pulls: the window's events, its newest picture and the coordinator. False
    // once the window has been closed (or `q` pressed), or everything has been presented after the source's end.
    bool Turn();
    // Closes the window and silences the sound. The chains go on taking what reaches them, and throw it away, so that
    // nothing upstream waits for them.
    void Close();
    bool IsClosed() const { return mClosed; }

    double GetPosition() const { return mPresentation->GetPosition(); }

private:
    const Settings mSettings;
    std::unique_ptr<PlayWindow> mWindow;
    std::unique_ptr<Presentation> mPresentation;
    bool mClosed = false;
};

}  // namespace Cairn::Cli
