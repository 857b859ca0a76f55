// Versions the archive activity catalogue knows for a file and its history document
// lacks, added to the document as stubs (source "catalog_stub").
#pragma once

#include "core/app_state.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

// Appends, newest first, a stub version for every catalogue stub of the document's
// file, read from the file's part of the catalogue (on an older data root whose whole
// catalogue file is not yet split and the part lists nothing, from that file): exact key drive id, NUL, file name; without that key, every key whose drive
// and file parts give the same file-name keys) whose id no version has. An unreadable
// catalogue adds nothing. Never fails.
void local_history_add_catalog_stubs(const AppState& state, LocalHistory& doc);

}  // namespace kelvo::history
