#include <gtest/gtest.h>

#include "corvel/folder_trust.h"

namespace corvel {
namespace {

FoundObject Folder(bool ownerTrusted, bool asIntended) {
    FoundObject found;
    found.directory = true;
    found.ownerTrusted = ownerTrusted;
    found.protectedAsIntended = asIntended;
    return found;
}

TEST(FolderTrust, StepForAFolderFound) {
    FoundObject link = Folder(true, true);
    link.reparsePoint = true;
    FoundObject file = Folder(true, true);
    file.directory = false;
    struct Case {
        const char* what;
        FoundObject found;
        FolderStep step;
    } cases[] = {
        {"secured already", Folder(true, true), FolderStep::Keep},
        {"ours, DACL or owner changed", Folder(true, false), FolderStep::Stamp},
        {"someone else's", Folder(false, false), FolderStep::TakeBack},
        // An owner may set the intended DACL and keep the power to change it.
        {"someone else's, DACL as intended", Folder(false, true), FolderStep::TakeBack},
        {"a link, even one that looks secured", link, FolderStep::Refuse},
        {"a file where the folder belongs", file, FolderStep::Refuse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(StepForFolder(c.found), c.step);
    }
}

TEST(FolderTrust, OnlyARegularFileWithOneLinkAndATrustedOwnerCounts) {
    FoundObject written;
    written.ownerTrusted = true;
    EXPECT_TRUE(IsServiceWrittenFile(written));

    FoundObject foreign = written;
    foreign.ownerTrusted = false;
    FoundObject folder = written;
    folder.directory = true;
    FoundObject link = written;
    link.reparsePoint = true;
    FoundObject secondName = written;
    secondName.links = 2;
    FoundObject noLink = written;
    noLink.links = 0;
    for (const FoundObject& found : {foreign, folder, link, secondName, noLink}) {
        EXPECT_FALSE(IsServiceWrittenFile(found));
    }
}

}  // namespace
}  // namespace corvel
