/*
 * Runs the MPEG-2 format reader over program streams, nearly all made by ffmpeg, and holds its
 * samples and times against what ffmpeg and ffprobe give for the same file. A typical test opens a
 * file through the registry, takes a track's cursor service and steps a cursor along; ReadTracks
 * does this for whole files. Several tests turn on the window of samples that the reader keeps:
 * stepping moves it on, and a new cursor at the start can read the stream again once the older
 * cursors are gone. The last test measures heap use while two cursors run side by side.
 */
#include <malloc.h>

#include <algorithm>

#include "Bundle/FormatReaders/FormatReaderRegistry.h"
#include "Bundle/FormatReaders/MPEG2FormatReader.h"
#include "Support/Expect.h"
#include "Support/Process.h"

namespace KEL::FormatReaders {
namespace {

using namespace Cairn::Testing;

// bytes holds the payloads of the track's samples joined without gaps, the form in which ffmpeg
// copies out an elementary stream; timing has one entry for each sample, in decode order.
struct TrackContents {
    FourCC mediaType = 0;
    Bytes bytes;
    std::vector<OrbSampleTimingInfo> timing;
};

// Every sample of every track, as a cursor steps from the first to the last.
std::vector<TrackContents> ReadTracks(OrbFormatReader& reader) {
    std::vector<TrackContents> tracks;
    for (SInt32 index = 0; index < reader.GetTrackCount(); ++index) {
        const OrbTrackInfo info = reader.GetTrackInfo(index);
        TrackContents track{.mediaType = info.mediaType};
        const Ref<OrbSampleCursor> cursor =
            reader.CopySampleCursorServiceForTrack(info.trackID)->CreateCursorAtFirstSampleInDecodeOrder();
        // The cursor starts on a sample, so the loop reads before it steps. The end shows as
        // kOrbErr_NoMoreSamples from the step after the last sample, by which time that sample is
        // already stored.
        while (true) {
            const Ref<OrbSampleBuffer> sample = cursor->CreateSampleBuffer();
            std::vector<std::byte> scratch;
            Append(track.bytes, sample->GetDataBuffer()->AccessDataBytes(scratch));
            track.timing.push_back(sample->GetSampleTimingInfo(0));
            const Status step = CatchStatus([&] { cursor->StepInDecodeOrder(1); });
            if (step == kOrbErr_NoMoreSamples) break;
            EXPECT_EQ(step, kNoErr);
        }
        tracks.push_back(std::move(track));
    }
    return tracks;
}

std::vector<TrackContents> ReadTracks(const Path& path) {
    const Ref<OrbByteStream> stream = OrbByteStream::CreateForFile(path);
    return ReadTracks(*OrbFormatReaderCreateForStream(*stream));
}

// The file without its last packet, when that is padding: the audio then ends exactly where the data does.
Path WithoutFinalPadding(const Path& path, const TempDir& dir) {
    Bytes bytes = ReadFile(path);
    // Goes backwards, so the first start code found is the last in the file. Starting four bytes
    // before the end keeps bytes[i + 3], the stream id after the 00 00 01 prefix, inside the data.
    for (std::size_t i = bytes.size() - 4; i > 0; --i) {
        if (bytes[i] == std::byte{0} && bytes[i + 1] == std::byte{0} && bytes[i + 2] == std::byte{1}) {
            EXPECT_EQ(bytes[i + 3], std::byte{0xBE}) << "the last packet is not padding";
            bytes.resize(i);
            break;
        }
    }
    // The new name still ends in .vob, as in "cut mp2.vob", because the extension is what gets the
    // file its reader.
    Path cut = dir / ("cut " + path.filename().string());
    WriteFile(cut, bytes);
    return cut;
}

TEST(MPEG2FormatReader, EachTrackEqualsAStreamCopyWithAndWithoutTheFinalPadding) {
    const struct {
        const char* audio;
        const char* copyFormat;
    } cases[] = {{"-c:a mp2 -b:a 192k", "mp2"}, {"-c:a ac3 -b:a 192k", "ac3"}};
    const TempDir dir;
    for (const auto& c : cases) {
        const Path vob = Fixture(std::string(c.copyFormat) + ".vob",
                                 "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate="
                                 "48000 -t 3 -c:v mpeg2video -g 12 -bf 2 " +
                                     std::string(c.audio) + " -f vob");
        // Copying with -c copy takes the elementary streams out without coding them again, so they
        // must match the reader's joined samples byte for byte. The file without its padding is
        // held to the same bytes, since the padding carried none of them.
        const Bytes video = FFmpeg("-i " + Quote(vob) + " -map 0:v -c copy -f mpeg2video");
        const Bytes audio = FFmpeg("-i " + Quote(vob) + " -map 0:a -c copy -f " + c.copyFormat);
        for (const Path& path : {vob, WithoutFinalPadding(vob, dir)}) {
            const std::vector<TrackContents> tracks = ReadTracks(path);
            ASSERT_EQ(tracks.size(), 2u) << path;
            EXPECT_EQ(tracks[0].mediaType, kMediaType_Video);
            EXPECT_EQ(tracks[1].mediaType, kMediaType_Audio);
            EXPECT_TRUE(SameBytes(tracks[0].bytes, video)) << path;
            EXPECT_TRUE(SameBytes(tracks[1].bytes, audio)) << path;
        }
    }
}

TEST(MPEG2FormatReader, ARealRecordingWhoseAC3FramesStraddlePacketsEqualsAStreamCopy) {
    const std::optional<Path> sample = Sample("ac3_straddle.mpg");
    if (!sample) GTEST_SKIP() << "CAIRN_SAMPLES is not set";
    const std::vector<TrackContents> tracks = ReadTracks(*sample);
    const auto audio = std::ranges::find(tracks, kMediaType_Audio, &TrackContents::mediaType);
    ASSERT_NE(audio, tracks.end());
    EXPECT_TRUE(SameBytes(audio->bytes, FFmpeg("-i " + Quote(*sample) + " -map 0:a:0 -c copy -f ac3")));
    const auto video = std::ranges::find(tracks, kMediaType_Video, &TrackContents::mediaType);
    // The recording must have an audio track, but its video is checked only when the reader finds
    // some.
    if (video != tracks.end()) {
        EXPECT_TRUE(SameBytes(video->bytes, FFmpeg("-i " + Quote(*sample) + " -map 0:v:0 -c copy -f mpeg2video")));
        // 15 pictures a second, a rate that its sequence extension gives: each lasts as long as ffprobe reads.
        const std::vector<std::string> stamps =
            FFprobe("-select_streams v -show_entries packet=pts,dts,duration", *sample);
        ASSERT_EQ(video->timing.size(), stamps.size());
        for (std::size_t i = 0; i < stamps.size(); ++i) {
            const OrbSampleTimingInfo& timing = video->timing[i];
            EXPECT_EQ(std::to_string(timing.presentationTimeStamp.value) + "," +
                          std::to_string(timing.decodeTimeStamp.value) + "," + std::to_string(timing.duration.value),
                      stamps[i])
                << i;
            EXPECT_EQ(timing.duration.timescale, 90000);
        }
    }
}

// At rates that the sequence header's code names, and at one that its extension scales: 15 is 25 x 3 / 5. At a step
// of 3753.75 or 1501.5 ticks the pictures keep to the grid of exact steps from the first, within the tick by which
// the stream's stamps, and ffprobe's for the pictures without, round it either way; each lasts until the next.
TEST(MPEG2FormatReader, PicturesStepEvenlyThoughOnlySomeCarryAStamp) {
    // ticks is 90000 divided by the rate: 90000 / 25 = 3600, and 90000 x 1001 / 24000 = 3753.75.
    const struct {
        const char* rate;
        const char* name;
        double ticks;
    } cases[] = {{"25", "stamps.vob", 3600},
                 {"15", "stamps-15.vob", 6000},
                 {"30000/1001", "stamps-2997.vob", 3003},
                 {"50", "stamps-50.vob", 1800},
                 {"24000/1001", "stamps-2398.vob", 3753.75},
                 {"60000/1001", "stamps-5994.vob", 1501.5}};
    for (const auto& c : cases) {
        const std::string rate = c.rate;
        const Path vob = Fixture(
            c.name, "-f lavfi -i testsrc=size=320x240:rate=" + rate + " -t 4 -c:v mpeg2video -g 12 -bf 2 -f vob");
        const std::vector<std::string> stamps = FFprobe("-select_streams v -show_entries packet=pts", vob);
        ASSERT_TRUE(std::ranges::count(stamps, "N/A") > 0) << "every picture has a stamp: the test shows nothing";

        const std::vector<TrackContents> tracks = ReadTracks(vob);
        ASSERT_EQ(tracks.size(), 1u);
        const std::vector<OrbSampleTimingInfo>& timing = tracks[0].timing;
        ASSERT_EQ(timing.size(), stamps.size()) << rate;
        // Multiplies from the first picture instead of adding step to step, so rounding cannot
        // pile up: picture 4 at 3753.75 ticks is due at exactly 15015.
        const auto steps = [&](std::size_t i) { return double(i) * c.ticks; };
        // A whole number of ticks leaves nothing to round, so the times must then be exact; a
        // fractional step allows one tick, which lets 3753 and 3754 both stand for 3753.75.
        const double within = c.ticks == std::floor(c.ticks) ? 0 : 1;
        std::vector<SInt64> presentation;
        for (std::size_t i = 0; i < timing.size(); ++i) {
            EXPECT_EQ(timing[i].duration.timescale, 90000);
            EXPECT_NEAR(timing[i].duration.value, c.ticks, within) << rate << " " << i;
            if (i + 1 < timing.size()) {
                // A duration must reach exactly to the next decode time, even where rounding makes
                // neighbouring durations differ. The last picture has no next one to compare with.
                EXPECT_EQ(timing[i].decodeTimeStamp.value + timing[i].duration.value,
                          timing[i + 1].decodeTimeStamp.value)
                    << rate << " " << i;
            }
            EXPECT_NEAR(timing[i].decodeTimeStamp.value - timing[0].decodeTimeStamp.value, steps(i), within)
                << rate << " " << i;
            if (stamps[i] != "N/A") {
                EXPECT_NEAR(timing[i].presentationTimeStamp.value, std::stoll(stamps[i]), within) << rate << " " << i;
            }
            presentation.push_back(timing[i].presentationTimeStamp.value);
        }
        // B pictures put presentation times out of decode order. Once sorted they must fill the
        // same even grid, so a time given twice or left out would show as an error of a whole
        // step.
        std::ranges::sort(presentation);
        for (std::size_t i = 1; i < presentation.size(); ++i) {
            EXPECT_NEAR(presentation[i] - presentation[0], steps(i), within) << rate << " " << i;
        }
    }
}

// ffprobe's stamps of a stream's packets, "N/A" where a packet has none.
struct ProbedStamps {
    std::string pts;
    std::string dts;
};
std::vector<ProbedStamps> ProbeStamps(const char* stream, const Path& file) {
    std::vector<ProbedStamps> stamps;
    for (const std::string& line :
         FFprobe(std::string("-select_streams ") + stream + " -show_entries packet=pts,dts", file)) {
        // A line such as 7200,3600 splits into pts 7200 and dts 3600. Either half can be N/A, so
        // both stay text until a test has checked them.
        const std::size_t comma = line.find(',');
        stamps.push_back({line.substr(0, comma), line.substr(comma + 1)});
    }
    return stamps;
}

// The times at which ffprobe shows the pictures that it can place, in order.
std::vector<SInt64> ProbeShownTimes(const Path& file) {
    std::vector<SInt64> times;
    for (const std::string& time : FFprobe("-select_streams v -show_entries frame=best_effort_timestamp", file)) {
        // std::stoll throws on N/A, so those frames are passed over and the result can be shorter
        // than the count of pictures. Callers rely on the sort below: one takes the last entry as
        // the latest time, another searches with std::ranges::includes.
        if (!time.starts_with("N/A")) times.push_back(std::stoll(time));
    }
    std::ranges::sort(times);
    return times;
}

TEST(MPEG2FormatReader, AStreamReadAgainFromItsStartGivesTheTimesThatFFprobeReads) {
    const Path vob = Fixture("stamps-mp2.vob",
                             "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 4 "
                             "-c:v mpeg2video -g 12 -bf 2 -c:a mp2 -f vob");
    const Ref<OrbByteStream> stream = OrbByteStream::CreateForFile(vob);
    const Ref<OrbFormatReader> reader = OrbFormatReaderCreateForStream(*stream);
    // The video's window moves on past its first picture, so every later first cursor reads the stream again.
    const std::vector<TrackContents> first = ReadTracks(*reader);
    const std::vector<TrackContents> again = ReadTracks(*reader);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(again.size(), 2u);
    // The track must be longer than the window, or the first sample could still be there and the
    // second reading would not have to start the stream again.
    ASSERT_GT(first[0].timing.size(), MPEG2FormatReader::kWindowSize);

    const struct {
        const char* stream;
        bool hasDecodeTimes;
    } tracks[] = {{"v", true}, {"a", false}};
    for (std::size_t t = 0; t < 2; ++t) {
        const std::vector<ProbedStamps> stamps = ProbeStamps(tracks[t].stream, vob);
        for (const std::vector<OrbSampleTimingInfo>* timing : {&first[t].timing, &again[t].timing}) {
            ASSERT_EQ(timing->size(), stamps.size()) << tracks[t].stream;
            for (std::size_t i = 0; i < stamps.size(); ++i) {
                const OrbSampleTimingInfo& sample = (*timing)[i];
                if (stamps[i].pts != "N/A") {
                    EXPECT_EQ(sample.presentationTimeStamp.value, std::stoll(stamps[i].pts)) << tracks[t].stream << i;
                }
                if (tracks[t].hasDecodeTimes && stamps[i].dts != "N/A") {
                    EXPECT_EQ(sample.decodeTimeStamp.value, std::stoll(stamps[i].dts)) << i;
                }
            }
        }
        EXPECT_EQ(again[t].timing, first[t].timing) << tracks[t].stream;
    }
    // Pictures without a stamp are shown when ffprobe shows them too, the last one apart, which it cannot place.
    std::vector<SInt64> shown;
    for (const OrbSampleTimingInfo& timing : again[0].timing) shown.push_back(timing.presentationTimeStamp.value);
    std::ranges::sort(shown);
    const std::vector<SInt64> probed = ProbeShownTimes(vob);
    // ffprobe may leave out at most one picture. includes then asks that each probed time occur
    // among the reader's, which needs both lists sorted.
    EXPECT_GE(probed.size() + 1, shown.size());
    EXPECT_TRUE(std::ranges::includes(shown, probed));
}

TEST(MPEG2FormatReader, PresentationOrderVisitsEveryPictureAndATimeFindsThePictureShownThen) {
    const Path vob =
        Fixture("stamps.vob", "-f lavfi -i testsrc=size=320x240:rate=25 -t 4 -c:v mpeg2video -g 12 -bf 2 -f vob");
    const Ref<OrbByteStream> stream = OrbByteStream::CreateForFile(vob);
    const Ref<OrbFormatReader> reader = OrbFormatReaderCreateForStream(*stream);
    const Ref<OrbSampleCursorService> service = reader->CopySampleCursorServiceForTrack(1);

    const SInt64 start = service->CreateCursorAtFirstSampleInDecodeOrder()->GetPresentationTimeStamp().value;
    {
        // Within the window, which the cursors below move on.
        const OrbCursorPlacement placed =
            service->CreateCursorAtPresentationTimeStamp(OrbTime::Make(start + 10 * 3600 + 100, 90000));
        EXPECT_EQ(placed.cursor->GetPresentationTimeStamp().value, start + 10 * 3600)
            << "a B picture of the next GOP, which follows its I picture";
        EXPECT_FALSE(placed.timeIsBeforeFirstSample);
        EXPECT_FALSE(placed.timeIsAfterLastSample);
    }

    {
        // The last GOP has no I picture after it to end the search, and its pictures lie beyond the first window.
        const SInt64 last = ProbeShownTimes(vob).back();
        const OrbCursorPlacement placed =
            service->CreateCursorAtPresentationTimeStamp(OrbTime::Make(last + 100, 90000));
        // 100 ticks after the last time that ffprobe places is still within that picture's 3600,
        // so the time counts as neither before the first sample nor after the last.
        EXPECT_EQ(placed.cursor->GetPresentationTimeStamp().value, last);
        EXPECT_FALSE(placed.timeIsBeforeFirstSample);
        EXPECT_FALSE(placed.timeIsAfterLastSample);
        EXPECT_EQ(placed.cursor->CreateSampleBuffer()->GetPresentationTimeStamp().value, last);
    }

    // B pictures follow the I or P picture that they are shown before, so a step looks past it.
    const Ref<OrbSampleCursor> cursor = service->CreateCursorAtFirstSampleInDecodeOrder();
    // Forty single steps cross the GOP boundaries at pictures 12, 24 and 36. The assertion stops
    // at the first wrong step, since the steps after it would be wrong too.
    for (SInt64 picture = 1; picture <= 40; ++picture) {
        cursor->StepInPresentationOrder(1);
        ASSERT_EQ(cursor->GetPresentationTimeStamp().value, start + picture * 3600) << picture;
    }
    cursor->StepInPresentationOrder(-3);
    EXPECT_EQ(cursor->GetPresentationTimeStamp().value, start + 37 * 3600);
}

TEST(MPEG2FormatReader, TracksStampedPastThirtyTwoBitsStayTogether) {
    for (const char* audio : {"mp2", "ac3"}) {
        // 50000 s is 4.5e9 ticks of 90 kHz, more than 32 bits hold.
        const Path vob = Fixture(std::string("late-") + audio + ".vob",
                                 "-f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine -t 1 -c:v mpeg2video -c:a " +
                                     std::string(audio) + " -output_ts_offset 50000 -f vob");
        const std::vector<TrackContents> tracks = ReadTracks(vob);
        ASSERT_EQ(tracks.size(), 2u);
        // 2^32 ticks is 4294967296, so a stamp of 4500000000 that lost its top bit would read
        // 205032704, about 2278 s. The check against 50000 catches that, and the one of sound
        // against video catches a loss in one track alone.
        const double video = tracks[0].timing.front().presentationTimeStamp.GetSeconds();
        const double sound = tracks[1].timing.front().presentationTimeStamp.GetSeconds();
        EXPECT_NEAR(video, 50000.0, 1.0) << audio;
        EXPECT_NEAR(sound, video, 0.5) << audio;
    }
}

// The format must contain exactly one %p. Printing the address here in the same way as the
// description does lets the whole text be compared; text past 127 characters would be cut.
std::string Described(const char* format, const void* object) {
    char text[128];
    std::snprintf(text, sizeof text, format, object);
    return text;
}

TEST(MPEG2FormatReader, TheReaderItsServicesAndItsCursorsDescribeThemselves) {
    const Path vob =
        Fixture("stamps.vob", "-f lavfi -i testsrc=size=320x240:rate=25 -t 4 -c:v mpeg2video -g 12 -bf 2 -f vob");
    const Ref<OrbByteStream> stream = OrbByteStream::CreateForFile(vob);
    const Ref<OrbFormatReader> reader = OrbFormatReaderCreateForStream(*stream);
    ASSERT_EQ(reader->GetTrackCount(), 1);
    EXPECT_EQ(reader->CopyDebugDescription(),
              "\tMPEG2FormatReader: stream<" + Described("<Object %p>", stream.Get()) + "> trackCount<1>");
    const Ref<OrbSampleCursorService> service = reader->CopySampleCursorServiceForTrack(1);
    EXPECT_EQ(service->CopyDebugDescription(),
              Described("<OrbFormatReader_MPEG2_CursorService %p>{ mediaType vide }", service.Get()));
    const Ref<OrbSampleCursor> cursor = service->CreateCursorAtFirstSampleInDecodeOrder();
    EXPECT_EQ(cursor->CopyDebugDescription(), Described("<OrbFormatReader_MPEG2_SampleCursor %p>", cursor.Get()));
}

// And so no reader is chosen for them.
TEST(MPEG2FormatReader, MPEG1SystemStreamsAndBareElementaryStreamsOpenWithoutTracks) {
    const Path mpeg1 = Fixture("system.mpg",
                               "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine -t 1 "
                               "-c:v mpeg1video -c:a mp2 -f mpeg");
    const Path bare =
        Fixture("bare.m2v", "-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v mpeg2video -f mpeg2video");
    for (const Path& path : {mpeg1, bare}) {
        const Ref<OrbByteStream> stream = OrbByteStream::CreateForFile(path);
        // Made directly, the reader does not fail on such a stream but reports zero tracks; the
        // refusal comes from the registry.
        EXPECT_EQ(MPEG2FormatReader::CreateFromStream(*stream)->GetTrackCount(), 0) << path;
        EXPECT_STATUS(kOrbErr_NoReaderForStream, OrbFormatReaderCreateForStream(*stream)) << path;
    }
}

TEST(MPEG2FormatReader, ANewCursorAtTheFirstSampleRereadsAStreamWhoseWindowHasMovedOn) {
    const Path vob =
        Fixture("stamps.vob", "-f lavfi -i testsrc=size=320x240:rate=25 -t 4 -c:v mpeg2video -g 12 -bf 2 -f vob");
    const Ref<OrbByteStream> stream = OrbByteStream::CreateForFile(vob);
    const Ref<OrbFormatReader> reader = OrbFormatReaderCreateForStream(*stream);
    const Ref<OrbSampleCursorService> service = reader->CopySampleCursorServiceForTrack(1);
    Bytes first;
    {
        const Ref<OrbSampleCursor> cursor = service->CreateCursorAtFirstSampleInDecodeOrder();
        std::vector<std::byte> scratch;
        first = Bytes(cursor->CreateSampleBuffer()->GetDataBuffer()->AccessDataBytes(scratch).size());
        cursor->CreateSampleBuffer()->GetDataBuffer()->CopyDataBytes(0, first);
        // Forty steps forward push the first sample out of the window, so the same forty back fail
        // with kOrbErr_NoMoreSamples, the status that the end of the track gives as well.
        cursor->StepInDecodeOrder(40);
        EXPECT_STATUS(kOrbErr_NoMoreSamples, cursor->StepInDecodeOrder(-40));
        // Its oldest sample has left the window, and a second cursor cannot go back there while this one lives.
        EXPECT_STATUS(kOrbErr_UnsupportedOperation, service->CreateCursorAtFirstSampleInDecodeOrder());
    }
    // The inner block has ended and released its cursor, so nothing holds the window in place and
    // the stream can be read again from its start.
    const Ref<OrbSampleCursor> again = service->CreateCursorAtFirstSampleInDecodeOrder();
    Bytes reread(first.size());
    again->CreateSampleBuffer()->GetDataBuffer()->CopyDataBytes(0, reread);
    EXPECT_TRUE(SameBytes(reread, first));
    // An exact duration is refused here; what the reader offers is an estimate, counted in
    // milliseconds. The tolerance of 0.15 s is a little under four pictures of 0.04 s.
    EXPECT_STATUS(kOrbErr_ValueNotAvailable, reader->CopyProperty(kOrbFormatReaderProperty_Duration));
    const OrbTime estimated =
        OrbTime::MakeFromDictionary(reader->CopyProperty(kOrbFormatReaderProperty_EstimatedDuration).As<Dictionary>());
    EXPECT_EQ(estimated.timescale, 1000);
    EXPECT_NEAR(estimated.GetSeconds(), 4.0, 0.15);  // from the stamps that the last pictures lack
}

// Two cursors read level with each other, as the format-reader input reads its tracks.
TEST(MPEG2FormatReader, MemoryStaysFlatOverALongStreamWhoseTracksBothRunToItsEnd) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers keep their own heap";
#endif
    // 6 Mbit/s for 30 s is about 22.5 million bytes of video. minrate and maxrate hold the rate
    // there, so that the simple test picture does not shrink the file below the 16 MiB asked for
    // at the end.
    const Path vob = Fixture("long.vob",
                             "-f lavfi -i testsrc=size=320x240:rate=25:duration=30 -f lavfi -i "
                             "sine=sample_rate=48000:duration=30 -c:v mpeg2video -b:v 6M -minrate 6M "
                             "-maxrate 6M -bufsize 2M -c:a mp2 -f vob");
    const std::size_t fileSize = std::filesystem::file_size(vob);
    // uordblks counts the heap bytes in use. Taken before the stream is opened, it keeps what the
    // process already holds out of the result.
    const std::size_t before = mallinfo2().uordblks;
    std::size_t peak = before;
    std::size_t samples = 0;
    {
        const Ref<OrbByteStream> stream = OrbByteStream::CreateForFile(vob);
        const Ref<OrbFormatReader> reader = OrbFormatReaderCreateForStream(*stream);
        ASSERT_EQ(reader->GetTrackCount(), 2);
        Ref<OrbSampleCursor> cursors[2];
        bool ended[2] = {false, false};
        for (OrbTrackID track = 1; track <= 2; ++track) {
            cursors[track - 1] =
                reader->CopySampleCursorServiceForTrack(track)->CreateCursorAtFirstSampleInDecodeOrder();
        }
        while (!ended[0] || !ended[1]) {
            // Steps whichever cursor is behind in decode time, the first on a tie, so that neither
            // track runs far ahead. Once one has ended, the other is stepped alone until it ends
            // too.
            const int behind = ended[0] ? 1
                               : ended[1]
                                   ? 0
                                   : (cursors[0]->GetDecodeTimeStamp() <= cursors[1]->GetDecodeTimeStamp() ? 0 : 1);
            ended[behind] = CatchStatus([&] { cursors[behind]->StepInDecodeOrder(1); }) == kOrbErr_NoMoreSamples;
            ++samples;
            peak = std::max<std::size_t>(peak, mallinfo2().uordblks);
        }
    }
    EXPECT_GT(fileSize, 16u << 20);
    // The step that finds the end is counted too, so a track adds as many as it has samples: 30 x
    // 25 = 750 pictures, and 30 x 48000 / 1152 = 1250 audio frames.
    EXPECT_GE(samples, 750u + 1250u);
    // peak starts at before and can just grow, so the unsigned difference cannot wrap. The 6 MiB
    // allowed is well below the 16 MiB that the file must exceed, so a reader that kept the whole
    // stream in memory would fail.
    EXPECT_LT(peak - before, 6u << 20) << "of a file of " << fileSize << " bytes";
}

}  // namespace
}  // namespace KEL::FormatReaders
