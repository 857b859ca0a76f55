// Filling the content hashes of an archive that gained its content_hash column while
// it already held versions (archive_database.h, kContentHashFillMetaKey): the rows
// written before each keep the hash its version holds in its history document.
//
// Locks: the archive lock only, for each short transaction; documents are read with no
// lock held (they are replaced by rename, so a read sees one whole). A row a sync wrote
// meanwhile already carries its hash and is not touched.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/io_error.h"
#include "core/app_state.h"

namespace kelvo::archive {

// Files whose rows one transaction fills.
inline constexpr uint32_t kContentHashFillBatchFiles = 64;

struct ContentHashFill {
  uint32_t files = 0;  // files whose documents were read
  uint32_t rows = 0;   // rows that gained their hash
  bool done = false;   // no fill is left (none was pending, or this one ended)
};

// When the archive holds the kContentHashFillMetaKey row: walks its files in file id
// order from the one after the row's value, reads each file's document
// (resolve_archive_file_history_path) and gives each of the file's rows that has no
// hash the one its version holds there: the same version id in the same file's row,
// the hash 64 hex digits (stored in lower case). After each kContentHashFillBatchFiles
// files the rows and the row's new value are written in one transaction; the row goes
// when the last file is done. Past `budget` (the services' monotonic clock) it stops
// after the batch in hand, the row left where it came: the next call goes on. The work
// is one read of each document, once in the life of the archive. Fails with the
// archive's error (what was written stays).
IoResult<ContentHashFill> timeline_archive_fill_content_hashes(
    const AppState& state, std::chrono::milliseconds budget = std::chrono::seconds(120));

// The start-up's fill: timeline_archive_fill_content_hashes, with a line on standard
// error when it filled rows or failed.
void timeline_archive_fill_content_hashes_at_start(const AppState& state);

}  // namespace kelvo::archive
