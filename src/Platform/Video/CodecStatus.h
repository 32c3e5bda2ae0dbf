#pragma once

#include "Platform/Core/Status.h"

namespace Cairn {

enum : Status {
    kCodecErr_NoCodec = -66101,
    kCodecErr_Unsupported = -66102,  // the codec cannot work with that size or rate
    kCodecErr_BadData = -66103,
    kCodecErr_EncodingFailed = -66104,
};

}  // namespace Cairn
