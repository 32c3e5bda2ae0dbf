#include "Platform/Movie/Fonts.h"

#include <array>

namespace Cairn {
namespace {

struct KnownFont {
    SInt16 number;
    const char* name;
    // In 1/1000 of the size: ascent, descent, widest character, leading.
    std::array<SInt16, 4> metrics;
};

constexpr KnownFont kFonts[] = {
    {kFontIDSystem, "System", {750, 250, 900, 83}},
    {3, "Geneva", {750, 250, 900, 83}},
    {4, "Monaco", {750, 250, 600, 83}},
    {20, "Times", {750, 250, 1000, 83}},
    {21, "Helvetica", {750, 250, 1000, 83}},
    {kFontIDCourier, "Courier", {750, 250, 600, 0}},
};

const KnownFont& Find(SInt16 number) {
    for (const KnownFont& font : kFonts)
        if (font.number == number) return font;
    return kFonts[0];
}

SInt16 Scaled(SInt16 thousandths, SInt16 size) {
    return static_cast<SInt16>((SInt32{thousandths} * size + 999) / 1000);
}

}  // namespace

SInt16 GetFNum(std::string_view name) {
    for (const KnownFont& font : kFonts)
        if (name == font.name) return font.number;
    return kFontIDSystem;
}

std::string GetFontName(SInt16 font) {
    return Find(font).name;
}

FontInfo GetFontInfo(SInt16 font, Style face, SInt16 size) {
    if (size <= 0) size = 12;
    const auto& metrics = Find(font).metrics;
    return {.ascent = Scaled(metrics[0], size),
            .descent = Scaled(metrics[1], size),
            .widMax = static_cast<SInt16>(Scaled(metrics[2], size) + (face & 1 ? 1 : 0)),
            .leading = Scaled(metrics[3], size)};
}

}  // namespace Cairn
