/*
 * Works out how loudly each input channel feeds each device channel, by asking the platform's mix
 * map about one input channel at a time. CrosspointMatrix first settles both layouts, expanding a
 * given one and making up a missing one, then fills one row of a flat table for each input. A
 * channel that the platform can't map falls through to a choice by number. The functions share no
 * state.
 */
#include "Bundle/Units/Output/Audio/ChannelMatrix.h"

#include "Bundle/Units/Helpers/Audio/AudioHelpers.h"
#include "Platform/Audio/MatrixMixer.h"

namespace KEL::Unit {
namespace {

constexpr UInt32 kLabelKindMask = 0xFFFF0000;
constexpr UInt32 kDiscreteNumberMask = 0xFFFF;

AudioChannelLayout DeviceSideLayout(const std::optional<AudioChannelLayout>& deviceLayout, UInt32 outputs) {
    if (deviceLayout) return Helpers::Audio::ExpandAudioChannelLayout(*deviceLayout);
    AudioChannelLayout layout;
    if (outputs == 2) {
        layout.mChannelDescriptions = {{kAudioChannelLabel_Left}, {kAudioChannelLabel_Right}};
    } else {
        layout = ChannelsLabelled(outputs, kAudioChannelLabel_Unused);
        // With six outputs the labels become Center and five Unused, so the first channel alone
        // has a position to map to.
        if (outputs > 0) layout.mChannelDescriptions[0].mChannelLabel = kAudioChannelLabel_Center;
    }
    return layout;
}

}  // namespace

AudioChannelLayout ChannelsLabelled(UInt32 channels, UInt32 label) {
    AudioChannelLayout layout;
    layout.mChannelDescriptions.assign(channels, {.mChannelLabel = label});
    return layout;
}

std::vector<float> CrosspointMatrix(const std::optional<AudioChannelLayout>& inputLayout, UInt32 inputs,
                                    const std::optional<AudioChannelLayout>& deviceLayout, UInt32 outputs) {
    const AudioChannelLayout input = inputLayout ? Helpers::Audio::ExpandAudioChannelLayout(*inputLayout)
                                                 : ChannelsLabelled(inputs, kAudioChannelLabel_Center);
    const AudioChannelLayout output = DeviceSideLayout(deviceLayout, outputs);
    // Starts silent, so inputs beyond the layout's descriptions keep rows of zeros. With two
    // outputs, input 1 to output 0 is at 1 × 2 + 0 = 2.
    std::vector<float> matrix(std::size_t{inputs} * outputs, 0.0F);
    const auto& descriptions = input.mChannelDescriptions;
    for (UInt32 i = 0; i < inputs && i < descriptions.size(); ++i) {
        AudioChannelDescription description = descriptions[i];
        // Reads `description` by reference, so a second call maps the changed label.
        const auto map = [&] {
            AudioChannelLayout one;
            one.mChannelDescriptions = {description};
            return AudioFormatGetMatrixMixMap(one, output);
        };
        std::vector<float> row;
        if (CatchStatus([&] { row = map(); }) != kNoErr && description.mChannelLabel != kAudioChannelLabel_Unused) {
            if (description.mChannelLabel == kAudioChannelLabel_Unknown) {
                description.mChannelLabel = kAudioChannelLabel_Center;
                CatchStatus([&] { row = map(); });
            }
            // Still empty means that no mapping succeeded. Discrete channel 3 goes to column 3,
            // and another label on input 1 to column 1; a column past the last output leaves the
            // row silent.
            if (row.empty()) {
                const UInt32 label = description.mChannelLabel;
                const UInt32 column =
                    (label & kLabelKindMask) == kAudioChannelLabel_Discrete_0 ? (label & kDiscreteNumberMask) : i;
                row.assign(outputs, 0.0F);
                if (column < outputs) row[column] = 1.0F;
            }
        }
        for (UInt32 j = 0; j < outputs && j < row.size(); ++j) matrix[i * outputs + j] = row[j];
    }
    return matrix;
}

}  // namespace KEL::Unit
