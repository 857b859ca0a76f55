// OpenContext: the stored version that the user last opened in its application, kept
// alone in Metadata/OpenContext.json.
//
// Read with kit::read_json_text<OpenContext>, written with kit::to_json_pretty (all
// eight keys, always; no compact form is used). The declared load limits are the
// loader's cuts (kit::apply_load_limits).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/record_kit/fields.h"

namespace kelvo::history {

inline constexpr std::string_view kOpenContextRel = "Metadata/OpenContext.json";
// A larger file is moved aside by the loader ("open_context_json_too_large").
inline constexpr uint64_t kOpenContextMaxBytes = 786432;
// A context older than this (ms) counts as absent.
inline constexpr uint64_t kOpenContextFreshMs = 28800000;

struct OpenContext {
  std::string drive_id;
  std::string file_name;  // the file-name key, "/" separators
  uint64_t opened_at_ms = 0;
  std::string opened_from_version_id;
  std::string branch_id;
  std::string opened_path;
  bool ignore_initial_materialization_write = false;
  std::string stable_file_id;

  bool operator==(const OpenContext&) const = default;
};

// True while `now_ms` - opened_at_ms is at most kOpenContextFreshMs; a time in the
// future counts as age 0.
bool open_context_is_fresh(const OpenContext& context, uint64_t now_ms);

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::OpenContext> {
  using R = history::OpenContext;
  static constexpr std::string_view name = "OpenContext";
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id).required().cut_to(8192),
      field("fileName", &R::file_name).required().cut_to(262144),
      field("openedAtMs", &R::opened_at_ms).required(),
      field("openedFromVersionId", &R::opened_from_version_id).cut_to(8192),
      field("branchId", &R::branch_id).cut_to(8192),
      field("openedPath", &R::opened_path).cut_to(262144),
      field("ignoreInitialMaterializationWrite", &R::ignore_initial_materialization_write),
      field("stableFileId", &R::stable_file_id).cut_to(256),
  };
};

}  // namespace kelvo::kit
