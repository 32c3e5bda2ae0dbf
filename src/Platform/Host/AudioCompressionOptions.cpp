#include "Platform/Host/AudioCompressionOptions.h"

#include "Platform/MediaCore/FormatDescription.h"

namespace Cairn {
namespace {

const Key kFormatKey{"AudioFormat"};  // a format description: the stream format, the layout and the cookie
const Key kSettingsKey{"AudioSettings"};

}  // namespace

Ref<Dictionary> CairnUnitUtilityCreateAudioCompressionOptionsDictionary(const AudioCompressionOptions& options) {
    Ref<Dictionary> dictionary = Dictionary::Create();
    dictionary->Set(kFormatKey, OrbFormatDescription::CreateAudio(options.format, options.layout, options.magicCookie));
    dictionary->Set(kSettingsKey, options.settings);
    return dictionary;
}

AudioCompressionOptions CairnUnitUtilityGetAudioCompressionOptionsDictionaryFields(const Dictionary* dictionary) {
    const auto* description = dictionary ? dictionary->Get(kFormatKey).As<OrbFormatDescription>() : nullptr;
    Require(description, kErr_Param);
    const ByteSpan cookie = description->GetMagicCookie();
    return {description->GetStreamBasicDescription(),
            description->GetChannelLayout(),
            Retain(dictionary->Get(kSettingsKey).As<Dictionary>()),
            {cookie.begin(), cookie.end()}};
}

}  // namespace Cairn
