// How a new version joins a file's history: its defaults, its branch and its first
// parent, before the caller inserts it into the document.
//
// Version capture and the append of a version call new_version_fill_branch and then
// version_set_default_parent, in that order, on a document they own (under the file's
// lock stripe). Nothing here writes a file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "history/records/local_history_document.h"

namespace kelvo::history {

// The trimmed branchId of a fresh open-version context for the document's file
// (open_context_for_document) when it is not blank and the document has a branch with
// the same normalised id, or the id normalises to "main"; otherwise none.
std::optional<std::string> open_context_branch_for(const std::filesystem::path& data_root,
                                                   const LocalHistory& doc);

// Fills the new version's defaults and semantic mode, then puts it on the branch of
// open_context_branch_for, else the document's trimmed active branch ("main" when
// blank). A version that moves to a branch other than the active one loses its
// parents; a version without parents gets the head of its branch as its parent
// (branch_head_version_id), unless there is none or it is the version itself.
void new_version_fill_branch(const std::filesystem::path& data_root, const LocalHistory& doc,
                             LocalHistoryVersion& version);

// Only for a version without parents: the version the file was opened from, by a
// fresh open-version context for this file with a non-blank openedFromVersionId,
// becomes its single parent unless it is the version's own id (then nothing changes).
// When the document has no version with that id, a placeholder for it is appended to
// the document first (id and cloudVersionId that id, timestampMs the version's minus 1 but at least 1,
// reason "saved" with its label, source "cloud", storage type "cloud", branch "main",
// commitKind "snapshot", semanticMode "none").
void version_set_default_parent(const std::filesystem::path& data_root, LocalHistory& doc,
                                LocalHistoryVersion& version);

// The parent version_set_default_parent gives `version` in `doc`: its id, and whether
// the document lacks a version of it (the placeholder then goes in first); none when
// it gives none. Nothing changes.
struct DefaultParent {
  std::string id;
  bool needs_placeholder = false;
};
std::optional<DefaultParent> version_default_parent(const std::filesystem::path& data_root, const LocalHistory& doc,
                                                    const LocalHistoryVersion& version);
// Gives `version` that parent: the placeholder appended to `*doc` first when it needs
// one (`doc` must then be given), then the id made its parent.
void version_apply_default_parent(LocalHistory* doc, LocalHistoryVersion& version, const DefaultParent& parent);

}  // namespace kelvo::history
