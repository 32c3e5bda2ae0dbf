#pragma once

// What the video output decodes with: the format and image descriptions of the frames it was made for, the options
// its sessions are made with, and one decoder at a time, a decompression session or the graphics world's sequence.
//
//     SetFieldMode, SetAccuracy   change the options in place; a session made after uses them
//     Matches, ReplaceFormat      a frame's format against the one held; a new one replaces both descriptions
//     ForgetFormat                the next frame's format replaces the held one even when equal
//     SetDecodingIntoVisualContext
//                                 false before a decoder is made, true once a session of a visual context is
//     Install(session)            the session becomes the decoder, and the one whose tracking feeds the mentor
//     Install(sequence)           the sequence becomes the decoder
//     UseTemporarySession         a session made only to clear a visual context, kept as the decoder but feeding
//                                 no mentor, so that the next frame makes a proper one
//     Drop                        first the mentor's session, then the session and, unless kept, the sequence
//
// Threads: all but two reads run on the host's threads, in a pull, a property change or StartingToRun under the
// unit's state mutex, or in its lifecycle calls (Stop, Reset, the destructor). The decoder's callbacks, on their own
// threads, call only IsDecodingIntoVisualContext and FeedsTheMentor, both atomic. The mentor's session goes to none
// before the session it names goes, so that frames given back while a session is let go feed no one, and names a new
// session only once it is held.

#include <atomic>
#include <optional>

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/FormatDescription.h"
#include "Platform/Video/DecompressionSequence.h"
#include "Platform/Video/DecompressionSession.h"
#include "Platform/Video/DecompressionSessionOptions.h"
#include "Platform/Video/ImageDescription.h"

namespace KEL::Unit::Output::Video {

class DecoderSession {
public:
    // What Drop lets go: a new display procedure keeps the graphics world's sequence running.
    enum class Dropping { SessionAndSequence, SessionOnly };

    DecoderSession(UInt32 fieldMode, UInt32 accuracy);

    void SetFieldMode(UInt32 mode) { mOptions->fieldMode = mode; }
    void SetAccuracy(UInt32 accuracy) { mOptions->accuracy = accuracy; }
    ICMDecompressionSessionOptions* GetOptions() const { return mOptions.Get(); }

    bool Matches(const OrbFormatDescription& format) const;
    void ReplaceFormat(OrbFormatDescription& format);
    void ForgetFormat() { mFormatDescription = nullptr; }
    OrbFormatDescription* GetFormatDescription() const { return mFormatDescription.Get(); }
    const ImageDescription* GetImageDescription() const { return mImageDescription ? &*mImageDescription : nullptr; }

    void SetDecodingIntoVisualContext(bool into) { mDecodingIntoVisualContext = into; }
    bool IsDecodingIntoVisualContext() const { return mDecodingIntoVisualContext; }

    void Install(Ref<ICMDecompressionSession> session);
    void Install(Ref<DecompressionSequence> sequence) { mSequence = std::move(sequence); }
    void UseTemporarySession(Ref<ICMDecompressionSession> session) { mSession = std::move(session); }
    void Drop(Dropping dropping = Dropping::SessionAndSequence);

    bool HasDecoder() const { return mSession || mSequence; }
    ICMDecompressionSession* GetSession() const { return mSession.Get(); }
    DecompressionSequence* GetSequence() const { return mSequence.Get(); }
    // Whether the decoder's tracking reports go to the mentor.
    bool FeedsTheMentor() const { return mStatisticsSession != nullptr; }

private:
    Ref<OrbFormatDescription> mFormatDescription;
    std::optional<ImageDescription> mImageDescription;
    Ref<ICMDecompressionSessionOptions> mOptions;
    Ref<ICMDecompressionSession> mSession;
    Ref<DecompressionSequence> mSequence;
    std::atomic<ICMDecompressionSession*> mStatisticsSession = nullptr;
    std::atomic<bool> mDecodingIntoVisualContext = false;
};

}  // namespace KEL::Unit::Output::Video
