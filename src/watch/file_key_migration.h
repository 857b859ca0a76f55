// Moving the histories filed under keys of the older rule to the keys of today's
// (history/documents/file_key.h): earlier builds brought a name to Unicode NFC and
// turned its backslashes into slashes, so a decomposed name ("cafe" and U+0301) or a
// name holding a backslash ("a\b") had its history under another name's key.
//
// Once per data root, at start, before any watcher runs: every history document of a
// local drive is looked at; one whose file is not on the disk under its key's own
// bytes, while exactly the file the older rule gave that key is there under another
// name, is relinked to that name's key (file_identity_apply: the folder, its stored
// versions, the stable id, the recent entries and Live Guard slot move together).
//
// The marker Metadata/file_key_migration.json holds the plan and how far it went:
// written before the first move, rewritten after each, and marked done at the end, so
// a kill at any moment is resumed at the next start. A move a kill cut between its
// folder's rename and its document's rewrite (the folder under the new key, its
// document still naming the old key) is put back and done again. A history whose new
// key already has a history of its own, or whose two names are both on the disk, is
// kept where it is and logged ("[file_key_migration] kept ..."); nothing is
// overwritten or merged.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "core/app_state.h"

namespace kelvo::watch {

inline constexpr std::string_view kFileKeyMigrationRel = "Metadata/file_key_migration.json";

// The key the older rule gave `name`: invalid UTF-8 escaped, NFC, backslashes as
// slashes, slashes at the ends removed. Only to find histories filed under it.
std::string older_rule_file_key(std::string_view name);

struct FileKeyMigrationOutcome {
  bool already_done = false;
  uint32_t moved = 0;
  uint32_t kept = 0;
};

// Test seam: called after each marker write with the number of moves done so far;
// returning false stops the run there, as a kill would.
using FileKeyMigrationStop = std::function<bool(size_t moves_done)>;

// Runs (or resumes) the migration of `state`'s data root; nothing when the marker says
// it is done. Errors: the marker's write, the history index lock's. A move that fails
// is logged and stays pending for the next start.
IoResult<FileKeyMigrationOutcome> migrate_file_keys(const AppState& state, const FileKeyMigrationStop& stop = {});

}  // namespace kelvo::watch
