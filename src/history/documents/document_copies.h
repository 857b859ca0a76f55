// Every copy of one tracked file's history document: in the history root, in the
// folder the history lived in before it was relocated, in every configured storage
// pool and in every pool a version of a copy names.
//
// Versions of one file can lie in several of these roots (spill-over, eviction, a
// relocation), each root with its own copy of the document. Whatever deletes a file's
// stored content asks all of them, so that saving one copy never removes what another
// copy still refers to.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

struct HistoryDocumentCopy {
  std::filesystem::path pool_root;  // the root the copy was found under
  std::filesystem::path path;       // its history.json
  LocalHistory read;                // the document read at `path`; empty for the copy just written
  // The caller's document just saved at `path`, referred to and not copied (a long
  // history is large): it outlives the answer that names it.
  const LocalHistory* written = nullptr;

  const LocalHistory& doc() const { return written != nullptr ? *written : read; }
};

struct HistoryDocumentCopies {
  // Every root looked in, each once (by canonical path): the history root first, then
  // the default root when the history root is relocated, the configured pools in
  // priority order, then the pools versions name.
  std::vector<std::filesystem::path> pool_roots;
  std::vector<HistoryDocumentCopy> copies;  // in the order of pool_roots
  // A document of the file that exists but could not be read (too large, not JSON, not
  // a regular file, an I/O error) or that, at the file's current path, names another
  // file or drive: what it refers to is unknown, so nothing of the file may be deleted.
  bool any_unreadable = false;
};

// Looks in each root at the file's current document path and, when that holds no
// document of the file, at the unsuffixed and legacy paths (document_paths.h); only a
// document that names the file counts (a fallback path's unreadable document may be
// another file's and is passed over). A copy that fills the loader's bound is read
// whole (local_history_read_abs_whole), every stored version in it, and so is the copy
// at `written_at` when `written` was read to the bound. Reads only; takes no lock; the caller holds the
// file's lock stripe when it acts on the answer.
// `written`, when given, is a document just saved at `written_at` (by this thread,
// under the file's stripe): that path is not read again, the answer refers to it for
// what it holds (it must outlive the answer).
HistoryDocumentCopies find_history_document_copies(const std::filesystem::path& data_root,
                                                   const HistoryStoragePoolsConfig& config,
                                                   std::string_view drive_id, std::string_view file_name,
                                                   const LocalHistory* written = nullptr,
                                                   const std::filesystem::path* written_at = nullptr);

}  // namespace kelvo::history
