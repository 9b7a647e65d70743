#include "corvel/folder_trust.h"

namespace corvel {

FolderStep StepForFolder(const FoundObject& folder) {
    if (!folder.directory || folder.reparsePoint) return FolderStep::Refuse;
    if (!folder.ownerTrusted) return FolderStep::TakeBack;
    return folder.protectedAsIntended ? FolderStep::Keep : FolderStep::Stamp;
}

bool IsServiceWrittenFile(const FoundObject& file) {
    return !file.directory && !file.reparsePoint && file.links == 1 && file.ownerTrusted;
}

}  // namespace corvel
