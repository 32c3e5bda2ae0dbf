#include "Bundle/Units/Helpers/FileManager/KEL_Unit_Helpers_FileManager.h"

namespace KEL::Unit::Helpers {

// Files are made where they are to end up; files made ahead on the volumes come with the real-time writer.
class KELFileManager::KELFileManagerSingleton {};

KELFileManager::KELFileManager(bool isRealTime, const Array*) : mIsRealTime(isRealTime) {}

KELFileManager::~KELFileManager() = default;

Ref<DataHandler> KELFileManager::CreateWriteDataHandler(const Path& path, bool) {
    if (path.empty()) return nullptr;
    CreateParentDirectory(path);
    return DataHandler::CreateFile(path, DataHandler::Existing::Overwrite);
}

}  // namespace KEL::Unit::Helpers
