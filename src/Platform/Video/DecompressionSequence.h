#pragma once

// Decodes one stream of video into a graphics world, each picture scaled by a matrix. A frame with a time on a time
// base is drawn when the time base reaches it, from the sequence's own thread (see DecompressionSession.h); one
// without is drawn as soon as it is decoded, on the calling thread. Ending the sequence is releasing it.
//
// Each frame's completion procedure is called once, with a result and the flags of what is done: source and
// destination always, and decoded when the picture was drawn. A frame that was never drawn (a late picture that no
// other depends on, a failure, the end of the sequence) is completed without kCodecCompletion_Decoded.

#include "Platform/Video/DecompressionSession.h"
#include "Platform/Video/GraphicsWorld.h"

namespace Cairn {

namespace VideoInternal {
class PixelConverter;
}

enum ICMCompletionFlag : SInt16 {
    kCodecCompletion_Source = 0x1,
    kCodecCompletion_Dest = 0x2,
    kCodecCompletion_Decoded = 0x400,
};

struct ICMCompletionProcRecord {
    void (*completionProc)(Status result, SInt16 flags, void* refCon) = nullptr;
    void* completionRefCon = nullptr;
};

class DecompressionSequence final : public Object {
public:
    // The matrix places the picture in the world; none draws it at its own size in the top left corner. A codec of
    // -1 is the fastest that knows the description.
    static Ref<DecompressionSequence> BeginS(const ImageDescription& description, ByteSpan data, GWorld& port,
                                             GDHandle device, const Rect* sourceRect, const MatrixRecord* matrix,
                                             SInt16 mode, const void* mask, UInt32 flags, UInt32 accuracy,
                                             SInt32 codec);
    ~DecompressionSequence() override;

    // kErr_Param without a completion procedure.
    void DecompressFrameWhen(ByteSpan data, UInt32 inFlags, UInt32* outFlags, const ICMCompletionProcRecord& completion,
                             const ICMFrameTimeRecord* frameTime);

private:
    struct Pending;
    DecompressionSequence(Ref<GWorld> port, Rect destination);
    void Track(const ICMDecompressionSession::TrackingInfo& info);
    void Draw(const CVPixelBuffer& picture);

    const Ref<GWorld> mPort;
    const Rect mDestination;                                    // within the world
    std::unique_ptr<VideoInternal::PixelConverter> mConverter;  // under the world's lock
    Ref<ICMDecompressionSession> mSession;
};

}  // namespace Cairn
