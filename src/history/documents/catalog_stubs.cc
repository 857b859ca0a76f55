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

// The stubs of the document's file: the exact key's list when the catalogue has that
// key (even an empty one); otherwise those of every key whose drive and file parts
// give the document's file-name keys, each version id once.
std::vector<CatalogVersionStub> stubs_of_file(const ArchiveActivityCatalog& catalog, const LocalHistory& doc) {
  const auto& files = catalog.file_versions;
  if (auto exact = files.find(archive_catalog_file_key(doc.drive_id, doc.file_name)); exact != files.end()) {
    return exact->second;
  }
  const std::string drive_key = normalize_file_key(doc.drive_id);
  const std::string file_key = normalize_file_key(doc.file_name);
  std::vector<CatalogVersionStub> stubs;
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
      if (taken.insert(stub.version_id).second) stubs.push_back(stub);
    }
  }
  return stubs;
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
std::vector<CatalogVersionStub> catalogued_stubs(const AppState& state, const LocalHistory& doc) {
  auto part = load_archive_catalog_file(state.root, archive_catalog_part_rel(doc.drive_id, doc.file_name));
  std::vector<CatalogVersionStub> stubs;
  if (part.ok()) stubs = stubs_of_file(**part, doc);
  if (!stubs.empty() || !archive_catalog_whole_file_present(state.root)) return stubs;
  auto whole = load_archive_activity_catalog(state.root);
  if (!whole.ok()) return stubs;
  return stubs_of_file(**whole, doc);
}

}  // namespace

void local_history_add_catalog_stubs(const AppState& state, LocalHistory& doc) {
  std::vector<CatalogVersionStub> stubs = catalogued_stubs(state, doc);
  if (stubs.empty()) return;
  std::stable_sort(stubs.begin(), stubs.end(),
                   [](const auto& a, const auto& b) { return a.timestamp_ms > b.timestamp_ms; });
  // The document's ids found by a table of their positions (no copy, no tree).
  VersionIdTable present(doc.versions);
  for (size_t i = 0; i < doc.versions.size(); ++i) (void)present.add(i);
  std::unordered_set<std::string_view> stubbed;
  std::vector<LocalHistoryVersion> added;
  for (const auto& stub : stubs) {
    // A stub listed twice is added once: the first makes the version present.
    if (present.contains(stub.version_id) || !stubbed.insert(stub.version_id).second) continue;
    added.push_back(stub_version(stub));
  }
  // The table looks into the versions: append only after the lookups.
  doc.versions.reserve(doc.versions.size() + added.size());
  for (auto& v : added) doc.versions.push_back(std::move(v));
}

}  // namespace kelvo::history
