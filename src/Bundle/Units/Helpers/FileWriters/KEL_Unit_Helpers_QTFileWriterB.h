#pragma once

#include "Bundle/Units/Helpers/FileWriters/KEL_Unit_Helpers_QTFileWriterBase.h"

namespace KEL::Unit::Helpers {

// Gives the coded picture the pixel aspect that shows it in the shape of its clean aperture, where the two differ.
void ConformPixelAspectToCleanAperture(ImageDescription& description);

// The movie writer of the B-frame file output. A video track of sync frames alone is built from plain sample
// references; one with other frames from sample tables that give each frame its decode duration and display offset,
// so that frames stored in decode order are shown in presentation order.
class QTFileWriterB final : public QTFileWriterBase {
public:
    QTFileWriterB(const Path& path, bool graphIsRunning, KELFileManager& fileManager, bool legacyVideoTimeScaleMode)
        : QTFileWriterBase(path, graphIsRunning, fileManager, legacyVideoTimeScaleMode) {}
    explicit QTFileWriterB(QTFileWriterB* previous) : QTFileWriterBase(previous) {}

private:
    Track* WriteVideoTrack(Movie& movie, TimeValue insertTime, QTTrackData& track,
                           const Ref<DataReference>& dataRef) override;
    void writeSimpleVideoTrack(Media& media, QTTrackData& track);
    void writeComplexVideoTrack(Media& media, QTTrackData& track);
};

}  // namespace KEL::Unit::Helpers
