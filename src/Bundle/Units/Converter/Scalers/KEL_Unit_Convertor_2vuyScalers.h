#pragma once

// Down-scalers for 8-bit 4:2:2 pictures in the '2vuy' layout (Cb Y0 Cr Y1 in each pair of pixels). Luma and the two
// chroma components are filtered apart.
//
//     scale_horizontal_2to1_2vuy, scale_horizontal_3to2_2vuy   lines described by ScaleFuncParams; may work in place
//     create2vuyScaler, scale2vuy, dispose2vuyScaler           any size to any size between two pixel buffers

#include "Bundle/Utility/KEL.h"
#include "Platform/Video/PixelBuffer.h"

namespace KEL::Unit {

struct ScaleFuncParams {
    std::byte* source = nullptr;
    SInt32 sourceWidth = 0;      // pixels
    SInt32 sourceRowStride = 0;  // bytes
    std::byte* destination = nullptr;
    SInt32 destinationWidth = 0;
    SInt32 destinationRowStride = 0;
    SInt32 height = 0;  // lines; nothing is done for 0 or less
};

// Halves each line with an 11-tap filter. In place, the first line's outputs 2 to 4 of each component read neighbours
// that earlier outputs have already replaced; every other line is exact.
void scale_horizontal_2to1_2vuy(const ScaleFuncParams& params);
// Takes two thirds of each line (up to 1920 source pixels), with filters of two phases; exact in place too.
void scale_horizontal_3to2_2vuy(const ScaleFuncParams& params);

// Either buffer may be null; its planes are then made at the first scale. The regions are the buffers' whole size
// from the given positions.
Status create2vuyScaler(const CVPixelBuffer* source, SInt32 sourceFirstRow, SInt32 sourceFirstColumn,
                        const CVPixelBuffer* destination, SInt32 destinationFirstRow, SInt32 destinationFirstColumn,
                        bool perField, void** scaler);
Status scale2vuy(void* scaler, const CVPixelBuffer& source, const CVPixelBuffer& destination);
void dispose2vuyScaler(void* scaler);

}  // namespace KEL::Unit
