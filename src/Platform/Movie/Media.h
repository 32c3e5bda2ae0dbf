#pragma once

// A track's media: its samples in decode order, where their bytes are, and how each is shown.
//
// A sample's decode time is the sum of the durations before it; its display time is the decode time plus its display
// offset. Edits select display times. Samples whose bytes lie one after the other, with one description, form a chunk
// when the movie is written.

#include <memory>
#include <vector>

#include "Platform/Movie/DataReference.h"

namespace Cairn {

class Track;

// Samples that share everything but their place: sample i of the run starts at dataOffset + i x sampleSize.
struct MediaSampleRun {
    SInt64 dataOffset = 0;
    UInt32 sampleSize = 0;
    UInt32 sampleCount = 0;
    TimeValue decodeDuration = 0;
    TimeValue displayOffset = 0;
    UInt32 sampleFlags = 0;       // MediaSampleFlag bits
    UInt32 descriptionIndex = 1;  // of the media's descriptions, from 1

    SInt64 GetEnd() const { return dataOffset + SInt64{sampleSize} * sampleCount; }
    bool operator==(const MediaSampleRun&) const = default;
};

// A sample description as the movie stores it, big-endian, with its extensions and its data-reference index.
struct SampleDescriptionEntry {
    std::vector<std::byte> bytes;

    UInt16 GetDataReferenceIndex() const;
    bool operator==(const SampleDescriptionEntry&) const = default;
};

// Samples with decode durations and display offsets, gathered before they join a media.
class QTSampleTable final : public Object {
public:
    static Ref<QTSampleTable> CreateMutable(TimeScale timeScale);

    TimeScale GetTimeScale() const { return mTimeScale; }
    // The description's number in this table, from 1. An equal description keeps its number.
    SInt64 AddSampleDescription(ByteSpan description);
    // `numberOfSamples` samples of `dataSize` bytes each, one after the other from `dataOffset`. Returns the number
    // of the first, from 1.
    SInt64 AddSampleReferences(SInt64 dataOffset, UInt32 dataSize, TimeValue decodeDuration, TimeValue displayOffset,
                               SInt64 numberOfSamples, UInt32 sampleFlags, SInt64 descriptionID);
    SInt64 GetNumberOfSamples() const { return mSampleCount; }

private:
    friend class Media;
    explicit QTSampleTable(TimeScale timeScale) : mTimeScale(timeScale) {}

    TimeScale mTimeScale;
    std::vector<std::vector<std::byte>> mDescriptions;
    std::vector<MediaSampleRun> mRuns;
    SInt64 mSampleCount = 0;
};

inline Ref<QTSampleTable> QTSampleTableCreateMutable(TimeScale timeScale) {
    return QTSampleTable::CreateMutable(timeScale);
}

struct RGBColor {
    UInt16 red = 0;
    UInt16 green = 0;
    UInt16 blue = 0;
    bool operator==(const RGBColor&) const = default;
};

struct TCTextOptions {
    SInt16 txFont = 0;
    SInt16 txFace = 0;
    SInt16 txSize = 12;
    RGBColor foreColor{0xFFFF, 0xFFFF, 0xFFFF};
    RGBColor backColor{};
    bool operator==(const TCTextOptions&) const = default;
};

inline constexpr UInt32 tcdfShowTimeCode = 1;

// What a timecode media keeps for showing its timecode. Every call is kMovieErr_InvalidMedia on another media.
class MediaHandler : Pinned {
public:
    explicit MediaHandler(FourCC mediaType) : mMediaType(mediaType) {}

    TCTextOptions TCGetDisplayOptions() const;
    void TCSetDisplayOptions(const TCTextOptions& options);
    UInt32 TCGetTimeCodeFlags() const;
    void TCSetTimeCodeFlags(UInt32 flags, UInt32 mask);

private:
    void RequireTimeCode() const;

    FourCC mMediaType;
    TCTextOptions mOptions;
    UInt32 mFlags = 0;
};

class Media : Pinned {
public:
    Media(Track& track, FourCC mediaType, TimeScale timeScale, Ref<DataReference> dataReference);

    Track& GetMediaTrack() const { return mTrack; }
    FourCC GetMediaHandlerDescription() const { return mMediaType; }
    TimeScale GetMediaTimeScale() const { return mTimeScale; }
    MediaHandler& GetMediaHandler() { return mHandler; }
    const MediaHandler& GetMediaHandler() const { return mHandler; }

    // Kept for whoever copies the media's data; it changes nothing in the file.
    void SetMediaPreferredChunkSize(SInt32 size) { mPreferredChunkSize = size; }
    SInt32 GetMediaPreferredChunkSize() const { return mPreferredChunkSize; }

    // The records in order, under one description; a record of several samples is a run and stays one. In a sound
    // media whose compressed packets hold several frames, a record of frames (one unit each) becomes one sample a
    // packet. Returns the decode time of the first sample added. kErr_Param for a record whose size or frames do not
    // divide into its samples.
    TimeValue64 AddMediaSampleReferences64(ByteSpan description, std::span<const SampleReference64Record> records);
    // Samples firstSampleNumber to firstSampleNumber + count - 1 of the table. kErr_Param for a table of another time
    // scale or numbers outside it.
    TimeValue64 AddSampleTableToMedia(const QTSampleTable& table, SInt64 firstSampleNumber, SInt64 count);

    SInt64 GetMediaSampleCount() const { return mSampleCount; }
    // The sum of the sample durations.
    TimeValue64 GetMediaDuration() const { return mDecodeDuration; }
    TimeValue64 GetMediaDecodeDuration() const { return mDecodeDuration; }
    // From the earliest display time to the end of the latest-shown sample; 0 without samples.
    TimeValue64 GetMediaDisplayStartTime() const;
    TimeValue64 GetMediaDisplayEndTime() const;
    TimeValue64 GetMediaDisplayDuration() const { return GetMediaDisplayEndTime() - GetMediaDisplayStartTime(); }

    SInt64 GetMediaSampleDescriptionCount() const { return static_cast<SInt64>(mDescriptions.size()); }
    // From 1. kMovieErr_BadSampleDescription outside.
    const SampleDescriptionEntry& GetMediaSampleDescription(SInt64 index) const;
    std::span<const Ref<DataReference>> GetMediaDataReferences() const { return mDataReferences; }
    std::span<const MediaSampleRun> GetSampleRuns() const { return mRuns; }

    // For building a media from stored tables: the entry is taken as it is.
    UInt32 AddSampleDescriptionEntry(ByteSpan description, const DataReference& dataReference);
    void AppendSampleRun(const MediaSampleRun& run);

    // All samples of another media of the same kind, after this one's, shown from the returned display time on, which
    // lies at or after the end of this media's display and decode times. A time scale that does not convert every
    // duration exactly is kMovieErr_InvalidTime.
    TimeValue64 CopySamplesFrom(const Media& source);

private:
    UInt16 AddDataReference(const DataReference& reference);

    Track& mTrack;
    const FourCC mMediaType;
    const TimeScale mTimeScale;
    MediaHandler mHandler;
    SInt32 mPreferredChunkSize = 0;
    std::vector<Ref<DataReference>> mDataReferences;
    std::vector<SampleDescriptionEntry> mDescriptions;
    std::vector<MediaSampleRun> mRuns;
    SInt64 mSampleCount = 0;
    TimeValue64 mDecodeDuration = 0;
};

}  // namespace Cairn
