/*
 * Finds a reader for a byte stream by comparing what the stream says of itself with the labels of
 * the registered readers. The first request builds the registry: each XML description is parsed
 * into a thing, and an entry that borrows the thing's labels is added to the search list. A
 * request then goes through extension, file type and MIME type in that order, and for each through
 * the entries, until a creation function gives a reader with a track. After it is built the
 * registry is only read, so lookups take no lock.
 */
#include "Bundle/FormatReaders/FormatReaderRegistry.h"

#include <algorithm>
#include <mutex>

#include "Bundle/FormatReaders/AudioFileFormatReader.h"
#include "Bundle/FormatReaders/MPEG2FormatReader.h"
#include "Platform/Core/PropertyList.h"

namespace KEL::FormatReaders {
namespace {

// The type, subtype and manufacturer here must equal what AddEntry asks for, or building the
// registry fails and no stream gets a reader.
constexpr std::string_view kMPEG2FormatReaderInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>OrbThingCreateInstanceFunctionName</key>
	<string>MPEG2FormatReaderCreateFromStream</string>
	<key>OrbThingManufacturer</key>
	<string>net.cairn</string>
	<key>OrbThingSubtype</key>
	<string>video/mpeg</string>
	<key>OrbThingType</key>
	<string>OrbFormatReader</string>
	<key>OrbThingVersion</key>
	<string>1.0</string>
	<key>ContainerLabelling</key>
	<dict>
		<key>net.cairn.ostype</key>
		<array><string>MPG2</string><string>mMPG</string></array>
		<key>public.mime-type</key>
		<array>
			<string>video/mpeg</string><string>video/x-mpeg</string><string>video/mpeg2</string>
			<string>video/x-mpeg2</string><string>video/mpg</string><string>video/x-mpg</string>
		</array>
		<key>public.filename-extension</key>
		<array>
			<string>mpeg</string><string>m2v</string><string>mpe</string><string>mpg</string><string>mp2</string>
			<string>mod</string><string>vob</string>
		</array>
	</dict>
</dict>
</plist>
)";

// CAF, ADTS and AMR are labelled by extension alone, so a stream that gives just a MIME type does
// not reach this reader for them. File types are compared with case and trailing space, hence the
// several spellings.
constexpr std::string_view kAudioFileFormatReaderInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>OrbThingCreateInstanceFunctionName</key>
	<string>OrbAudioFileFormatReaderCreateFromStream</string>
	<key>OrbThingManufacturer</key>
	<string>net.cairn</string>
	<key>OrbThingSubtype</key>
	<string>audio/mpeg</string>
	<key>OrbThingType</key>
	<string>OrbFormatReader</string>
	<key>OrbThingVersion</key>
	<string>1.0</string>
	<key>ContainerLabelling</key>
	<dict>
		<key>net.cairn.ostype</key>
		<array>
			<string>mp3!</string><string>MP3!</string><string>MPG3</string><string>mpg3</string><string>Mp3 </string>
			<string>MP3 </string>
		</array>
		<key>public.mime-type</key>
		<array>
			<string>audio/mpeg</string><string>audio/x-mpeg</string><string>audio/mpeg3</string>
			<string>audio/x-mpeg3</string><string>audio/mpg</string><string>audio/x-mpg</string>
			<string>audio/mp3</string><string>audio/x-mp3</string><string>audio/aiff</string>
			<string>audio/x-aiff</string><string>audio/wav</string><string>audio/x-wav</string>
			<string>audio/wave</string>
		</array>
		<key>public.filename-extension</key>
		<array>
			<string>mp3</string><string>aif</string><string>aiff</string><string>aifc</string><string>wav</string>
			<string>aac</string><string>adts</string><string>caf</string><string>amr</string>
		</array>
	</dict>
</dict>
</plist>
)";

// A registered description and the function that makes its instances.
struct Thing {
    // Keeps the parsed description alive; the labelling pointer of an entry points into it.
    Ref<Dictionary> info;
    // This pointer is what a lookup calls; the function name in the description is not looked up.
    OrbFormatReaderCreationFunction create = nullptr;
};

