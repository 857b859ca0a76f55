#include "history/documents/catalog_stubs.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "history/documents/file_key.h"
#include "history/documents/version_id_table.h"
#include "history/index/archive_catalog_file.h"
#include "history/records/archive_activity_catalog.h"

namespace kelvo::history {
namespace {

using FileStubs = CatalogFileStubs;

// The stubs of the document's file: the exact key's list when the catalogue has that
// key (even an empty one); otherwise those of every key whose drive and file parts
// give the document's file-name keys, each version id once.
FileStubs stubs_of_file(SharedArchiveActivityCatalog catalog, std::string_view drive_id, std::string_view file_name) {
  FileStubs out;
  out.catalog = std::move(catalog);
  const auto& files = out.catalog->file_versions;
  if (auto exact = files.find(archive_catalog_file_key(drive_id, file_name)); exact != files.end()) {
    out.listed = &exact->second;
    return out;
  }
  const std::string drive_key = normalize_file_key(drive_id);
  const std::string file_key = normalize_file_key(file_name);
  std::set<std::string_view> taken;
  for (const auto& [key, list] : files) {
    const size_t separator = key.find('\0');
    if (separator == std::string::npos) continue;
    const std::string_view text(key);
    if (normalize_file_key(text.substr(0, separator)) != drive_key ||
        normalize_file_key(text.substr(separator + 1)) != file_key) {
      continue;
    }
    for (const auto& stub : list) {
      if (taken.insert(stub.version_id).second) out.gathered.push_back(stub);
    }
  }
  return out;
}

LocalHistoryVersion stub_version(const CatalogVersionStub& stub) {
  LocalHistoryVersion v;
  v.id = stub.version_id;
  v.timestamp_ms = stub.timestamp_ms;
  v.source = "catalog_stub";
  v.branch_id = "main";
  v.commit_kind = "snapshot";
  v.semantic_mode = "none";
  v.pinned = stub.annotated;
  v.note = stub.annotated ? "x" : "";
  return v;
}

// The file's stubs from its part, or, on an older data root whose whole catalogue is
// not yet split, from that file.
}  // namespace

FileStubs local_history_catalog_stubs_of(const AppState& state, std::string_view drive_id,
                                         std::string_view file_name) {
  auto part = load_archive_catalog_file(state.root, archive_catalog_part_rel(drive_id, file_name));
  FileStubs stubs;
  if (part.ok()) stubs = stubs_of_file(std::move(part).value(), drive_id, file_name);
  if (!stubs.stubs().empty() || !archive_catalog_whole_file_present(state.root)) return stubs;
  auto whole = load_archive_activity_catalog(state.root);
  if (!whole.ok()) return stubs;
  return stubs_of_file(std::move(whole).value(), drive_id, file_name);
}

void local_history_add_catalog_stubs(const AppState& state, LocalHistory& doc) {
  local_history_add_catalog_stubs(local_history_catalog_stubs_of(state, doc.drive_id, doc.file_name), doc);
}

void local_history_add_catalog_stubs(const FileStubs& file_stubs, LocalHistory& doc) {
  const std::vector<CatalogVersionStub>& stubs = file_stubs.stubs();
  if (stubs.empty()) return;
  // The document's ids found by a table of their positions (no copy, no tree).
  VersionIdTable present(doc.versions);
  for (size_t i = 0; i < doc.versions.size(); ++i) (void)present.add(i);
  // The stubs of versions the document lacks (most often none), newest first; equal
  // times keep the catalogue's order (a stable sort of these alone orders them as a
  // stable sort of every stub would).
  std::vector<const CatalogVersionStub*> missing;
  for (const auto& stub : stubs) {
    if (!present.contains(stub.version_id)) missing.push_back(&stub);
  }
  if (missing.empty()) return;
  std::stable_sort(missing.begin(), missing.end(),
                   [](const CatalogVersionStub* a, const CatalogVersionStub* b) { return a->timestamp_ms > b->timestamp_ms; });
  std::unordered_set<std::string_view> stubbed;
  std::vector<LocalHistoryVersion> added;
  for (const CatalogVersionStub* stub : missing) {
    // A stub listed twice is added once: the first makes the version present.
    if (!stubbed.insert(stub->version_id).second) continue;
    added.push_back(stub_version(*stub));
  }
  // The table looks into the versions: append only after the lookups.
  doc.versions.reserve(doc.versions.size() + added.size());
  for (auto& v : added) doc.versions.push_back(std::move(v));
}

}  // namespace kelvo::history
