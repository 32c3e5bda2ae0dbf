/*
 * Opens an SDL window and paints the newest picture of a visual context into it. HandleEvents and
 * ShowNewest take turns in the caller's loop: window events and new pictures set mRedrawDue, and
 * ShowNewest then calls Draw, which clears it. Draw uploads the picture to a texture and copies
 * its visible part to the place that LayOutPicture works out. The window's first size and the
 * later letterboxing both rest on ShownPart and DisplayAspect, so they agree on the picture's
 * shape.
 */
#include "Cli/PlayWindow.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Cli/Console.h"
#include "Platform/Core/HostTime.h"
#include "Platform/Video/VisualContext.h"

namespace Cairn::Cli {
namespace {

// Before the first picture has told its shape.
constexpr VideoDimensions kFirstWindowSize{640, 360};
// Limits the size that the program chooses; the user may enlarge the window beyond it.
constexpr VideoDimensions kLargestFirstSize{1024, 768};

// A zero denominator gives 0, which ShownPart takes as no usable size, or as an offset that leaves
// the aperture centred.
double Value(const Rational& rational) {
    return rational.denominator == 0 ? 0.0 : static_cast<double>(rational.numerator) / rational.denominator;
}

PixelRect ShownPart(VideoDimensions picture, const ImageTags& tags) {
    const PixelRect all{0, 0, static_cast<double>(picture.width), static_cast<double>(picture.height)};
    if (!tags.cleanAperture) return all;
    const CleanAperture& aperture = *tags.cleanAperture;
    const double width = Value(aperture.width);
    const double height = Value(aperture.height);
    // An aperture that is empty or larger than the picture is ignored, and the whole picture is
    // shown.
    if (width <= 0 || height <= 0 || width > all.width || height > all.height) return all;
    // Offsets count from the centred position, and the clamp keeps the aperture inside the
    // picture. With 704 of 720 pixels, offset 0 gives x = 8, and offset 20 gives 28, held to 16.
    const double x = std::clamp((all.width - width) / 2 + Value(aperture.horizontalOffset), 0.0, all.width - width);
    const double y = std::clamp((all.height - height) / 2 + Value(aperture.verticalOffset), 0.0, all.height - height);
    return {x, y, width, height};
}

// Width over height, as the picture is meant to be seen.
double DisplayAspect(const PixelRect& shown, const ImageTags& tags) {
    // Missing or zero spacings mean square pixels. With 16:15 pixels, 720x576 becomes 768 / 576,
    // or 4:3. Callers make sure first that the height isn't zero.
    double pixelAspect = 1;
    if (tags.pixelAspectRatio && tags.pixelAspectRatio->verticalSpacing != 0 &&
        tags.pixelAspectRatio->horizontalSpacing != 0) {
        pixelAspect =
            static_cast<double>(tags.pixelAspectRatio->horizontalSpacing) / tags.pixelAspectRatio->verticalSpacing;
    }
    return shown.width * pixelAspect / shown.height;
}

// The subject is empty because no file is at fault.
[[noreturn]] void NoDisplay(const std::string& why) {
    throw CommandError(kCairnErr_DeviceNotFound, "",
                       "there is no display to show the pictures on (" + why + "): --no-video plays the sound alone");
}

}  // namespace

PictureLayout LayOutPicture(VideoDimensions picture, const ImageTags& tags, VideoDimensions window) {
    PictureLayout layout{.source = ShownPart(picture, tags)};
    // A window without area, or a picture without one, gets an empty destination, which also keeps
    // the divisions below from a zero.
    if (layout.source.width <= 0 || layout.source.height <= 0 || window.width <= 0 || window.height <= 0) {
        return layout;
    }
    const double aspect = DisplayAspect(layout.source, tags);
    // The full width is tried first, and the height takes over if that is too tall. A 4:3 picture
    // in 1920x1080 would need 1440 lines, so it becomes 1440x1080 with 240 black pixels on either
    // side.
    double width = window.width;
    double height = width / aspect;
    if (height > window.height) {
        height = window.height;
        width = height * aspect;
    }
    layout.destination = {(window.width - width) / 2, (window.height - height) / 2, width, height};
    return layout;
}

VideoDimensions DisplaySizeOf(VideoDimensions picture, const ImageTags& tags, VideoDimensions largest) {
    const PixelRect shown = ShownPart(picture, tags);
    if (shown.width <= 0 || shown.height <= 0) return kFirstWindowSize;
    const double aspect = DisplayAspect(shown, tags);
    // The picture's lines stay as they are; its width follows the shape.
    double width = shown.height * aspect;
    double height = shown.height;
    // The 1.0 keeps small pictures from being enlarged. For 1920x1080 with square pixels and a
    // limit of 1024x768, the width decides: 1024 / 1920 gives 1024x576.
    const double scale = std::min({1.0, largest.width / width, largest.height / height});
    return {static_cast<SInt32>(std::lround(width * scale)), static_cast<SInt32>(std::lround(height * scale))};
}

struct PlayWindow::SDL {
    // What was made last goes first, and the video subsystem after everything that depends on it.
    // The tests allow for an Open that failed halfway.
    ~SDL() {
        if (texture) SDL_DestroyTexture(texture);
        if (renderer) SDL_DestroyRenderer(renderer);
        if (window) SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    VideoDimensions textureSize;
};

std::unique_ptr<PlayWindow> PlayWindow::Open(const std::string& title) {
    // Ctrl-C is the program's to handle: it finishes the presentation.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) NoDisplay(SDL_GetError());
    // Made straight after the subsystem starts, so that each later failure in Open undoes the
    // start through the destructor. Before this point there is nothing to undo.
    auto sdl = std::make_unique<SDL>();
    // SDL falls back on drivers that show nothing, unless they were asked for.
    const std::string driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
    const char* asked = std::getenv("SDL_VIDEODRIVER");
    // With SDL_VIDEODRIVER=dummy the dummy driver is accepted; when SDL chose it unasked, playing
    // would go on with nothing to see, so it is refused.
    if ((driver == "offscreen" || driver == "dummy") && !(asked && driver == asked)) {
        NoDisplay("no window system answers: DISPLAY and WAYLAND_DISPLAY name none");
    }
    sdl->window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                   kFirstWindowSize.width, kFirstWindowSize.height, SDL_WINDOW_RESIZABLE);
    if (!sdl->window) NoDisplay(SDL_GetError());
    sdl->renderer = SDL_CreateRenderer(sdl->window, -1, 0);
    // The first attempt leaves the choice of renderer to SDL; the software renderer is the
    // fallback.
    if (!sdl->renderer) sdl->renderer = SDL_CreateRenderer(sdl->window, -1, SDL_RENDERER_SOFTWARE);
    if (!sdl->renderer) NoDisplay(SDL_GetError());
    // SDL reads this hint when a texture is created, so it has to be set before the first Draw.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    // The constructor is private, out of make_unique's reach.
    return std::unique_ptr<PlayWindow>(new PlayWindow(std::move(sdl)));
}

PlayWindow::PlayWindow(std::unique_ptr<SDL> sdl) : mSDL(std::move(sdl)) {}

// Defined here because the header only declares SDL, and unique_ptr needs the complete type to
// delete it.
PlayWindow::~PlayWindow() = default;

bool PlayWindow::HandleEvents() {
    SDL_Event event;
    // Empties the queue on each call unless a request to close turns up, which returns at once and
    // leaves the rest unread.
    while (SDL_PollEvent(&event)) {
        switch (event.type) {
        case SDL_QUIT: return false;
        case SDL_KEYDOWN:
            if (event.key.keysym.sym == SDLK_q || event.key.keysym.sym == SDLK_ESCAPE) return false;
            break;
        case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_CLOSE) return false;
            // Drawing is left to ShowNewest, so a burst of resize events costs one redraw.
            mRedrawDue = true;
            break;
        default: break;
        }
    }
    return true;
}

