/*
 * Checks that format descriptions compare by content, down to a description nested inside an
 * extension array, and that a description is unaffected by later changes to the dictionary it was
 * made from. The helper builds a whole muxed description anew on each call, so two calls give
 * equal contents in separate objects, and one changed argument gives a difference at a chosen
 * depth.
 */
#include <gtest/gtest.h>

#include "Platform/MediaCore/FormatDescription.h"

namespace Cairn {
namespace {

const Key kConstituent{"Constituent"};

// The width reaches only the video description inside the array, while the vendor sits directly in
// the extensions, so the two arguments vary different depths.
Ref<OrbFormatDescription> Muxed(const char* vendor, UInt32 width) {
    const Ref<OrbFormatDescription> video = OrbFormatDescription::CreateVideo("dvc "_4cc, {SInt32(width), 480});
    const Ref<Dictionary> extensions = Dictionary::Create(
        {{kOrbFormatDescriptionExtension_Vendor, vendor}, {kConstituent, Array::Create({Value(video)})}});
    return OrbFormatDescription::CreateMuxed(kMuxedStreamType_DV, extensions.Get());
}

TEST(OrbFormatDescription, EqualityIsDeepAndAcceptsNull) {
    const Ref<OrbFormatDescription> a = Muxed("appl", 720);
    EXPECT_TRUE(Equal(a.Get(), a.Get()));
    EXPECT_TRUE(Equal(a.Get(), Muxed("appl", 720).Get())) << "separate objects of equal contents";
    EXPECT_FALSE(Equal(a.Get(), Muxed("appl", 704).Get())) << "a nested description differs";
    EXPECT_FALSE(Equal(a.Get(), Muxed("kvxm", 720).Get()));
    EXPECT_FALSE(Equal(a.Get(), nullptr));
    // The cast gives the first argument a description type, which two bare null pointers would
    // lack. Two nulls are equal, while a null and a description are not.
    EXPECT_TRUE(Equal(static_cast<OrbFormatDescription*>(nullptr), nullptr));
    EXPECT_FALSE(Equal(a.Get(), OrbFormatDescription::CreateMuxed(kMuxedStreamType_DV).Get()));

    const auto pcm = AudioStreamBasicDescription::PCM(48000, 2, 16, kAudioFormatFlagsBigEndianInteger);
    auto other = pcm;
    other.mSampleRate = 32000;
    EXPECT_TRUE(Equal(OrbFormatDescription::CreateAudio(pcm).Get(), OrbFormatDescription::CreateAudio(pcm).Get()));
    EXPECT_FALSE(Equal(OrbFormatDescription::CreateAudio(pcm).Get(), OrbFormatDescription::CreateAudio(other).Get()));
    const std::byte cookie[] = {std::byte{1}};
    EXPECT_FALSE(Equal(OrbFormatDescription::CreateAudio(pcm).Get(),
                       OrbFormatDescription::CreateAudio(pcm, std::nullopt, cookie).Get()));
}

TEST(OrbFormatDescription, KeepsItsOwnCopyOfTheExtensions) {
    const Ref<Dictionary> extensions = Dictionary::Create({{kOrbFormatDescriptionExtension_FormatName, "DV"}});
    const Ref<OrbFormatDescription> description =
        OrbFormatDescription::CreateVideo("dvc "_4cc, {720, 480}, extensions.Get());
    // The caller's dictionary changes after creation, so an answer of "changed" below would mean
    // that the description shares it.
    extensions->Set(kOrbFormatDescriptionExtension_FormatName, "changed");
    EXPECT_EQ(description->GetExtension(kOrbFormatDescriptionExtension_FormatName), Value("DV"));
    EXPECT_EQ(description->GetMediaType(), kMediaType_Video);
    EXPECT_EQ(description->GetDimensions(), (VideoDimensions{720, 480}));
}

}  // namespace
}  // namespace Cairn
