#pragma once

// The window of `cairn play`: an SDL2 window on the program's main thread that shows the newest picture of a visual
// context, at the picture's own shape (its clean aperture and pixel aspect ratio), letterboxed as the window is sized.
//
//     std::unique_ptr<PlayWindow> window = PlayWindow::Open("tape.dv");   // a CommandError without a display
//     while (window->HandleEvents()) window->ShowNewest(*context);         // false once closed, or after `q`

#include <memory>
#include <string>

#include "Platform/Core/Ref.h"
#include "Platform/MediaCore/FormatDescription.h"
#include "Platform/Video/ImageTags.h"

namespace Cairn {
class CVPixelBuffer;
class QTVisualContext;
}  // namespace Cairn

namespace Cairn::Cli {

struct PixelRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// Where a picture goes: the part of it to show, and where in the window that lands.
struct PictureLayout {
    PixelRect source;       // in the picture's pixels
    PixelRect destination;  // in the window's
};

// The clean aperture of the picture, or all of it, stretched by its pixel aspect ratio and fitted, centred, into the
// window.
PictureLayout LayOutPicture(VideoDimensions picture, const ImageTags& tags, VideoDimensions window);

// The size at which a window first shows such a picture: its display shape, at most `largest` on either side.
VideoDimensions DisplaySizeOf(VideoDimensions picture, const ImageTags& tags, VideoDimensions largest);

class PlayWindow {
public:
    // Throws a CommandError that names --no-video when there is no display to open a window on.
    static std::unique_ptr<PlayWindow> Open(const std::string& title);
    ~PlayWindow();
    PlayWindow(const PlayWindow&) = delete;
    PlayWindow& operator=(const PlayWindow&) = delete;

    // Draws the newest picture that is due, if one came, and redraws after the window changed.
    void ShowNewest(QTVisualContext& context);
    // False once the window is closed, or `q` or Escape is pressed.
    bool HandleEvents();

private:
    struct SDL;
    explicit PlayWindow(std::unique_ptr<SDL> sdl);
    void Draw();

    std::unique_ptr<SDL> mSDL;
    Ref<CVPixelBuffer> mPicture;  // the one on screen
    bool mSized = false;          // to the first picture's shape
    bool mRedrawDue = true;
};

}  // namespace Cairn::Cli
