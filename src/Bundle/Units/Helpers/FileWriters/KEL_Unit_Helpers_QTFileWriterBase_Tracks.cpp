// The movie writer's sound tracks and video widths.

#include "Bundle/Units/Helpers/FileWriters/KEL_Unit_Helpers_QTFileWriterBase.h"

#include <algorithm>

#include "Bundle/Units/Helpers/Audio/AudioHelpers.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Core/Bytes.h"

namespace KEL::Unit::Helpers {
namespace {

constinit LogModule sLog{"FileWriter.Debug"};

// Says on the diagnostics stream why two sound descriptions differ: the stream format, then the channel layouts, then
// the cookies.
void doAudioDescriptionDebugComparison(std::size_t index, const OrbFormatDescription* last,
                                       const OrbFormatDescription* current) {
    KEL_LOG_ERROR("Cairn: doAudioDescriptionDebugComparison: OrbFormatDescriptionEqual() returns false at index %zu!",
                  index);
    KEL_LOG_ERROR("lastDescriptionRef = %p, currDescriptionRef = %p", static_cast<const void*>(last),
                  static_cast<const void*>(current));
    // With either description missing, the pointers logged above are all there is to report.
    if (!last || !current) return;
    const AudioStreamBasicDescription& a = last->GetStreamBasicDescription();
    const AudioStreamBasicDescription& b = current->GetStreamBasicDescription();
    // Puts an exclamation mark beside each pair of values that differ, so the cause stands out in
    // the log.
    const auto mark = [](bool differ) { return differ ? '!' : ' '; };
    KEL_LOG_ERROR("mSampleRate:       %c %lf : %lf", mark(a.mSampleRate != b.mSampleRate), a.mSampleRate,
                  b.mSampleRate);
    KEL_LOG_ERROR("mFormatID:         %c 0x%x : 0x%x", mark(a.mFormatID != b.mFormatID), a.mFormatID, b.mFormatID);
    KEL_LOG_ERROR("mFormatFlags:      %c 0x%x : 0x%x", mark(a.mFormatFlags != b.mFormatFlags), a.mFormatFlags,
                  b.mFormatFlags);
    KEL_LOG_ERROR("mBytesPerPacket:   %c %u : %u", mark(a.mBytesPerPacket != b.mBytesPerPacket), a.mBytesPerPacket,
                  b.mBytesPerPacket);
    KEL_LOG_ERROR("mFramesPerPacket:  %c %u : %u", mark(a.mFramesPerPacket != b.mFramesPerPacket), a.mFramesPerPacket,
                  b.mFramesPerPacket);
    KEL_LOG_ERROR("mBytesPerFrame:    %c %u : %u", mark(a.mBytesPerFrame != b.mBytesPerFrame), a.mBytesPerFrame,
                  b.mBytesPerFrame);
    KEL_LOG_ERROR("mChannelsPerFrame: %c %u : %u", mark(a.mChannelsPerFrame != b.mChannelsPerFrame),
                  a.mChannelsPerFrame, b.mChannelsPerFrame);
    KEL_LOG_ERROR("mBitsPerChannel:   %c %u : %u", mark(a.mBitsPerChannel != b.mBitsPerChannel), a.mBitsPerChannel,
                  b.mBitsPerChannel);
    // The comparison stops at the first level that differs, so a format difference hides any in
    // the layouts or cookies.
    if (!(a == b)) {
        KEL_LOG_ERROR("ASBD inequality");
        return;
    }

    const std::optional<AudioChannelLayout>& lastLayout = last->GetChannelLayout();
    const std::optional<AudioChannelLayout>& currLayout = current->GetChannelLayout();
    // Counts a 12-byte header and 20 bytes for each channel description, so two descriptions make
    // 52 bytes.
    const auto layoutSize = [](const AudioChannelLayout& layout) {
        return 12 + 20 * layout.mChannelDescriptions.size();
    };
    // Once this passes, the layouts are both present or both absent, so testing one of them is
    // enough before either is dereferenced.
    if (lastLayout.has_value() != currLayout.has_value()) {
        KEL_LOG_ERROR("lastACLIsPresent (%d) != currACLIsPresent (%d)", lastLayout.has_value(), currLayout.has_value());
        return;
    }
    if (!lastLayout) {
        KEL_LOG_ERROR("no channel layouts");
    } else if (layoutSize(*lastLayout) != layoutSize(*currLayout)) {
        KEL_LOG_ERROR("lastACLSize (%zu) != currACLSize (%zu)", layoutSize(*lastLayout), layoutSize(*currLayout));
        return;
    } else {
        // Layouts of equal size have only their header fields compared; a difference inside a
        // channel description is not reported.
        KEL_LOG_ERROR("mChannelLayoutTag:          %c 0x%x : 0x%x",
                      mark(lastLayout->mChannelLayoutTag != currLayout->mChannelLayoutTag),
                      lastLayout->mChannelLayoutTag, currLayout->mChannelLayoutTag);
        KEL_LOG_ERROR("mChannelBitmap:             %c 0x%x : 0x%x",
                      mark(lastLayout->mChannelBitmap != currLayout->mChannelBitmap), lastLayout->mChannelBitmap,
                      currLayout->mChannelBitmap);
        KEL_LOG_ERROR("mNumberChannelDescriptions: %c %zu : %zu",
                      mark(lastLayout->mChannelDescriptions.size() != currLayout->mChannelDescriptions.size()),
                      lastLayout->mChannelDescriptions.size(), currLayout->mChannelDescriptions.size());
    }

    const ByteSpan lastCookie = last->GetMagicCookie();
    const ByteSpan currCookie = current->GetMagicCookie();
    if (lastCookie.empty() != currCookie.empty()) {
        KEL_LOG_ERROR("lastCookieIsPresent (%d) != currCookieIsPresent (%d)", !lastCookie.empty(), !currCookie.empty());
    } else if (lastCookie.empty()) {
        KEL_LOG_ERROR("no cookies");
    } else if (lastCookie.size() != currCookie.size()) {
        KEL_LOG_ERROR("lastCookieSize (%zu) != currCookieSize (%zu)", lastCookie.size(), currCookie.size());
    } else {
        // Only the sizes have been compared by this point, so cookies with different contents also
        // end here.
        KEL_LOG_ERROR("cookies are the same size");
    }
}

}  // namespace

// Scales the stored width by the pixel aspect ratio when that adjustment is enabled. A width of
// 1440 with a ratio of 4:3 gives 1920, and the division drops fractions, so 720 at 10:11 gives
// 654. Without the extension, or with one that is not 8 bytes long, the stored width is returned.
UInt32 QTFileWriterBase::GetAdjustedWidthForImageDescription(const ImageDescription& description) const {
    // Going through UInt16 keeps a width above 32767 from being sign-extended if it is held as a
    // signed 16-bit value.
    auto width = static_cast<UInt32>(static_cast<UInt16>(description.GetWidth()));
    if (mVideoTrackDimensionsAdjustmentUsingPASPEnabled) {
        if (const std::optional<ByteSpan> pasp = description.GetExtension(kImageDescriptionExtension_PixelAspectRatio);
            pasp && pasp->size() == 8) {
            ByteReader reader(*pasp);
            const auto h = reader.Read<UInt32>();
            const auto v = reader.Read<UInt32>();
            // A zero vertical spacing would divide by zero, so the width is left unscaled.
            if (v != 0) width = width * h / v;
        }
    }
    return width;
}

// Sound
// ----------------------------------------------------------------------------------------------------------------

Track* QTFileWriterBase::WriteAudioTrack(Movie& movie, TimeValue insertTime, QTTrackData& data,
                                         const Ref<DataReference>& dataRef) {
    Track& track = movie.NewMovieTrack(0, 0, 0x100);
    const auto dispose = [&] { movie.DisposeMovieTrack(track); };
    Media* media = nullptr;
    SoundDescription description;
    // The sample list must not be empty, since its first entry supplies the format for the whole
    // track. `media` is set in here; a failure throws below, so later code can rely on the
    // pointer.
    const Status made = CatchStatus([&] {
        media = &track.NewTrackMedia(kSoundMediaType, data.mTimeScale, dataRef);
        if (data.mChunk.LargestChunkSize()) {
            KEL_LOG(sLog, 1, "setting preferred chunk size to %d", static_cast<int>(data.mChunk.LargestChunkSize()));
            media->SetMediaPreferredChunkSize(static_cast<SInt32>(data.mChunk.LargestChunkSize()));
        }
        description = Audio::CreateSoundDescriptionHandle(*data.mSamples.front().formatDescription);
    });
    if (made) {
        KEL_LOG_ERROR("### Err %d", made);
        dispose();
        Throw(made);
    }
    KEL_LOG(sLog, 1, "number of entries in sample list = %zu", data.mSamples.size());

    // The samples before a change of format are kept; the change itself is the file's status.
    Ref<OrbFormatDescription> inHand = data.mSamples.front().formatDescription;
    std::vector<SampleReference64Record> references;
    bool mismatch = false;
    for (QTTrackSampleData& sample : data.mSamples) {
        // Samples that share one description object pass on the pointer test, which spares the
        // full comparison. After the first mismatch no more comparisons are made, so the
        // difference is reported once.
        if (!mismatch && sample.formatDescription != inHand && !Equal(sample.formatDescription.Get(), inHand.Get())) {
            mismatch = true;
            // Each earlier sample has added one reference, so the size of the list is the index of
            // the sample that differs. This must run before the sample's description is released
            // below.
            doAudioDescriptionDebugComparison(references.size(), inHand.Get(), sample.formatDescription.Get());
        }
        // The description is dropped for every sample, even those after a change of format, so the
        // list cannot supply formats again. `inHand` holds its own reference and stays usable.
        sample.formatDescription = nullptr;
        if (!mismatch) references.push_back(sample.sampleReference);
    }
    if (mismatch) {
        KEL_LOG_ERROR("### Err %d", kMovieErr_FormatChanged);
        // The error is kept rather than thrown, so the track is still built from the samples
        // before the change.
        KeepFirstError(kMovieErr_FormatChanged);
    }
    const Status placed = CatchStatus([&] {
        if (!references.empty()) media->AddMediaSampleReferences64(description, references);
    });
    if (placed) {
        KEL_LOG_ERROR("### Err %d", placed);
        dispose();
        Throw(placed);
    }
    // A failure to place the range is kept as the file's status and reported by a null track,
    // whereas the two earlier failures throw. In each case the track is disposed of first.
    if (const Status inserted = CatchStatus([&] { InsertMediaRange(track, insertTime, *media, RangeKind::Sound); })) {
        KEL_LOG_ERROR("### Err %d", inserted);
        KeepFirstError(inserted);
        dispose();
        return nullptr;
    }
    return &track;
}

}  // namespace KEL::Unit::Helpers
