/*
 * Answers font questions from a fixed table of metrics, scaled to the asked size. Lookups by
 * number or by name fall back to System. The style setters only store into a per-thread record,
 * which the GetFontInfo without arguments hands to the one with them.
 */
#include "Platform/Movie/Fonts.h"

#include <array>

namespace Cairn {
namespace {

struct KnownFont {
    SInt16 number;
    const char* name;
    // In 1/1000 of the size: ascent, widest character, leading. The descent is the rest of the size.
    std::array<SInt16, 3> metrics;
};

constexpr KnownFont kFonts[] = {
    {kFontIDSystem, "System", {750, 900, 83}},
    {kFontIDCourier, "Courier", {750, 600, 0}},
    {2, "Helvetica", {750, 1000, 83}},
    {3, "Times", {750, 1000, 83}},
};

// The System entry has to stay first in kFonts, as that is what an unknown number gets.
const KnownFont& Find(SInt16 number) {
    for (const KnownFont& font : kFonts)
        if (font.number == number) return font;
    return kFonts[0];
}

struct TextStyle {
    SInt16 font = kFontIDSystem;
    Style face = 0;
    SInt16 size = 12;
};

thread_local TextStyle tTextStyle;

// Rounds to the nearest pixel: 83 at size 12 is (996 + 500) / 1000, so 1.
SInt16 Scaled(SInt16 thousandths, SInt16 size) {
    return static_cast<SInt16>((SInt32{thousandths} * size + 500) / 1000);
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
    const SInt16 ascent = Scaled(metrics[0], size);
    // The descent is what the rounded ascent leaves. At size 10 the ascent is 8 and the descent 2;
    // rounding 250 by itself would give 3 and a sum of 11.
    return {.ascent = ascent,
            .descent = static_cast<SInt16>(size - ascent),
            .widMax = static_cast<SInt16>(Scaled(metrics[1], size) + (face & 1 ? 1 : 0)),
            .leading = Scaled(metrics[2], size)};
}

void TextFont(SInt16 font) {
    tTextStyle.font = font;
}

void TextFace(Style face) {
    tTextStyle.face = face;
}

void TextSize(SInt16 size) {
    tTextStyle.size = size;
}

FontInfo GetFontInfo() {
    return GetFontInfo(tTextStyle.font, tTextStyle.face, tTextStyle.size);
}

}  // namespace Cairn
