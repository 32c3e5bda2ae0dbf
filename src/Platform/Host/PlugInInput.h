#pragma once

// What a client compiles against to feed the plug-in input unit: one callback procedure, called with a selector for
// each step of the unit's life and, on every render, for the next piece of media, and two procedures that take back
// the client's memory once the unit's buffers let go of it.
//
//     Status Callback(UInt32 selector, void* in, void* out, void* refCon, void* refCon2) {
//         if (selector != kCairnPlugInSelector_NextMedia) return kNoErr;
//         auto& media = *static_cast<CairnPlugInMediaSpecifier*>(out);   // zeroed by the unit
//         media.mVideoFrame = ...;  // and its size, times, release arguments
//         return kNoErr;          // any other status ends the stream, and property 6772 holds it
//     }
//
// The unit calls the procedure on the thread that drives it; a release procedure runs on whichever thread lets go of
// the memory last, exactly once for each frame or audio buffer that the client handed over, also when the unit could
// not use it.

#include <type_traits>

#include "Platform/Core/Status.h"
#include "Platform/MediaCore/AudioTypes.h"

namespace Cairn {

enum CairnPlugInSelector : UInt32 {
    kCairnPlugInSelector_Initialize = 0,  // at the end of Initialize
    kCairnPlugInSelector_Replaced = 1,    // to the old procedure when another is installed, and at the unit's end
    kCairnPlugInSelector_Start = 2,
    kCairnPlugInSelector_Stop = 3,
    kCairnPlugInSelector_Cleanup = 4,
    kCairnPlugInSelector_Reset = 5,
    kCairnPlugInSelector_MediaSet = 6,      // in: the media set, an Array*
    kCairnPlugInSelector_ClientFlag = 7,    // in: UInt8*
    kCairnPlugInSelector_ClientWord = 8,    // in: UInt32*
    kCairnPlugInSelector_ClientPairA = 9,   // in: CairnPlugInClientPair*
    kCairnPlugInSelector_ClientPairB = 10,  // in: CairnPlugInClientPair*
    kCairnPlugInSelector_NextMedia = 11,    // out: CairnPlugInMediaSpecifier*
};

using CairnPlugInCallbackProc = Status (*)(UInt32 selector, void* in, void* out, void* refCon, void* refCon2);
using CairnPlugInReleaseProc = void (*)(void* argument1, void* argument2, void* memory, UInt32 size);

// Property 6771.
struct CairnPlugInCallbacks {
    CairnPlugInCallbackProc callback = nullptr;
    void* refCon = nullptr;
    void* refCon2 = nullptr;
    CairnPlugInReleaseProc releaseVideo = nullptr;  // null: the memory is not given back
    CairnPlugInReleaseProc releaseAudio = nullptr;
};

// Properties 6767 and 6768. A second value of 0 is taken as 1.
struct CairnPlugInClientPair {
    SInt64 first = 0;
    SInt64 second = 1;
};
static_assert(sizeof(CairnPlugInClientPair) == 16);

// An image description as a movie stores it: big-endian bytes, 86 and then the extension atoms.
struct CairnPlugInImageDescription {
    const void* bytes = nullptr;
    UInt32 size = 0;
};

inline constexpr UInt32 kMaxNumAudioPackets = 1024;     // when each packet needs its own time or size
inline constexpr SInt64 kCairnPlugInNoDecodeTime = -1;  // all ones: the presentation time, for video

// Up to one video frame and one run of audio packets, in the client's memory.
struct CairnPlugInMediaSpecifier {
    UInt32 mReserved;

    void* mVideoFrame;
    UInt32 mVideoFrameSize;
    SInt64 mVideoPresentationTime;
    SInt64 mVideoDecodeTime;  // kCairnPlugInNoDecodeTime: the same as the presentation time
    SInt64 mVideoDuration;
    SInt32 mVideoTimeScale;
    const CairnPlugInImageDescription* mVideoImageDescription;  // when the format is new or has changed
    UInt32 mVideoSampleFlags;                                   // the movie's media sample flags, or 0
    void* mVideoReleaseArgument1;
    void* mVideoReleaseArgument2;

    const AudioBufferList* mAudioBuffers;  // one buffer a channel for non-interleaved PCM
    UInt32 mNumAudioPackets;
    const AudioStreamPacketDescription* mAudioPacketDescriptions;  // one a packet, or null
    SInt64 mAudioPresentationTime;
    SInt64 mAudioDecodeTime;  // all ones: none
    SInt64 mAudioDuration;    // of all the packets
    SInt32 mAudioTimeScale;
    const AudioStreamBasicDescription* mAudioStreamDescription;  // when the format is new or has changed
    UInt32 mAudioStreamDescriptionSize;                          // sizeof(AudioStreamBasicDescription)
    const AudioChannelLayout* mAudioChannelLayout;
    UInt32 mAudioChannelLayoutSize;  // non-zero with a layout
    const void* mAudioMagicCookie;
    UInt32 mAudioMagicCookieSize;
    void* mAudioReleaseArgument1;
    void* mAudioReleaseArgument2;

    UInt32 mSMPTECounter;   // frames, of the video frame
    UInt32 mSMPTETimeBase;  // 24, 25, 30, 50 or 60
    UInt8 mSMPTEDropFrame;
    UInt8 mSMPTEValid;
    UInt8 mEndOfData;  // this is the client's last media
};
static_assert(std::is_trivially_copyable_v<CairnPlugInMediaSpecifier>);

}  // namespace Cairn