// Owns nothing. Both pointers stay good because things are not removed and each lives in its own
// allocation.
struct RegistryEntry {
    const Thing* thing = nullptr;
    const Dictionary* labelling = nullptr;  // borrowed from the thing's info
};

// Moving a Registry moves the vectors but not the Thing objects, so the pointers in the entries
// survive the move into sRegistry.
struct Registry {
    std::vector<std::unique_ptr<Thing>> things;  // newest first, never removed
    std::vector<RegistryEntry> entries;
};

// Empty until InitRegistry has run to its end; a lookup that finds it empty reports kErr_Unknown.
std::optional<Registry> sRegistry;

// The local Value goes away on return, so the thing retains the dictionary for itself. XML that
// does not give a dictionary throws before anything is added.
void RegisterStaticThing(Registry& registry, std::string_view xml, OrbFormatReaderCreationFunction create) {
    const Value info = CreatePropertyListFromXML(xml);
    Dictionary* dictionary = info.As<Dictionary>();
    Require(dictionary != nullptr, kErr_Unknown);
    registry.things.insert(registry.things.begin(), std::make_unique<Thing>(Thing{Retain(dictionary), create}));
}

// The first thing whose type, subtype and manufacturer equal the criteria; an empty criterion matches everything.
const Thing* OrbThingFind(const Registry& registry, const std::optional<std::string>& type,
                          const std::optional<std::string>& subtype, const std::optional<std::string>& manufacturer) {
    // Only an absent criterion matches everything. A thing that lacks the key gives no string and
    // so does not equal a wanted one.
    const auto matches = [](const Thing& thing, Key key, const std::optional<std::string>& wanted) {
        return !wanted || thing.info->Get(key).AsString() == wanted;
    };
    for (const auto& thing : registry.things) {
        if (matches(*thing, kOrbThingType, type) && matches(*thing, kOrbThingSubtype, subtype) &&
            matches(*thing, kOrbThingManufacturer, manufacturer)) {
            return thing.get();
        }
    }
    return nullptr;
}

// The thing must be registered first, since it is looked up by its subtype. A description without
// a labelling dictionary still gets an entry, with a null pointer that the lookup skips.
void AddEntry(Registry& registry, const char* subtype, bool atFront) {
    const Thing* thing = OrbThingFind(registry, "OrbFormatReader", subtype, kCairnManufacturerString);
    Require(thing != nullptr, kErr_Unknown);
    const RegistryEntry entry{thing, thing->info->Get(kContainerLabelling).As<Dictionary>()};
    registry.entries.insert(atFront ? registry.entries.begin() : registry.entries.end(), entry);
}

// Audio goes to the front and so is asked before MPEG-2. The two descriptions share no label at
// present; the order would decide if one were added to both.
void InitRegistry() {
    Registry registry;
    RegisterStaticThing(registry, kMPEG2FormatReaderInfo, &MPEG2FormatReader::CreateFromStream);
    AddEntry(registry, "video/mpeg", false);
    RegisterStaticThing(registry, kAudioFileFormatReaderInfo, &AudioFileFormatReader::CreateFromStream);
    AddEntry(registry, "audio/mpeg", true);
    // Set last, so a throw in any step above leaves no half-built registry behind.
    sRegistry = std::move(registry);
}

