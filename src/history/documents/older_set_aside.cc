/*
 * Finds the documents set aside in a file's older folders, and checks stored content against its
 * hash. The search tries the unsuffixed and legacy path forms, passes over folders already met,
 * and reads documents only where a set-aside name is present, sorting them by the file they name.
 * The hash check takes a delta through its manifest and a full snapshot through a streamed read.
 * Failures come back as less, not as errors: a folder left out or marked unreadable, or false.
 */
#include "history/documents/older_set_aside.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "base/sha256.h"
#include "base/utf8.h"
#include "core/data_paths.h"
#include "history/chunks/version_content.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/location/storage_pool_resolution.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSetAsidePrefix = "history.json.superseded.";
constexpr std::string_view kJournalSuffix = ".journal";

}  // namespace

bool local_history_is_set_aside_document_name(std::string_view name) {
  // The bare prefix is no name: "history.json.superseded.12.34" passes,
  // "history.json.superseded.12.34.journal" does not.
  return name.size() > kSetAsidePrefix.size() && name.starts_with(kSetAsidePrefix) && !name.ends_with(kJournalSuffix);
}

std::vector<OlderSetAsideFolder> local_history_older_set_aside(const AppState& state, std::string_view drive_id,
                                                               std::string_view file_name) {
  std::vector<OlderSetAsideFolder> out;
  const std::string current_rel = local_history_rel_path(drive_id, file_name);
  auto current = resolve_data_path(state.root, current_rel);
  if (!current.ok()) return out;
  // Starts with the current folder, so an older form that differs as text but resolves to the same
  // folder is not taken for an older one.
  std::vector<fs::path> seen{current->parent_path()};
  for (const std::string& rel : {local_history_unsuffixed_rel_path(drive_id, file_name),
                                 local_history_legacy_rel_path(drive_id, file_name)}) {
    if (rel == current_rel) continue;  // the common case: no other form
    auto path = resolve_data_path(state.root, rel);
    if (!path.ok()) continue;
    const fs::path folder = path->parent_path();
    if (std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
    seen.push_back(folder);
    struct stat st {};
    // lstat does not follow a link, so a symbolic link in the folder's place is skipped like an
    // absent folder.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    OlderSetAsideFolder found;
    found.document_rel = rel;
    found.folder_rel = fs::path(rel).parent_path().string();
    found.folder = folder;
    std::vector<std::string> names;
    std::error_code ec;
    // A failed increment also ends the loop, so only `ec` tells a full listing from one cut short.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name == "history.json" || local_history_is_set_aside_document_name(name)) names.push_back(name);
    }
    if (ec) continue;  // not listed: nothing is known to be this file's there
    // A folder with no document set aside is as the readers and remove_documents see it.
    if (std::none_of(names.begin(), names.end(), [](const std::string& n) { return n != "history.json"; })) continue;
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      auto doc = local_history_read_abs(folder / name);
      if (!doc.ok()) {
        found.unreadable = true;
        continue;
      }
      const bool this_files = local_history_names_file(*doc, drive_id, file_name);
      if (name == "history.json") {
        // This file's document there is one of its copies, read as such by its readers.
        if (!this_files) found.others.push_back(std::move(doc).value());
      } else if (this_files) {
        // Pushed together with the document below, so `mine_rels[i]` is the path of `mine[i]`.
        found.mine_rels.push_back(found.folder_rel + "/" + name);
        found.mine.push_back(std::move(doc).value());
      } else {
        found.others.push_back(std::move(doc).value());
      }
    }
    out.push_back(std::move(found));
  }
  return out;
}

bool local_history_stored_content_verified(const AppState& state, const HistoryStoragePoolsConfig& config,
                                           const std::string& snapshot_rel,
                                           const std::optional<std::string>& storage_pool_id,
                                           const std::optional<std::string>& content_hash) {
  const VersionContentRef ref{snapshot_rel, storage_pool_id, content_hash};
  const std::optional<std::string> expected = expected_content_sha256(ref);
  if (!expected || trim_unicode_whitespace(snapshot_rel).empty()) return false;
  if (trim_unicode_whitespace(snapshot_rel).ends_with(".manifest.json")) {
    auto hash = delta_content_sha256(state.root, config, ref);
    return hash.ok() && *hash == *expected;
  }
  auto path = history_rel_to_abs(storage_pool_root(state.root, config, storage_pool_id), snapshot_rel);
  if (!path.ok()) return false;
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return false;
  Sha256 hasher;
  std::string buffer(1 << 20, '\0');
  // The last read is usually short and sets eof and fail, yet gcount still gives its bytes: 2.5
  // MiB arrives as 1, 1 and 0.5. A file of exactly 2 MiB ends with a third read of 0 bytes.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = in.gcount();
    if (got > 0) hasher.update(std::string_view(buffer.data(), static_cast<size_t>(got)));
  }
  // A normal end leaves the stream failed too, so only bad() marks a read error here.
  if (in.bad()) return false;
  return hasher.final_hex() == *expected;
}

}  // namespace kelvo::history
