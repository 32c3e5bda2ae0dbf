/*
 * Collects samples as runs and keeps the media's totals of samples and decode time in step with
 * them. Samples arrive as reference records, from a QTSampleTable or from another Media, and each
 * way ends in AddSampleDescriptionEntry followed by AppendSampleRun, since a run can only name a
 * description that is already there. Descriptions and data references are numbered from 1 and
 * equal ones share a number, which leaves 0 free to mean none. Display times are not stored but
 * worked out from the runs when asked for.
 */
#include "Platform/Movie/Media.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Platform/Core/Bytes.h"

namespace Cairn {
namespace {

// Every sample description begins with its size, its format, six reserved bytes and the data-reference index.
constexpr std::size_t kDescriptionHeaderSize = 16;
constexpr std::size_t kDataReferenceIndexOffset = 14;

// Sound descriptions: the version at 16; version 1 gives the frames in a packet at 36, version 2 at 68.
constexpr std::size_t kSoundVersionOffset = 16;
constexpr std::size_t kSoundRateOffset = 32;    // 16.16, of versions 0 and 1
constexpr std::size_t kSoundV2RateOffset = 40;  // a 64-bit float
constexpr std::size_t kSoundV1FramesPerPacketOffset = 36;
constexpr std::size_t kSoundV2FramesPerPacketOffset = 68;

// Formats whose media sample is one frame of uncompressed sound.
bool IsUncompressedSound(FourCC format) {
    constexpr FourCC kFormats[] = {"raw "_4cc, "twos"_4cc, "sowt"_4cc, "in24"_4cc, "in32"_4cc, "fl32"_4cc,
                                   "fl64"_4cc, "lpcm"_4cc, "NONE"_4cc, "ulaw"_4cc, "alaw"_4cc};
    return std::find(std::begin(kFormats), std::end(kFormats), format) != std::end(kFormats);
}

// The frames in a packet of the formats whose packets always hold as many, for descriptions that do not say.
UInt32 FixedFramesPerPacket(FourCC format, UInt32 sampleRate) {
    switch (format) {
    case ".mp2"_4cc: return 1152;
    case ".mp3"_4cc: return sampleRate < 32000 ? 576 : 1152;  // half as many at the rates of MPEG-2
    case "ac-3"_4cc: return 1536;
    default: return 0;
    }
}

// The frames in one packet of a compressed sound format, when its description or its format tells; else 0.
UInt32 CompressedFramesPerPacket(ByteSpan description) {
    ByteReader reader(description);
    reader.Skip(4);
    const FourCC format = reader.Read<UInt32>();
    // One frame is one sample here, so there is no packet to count and the caller leaves its
    // records alone.
    if (IsUncompressedSound(format)) return 0;
    reader.Skip(kSoundVersionOffset - reader.Position());
    const UInt16 version = reader.Read<UInt16>();
    reader.Skip(kSoundRateOffset - reader.Position());
    UInt32 sampleRate = reader.Read<UInt32>() >> 16;
    if (version == 2 && description.size() >= kSoundV2RateOffset + 8) {
        // The float is loaded as an integer first to put its bytes in the machine's order, then
        // copied bit for bit into a double.
        const UInt64 bits = LoadBigEndian<UInt64>(description.data() + kSoundV2RateOffset);
        double rate = 0;
        std::memcpy(&rate, &bits, sizeof rate);
        // The range check comes before the cast because converting a double that does not fit a
        // UInt32 is undefined. A NaN fails the first comparison and gives 0 as well.
        sampleRate = rate > 0 && rate < 1e9 ? static_cast<UInt32>(rate) : 0;
    }
    const std::size_t offset = version == 1   ? kSoundV1FramesPerPacketOffset
                               : version == 2 ? kSoundV2FramesPerPacketOffset
                                              : 0;
    // An offset of 0 stands for a version without such a field. A description that is too short
    // for the field, or holds 0 in it, falls through to the count fixed by the format.
    if (offset != 0 && description.size() >= offset + 4) {
        if (const UInt32 frames = LoadBigEndian<UInt32>(description.data() + offset)) return frames;
    }
    return FixedFramesPerPacket(format, sampleRate);
}

// The sum of two times, refused with kMovieErr_InvalidDuration when it does not fit 64 bits
// instead of wrapping.
SInt64 CheckedSum(SInt64 a, SInt64 b) {
    SInt64 sum = 0;
    Require(!__builtin_add_overflow(a, b, &sum), kMovieErr_InvalidDuration);
    return sum;
}

}  // namespace

UInt16 SampleDescriptionEntry::GetDataReferenceIndex() const {
    // 0 for an entry too short to hold the field; it is never a valid index, and CopySamplesFrom
    // refuses it.
    return bytes.size() >= kDescriptionHeaderSize ? LoadBigEndian<UInt16>(bytes.data() + kDataReferenceIndexOffset) : 0;
}

Ref<QTSampleTable> QTSampleTable::CreateMutable(TimeScale timeScale) {
    Require(timeScale > 0, kErr_Param);
    return Adopt(new QTSampleTable(timeScale));
}

SInt64 QTSampleTable::AddSampleDescription(ByteSpan description) {
    Require(description.size() >= kDescriptionHeaderSize, kMovieErr_BadSampleDescription);
    // Compared byte for byte as given, the size and data-reference fields included. Those two are
    // only rewritten when the description reaches a media.
    const auto same = std::find_if(mDescriptions.begin(), mDescriptions.end(), [&](const auto& existing) {
        return std::equal(existing.begin(), existing.end(), description.begin(), description.end());
    });
    if (same != mDescriptions.end()) return same - mDescriptions.begin() + 1;
    mDescriptions.emplace_back(description.begin(), description.end());
    return static_cast<SInt64>(mDescriptions.size());
}

SInt64 QTSampleTable::AddSampleReferences(SInt64 dataOffset, UInt32 dataSize, TimeValue decodeDuration,
                                          TimeValue displayOffset, SInt64 numberOfSamples, UInt32 sampleFlags,
                                          SInt64 descriptionID) {
    // The count is kept in 32 bits by the run, so a larger one is refused before the cast below.
    Require(numberOfSamples > 0 && numberOfSamples <= std::numeric_limits<UInt32>::max(), kErr_Param);
    Require(decodeDuration >= 0 && dataOffset >= 0, kErr_Param);
    Require(descriptionID >= 1 && descriptionID <= static_cast<SInt64>(mDescriptions.size()),
            kMovieErr_BadSampleDescription);
    // Each call makes a run of its own, even if it continues the last one; AppendSampleRun does
    // the joining when the samples reach a media.
    mRuns.push_back({.dataOffset = dataOffset,
                     .sampleSize = dataSize,
                     .sampleCount = static_cast<UInt32>(numberOfSamples),
                     .decodeDuration = decodeDuration,
                     .displayOffset = displayOffset,
                     .sampleFlags = sampleFlags,
                     .descriptionIndex = static_cast<UInt32>(descriptionID)});
    const SInt64 first = mSampleCount + 1;
    mSampleCount += numberOfSamples;
    return first;
}

TCTextOptions MediaHandler::TCGetDisplayOptions() const {
    RequireTimeCode();
    return mOptions;
}

void MediaHandler::TCSetDisplayOptions(const TCTextOptions& options) {
    RequireTimeCode();
    mOptions = options;
}

UInt32 MediaHandler::TCGetTimeCodeFlags() const {
    RequireTimeCode();
    return mFlags;
}

void MediaHandler::TCSetTimeCodeFlags(UInt32 flags, UInt32 mask) {
    RequireTimeCode();
    // Only the bits in the mask change: flags 5 set with 2 under mask 3 keep the 4 and become 6.
    mFlags = (mFlags & ~mask) | (flags & mask);
}

void MediaHandler::RequireTimeCode() const {
    Require(mMediaType == kTimeCodeMediaType, kMovieErr_InvalidMedia);
}

Media::Media(Track& track, FourCC mediaType, TimeScale timeScale, Ref<DataReference> dataReference)
    : mTrack(track), mMediaType(mediaType), mTimeScale(timeScale), mHandler(mediaType) {
    Require(timeScale > 0 && dataReference, kErr_Param);
    // A media has at least this one reference from the start, so the calls that use the front of
    // the list need no check for an empty one.
    mDataReferences.push_back(std::move(dataReference));
}

UInt16 Media::AddDataReference(const DataReference& reference) {
    const auto same = std::find_if(mDataReferences.begin(), mDataReferences.end(),
                                   [&](const auto& existing) { return existing->Equals(reference); });
    if (same != mDataReferences.end()) return static_cast<UInt16>(same - mDataReferences.begin() + 1);
    // The index is stored in a 16-bit field of the description, so 0xFFFF references are the
    // limit.
    Require(mDataReferences.size() < 0xFFFF, kErr_Param);
    mDataReferences.push_back(DataReference::Create(reference.GetPath()));
    return static_cast<UInt16>(mDataReferences.size());
}

UInt32 Media::AddSampleDescriptionEntry(ByteSpan description, const DataReference& dataReference) {
    Require(description.size() >= kDescriptionHeaderSize, kMovieErr_BadSampleDescription);
    SampleDescriptionEntry entry{{description.begin(), description.end()}};
    // The size and the reference index are written over whatever the caller passed, and before the
    // search. Two descriptions that differ only there thus count as equal, while the same
    // description for another file gets an entry of its own.
    StoreBigEndian<UInt32>(entry.bytes.data(), static_cast<UInt32>(entry.bytes.size()));
    StoreBigEndian<UInt16>(entry.bytes.data() + kDataReferenceIndexOffset, AddDataReference(dataReference));

    const auto same = std::find(mDescriptions.begin(), mDescriptions.end(), entry);
    if (same != mDescriptions.end()) return static_cast<UInt32>(same - mDescriptions.begin() + 1);
    mDescriptions.push_back(std::move(entry));
    return static_cast<UInt32>(mDescriptions.size());
}

void Media::AppendSampleRun(const MediaSampleRun& run) {
    Require(run.sampleCount > 0 && run.decodeDuration >= 0, kErr_Param);
    Require(run.descriptionIndex >= 1 && run.descriptionIndex <= mDescriptions.size(), kMovieErr_BadSampleDescription);
    // Widened to 64 bits before multiplying, as a long run exceeds 32 bits: 100,000 samples of
    // 48,000 units are 4,800,000,000.
    const TimeValue64 duration = SInt64{run.decodeDuration} * run.sampleCount;
    // The totals are updated before the run is joined or stored, so both ways out below leave them
    // right. The sum is checked first, and a duration that overflows stops the call with nothing
    // changed.
    mDecodeDuration = CheckedSum(mDecodeDuration, duration);
    mSampleCount += run.sampleCount;

    if (!mRuns.empty()) {
        MediaSampleRun& last = mRuns.back();
        // The run is folded into the last one when its bytes follow directly and all else is
        // equal. Five samples of 10 bytes at 100 end at 150, so three more such samples at 150
        // make one run of eight. A joint count above 32 bits starts a new run instead.
        const bool continues = last.GetEnd() == run.dataOffset && last.sampleSize == run.sampleSize &&
                               last.decodeDuration == run.decodeDuration && last.displayOffset == run.displayOffset &&
                               last.sampleFlags == run.sampleFlags && last.descriptionIndex == run.descriptionIndex &&
                               UInt64{last.sampleCount} + run.sampleCount <= std::numeric_limits<UInt32>::max();
        if (continues) {
            last.sampleCount += run.sampleCount;
            return;
        }
    }
    mRuns.push_back(run);
}

TimeValue64 Media::AddMediaSampleReferences64(ByteSpan description, std::span<const SampleReference64Record> records) {
    Require(description.size() >= kDescriptionHeaderSize, kMovieErr_BadSampleDescription);
    const UInt32 framesPerPacket = mMediaType == kSoundMediaType ? CompressedFramesPerPacket(description) : 0;

    // The records are all checked and converted before the media is touched, so a bad one in the
    // middle does not leave the earlier ones added.
    std::vector<MediaSampleRun> runs;
    runs.reserve(records.size());
    for (const SampleReference64Record& record : records) {
        UInt32 count = record.numberOfSamples;
        TimeValue duration = record.durationPerSample;
        // A duration of 1 marks a record counted in frames. With 1024 frames in a packet, a record
        // of 4096 frames and 2000 bytes becomes 4 samples of 500 bytes, each lasting 1024. Any
        // other duration means the record already counts packets and is kept.
        if (framesPerPacket > 1 && duration == 1) {
            Require(count % framesPerPacket == 0, kErr_Param);
            count /= framesPerPacket;
            duration = static_cast<TimeValue>(framesPerPacket);
        }
        // The test of the count has to come first, since the remainder after it would otherwise
        // divide by zero.
        Require(count > 0 && record.dataSize % count == 0 && duration >= 0 && record.dataOffset >= 0, kErr_Param);
        // A sample without bytes has no size that a player could read it by.
        Require(record.dataSize > 0 || mMediaType != kSoundMediaType, kErr_Param);
        runs.push_back({.dataOffset = record.dataOffset,
                        .sampleSize = record.dataSize / count,
                        .sampleCount = count,
                        .decodeDuration = duration,
                        .sampleFlags = static_cast<UInt16>(record.sampleFlags)});
    }

    // Taken before anything is appended, as appending moves the end. Without records the
    // description is still added and the current end returned.
    const TimeValue64 start = mDecodeDuration;
    const UInt32 index = AddSampleDescriptionEntry(description, *mDataReferences.front());
    for (MediaSampleRun& run : runs) {
        run.descriptionIndex = index;
        AppendSampleRun(run);
    }
    return start;
}

TimeValue64 Media::AddSampleTableToMedia(const QTSampleTable& table, SInt64 firstSampleNumber, SInt64 count) {
    Require(table.GetTimeScale() == mTimeScale, kErr_Param);
    Require(firstSampleNumber >= 1 && count >= 0 && firstSampleNumber - 1 + count <= table.GetNumberOfSamples(),
            kErr_Param);

    const TimeValue64 start = mDecodeDuration;
    // Maps the table's description numbers to this media's, with 0 for one not added yet. Only
    // descriptions that a chosen sample uses are added, and each is looked up once.
    std::vector<UInt32> indexes(table.mDescriptions.size(), 0);
    SInt64 number = 1;  // of the first sample of the run
    for (const MediaSampleRun& run : table.mRuns) {
        // The part of the run that lies in the asked range, with `to` one past its last sample.
        // For runs of 10 and 5 samples and a request for 5 from number 8, the first run gives 8 to
        // 10 and the second 11 and 12. The first part then starts 7 sample sizes into its run.
        const SInt64 from = std::max(number, firstSampleNumber);
        const SInt64 to = std::min(number + run.sampleCount, firstSampleNumber + count);
        if (from < to) {
            UInt32& index = indexes[run.descriptionIndex - 1];
            if (index == 0) {
                index =
                    AddSampleDescriptionEntry(table.mDescriptions[run.descriptionIndex - 1], *mDataReferences.front());
            }
            MediaSampleRun part = run;
            part.dataOffset += (from - number) * SInt64{run.sampleSize};
            part.sampleCount = static_cast<UInt32>(to - from);
            part.descriptionIndex = index;
            AppendSampleRun(part);
        }
        number += run.sampleCount;
    }
    return start;
}

TimeValue64 Media::GetMediaDisplayStartTime() const {
    TimeValue64 decode = 0;
    TimeValue64 start = std::numeric_limits<TimeValue64>::max();
    for (const MediaSampleRun& run : mRuns) {
        // The first sample of a run is enough: the offset is the same throughout and durations are
        // not negative, so no later sample in it is shown earlier.
        start = std::min(start, decode + run.displayOffset);
        decode += SInt64{run.decodeDuration} * run.sampleCount;
    }
    return mRuns.empty() ? 0 : start;
}

TimeValue64 Media::GetMediaDisplayEndTime() const {
    TimeValue64 decode = 0;
    TimeValue64 end = std::numeric_limits<TimeValue64>::min();
    for (const MediaSampleRun& run : mRuns) {
        decode += SInt64{run.decodeDuration} * run.sampleCount;
        // The decode time is already past the run here, so adding the offset gives the end of its
        // last sample, the latest in the run. The last run need not end last, as its offset may be
        // smaller.
        end = std::max(end, decode + run.displayOffset);
    }
    return mRuns.empty() ? 0 : end;
}

const SampleDescriptionEntry& Media::GetMediaSampleDescription(SInt64 index) const {
    Require(index >= 1 && index <= GetMediaSampleDescriptionCount(), kMovieErr_BadSampleDescription);
    return mDescriptions[static_cast<std::size_t>(index - 1)];
}

TimeValue64 Media::CopySamplesFrom(const Media& source) {
    Require(source.mMediaType == mMediaType, kMovieErr_InvalidMedia);
    // Converts only exact values, with a 128-bit product so that the multiplication cannot
    // overflow. From scale 600 to 1000, 3 becomes 5, but 1 is refused.
    const auto convert = [&](SInt64 value) {
        if (source.mTimeScale == mTimeScale) return value;
        const __int128 scaled = static_cast<__int128>(value) * mTimeScale;
        Require(scaled % source.mTimeScale == 0, kMovieErr_InvalidTime);
        return static_cast<SInt64>(scaled / source.mTimeScale);
    };
    const auto convert32 = [&](TimeValue value) {
        const SInt64 converted = convert(value);
        Require(
            converted >= std::numeric_limits<TimeValue>::min() && converted <= std::numeric_limits<TimeValue>::max(),
            kMovieErr_InvalidTime);
        return static_cast<TimeValue>(converted);
    };

    const TimeValue64 decodeEnd = mDecodeDuration;
    const TimeValue64 displayEnd = mRuns.empty() ? 0 : GetMediaDisplayEndTime();
    // A source display time t lands at t + shift. Decode times go on at decodeEnd, and display
    // offsets grow by the rest. With a decode end of 100, a display end of 120 and a source shown
    // from 0, the shift is 120 and each offset grows by 20.
    const TimeValue64 shift = std::max(decodeEnd, displayEnd - convert(source.GetMediaDisplayStartTime()));
    const TimeValue64 extraOffset = shift - decodeEnd;

    // Every duration and offset is converted before the first run is appended, so a value that
    // does not convert leaves this media as it was.
    std::vector<MediaSampleRun> runs;
    std::vector<UInt32> indexes(source.mDescriptions.size(), 0);
    for (const MediaSampleRun& run : source.mRuns) {
        MediaSampleRun copy = run;
        copy.decodeDuration = convert32(run.decodeDuration);
        copy.displayOffset = convert32(run.displayOffset);
        // Only the upper limit needs a test, because extraOffset is never negative: shift is at
        // least decodeEnd.
        Require(copy.displayOffset + extraOffset <= std::numeric_limits<TimeValue>::max(), kMovieErr_InvalidTime);
        copy.displayOffset = static_cast<TimeValue>(copy.displayOffset + extraOffset);
        runs.push_back(copy);
    }
    for (MediaSampleRun& run : runs) {
        UInt32& index = indexes[run.descriptionIndex - 1];
        if (index == 0) {
            const SampleDescriptionEntry& entry = source.mDescriptions[run.descriptionIndex - 1];
            const UInt16 reference = entry.GetDataReferenceIndex();
            Require(reference >= 1 && reference <= source.mDataReferences.size(), kMovieErr_DataReferenceNotFound);
            // The source's index means nothing here, so the entry is added with the file it stood
            // for and gets this media's index for that file.
            index = AddSampleDescriptionEntry(entry.bytes, *source.mDataReferences[reference - 1]);
        }
        run.descriptionIndex = index;
        AppendSampleRun(run);
    }
    return shift;
}

}  // namespace Cairn
