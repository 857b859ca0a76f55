// The records the provider leaves for kelvon in the queue inbox, and the write-back
// copies they point at. Every record is one compact JSON object (full JSON escaping),
// written to a temporary name in the inbox and renamed to "<kind>-<sequence>-<pid>-<n>.json",
// so kelvon's merge never reads half a record and no two records share a name.
//
// Every record carries "sequence": the order in which the changes were made, assigned
// by the placeholder store (PlaceholderStore::next_record_sequence), rising across
// restarts. kelvon's queue merges and works the records in that order, so a save is
// never sent after the rename or deletion that followed it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "cloud_files_provider/provider_folders.h"

namespace kelvo::cloud_files_provider {

struct ItemIdentity {
  std::string domain_id;
  std::string item_id;
  std::string name;  // the item's name on its drive (its cache and copy file name)
};

// The text of a record (tests read it back): type "download" asks for the item's
// content, urgent, with the placeholder's drive-relative path now (the item may have
// been renamed or moved in the mount since the server last listed it).
std::string download_record_text(const ItemIdentity& item, const std::string& target_path, uint64_t sequence);
// A write-back: "modify" with the copy's path, the drive-relative target path and the
// ETag the content was hydrated from (none: left out).
std::string write_back_record_text(const ItemIdentity& item, const std::string& contents_path,
                                   const std::string& target_path, const std::optional<std::string>& expected_etag,
                                   uint64_t sequence);
// A deletion ("delete") or a rename or move ("modify" with previousPath).
std::string delete_record_text(const ItemIdentity& item, bool is_dir, const std::string& target_path,
                               uint64_t sequence);
std::string rename_record_text(const ItemIdentity& item, bool is_dir, const std::string& target_path,
                               const std::string& previous_path, uint64_t sequence);
// A folder made in the mount ("create", isDir true): made on the server in its turn.
std::string create_folder_record_text(const ItemIdentity& item, const std::string& target_path, uint64_t sequence);

// Writes `text` as one record of `kind` into the inbox (made when missing), synced
// before its rename: a change is never lost. A download record (`kind` "download") is
// not synced: it only asks, for an open that a crash ends too, and a record cut by a
// crash is skipped and then set aside by kelvon's merge.
IoStatus write_inbox_record(const ProviderFolders& folders, std::string_view kind, uint64_t sequence,
                            std::string_view text);

// The folder of an item's write-back copies: Queue/CloudFiles/<domainId>/<itemId>; none
// when one of the ids breaks the component rule.
std::optional<std::filesystem::path> write_back_copies_folder(const ProviderFolders& folders,
                                                              const ItemIdentity& item);
// The place of one write-back's copy: <copies folder>/<sequence>/<name>. Each save has
// a copy of its own, so a later save never replaces the bytes an earlier one is being
// sent with, and none is lost to the queue folding two into one. None when a
// component breaks the rule.
std::optional<std::filesystem::path> write_back_copy_path(const ProviderFolders& folders, const ItemIdentity& item,
                                                          uint64_t sequence);
// Whether a write-back copy of the item waits to be sent (its copies folder holds
// anything).
bool write_back_copy_waits(const ProviderFolders& folders, const ItemIdentity& item);

// Copies the open file `fd` (from its start) to `target` through a temporary file
// beside it and a rename, so kelvon never uploads half a copy.
IoStatus copy_file_atomically(int fd, const std::filesystem::path& target);

}  // namespace kelvo::cloud_files_provider