void PlayWindow::ShowNewest(QTVisualContext& context) {
    // No image means nothing new is due, and the picture held stays for redraws.
    if (std::optional<QTVisualContext::Image> image = context.CopyImageForTime(GetHostTime())) {
        // An empty frame leaves the window black.
        mPicture = std::move(image->picture);
        mRedrawDue = true;
    }
    if (mRedrawDue) Draw();
}

void PlayWindow::Draw() {
    mRedrawDue = false;
    SDL_SetRenderDrawColor(mSDL->renderer, 0, 0, 0, 255);
    SDL_RenderClear(mSDL->renderer);
    // The visual context holds 8-bit 4:2:2, Cb Y Cr Y.
    if (mPicture && mPicture->GetPixelFormatType() == kCVPixelFormatType_2vuy) {
        const VideoDimensions size = mPicture->GetDimensions();
        const ImageTags tags = mPicture->GetTags();
        // Done once, so that a size the user chose later is kept; later pictures of another shape
        // are letterboxed into it.
        if (!mSized) {
            mSized = true;
            const VideoDimensions shape = DisplaySizeOf(size, tags, kLargestFirstSize);
            SDL_SetWindowSize(mSDL->window, shape.width, shape.height);
            SDL_SetWindowPosition(mSDL->window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
        }
        // The texture is reused while the picture's dimensions stay the same. If creating it
        // fails, it is null, and the next Draw tries again.
        if (!mSDL->texture || mSDL->textureSize != size) {
            if (mSDL->texture) SDL_DestroyTexture(mSDL->texture);
            mSDL->texture = SDL_CreateTexture(mSDL->renderer, SDL_PIXELFORMAT_UYVY, SDL_TEXTUREACCESS_STREAMING,
                                              size.width, size.height);
            mSDL->textureSize = size;
        }
        if (mSDL->texture) {
            // The row length is passed along because a buffer's rows may be longer than their
            // visible pixels.
            SDL_UpdateTexture(mSDL->texture, nullptr, mPicture->GetBaseAddress(),
                              static_cast<int>(mPicture->GetBytesPerRow()));
            int width = 0;
            int height = 0;
            SDL_GetRendererOutputSize(mSDL->renderer, &width, &height);
            const PictureLayout layout = LayOutPicture(size, tags, {width, height});
            const auto rect = [](const PixelRect& r) {
                return SDL_Rect{static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)),
                                static_cast<int>(std::lround(r.width)), static_cast<int>(std::lround(r.height))};
            };
            const SDL_Rect source = rect(layout.source);
            const SDL_Rect destination = rect(layout.destination);
            SDL_RenderCopy(mSDL->renderer, mSDL->texture, &source, &destination);
        }
    }
    // Presented even without a picture, so that the cleared black window replaces what was there
    // before.
    SDL_RenderPresent(mSDL->renderer);
}

}  // namespace Cairn::Cli
