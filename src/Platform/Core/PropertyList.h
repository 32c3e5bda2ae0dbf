#pragma once

// XML property lists: dictionaries, arrays, strings, integers, reals, Booleans and data.

#include <string_view>

#include "Platform/Core/Status.h"
#include "Platform/Core/Value.h"

namespace Cairn {

// The root object. A text that is not a property list throws kErr_Param; a document-type line is not needed.
Value CreatePropertyListFromXML(std::string_view text);

}  // namespace Cairn
