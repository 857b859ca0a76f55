// Versions the archive activity catalogue knows for a file and its history document
// lacks, added to the document as stubs (source "catalog_stub").
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "history/records/archive_activity_catalog.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

// The catalogue's stubs of one file, as local_history_add_catalog_stubs takes them:
// the list of its exact key in the catalogue held here, or those gathered from
// several keys.
struct CatalogFileStubs {
  std::shared_ptr<const ArchiveActivityCatalog> catalog;
  const std::vector<CatalogVersionStub>* listed = nullptr;
  std::vector<CatalogVersionStub> gathered;
  const std::vector<CatalogVersionStub>& stubs() const { return listed != nullptr ? *listed : gathered; }
};

// The stubs of `drive_id` / `file_name` read now, as the function below reads them.
CatalogFileStubs local_history_catalog_stubs_of(const AppState& state, std::string_view drive_id,
                                                std::string_view file_name);

// Appends, newest first, a stub version for every catalogue stub of the document's
// file, read from the file's part of the catalogue (on an older data root whose whole
// catalogue file is not yet split and the part lists nothing, from that file): exact key drive id, NUL, file name; without that key, every key whose drive
// and file parts give the same file-name keys) whose id no version has. An unreadable
// catalogue adds nothing. Never fails.
void local_history_add_catalog_stubs(const AppState& state, LocalHistory& doc);
// The same with the stubs given (local_history_catalog_stubs_of the document's file).
void local_history_add_catalog_stubs(const CatalogFileStubs& file_stubs, LocalHistory& doc);

}  // namespace kelvo::history
