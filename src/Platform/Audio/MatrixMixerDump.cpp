/*
 * Writes a mixer's buses and gain matrix as text, using only the mixer's public getters. The
 * volumes function copies the dimensions and the levels, then leaves each scope's bus line to the
 * bus function, which asks the mixer bus by bus.
 */
#include "Platform/Audio/MatrixMixerDump.h"

namespace Cairn {

Status PrintBuses(std::FILE* stream, const char* name, const MatrixMixer& mixer, AudioUnitScope scope) {
    UInt32 count = 0;
    if (const Status status = CatchStatus([&] { count = mixer.GetBusCount(scope); })) return status;
    std::fprintf(stream, "\t%s Elements:\n\t\t", name);
    for (UInt32 bus = 0; bus < count; ++bus) {
        float enabled = 0;
        AudioStreamBasicDescription format;
        // Both values are read before the bus is printed, so a failing bus leaves no half entry,
        // though the heading and earlier buses are already out.
        const Status status = CatchStatus([&] {
            enabled = mixer.GetParameter(kMatrixMixerParam_Enable, scope, bus);
            format = mixer.GetStreamFormat(scope, bus);
        });
        if (status != kNoErr) return status;
        const bool on = enabled != 0.0F;
        std::fprintf(stream, "%d:%c%d, %c%c  ", static_cast<int>(bus), on ? '[' : '{',
                     static_cast<int>(format.mChannelsPerFrame), on ? 'T' : 'F', on ? ']' : '}');
    }
    std::fprintf(stream, "\n");
    return kNoErr;
}

void PrintMatrixMixerVolumes(std::FILE* stream, const MatrixMixer& mixer) {
    const MatrixMixer::Dimensions dimensions = mixer.GetMatrixDimensions();
    const std::vector<float> levels = mixer.GetMatrixLevels();
    const UInt32 inputs = dimensions.inputChannels;
    const UInt32 outputs = dimensions.outputChannels;
    // Counts and levels come from two calls and level() indexes without a check, so a size that
    // does not fit prints nothing. Two inputs and two outputs need 3 x 3 = 9 levels; level(2, 2)
    // is then index 8, the master.
    if (levels.size() != std::size_t{inputs + 1} * (outputs + 1)) return;
    const auto level = [&](UInt32 row, UInt32 column) { return double{levels[row * (outputs + 1) + column]}; };

    std::fprintf(stream, "\tInput Channels = %d, Output Channels = %d\n", static_cast<int>(inputs),
                 static_cast<int>(outputs));
    PrintBuses(stream, "Input", mixer, AudioUnitScope::Input);
    PrintBuses(stream, "Output", mixer, AudioUnitScope::Output);
    std::fprintf(stream, "\tGlobal Volume: %.3f\n", level(inputs, outputs));
    for (UInt32 i = 0; i < inputs; ++i) {
        std::fprintf(stream, "\t%.3f   ", level(i, outputs));
        for (UInt32 j = 0; j < outputs; ++j) std::fprintf(stream, "(%.3f) ", level(i, j));
        std::fprintf(stream, "\n");
    }
    std::fprintf(stream, "\t        ");
    for (UInt32 j = 0; j < outputs; ++j) std::fprintf(stream, " %.3f  ", level(inputs, j));
    std::fprintf(stream, "\n");
}

}  // namespace Cairn
