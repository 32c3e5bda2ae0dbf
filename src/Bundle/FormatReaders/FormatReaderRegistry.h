#pragma once

// The format readers that the bundle carries, each registered by a description (an XML property list) that labels
// the containers it reads by file-name extension, file type and MIME type. The registry is built once per process,
// audio-file reader first, then the MPEG-2 program-stream reader.

#include "Bundle/Utility/KEL.h"
#include "Platform/MediaCore/FormatReader.h"

namespace KEL::FormatReaders {

inline const Key kOrbThingCreateInstanceFunctionName{"OrbThingCreateInstanceFunctionName"};
inline const Key kOrbThingManufacturer{"OrbThingManufacturer"};
inline const Key kOrbThingSubtype{"OrbThingSubtype"};
inline const Key kOrbThingType{"OrbThingType"};
inline const Key kOrbThingVersion{"OrbThingVersion"};
inline const Key kContainerLabelling{"ContainerLabelling"};
inline const Key kLabellingOSType{"net.cairn.ostype"};
inline const Key kLabellingMIMEType{"public.mime-type"};
inline const Key kLabellingFilenameExtension{"public.filename-extension"};

inline constexpr const char* kCairnManufacturerString = "net.cairn";

// A reader for the stream: the first one whose labels match the stream's file-name extension, then its file type,
// then its MIME type, and whose creation function succeeds with a track. kOrbErr_NoReaderForStream when none does;
// kErr_Unknown when the registry could not be built.
Ref<OrbFormatReader> OrbFormatReaderCreateForStream(OrbByteStream& stream);

// The two descriptions, as the bundle carries them.
std::string_view MPEG2FormatReaderInfo();
std::string_view AudioFileFormatReaderInfo();

}  // namespace KEL::FormatReaders
