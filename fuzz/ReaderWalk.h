#pragma once

// Walks every track of a format reader from its first sample to its last, in both orders, reading each sample.

#include <algorithm>

#include "FuzzSupport.h"
#include "Platform/MediaCore/FormatReader.h"

namespace Cairn::Fuzzing {

// A reader of outside bytes can claim any number of samples; this many are enough to cover its paths.
constexpr int kMostSamplesWalked = 5000;

inline void WalkTracks(OrbFormatReader& reader) {
    const SInt32 tracks = reader.GetTrackCount();
    for (SInt32 index = 0; index < tracks; ++index) {
        CatchStatus([&] {
            const OrbTrackInfo info = reader.GetTrackInfo(index);
            const Ref<OrbSampleCursorService> service = reader.CopySampleCursorServiceForTrack(info.trackID);
            const Ref<OrbSampleCursor> cursor = service->CreateCursorAtFirstSampleInDecodeOrder();
            for (int i = 0; i < kMostSamplesWalked; ++i) {
                SInt32 step = 1;
                CatchStatus([&] {
                    const Ref<OrbSampleBuffer> sample = cursor->CreateSampleBuffer();
                    if (!sample) return;
                    Touch(*sample);
                    step = std::max<SInt32>(static_cast<SInt32>(sample->GetNumSamples()), 1);
                });
                if (CatchStatus([&] { cursor->StepInDecodeOrder(step); }) != kNoErr) break;
            }
            CatchStatus([&] { cursor->StepInPresentationOrder(-1); });
            CatchStatus([&] { service->CreateCursorAtLastSampleInDecodeOrder(); });
        });
    }
}

}  // namespace Cairn::Fuzzing
