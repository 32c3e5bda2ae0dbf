#pragma once

#include "Platform/Core/Status.h"
#include "Platform/Core/Types.h"

// All of the bundle lives in this namespace, and speaks the platform layer's names unqualified.
namespace KEL {
using namespace Cairn;
}  // namespace KEL
