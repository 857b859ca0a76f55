// The record of the copies of stored versions written for opening
// (Metadata/opened_version_copies.json, records/opened_version_copies.h), and the
// judgement a clean-up makes from it: whether a copy on disk still holds only what was
// written, so that deleting it loses nothing the user did.
//
// Every change of the file holds its lock (a mutex, then the flock of
// .locks/opened_version_copies.json.lock), which is innermost in the lock order; the
// file is replaced whole atomically (pretty JSON) and read without the lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/documents/file_history.h"
#include "history/records/local_history_document.h"
#include "history/records/opened_version_copies.h"

namespace kelvo::history {

// The recorded copies, oldest first, cut to the newest kOpenedCopiesMax. A missing or
// unreadable file gives an empty list (an oversized, non-regular or unparsable one is
// moved aside first).
OpenedVersionCopies opened_copies_load(const std::filesystem::path& data_root);

// Records the copy just written at `copy` as made from `version_id` of the file: its
// size and modification time (the copy itself, never a link's target) replace any
// entry with the same file-name key of the path, at the end of the list; the oldest
// entries beyond kOpenedCopiesMax are dropped. The opener calls it after each copy it
// writes. Fails with the error of examining the copy ("not_a_regular_file", kind
// invalid_input, for a link, a folder or anything else that is not a plain file), of
// the lock or of the write; nothing is recorded then.
IoStatus remember_opened_version_path(const AppState& state, const std::filesystem::path& copy,
                                      std::string_view drive_id, std::string_view file_name,
                                      std::string_view version_id);

// The modification time (ns since the Unix epoch) recorded for the copy at `copy`
// when it was written: the newest entry with the same file-name key of the path, or
// none. Reads the record without its lock.
std::optional<int64_t> opened_copy_recorded_mtime_ns(const std::filesystem::path& data_root,
                                                     const std::filesystem::path& copy);

// Drops the entries whose path no longer names anything (the copies deleted by a
// clean-up or by the user); the file is rewritten only when an entry goes. The
// lock's or the write's error.
IoStatus opened_copies_forget_missing(const std::filesystem::path& data_root);

// The largest copy whose content the judge compares with a version's stored content,
// which it reads into memory whole; a larger changed-looking copy counts as changed.
inline constexpr uint64_t kOpenedCopyCompareMaxBytes = 64ull * 1024 * 1024;

// What a copy on disk is, judged against the record.
enum class OpenedCopyState {
  unrecorded,  // no entry names the path (by file-name key)
  unchanged,   // it holds what was written: the recorded size and modification time,
               // or content whose SHA-256 equals the version's
  changed,     // anything else: it may hold the user's edits
};

// The judge of one clean-up: the record as loaded when it was made. The history
// document of a file is read the first time one of its copies needs it (a read
// handle, file_history.h, kept for the judge's life), so a clean-up parses each
// file's document at most once however many copies it judges. One judge serves one
// thread at a time.
class OpenedCopyJudge {
 public:
  OpenedCopyJudge(const AppState& state, OpenedVersionCopies record);

  // The state of the copy at `copy`. For an entry whose size or modification time no
  // longer match, the copy's SHA-256 is compared with the version's contentHash, or,
  // when the version has none, with the SHA-256 of the version's stored content (read
  // from the history store, never downloaded; only for a copy of at most
  // kOpenedCopyCompareMaxBytes); a copy that is not a regular file or too large to
  // compare, a version that cannot be found or content that cannot be read counts as
  // changed.
  OpenedCopyState state_of(const std::filesystem::path& copy) const;

 private:
  // The document of `drive_id` / `file_name` as first read; null when it has none or
  // cannot be read.
  const LocalHistory* document_of(std::string_view drive_id, std::string_view file_name) const;
  std::optional<std::string> version_content_sha256(const OpenedVersionCopy& entry, uint64_t copy_size) const;

  const AppState& state_;
  OpenedVersionCopies record_;
  mutable std::map<std::pair<std::string, std::string>, std::optional<FileHistory>> documents_;
};

}  // namespace kelvo::history
