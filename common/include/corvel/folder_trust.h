// What the services may trust in the folders they keep under ProgramData,
// judged from what was found there; Windows-free.
#pragma once

namespace corvel {

// One object found at a name, as read through a handle of the object itself.
struct FoundObject {
    bool directory = false;
    bool reparsePoint = false;
    unsigned long links = 1;
    // Owned by SYSTEM, Administrators or the service's own account.
    bool ownerTrusted = false;
    // Owner and protected DACL exactly as the service sets them.
    bool protectedAsIntended = false;
};

enum class FolderStep {
    Refuse,    // a link or a file where a folder belongs
    Keep,      // already secured
    Stamp,     // ours, but its owner or DACL differs
    TakeBack,  // someone else's: stamped and logged; files in it are judged one by one
};

FolderStep StepForFolder(const FoundObject& folder);

// Only a regular file the service wrote counts: no folder, no link of any
// kind (a second hard link may lead to a file someone else chose), and an
// owner the service trusts.
bool IsServiceWrittenFile(const FoundObject& file);

}  // namespace corvel
