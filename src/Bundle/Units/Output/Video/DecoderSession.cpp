#include "Bundle/Units/Output/Video/DecoderSession.h"

#include "Bundle/Units/Helpers/ICMUtilities/ICMUtilities.h"

namespace KEL::Unit::Output::Video {

DecoderSession::DecoderSession(UInt32 fieldMode, UInt32 accuracy)
    : mOptions(ICMDecompressionSessionOptions::Create(
          {.apertureMode = kICMApertureMode_CleanAperture, .fieldMode = fieldMode, .accuracy = accuracy})) {}

bool DecoderSession::Matches(const OrbFormatDescription& format) const {
    return mFormatDescription && format.Equals(*mFormatDescription);
}

void DecoderSession::ReplaceFormat(OrbFormatDescription& format) {
    ImageDescription description = Helpers::ICMUtilities::CreateImageDescriptionHandle(&format);
    mImageDescription = std::move(description);
    mFormatDescription = Retain(&format);
}

void DecoderSession::Install(Ref<ICMDecompressionSession> session) {
    mStatisticsSession = nullptr;
    mSession = std::move(session);
    mStatisticsSession = mSession.Get();
}

void DecoderSession::Drop(Dropping dropping) {
    mStatisticsSession = nullptr;
    mSession = nullptr;
    if (dropping == Dropping::SessionAndSequence) mSequence = nullptr;
}

}  // namespace KEL::Unit::Output::Video
