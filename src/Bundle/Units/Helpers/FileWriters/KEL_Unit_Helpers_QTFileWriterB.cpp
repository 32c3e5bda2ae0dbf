#include "Bundle/Units/Helpers/FileWriters/KEL_Unit_Helpers_QTFileWriterB.h"

#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Bundle/Utility/Logging.h"

namespace KEL::Unit::Helpers {
namespace {

constinit LogModule sLog{"FileWriter.Debug"};

constexpr std::size_t kReferencesPerCall = 60;
constexpr SInt64 kSamplesPerTable = 100;

ByteSpan DescriptionBytes(const ImageDescription& description) {
    return description.GetBytes();
}

// What every display offset is measured from, so that the earliest frame shows at its decode time.
SInt64 DisplayOffsetBase(std::span<const QTTrackSampleData> samples) {
    const OrbSampleTimingInfo& first = samples.front().timingInfo;
    const SInt64 d0 = first.presentationTimeStamp.value - first.decodeTimeStamp.value;
    if (d0 <= 0) return d0;
    for (const QTTrackSampleData& sample : samples.subspan(1)) {
        if (sample.timingInfo.presentationTimeStamp <= first.presentationTimeStamp) {
            return sample.timingInfo.presentationTimeStamp.value - first.decodeTimeStamp.value;
        }
    }
    return d0;
}

}  // namespace

Track* QTFileWriterB::WriteVideoTrack(Movie& movie, TimeValue insertTime, QTTrackData& data,
                                      const Ref<DataReference>& dataRef) {
    const ImageDescription description =
        ICMUtilities::CreateImageDescriptionHandle(data.mSamples.front().formatDescription.Get());
    Track& track =
        movie.NewMovieTrack(IntToFixed(static_cast<SInt32>(GetAdjustedWidthForImageDescription(description))),
                            IntToFixed(description.GetHeight()), 0);
    Media* media = nullptr;
    const Status built = CatchStatus([&] {
        media = &track.NewTrackMedia(kVideoMediaType, data.mTimeScale, dataRef);
        if (data.mLargestChunkSize) media->SetMediaPreferredChunkSize(static_cast<SInt32>(data.mLargestChunkSize));
        if (data.mHasNonSyncSamples) {
            KEL_LOG(sLog, 1, "writing complex video track");
            writeComplexVideoTrack(*media, data);
        } else {
            KEL_LOG(sLog, 1, "writing simple video track");
            writeSimpleVideoTrack(*media, data);
        }
    });
    if (built) {
        KEL_LOG_ERROR("### Err %d", built);
        movie.DisposeMovieTrack(track);
        Throw(built);
    }
    if (const Status inserted = CatchStatus([&] { InsertVideoMediaIntoTrack(track, insertTime, *media); })) {
        // The movie is written without this track, and the file says why.
        KEL_LOG_ERROR("### Err %d", inserted);
        KeepFirstError(inserted);
        movie.DisposeMovieTrack(track);
        return nullptr;
    }
    if (CatchStatus([&] { track.GenerateTrackApertureModeDimensions(); }) != kNoErr) {
        KEL_LOG(sLog, 1, "no aperture dimensions for the video track");
    }
    return &track;
}

// Runs of equal frames inside one chunk share a reference record.
void QTFileWriterB::writeSimpleVideoTrack(Media& media, QTTrackData& data) {
    Ref<OrbFormatDescription> inHand = data.mSamples.front().formatDescription;
    const ImageDescription description = ICMUtilities::CreateImageDescriptionHandle(inHand.Get());
    std::vector<SampleReference64Record> references;
    references.reserve(kReferencesPerCall);
    const auto add = [&] {
        if (!references.empty()) media.AddMediaSampleReferences64(DescriptionBytes(description), references);
        references.clear();
    };
    UInt32 previousSize = 0;
    TimeValue previousDuration = 0;
    for (QTTrackSampleData& sample : data.mSamples) {
        if (sample.formatDescription != inHand) {
            if (!Equal(sample.formatDescription.Get(), inHand.Get())) {
                // The frames before the change stay playable; the change is the file's status.
                KEL_LOG_ERROR("### Err %d", kMovieErr_FormatChanged);
                KeepFirstError(kMovieErr_FormatChanged);
                break;
            }
            inHand = sample.formatDescription;
        }
        sample.formatDescription = nullptr;
        const SampleReference64Record& reference = sample.sampleReference;
        if (!references.empty() && reference.dataSize == previousSize &&
            reference.durationPerSample == previousDuration) {
            references.back().dataSize += reference.dataSize;
            references.back().numberOfSamples += reference.numberOfSamples;
        } else {
            if (references.size() == kReferencesPerCall) add();
            references.push_back(reference);
        }
        if (sample.lastInChunk) add();
        previousSize = reference.dataSize;
        previousDuration = reference.durationPerSample;
    }
    add();
    for (QTTrackSampleData& sample : data.mSamples) sample.formatDescription = nullptr;
}

// Tables of at most 100 frames, each within one chunk and with its own description.
void QTFileWriterB::writeComplexVideoTrack(Media& media, QTTrackData& data) {
    const SInt64 base = DisplayOffsetBase(data.mSamples);
    Ref<QTSampleTable> table;
    Ref<OrbFormatDescription> current;
    SInt64 descriptionID = 0;
    SInt64 count = 0;
    const auto addTable = [&] {
        KEL_LOG(sLog, 1, "adding sample table of %" PRId64 " entries", count);
        if (count > 0) media.AddSampleTableToMedia(*table, 1, count);
        table = nullptr;
        current = nullptr;
    };
    for (QTTrackSampleData& sample : data.mSamples) {
        if (!table) {
            table = QTSampleTableCreateMutable(data.mTimeScale);
            count = 0;
        }
        if (!current ||
            (sample.formatDescription != current && !Equal(sample.formatDescription.Get(), current.Get()))) {
            current = sample.formatDescription;
            const ImageDescription description = ICMUtilities::CreateImageDescriptionHandle(current.Get());
            descriptionID = table->AddSampleDescription(DescriptionBytes(description));
        }
        const OrbSampleTimingInfo& timing = sample.timingInfo;
        const SInt64 displayOffset = timing.presentationTimeStamp.value - timing.decodeTimeStamp.value - base;
        table->AddSampleReferences(sample.dataOffset, sample.sampleReference.dataSize,
                                   static_cast<TimeValue>(sample.decodeDuration), static_cast<TimeValue>(displayOffset),
                                   1, sample.mediaSampleFlags, descriptionID);
        sample.formatDescription = nullptr;
        if (++count == kSamplesPerTable || sample.lastInChunk) addTable();
    }
    if (table) addTable();
    KEL_LOG(sLog, 1, "mediaStartTime = %" PRId64 ", GetMediaDisplayDuration() = %" PRId64,
            media.GetMediaDisplayStartTime(), media.GetMediaDisplayDuration());
}

}  // namespace KEL::Unit::Helpers
