#pragma once

// The tags that say how to show a picture. They are both extensions of a video format description and attachments of a
// pixel buffer.

#include "Platform/Core/Value.h"

namespace Cairn {

// A dictionary. Each side is a number, or an array of numerator and denominator, which holds when both are there.
inline const Key kCVImageBufferCleanApertureKey{"CVCleanAperture"};
inline const Key kCVImageBufferCleanApertureWidthKey{"Width"};
inline const Key kCVImageBufferCleanApertureHeightKey{"Height"};
inline const Key kCVImageBufferCleanApertureHorizontalOffsetKey{"HorizontalOffset"};
inline const Key kCVImageBufferCleanApertureVerticalOffsetKey{"VerticalOffset"};
inline const Key kCVImageBufferCleanApertureWidthAsRationalKey{"WidthAsRational"};
inline const Key kCVImageBufferCleanApertureHeightAsRationalKey{"HeightAsRational"};
inline const Key kCVImageBufferCleanApertureHorizontalOffsetAsRationalKey{"HorizontalOffsetAsRational"};
inline const Key kCVImageBufferCleanApertureVerticalOffsetAsRationalKey{"VerticalOffsetAsRational"};

// A dictionary of two numbers.
inline const Key kCVImageBufferPixelAspectRatioKey{"CVPixelAspectRatio"};
inline const Key kCVImageBufferPixelAspectRatioHorizontalSpacingKey{"HorizontalSpacing"};
inline const Key kCVImageBufferPixelAspectRatioVerticalSpacingKey{"VerticalSpacing"};

inline const Key kCVImageBufferFieldCountKey{"CVFieldCount"};  // 1 or 2

inline const Key kCVImageBufferFieldDetailKey{"CVFieldDetail"};
inline constexpr const char* kCVImageBufferFieldDetailTemporalTopFirst = "TemporalTopFirst";
inline constexpr const char* kCVImageBufferFieldDetailTemporalBottomFirst = "TemporalBottomFirst";
inline constexpr const char* kCVImageBufferFieldDetailSpatialFirstLineEarly = "SpatialFirstLineEarly";
inline constexpr const char* kCVImageBufferFieldDetailSpatialFirstLineLate = "SpatialFirstLineLate";

inline const Key kCVImageBufferColorPrimariesKey{"CVColorPrimaries"};
inline constexpr const char* kCVImageBufferColorPrimaries_ITU_R_709_2 = "ITU_R_709_2";
inline constexpr const char* kCVImageBufferColorPrimaries_EBU_3213 = "EBU_3213";
inline constexpr const char* kCVImageBufferColorPrimaries_SMPTE_C = "SMPTE_C";

inline const Key kCVImageBufferTransferFunctionKey{"CVTransferFunction"};
inline constexpr const char* kCVImageBufferTransferFunction_ITU_R_709_2 = "ITU_R_709_2";
inline constexpr const char* kCVImageBufferTransferFunction_SMPTE_240M_1995 = "SMPTE_240M_1995";

inline const Key kCVImageBufferYCbCrMatrixKey{"CVYCbCrMatrix"};
inline constexpr const char* kCVImageBufferYCbCrMatrix_ITU_R_709_2 = "ITU_R_709_2";
inline constexpr const char* kCVImageBufferYCbCrMatrix_ITU_R_601_4 = "ITU_R_601_4";
inline constexpr const char* kCVImageBufferYCbCrMatrix_SMPTE_240M_1995 = "SMPTE_240M_1995";

inline const Key kCVImageBufferGammaLevelKey{"CVGammaLevel"};    // a number
inline const Key kCVImageBufferCGColorSpaceKey{"CGColorSpace"};  // a string: the profile's description, such as "HDTV"

}  // namespace Cairn
