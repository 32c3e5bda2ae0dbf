/*
 * Draws the pictures of one stream into a rectangle of a graphics world, on top of a decompression
 * session. DecompressFrameWhen puts the caller's completion in a heap record that rides through
 * the session as the frame's reference. The session's callback, Track, draws a picture when one is
 * emitted. When the source is released, it reports to the completion procedure and frees the
 * record.
 */
#include "Platform/Video/DecompressionSequence.h"

#include <algorithm>

#include "Platform/Video/CodecStatus.h"
#include "Platform/Video/PixelConversion.h"

namespace Cairn {

// One frame under way: its completion, and whether its picture was drawn.
struct DecompressionSequence::Pending {
    ICMCompletionProcRecord completion;
};

Ref<DecompressionSequence> DecompressionSequence::BeginS(const ImageDescription& description, ByteSpan, GWorld& port,
                                                         GDHandle, const Rect* sourceRect, const MatrixRecord* matrix,
                                                         SInt16, const void*, UInt32, UInt32 accuracy, SInt32) {
    const VideoDimensions size = description.GetDimensions();
    const Rect source =
        sourceRect ? *sourceRect : Rect{0, 0, static_cast<SInt16>(size.height), static_cast<SInt16>(size.width)};
    MatrixRecord identity;
    SetIdentityMatrix(identity);
    Rect destination = TransformRect(matrix ? *matrix : identity, source);
    const Rect bounds = port.GetBounds();
    // Clipping to the world's bounds keeps Draw's writes inside its pixels: a 720 by 480 picture
    // in a 640 by 480 world gets {0, 0, 480, 640}.
    destination = {std::max(destination.top, bounds.top), std::max(destination.left, bounds.left),
                   std::min(destination.bottom, bounds.bottom), std::min(destination.right, bounds.right)};
    Ref<DecompressionSequence> sequence = Adopt(new DecompressionSequence(Retain(&port), destination));
    const Ref<ICMDecompressionSessionOptions> options = ICMDecompressionSessionOptions::Create({.accuracy = accuracy});
    // A plain pointer, since a counted one held by the session's callback would form a cycle and
    // keep the sequence alive.
    DecompressionSequence* self = sequence.Get();
    sequence->mSession = ICMDecompressionSession::Create(description, options.Get(), nullptr,
                                                         [self](const auto& info) { self->Track(info); });
    return sequence;
}

DecompressionSequence::DecompressionSequence(Ref<GWorld> port, Rect destination)
    : mPort(std::move(port)),
      mDestination(destination),
      mConverter(std::make_unique<VideoInternal::PixelConverter>()) {}

// The session completes, unshown, what it still holds.
DecompressionSequence::~DecompressionSequence() {
    // Reset by hand so that these last calls to Track still find the other members alive.
    mSession = nullptr;
}

void DecompressionSequence::DecompressFrameWhen(ByteSpan data, UInt32, UInt32* outFlags,
                                                const ICMCompletionProcRecord& completion,
                                                const ICMFrameTimeRecord* frameTime) {
    // Checked before the record is made, as Track calls the procedure without a test.
    Require(completion.completionProc != nullptr, kErr_Param);
    if (outFlags) *outFlags = 0;
    auto* pending = new Pending{completion};
    mSession->DecodeFrame(data, nullptr, frameTime, pending);
}

void DecompressionSequence::Track(const ICMDecompressionSession::TrackingInfo& info) {
    const bool emitting = (info.trackingFlags & kICMDecompressionTracking_EmittingFrame) && info.pixelBuffer;
    Status result = info.result;
    if (emitting) result = CatchStatus([&] { Draw(*info.pixelBuffer); });
    if (!(info.trackingFlags & kICMDecompressionTracking_ReleaseSourceData) || !info.sourceFrameRefCon) return;
    // Takes back the record made in DecompressFrameWhen; it is freed once the procedure has
    // returned.
    const std::unique_ptr<Pending> pending(static_cast<Pending*>(info.sourceFrameRefCon));
    SInt16 flags = kCodecCompletion_Source | kCodecCompletion_Dest;
    // A drawn frame reports 0x1 | 0x2 | 0x400 = 0x403, one that was not drawn 0x3.
    if (emitting && result == kNoErr) flags |= kCodecCompletion_Decoded;
    pending->completion.completionProc(result, flags, pending->completion.completionRefCon);
}

void DecompressionSequence::Draw(const CVPixelBuffer& picture) {
    if (mDestination.IsEmpty()) return;
    const std::lock_guard lock(mPort->GetLock());
    CVPixelBuffer& pixels = mPort->GetPixels();
    VideoInternal::PictureView destination = VideoInternal::ViewOf(pixels);
    // The division drops row padding: 2624 bytes for 640 pixels still give 4.
    const std::size_t bytesPerPixel = pixels.GetBytesPerRow() / static_cast<std::size_t>(pixels.GetWidth());
    // Row 10, column 20 with 2560-byte rows and 4-byte pixels starts at 25600 + 80 = 25680.
    destination.data[0] += static_cast<std::size_t>(mDestination.top) * pixels.GetBytesPerRow() +
                           static_cast<std::size_t>(mDestination.left) * bytesPerPixel;
    destination.width = mDestination.right - mDestination.left;
    destination.height = mDestination.bottom - mDestination.top;
    mConverter->Convert(VideoInternal::ViewOf(picture), destination, false);
}

}  // namespace Cairn
