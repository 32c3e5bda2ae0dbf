#pragma once

namespace Cairn {

// Keeps libav's log lines off standard error unless the "Debug" preference is on, and bounds what libav allocates at
// once. Call it before any use of libav; it is cheap after the first time and safe on any thread.
void ConfigureLibAVLogging();

}  // namespace Cairn
