#pragma once

// Lines the audio synchronizer's queue up with the earliest video time V, so that the first sample handed on is heard
// with the first picture: silence goes before audio that starts after V, and audio before V is cut away. A buffer
// that ends at or before V goes whole.
//
// Each new buffer has one timing entry for its samples (a frame's duration), V as its presentation time, no decode
// time, and the old buffer's sequence number and flags.

#include <functional>

#include "Bundle/Units/Synchronizer/Audio/AudioSyncQueue.h"

namespace KEL::Unit {

// Audio that would need more silence than this before it is refused (kCairnErr_AudioVideoTooFarApart).
inline constexpr double kLongestStartupSilence = 10.0;

// `earliestVideoTime` is asked once there is audio to align; an invalid answer means "start where the audio starts".
// True when the queue is aligned; false while there is nothing to align yet, or all queued audio lay before V, so
// that the next call goes on. A failure leaves the buffer that it was working on in its place.
bool AlignQueueWithEarliestVideoTime(AudioSyncQueue& queue, const std::function<OrbTime()>& earliestVideoTime);

}  // namespace KEL::Unit
