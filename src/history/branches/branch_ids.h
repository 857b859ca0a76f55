// Branch identifiers of a history document: free text, with "main" as the default
// branch, "take/..." ids for takes and every other id an experiment.
//
// Ids are compared after normalize_branch_id. Everything works in memory on values the
// caller owns; nothing fails, and an operation that finds nothing answers none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/records/local_history_document.h"

namespace kelvo::history {

// The id trimmed of white space; "main" for none, an empty or blank text, and for
// "main" in any ASCII letter case. Other ids keep their letter case (' dev ' -> "dev").
std::string normalize_branch_id(std::optional<std::string_view> id);

// By the normalised id: "main" for the main branch, "take" for an id that begins with
// "take/" (exact case; "take/" alone included), "experiment" for every other id.
std::string_view branch_type_of(std::string_view branch_id);

// The Korean display title: "기본 흐름" for an empty id or exactly "main"; "작업안" or
// "작업안 <rest>" for "take/<rest>"; "실험 흐름" or "실험 <rest>" for "experiment/<rest>"
// (rest trimmed); any other id trimmed as it is.
std::string branch_title_for_id(std::string_view branch_id);

// The branchType of the first branch of `doc` whose normalised id equals the
// version's normalised branchId; none when no branch matches.
std::optional<std::string> branch_type_of_version(const LocalHistory& doc, const LocalHistoryVersion& version);

// The head of a branch: the id of its version with the greatest timestampMs (the later
// one in list order on equal times); without versions on it, the first matching
// branch entry's headVersionId, else its baseVersionId; else none.
std::optional<std::string> branch_head_version_id(const LocalHistory& doc, std::string_view branch_id);

// The id for a newly requested branch: trimmed; every character other than ASCII
// letters, digits, "-", ".", "/" and "_" becomes "-"; "-" then "/" trimmed at both
// ends. An absent request or an empty result gives "take/" and the current Unix time
// in milliseconds.
std::string branch_id_from_request(std::optional<std::string_view> requested);

// Removes every branch whose normalised id equals `normalized_id` (byte for byte);
// the others keep their order.
void branches_remove_id(std::vector<LocalHistoryBranch>& branches, std::string_view normalized_id);

}  // namespace kelvo::history
