#pragma once

// The objects through which a source reads a media file: a format reader holds tracks, each track gives a cursor
// service, and a service makes sample cursors, which step through the track's samples.
//
//     Ref<OrbFormatReader> reader = <a reader's creation function>(stream);
//     for (SInt32 index = 0; index < reader->GetTrackCount(); ++index) {
//         const OrbTrackInfo info = reader->GetTrackInfo(index);
//         Ref<OrbSampleCursorService> service = reader->CopySampleCursorServiceForTrack(info.trackID);
//         Ref<OrbSampleCursor> cursor = service->CreateCursorAtFirstSampleInDecodeOrder();
//         Ref<OrbSampleBuffer> samples = cursor->CreateSampleBuffer();
//         cursor->StepInDecodeOrder(samples->GetNumSamples());  // kOrbErr_NoMoreSamples after the last
//     }
//
// An operation that a class does not offer throws kOrbErr_UnsupportedOperation; where a caller chooses its way by
// what is offered, it asks Offers first. Failures are thrown statuses. A reader and its cursors are used by one
// thread at a time unless the reader says otherwise.

#include "Platform/MediaCore/ByteStream.h"
#include "Platform/MediaCore/SampleBuffer.h"

namespace Cairn {

using OrbTrackID = UInt32;

// Of a format reader.
inline const Key kOrbFormatReaderProperty_Duration{"Duration"};                    // a time dictionary
inline const Key kOrbFormatReaderProperty_EstimatedDuration{"EstimatedDuration"};  // a time dictionary
// What the reader passed over as damage so far: an array of numbers, each stretch's first byte in the stream and its
// length in bytes.
inline const Key kOrbFormatReaderProperty_DamagedStretches{"DamagedStretches"};
// Of a track.
inline const Key kOrbTrackProperty_FormatDescription{"TrackFormat"};  // an OrbFormatDescription
inline const Key kOrbTrackProperty_Timescale{"TrackTimescale"};       // a number
// Of a sample cursor.
inline const Key kOrbSampleCursorProperty_PlayableHorizon{"CursorPlayableHorizon"};  // a time dictionary

struct OrbTrackInfo {
    OrbTrackID trackID = 0;
    FourCC mediaType = 0;  // kMediaType_Video or kMediaType_Audio
};

// Where a sample's bytes are in the byte stream.
struct OrbByteRange {
    SInt64 offset = 0;
    UInt32 size = 0;

    bool operator==(const OrbByteRange&) const = default;
};

// The stretch of storage that holds the cursor's sample and its neighbours.
struct OrbSampleChunkDetails {
    SInt64 chunkOffset = 0;
    UInt32 chunkSize = 0;
    SInt32 samplesInChunk = 0;
    SInt32 indexInChunk = 0;  // of the cursor's sample
    bool uniformSizes = false;
    bool uniformTiming = false;
};

enum class OrbSampleCursorOperation {
    GetDecodeTimeStamp,
    GetDuration,
    GetSampleLocation,
    GetChunkDetails,
    CreateSampleBuffer,
};

struct OrbCursorPlacement;

class OrbSampleCursor : public Object {
public:
    virtual bool Offers(OrbSampleCursorOperation operation) const = 0;

    virtual Ref<OrbSampleCursor> Copy() const = 0;
    // Moves by `steps` samples; negative steps move back. kOrbErr_NoMoreSamples when a step forward would pass the
    // last sample, and the cursor then stands on the last.
    virtual void StepInDecodeOrder(SInt32 steps) = 0;
    virtual void StepInPresentationOrder(SInt32 steps) = 0;
    // -1, 0 or 1.
    virtual SInt32 CompareInDecodeOrder(const OrbSampleCursor& other) const = 0;

    virtual OrbTime GetPresentationTimeStamp() const = 0;
    virtual OrbTime GetDecodeTimeStamp() const { Throw(kOrbErr_UnsupportedOperation); }
    virtual OrbTime GetDuration() const { Throw(kOrbErr_UnsupportedOperation); }

    // Every byte range of the cursor's sample, in order.
    virtual std::vector<OrbByteRange> GetSampleLocation() const { Throw(kOrbErr_UnsupportedOperation); }
    virtual OrbSampleChunkDetails GetChunkDetails() const { Throw(kOrbErr_UnsupportedOperation); }

    // A sample buffer from the cursor's sample on, owned by the caller; the cursor does not move. At most
    // `maximumSampleCount` samples (0: as many as the reader likes), and none from `end` on.
    virtual Ref<OrbSampleBuffer> CreateSampleBuffer(SInt32 maximumSampleCount = 0,
                                                    const OrbSampleCursor* end = nullptr) const {
        static_cast<void>(maximumSampleCount);
        static_cast<void>(end);
        Throw(kOrbErr_UnsupportedOperation);
    }

    // kOrbErr_PropertyNotSupported for a key it does not serve.
    virtual Value CopyProperty(Key) const { Throw(kOrbErr_PropertyNotSupported); }
};

// A new cursor at a time, and where the time lay.
struct OrbCursorPlacement {
    Ref<OrbSampleCursor> cursor;
    bool timeIsBeforeFirstSample = false;
    bool timeIsAfterLastSample = false;
};

class OrbSampleCursorService : public Object {
public:
    virtual OrbCursorPlacement CreateCursorAtPresentationTimeStamp(OrbTime time) = 0;
    virtual OrbCursorPlacement CreateCursorNearPresentationTimeStamp(OrbTime time) = 0;
    virtual Ref<OrbSampleCursor> CreateCursorAtFirstSampleInDecodeOrder() = 0;
    virtual Ref<OrbSampleCursor> CreateCursorAtLastSampleInDecodeOrder() = 0;
};

// A reader is its own track holder.
class OrbFormatReader : public Object {
public:
    virtual SInt32 GetTrackCount() const = 0;
    // kOrbErr_TrackNotFound for an index out of range.
    virtual OrbTrackInfo GetTrackInfo(SInt32 index) const = 0;
    // kOrbErr_TrackNotFound for a track it does not have; kOrbErr_PropertyNotSupported for a key it does not serve.
    virtual Value CopyTrackProperty(OrbTrackID track, Key key) = 0;
    virtual Ref<OrbSampleCursorService> CopySampleCursorServiceForTrack(OrbTrackID track) = 0;
    virtual Value CopyProperty(Key) { Throw(kOrbErr_PropertyNotSupported); }

    // The track's "TrackFormat", which every reader serves.
    Ref<OrbFormatDescription> CopyTrackFormatDescription(OrbTrackID track) {
        const Value value = CopyTrackProperty(track, kOrbTrackProperty_FormatDescription);
        OrbFormatDescription* format = value.As<OrbFormatDescription>();
        Require(format != nullptr, kOrbErr_ValueNotAvailable);
        return Retain(format);
    }
};

// What a reader's creation function looks like: it answers a reader of the stream, or throws.
using OrbFormatReaderCreationFunction = Ref<OrbFormatReader> (*)(OrbByteStream& stream);

}  // namespace Cairn
