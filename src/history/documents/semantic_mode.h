// What the program can reason about in a tracked file, decided by its name: the
// semantic mode of its versions ("full" for text-like formats, "adapter" for PSD and
// PSB, "none" otherwise), the format hint of full-mode files, and whether two versions
// can be compared as text.
//
// The name is always the history document's fileName (the tracked file), never a
// snapshot path. Nothing here does I/O or fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "analysis/file_extension.h"
#include "analysis/text_comparable_file.h"
#include "history/records/local_history_version.h"

namespace kelvo::history {

// The extension rule and the text-comparison test live with the comparisons
// (analysis/file_extension.h, analysis/text_comparable_file.h).
using analysis::file_name_extension;
using analysis::is_text_comparable_file;
using analysis::is_text_file_extension;

// "adapter" for psd and psb; "full" for the formats of the format table and for c, h,
// m, cc, go, kt, mm, py, rb, rs, sh, cpp, csv, env, hpp, kts, log, php, sql, tsv, zsh,
// bash, java, plist, swift, gitignore; "none" for anything else and no extension.
std::string_view semantic_mode_for_file(std::string_view file_name);

// The format name of the file's extension in the format table (113 extensions, 88
// formats: "markdown" for md, "hcl" for tf, hcl and tfvars, ...), or none.
std::optional<std::string_view> format_for_file(std::string_view file_name);

// The operation list with the file's format hint: `existing` when it holds at least one
// value, else a list of one file snapshot operation; when the file has a format and
// the list holds no object with opType "structured_data_hint" and an equal "format",
// the hint {"format", "opType": "structured_data_hint", "schema": 1, "source":
// "tier_infer"} is appended.
std::vector<nlohmann::json> format_hint_for_file(std::string_view file_name,
                                                 std::optional<std::vector<nlohmann::json>> existing);

// Sets the version's semanticMode, semanticOperations and changeSummary from the file
// name. "full" always becomes "full" with the format hint list; "adapter" becomes
// "adapter" with a layered-document hint when it had no list; "none" only fills an
// absent or empty mode (a stored mode stays). Then the list is bounded
// (json_object_list_bounded; empty means absent) and changeSummary becomes
// adapter_hint_summary_lines of it with three labels.
void version_infer_semantic_mode(std::string_view file_name, LocalHistoryVersion& version);

// What a file's name decides for every version of it, worked out once: its semantic
// mode and format, and the bounded operation list (with its change summary) that a
// version without a list of its own receives.
struct SemanticInference {
  std::string_view mode;                   // "full", "adapter" or "none"
  std::optional<std::string_view> format;  // full mode's format hint
  // Full and adapter modes; the versions that take it share it (kit::OptionalBox).
  kit::OptionalBox<std::vector<nlohmann::json>> default_operations;
  std::optional<std::string> default_summary;
};

// The inference for versions of `file_name`.
SemanticInference semantic_inference_for_file(std::string_view file_name);

// Does to `version` what version_infer_semantic_mode does for the file `inference` was
// made for.
void version_apply_semantic_inference(const SemanticInference& inference, LocalHistoryVersion& version);

}  // namespace kelvo::history
