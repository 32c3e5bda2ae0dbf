/*
 * Checks how a reader is picked for a stream and what the readers say of themselves.
 * LabelledStream wraps a real file and replaces the three properties that name its format, so the
 * same bytes can be offered under a true, a false or an absent label. The first test walks a table
 * of such labels through OrbFormatReaderCreateForStream and looks at the first track of the reader
 * it gets. The second parses the XML descriptions and looks for the label lists in them.
 */
#include "Bundle/FormatReaders/FormatReaderRegistry.h"
#include "Platform/Core/PropertyList.h"
#include "Support/Expect.h"
#include "Support/Process.h"

namespace KEL::FormatReaders {
namespace {

using namespace Cairn::Testing;

// A file's bytes under other labels.
class LabelledStream final : public OrbByteStream {
public:
    LabelledStream(const Path& file, std::optional<std::string> url, std::optional<std::string> mime,
                   std::optional<std::string> type)
        : mFile(CreateForFile(file)), mURL(std::move(url)), mMIME(std::move(mime)), mType(std::move(type)) {}

    std::size_t Read(SInt64 offset, MutableByteSpan destination) const override {
        return mFile->Read(offset, destination);
    }
    // The three label keys are answered here even when they are unset: an empty Value comes back
    // instead of the file's own label, so a fixture's real name cannot help to choose a reader.
    // Other keys go through to the file.
    Value CopyProperty(Key key) const override {
        const auto answer = [](const std::optional<std::string>& value) { return value ? Value(*value) : Value(); };
        if (key == kOrbByteStreamProperty_URL) return answer(mURL);
        if (key == kOrbByteStreamProperty_MIMEType) return answer(mMIME);
        if (key == kOrbByteStreamProperty_FileType) return answer(mType);
        return mFile->CopyProperty(key);
    }

private:
    Ref<OrbByteStream> mFile;
    std::optional<std::string> mURL, mMIME, mType;
};

// Letter case does not matter: MOVIE.MPG, song.MP3 and Video/MPEG open too. The rows with an
// unclaimed extension show that a label which fails hands over to the next one.
TEST(FormatReaderRegistry, TheExtensionThenTheFileTypeThenTheMIMETypeChooseTheReader) {
    const Path vob = Fixture("labels.vob", "-f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v mpeg2video -f vob");
    const Path mp3 = Fixture("labels.mp3", "-f lavfi -i sine -t 1 -c:a libmp3lame");
    const struct {
        const Path& file;
        std::optional<std::string> url, mime, type;
        std::optional<FourCC> opensAs;  // the track's media type; empty when no reader opens it
    } cases[] = {
        {vob, "/x/MOVIE.MPG", {}, {}, kMediaType_Video},
        {vob, "/x/clip.mp2", {}, {}, kMediaType_Video},  // .mp2 is the program-stream reader's
        {mp3, "/x/song.MP3", {}, {}, kMediaType_Audio},
        {mp3, "/a.b/file", {}, "MPG3", kMediaType_Audio},  // the extension "b/file" matches nothing
        {vob, {}, "Video/MPEG", {}, kMediaType_Video},
        {mp3, "/x/song.txt", "audio/mpeg", {}, kMediaType_Audio},  // an extension that nobody claims
        // Audio named .mp2: the program-stream reader finds no track in it, and the next label is asked.
        {mp3, "/x/tone.mp2", "audio/mpeg", {}, kMediaType_Audio},
        {mp3, "/x/tone.mp2", {}, {}, std::nullopt},
        {vob, {}, {}, {}, std::nullopt},
        {mp3, "/x/song.txt", "text/plain", "TEXT", std::nullopt},
    };
    for (const auto& c : cases) {
        const Ref<OrbByteStream> stream = MakeRef<LabelledStream>(c.file, c.url, c.mime, c.type);
        const std::string where = c.url.value_or("") + " " + c.mime.value_or("") + " " + c.type.value_or("");
        Ref<OrbFormatReader> reader;
        const Status status = CatchStatus([&] { reader = OrbFormatReaderCreateForStream(*stream); });
        // reader is still null after a refusal, so the loop must go on before the track checks
        // below use it.
        if (!c.opensAs) {
            EXPECT_EQ(status, kOrbErr_NoReaderForStream) << where;
            continue;
        }
        ASSERT_EQ(status, kNoErr) << where;
        ASSERT_GE(reader->GetTrackCount(), 1) << where;
        EXPECT_EQ(reader->GetTrackInfo(0).mediaType, *c.opensAs) << where;
    }
}

TEST(FormatReaderRegistry, TheDescriptionsArePropertyListsWithTheirLabels) {
    for (const std::string_view xml : {MPEG2FormatReaderInfo(), AudioFileFormatReaderInfo()}) {
        EXPECT_EQ(xml.find("DOCTYPE"), std::string_view::npos);
        const Value info = CreatePropertyListFromXML(xml);
        const Dictionary* dictionary = info.As<Dictionary>();
        ASSERT_NE(dictionary, nullptr);
        EXPECT_EQ(dictionary->Get(kOrbThingType).AsString(), "OrbFormatReader");
        EXPECT_EQ(dictionary->Get(kOrbThingVersion).AsString(), "1.0");
        const Dictionary* labels = dictionary->Get(kContainerLabelling).As<Dictionary>();
        ASSERT_NE(labels, nullptr);
        // Each scheme needs at least two labels, since the count must be above 1.
        for (const Key& scheme : {kLabellingOSType, kLabellingMIMEType, kLabellingFilenameExtension}) {
            const Array* array = labels->Get(scheme).As<Array>();
            ASSERT_NE(array, nullptr);
            EXPECT_GT(array->GetCount(), 1u);
        }
    }
    // A key without a value is well-formed XML but no valid dictionary, and the second text is no
    // XML; both must be refused with the same status.
    EXPECT_STATUS(kErr_Param, CreatePropertyListFromXML("<plist><dict><key>a</key></dict></plist>"));
    EXPECT_STATUS(kErr_Param, CreatePropertyListFromXML("not xml"));
}

}  // namespace
}  // namespace KEL::FormatReaders
