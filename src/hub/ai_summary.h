// AI summaries of local versions: what is sent to the hub's AI service for one
// version, how the text that comes back is cleaned, and how it is stored with the
// version.
//
// What a request sends (and nothing else): the locale ("en" or "ko"), the file name's
// extension, the version's change summary, the labels of its semantic operations, its
// semantic mode and its save reason; never the file's name, path or content. Nothing
// is sent while the user's switch is off.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_state.h"
#include "history/records/local_history_version.h"

namespace kelvo::hub {

// The interface's own description of a version, used only when the version is not in
// the local history. Bounds: at most 64 labels of at most 256 bytes, a change summary
// of at most 16 KiB (else "invalid_input", nothing sent).
struct AiSummaryUiContext {
  std::optional<std::string> change_summary;
  std::optional<std::vector<std::string>> semantic_labels;
  std::optional<std::string> reason;
};

inline constexpr size_t kMaxContextLabels = 64;
inline constexpr size_t kMaxContextLabelBytes = 256;
inline constexpr size_t kMaxChangeSummaryBytes = 16384;

// The body of a summary request, written with every key in this order.
struct HubAiSummaryRequest {
  std::string locale;
  std::string file_extension;
  std::optional<std::string> change_summary;
  std::vector<std::string> semantic_labels;
  std::optional<std::string> semantic_mode;
  std::string reason;
};

// What storing a summary gives the interface.
struct AiSummaryResult {
  std::string summary;
  bool persisted = false;
  std::optional<history::LocalHistoryVersion> version;
};

// "." and the lower-cased text after the last "." of the last path component ("/" or
// "\" separated); "" when that component has no "." past its first byte or is "..";
// "." for a name ending in ".".
std::string ai_file_extension(std::string_view file_name);

// The summary without Markdown emphasis, backticks, folded white space, leading
// bullets and one leading "요약:", "요약 :", "변경 요약:", "Summary:" or "summary:"
// label. May be empty.
std::string ai_summary_clean(std::string_view text);

// "invalid_input" for a context past the bounds above; nothing else is looked at.
Status ai_summary_context_check(const std::optional<AiSummaryUiContext>& context);

// The request body for a version: from the version when the file's history holds it
// (the context unused), else from the context. Errors: "ai_summary_version_not_found"
// (not held and the context gives no change summary and no label), "invalid_input"
// (a context past its bounds).
Result<HubAiSummaryRequest> ai_summary_request_body(const AppState& state, std::string_view drive_id,
                                                    std::string_view file_name, std::string_view version_id,
                                                    std::optional<std::string_view> locale,
                                                    const std::optional<AiSummaryUiContext>& context);

// The cleaned summary of one version, asked of POST /api/desktop/ai/version-summary
// (45 s). Holds no lock. Errors: "ai_summary_opt_in_required" (switch off, nothing
// read or sent), ai_summary_request_body's, ai_hub_post_json's (ai_request.h),
// "ai_service_unavailable" for an answer without a string `summary` or one that
// cleans to nothing.
Result<std::string> ai_version_summary_request(const AppState& state, std::string_view drive_id,
                                               std::string_view file_name, std::string_view version_id,
                                               std::optional<std::string_view> locale,
                                               const std::optional<AiSummaryUiContext>& context);

// Stores `summary` as the version's aiSummary and counts the month's use (one
// load-change-save of the preferences under their lock, the month rolled first; the
// count stops at 4294967295). The caller holds the I/O lock. A file or version not
// found stores nothing and still counts (persisted false, no version). Errors: the
// version store's io_error_code for another failure; a failed preferences save's own
// message.
Result<AiSummaryResult> ai_summary_after_generate(const AppState& state, std::string_view drive_id,
                                                  std::string_view file_name, std::string_view version_id,
                                                  std::string_view summary);

// The whole summary command: ai_version_summary_request without a lock, then under
// the I/O lock ai_summary_after_generate. "io_error" when the lock is broken (the
// summary is lost).
Result<AiSummaryResult> ai_summary_generate(const AppState& state, std::string_view drive_id,
                                            std::string_view file_name, std::string_view version_id,
                                            std::optional<std::string_view> locale,
                                            const std::optional<AiSummaryUiContext>& context);

// Compact JSON of the request body and of the result (the version in its own JSON form,
// or null).
std::string ai_summary_request_to_json(const HubAiSummaryRequest& request);
std::string ai_summary_result_to_json(const AiSummaryResult& result);

}  // namespace kelvo::hub

namespace kelvo::kit {

template <>
struct RecordSpec<hub::AiSummaryUiContext> {
  using R = hub::AiSummaryUiContext;
  static constexpr std::string_view name = "AiSummaryUiContext";
  static constexpr auto fields = std::tuple{
      field("changeSummary", &R::change_summary).optional(),
      field("semanticLabels", &R::semantic_labels).optional(),
      field("reason", &R::reason).optional(),
  };
};

template <>
struct RecordSpec<hub::HubAiSummaryRequest> {
  using R = hub::HubAiSummaryRequest;
  static constexpr std::string_view name = "HubAiSummaryRequest";
  static constexpr auto fields = std::tuple{
      field("locale", &R::locale),
      field("fileExtension", &R::file_extension),
      field("changeSummary", &R::change_summary),
      field("semanticLabels", &R::semantic_labels),
      field("semanticMode", &R::semantic_mode),
      field("reason", &R::reason),
  };
};

template <>
struct RecordSpec<hub::AiSummaryResult> {
  using R = hub::AiSummaryResult;
  static constexpr std::string_view name = "AiSummaryResult";
  static constexpr auto fields = std::tuple{
      field("summary", &R::summary),
      field("persisted", &R::persisted),
      field("version", &R::version),
  };
};

}  // namespace kelvo::kit
