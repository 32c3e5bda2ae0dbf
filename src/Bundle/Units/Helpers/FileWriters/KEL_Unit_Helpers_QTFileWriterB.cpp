#include "Bundle/Units/Helpers/FileWriters/KEL_Unit_Helpers_QTFileWriterB.h"

#include <numeric>

#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Core/Bytes.h"

namespace KEL::Unit::Helpers {
namespace {

constinit LogModule sLog{"FileWriter.Debug"};

constexpr std::size_t kReferencesPerCall = 60;
constexpr SInt64 kSamplesPerTable = 100;

ByteSpan DescriptionBytes(const ImageDescription& description) {
    return description.GetBytes();
}

}  // namespace

// Most players show the whole coded picture at the pixel aspect and ignore the clean aperture. DV's clean aperture of
// 704 (or 702.9) of 720 pixels at its analogue pixel aspect has another shape than the coded picture at that aspect
// (15:11 instead of 4:3), so there the coded picture gets the pixel aspect that gives it the clean aperture's shape
// (8:9, 16:15, 32:27, 64:45), and the clean aperture goes: every player then shows the source's display aspect. Where
// the two shapes agree, as in HDV, the description stays as it is.
void ConformPixelAspectToCleanAperture(ImageDescription& description) {
    const ImageTags tags = description.GetTags();
    if (!tags.cleanAperture || !tags.pixelAspectRatio) return;
    const CleanAperture& clean = *tags.cleanAperture;
    const PixelAspectRatio& aspect = *tags.pixelAspectRatio;
    const SInt64 width = description.GetWidth();
    const SInt64 height = description.GetHeight();
    if (clean.width.numerator <= 0 || clean.width.denominator <= 0 || clean.height.numerator <= 0 ||
        clean.height.denominator <= 0 || width <= 0 || height <= 0 || aspect.horizontalSpacing == 0 ||
        aspect.verticalSpacing == 0) {
        return;
    }
    // Each factor is below 2^17, so the products fit.
    UInt64 horizontal = UInt64{aspect.horizontalSpacing} * static_cast<UInt64>(clean.width.numerator) *
                        static_cast<UInt64>(height) * static_cast<UInt64>(clean.height.denominator);
    UInt64 vertical = UInt64{aspect.verticalSpacing} * static_cast<UInt64>(clean.width.denominator) *
                      static_cast<UInt64>(width) * static_cast<UInt64>(clean.height.numerator);
    const UInt64 common = std::gcd(horizontal, vertical);
    horizontal /= common;
    vertical /= common;
    if (horizontal * aspect.verticalSpacing == vertical * aspect.horizontalSpacing) return;
    if (horizontal > UINT32_MAX || vertical > UINT32_MAX) return;

    std::vector<std::byte> pasp;
    ByteWriter writer(pasp);
    writer.Write<UInt32>(static_cast<UInt32>(horizontal));
    writer.Write<UInt32>(static_cast<UInt32>(vertical));
    description.SetExtension(kImageDescriptionExtension_PixelAspectRatio, pasp);
    description.RemoveExtension(kImageDescriptionExtension_CleanAperture);
}

namespace {

// The description that a movie gets for a frame's format.
ImageDescription MovieImageDescription(const OrbFormatDescription* format) {
    ImageDescription description = ICMUtilities::CreateImageDescriptionHandle(format);
    ConformPixelAspectToCleanAperture(description);
    return description;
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
    const ImageDescription description = MovieImageDescription(data.mSamples.front().formatDescription.Get());
    Track& track =
        movie.NewMovieTrack(IntToFixed(static_cast<SInt32>(GetAdjustedWidthForImageDescription(description))),
                            IntToFixed(description.GetHeight()), 0);
    Media* media = nullptr;
    const Status built = CatchStatus([&] {
        media = &track.NewTrackMedia(kVideoMediaType, data.mTimeScale, dataRef);
        if (data.mChunk.LargestChunkSize()) {
            KEL_LOG(sLog, 1, "setting preferred chunk size to %d", static_cast<int>(data.mChunk.LargestChunkSize()));
            media->SetMediaPreferredChunkSize(static_cast<SInt32>(data.mChunk.LargestChunkSize()));
        }
        if (data.mDependency == VideoSampleDependency::HasNonSyncSamples) {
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
    const ImageDescription description = MovieImageDescription(inHand.Get());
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
            const ImageDescription description = MovieImageDescription(current.Get());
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
