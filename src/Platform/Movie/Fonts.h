#pragma once

// The few fonts that a movie names for text it shows, such as a timecode track's. There is no text drawing here, so
// their metrics are constants: what a track's size is worked out from.

#include <string>
#include <string_view>

#include "Platform/Core/Types.h"

namespace Cairn {

using Style = SInt16;  // bits: 1 bold, 2 italic, 4 underline

inline constexpr SInt16 kFontIDSystem = 0;
inline constexpr SInt16 kFontIDCourier = 1;

struct FontInfo {
    SInt16 ascent = 0;  // pixels above the base line
    SInt16 descent = 0;
    SInt16 widMax = 0;  // the widest character
    SInt16 leading = 0;
};

// The number of a font by name, or kFontIDSystem for one that is not known.
SInt16 GetFNum(std::string_view name);
// Its name, or "System".
std::string GetFontName(SInt16 font);
// Sizes of 0 and below are taken as 12. Ascent and descent together are the size; bold text is a pixel wider.
FontInfo GetFontInfo(SInt16 font, Style face, SInt16 size);

// Each thread has a text style of its own, System at 12 points at first, which these set and read.
void TextFont(SInt16 font);
void TextFace(Style face);
void TextSize(SInt16 size);
FontInfo GetFontInfo();

}  // namespace Cairn
