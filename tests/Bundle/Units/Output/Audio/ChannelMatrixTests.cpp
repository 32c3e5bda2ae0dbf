/*
 * Feeds CrosspointMatrix a table of input and device layouts and compares the gains it returns
 * with those written out in each case. An expected matrix is flat, with a row for each input
 * channel and a column for each device output, so stereo onto a swapped pair reads {0, 1, 1, 0}. A
 * side without a layout is passed as nullopt.
 */
#include "Bundle/Units/Output/Audio/ChannelMatrix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace KEL::Unit {
namespace {

// One over the square root of two. Its square is 0.5, so a channel sent to two outputs at this
// gain gives each of them half its power.
constexpr float kHalfPower = 0.70710678F;

AudioChannelLayout Labelled(std::initializer_list<UInt32> labels) {
    AudioChannelLayout layout;
    for (const UInt32 label : labels) layout.mChannelDescriptions.push_back({.mChannelLabel = label});
    return layout;
}

TEST(ChannelMatrix, EachInputChannelGoesWhereItsLabelSays) {
    struct Case {
        const char* what;
        std::optional<AudioChannelLayout> input;
        UInt32 inputs;
        std::optional<AudioChannelLayout> device;
        UInt32 outputs;
        std::vector<float> matrix;
    };
    // Or-ing a number into Discrete_0 names an output counted from 0, so 1 is the second output
    // and gives {0, 1}, while 5 has no place on a device of two.
    const UInt32 discrete1 = kAudioChannelLabel_Discrete_0 | 1;
    const Case cases[] = {
        {"stereo onto a stereo device without a layout",
         Labelled({kAudioChannelLabel_Left, kAudioChannelLabel_Right}),
         2,
         std::nullopt,
         2,
         {1, 0, 0, 1}},
        {"stereo onto a device's swapped pair",
         Labelled({kAudioChannelLabel_Left, kAudioChannelLabel_Right}),
         2,
         Labelled({kAudioChannelLabel_Right, kAudioChannelLabel_Left}),
         2,
         {0, 1, 1, 0}},
        {"no layout is Center, half power on each side", std::nullopt, 1, std::nullopt, 2, {kHalfPower, kHalfPower}},
        {"Unknown is tried as Center",
         Labelled({kAudioChannelLabel_Unknown}),
         1,
         std::nullopt,
         2,
         {kHalfPower, kHalfPower}},
        {"Unused goes nowhere",
         Labelled({kAudioChannelLabel_Unused, kAudioChannelLabel_Left}),
         2,
         std::nullopt,
         2,
         {0, 0, 1, 0}},
        {"a discrete channel goes to its number", Labelled({discrete1}), 1, std::nullopt, 2, {0, 1}},
        {"a discrete number beyond the device goes nowhere",
         Labelled({kAudioChannelLabel_Discrete_0 | 5}),
         1,
         std::nullopt,
         2,
         {0, 0}},
        {"a device of three without a layout hears all on its first",
         Labelled({kAudioChannelLabel_Left}),
         1,
         std::nullopt,
         3,
         {kHalfPower, 0, 0}},
        {"an input without labels for every channel leaves the rest silent",
         Labelled({kAudioChannelLabel_Right}),
         2,
         std::nullopt,
         2,
         {0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        // Pointwise also fails when the lengths differ, so a matrix needs inputs times outputs
        // entries: one input on three outputs makes three.
        EXPECT_THAT(CrosspointMatrix(c.input, c.inputs, c.device, c.outputs),
                    testing::Pointwise(testing::FloatEq(), c.matrix))
            << c.what;
    }
}

}  // namespace
}  // namespace KEL::Unit
