/*
 * Spells a four-character code as text, high byte first: 0x76696465 gives "vide", a zero byte '?'.
 */
#include "Platform/Core/Types.h"

namespace Cairn {

std::string FourCCString(FourCC code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto character = static_cast<char>(code >> shift);
        text += character >= ' ' && character <= '~' ? character : '?';
    }
    return text;
}

}  // namespace Cairn