std::string Lowered(std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char above 0x7F may have.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A missing scheme or a value that is not an array holds nothing, and labels that are not strings
// are passed over.
bool ArrayHolds(const Value& labels, const std::string& value, bool caseInsensitive) {
    const Array* array = labels.As<Array>();
    if (!array) return false;
    const std::string wanted = caseInsensitive ? Lowered(value) : value;
    // From the last label to the first.
    for (std::size_t i = array->GetCount(); i-- > 0;) {
        const std::optional<std::string> label = array->Get(i).AsString();
        if (label && (caseInsensitive ? Lowered(*label) : *label) == wanted) return true;
    }
    return false;
}

// The stream's file type as four characters, whether it gives a string or a number.
std::optional<std::string> FileTypeOf(const Value& value) {
    if (std::optional<std::string> text = value.AsString()) return text;
    const std::optional<SInt64> number = value.AsInteger();
    if (!number) return std::nullopt;
    std::string text(4, ' ');
    // Takes the highest byte first: 0x4D504732 gives "MPG2", by shifts of 24, 16, 8 and 0.
    for (int i = 0; i < 4; ++i) text[static_cast<std::size_t>(i)] = static_cast<char>(*number >> (24 - 8 * i) & 0xFF);
    return text;
}

// A stream that fails to give a property counts as not answering, so the lookup goes on with the
// other criteria.
std::optional<std::string> PropertyOf(const OrbByteStream& stream, Key key) {
    Value value;
    if (CatchStatus([&] { value = stream.CopyProperty(key); }) != kNoErr) return std::nullopt;
    return key == kOrbByteStreamProperty_FileType ? FileTypeOf(value) : value.AsString();
}

}  // namespace

std::string_view MPEG2FormatReaderInfo() {
    return kMPEG2FormatReaderInfo;
}

std::string_view AudioFileFormatReaderInfo() {
    return kAudioFileFormatReaderInfo;
}

Ref<OrbFormatReader> OrbFormatReaderCreateForStream(OrbByteStream& stream) {
    static std::once_flag sInitRegistryOnce;
    // The status is dropped inside the call, so a failed build still uses up the flag: it is not
    // tried again, and later calls fail at the check below.
    std::call_once(sInitRegistryOnce, [] { CatchStatus(InitRegistry); });
    Require(sRegistry.has_value(), kErr_Unknown);

    struct Criterion {
        Key scheme;
        std::optional<std::string> value;
        bool caseInsensitive;
    };
    // Stays empty for a path without a dot, which skips the extension criterion. A path ending in
    // a dot gives an empty string, which matches none of the labels.
    std::optional<std::string> extension;
    if (const std::optional<std::string> path = PropertyOf(stream, kOrbByteStreamProperty_URL)) {
        // After the last "." of the whole path, so "/a.b/file" gives "b/file".
        if (const std::size_t dot = path->rfind('.'); dot != std::string::npos) extension = path->substr(dot + 1);
    }
    // The order is the precedence: an extension that leads to a working reader wins over a file
    // type or MIME type that says otherwise.
    const Criterion criteria[] = {
        {kLabellingFilenameExtension, extension, true},
        {kLabellingOSType, PropertyOf(stream, kOrbByteStreamProperty_FileType), false},
        {kLabellingMIMEType, PropertyOf(stream, kOrbByteStreamProperty_MIMEType), true},
    };
    // Each criterion that the stream answers is tried in turn until a reader opens it.
    for (const Criterion& criterion : criteria) {
        if (!criterion.value) continue;
        for (const RegistryEntry& entry : sRegistry->entries) {
            if (!entry.labelling ||
                !ArrayHolds(entry.labelling->Get(criterion.scheme), *criterion.value, criterion.caseInsensitive)) {
                continue;
            }
            // A reader that finds no track in the stream has not read it either: the next one is asked.
            Ref<OrbFormatReader> reader;
            // A throwing creation function is treated like one that gives no reader. The same
            // reader may be asked again under a later criterion: one that fails for "mpg" is tried
            // once more for "video/mpeg".
            const Status opened = CatchStatus([&] {
                reader = entry.thing->create(stream);
                if (reader && reader->GetTrackCount() == 0) reader = nullptr;
            });
            if (opened == kNoErr && reader) return reader;
        }
    }
    // Reached with no match as well as with matches that all failed; the status of each failed
    // attempt is not passed on.
    Throw(kOrbErr_NoReaderForStream);
}

}  // namespace KEL::FormatReaders
