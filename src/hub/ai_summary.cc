/*
 * Produces an AI summary for one file version and stores it with that version. The request is
 * described from the local history when the version is held there, else from the interface's
 * context; the answer is cleaned before anything is stored. The full command makes its network
 * call without a lock and takes the I/O lock only to store and count. The version can therefore
 * disappear between the two phases, which the storing step accepts as "not persisted".
 */
#include "hub/ai_summary.h"

#include <limits>

#include "base/io_error.h"
#include "base/record_kit/record_io.h"
#include "base/unicode_forms.h"
#include "base/utf8.h"
#include "cloud/cloud_errors.h"
#include "history/documents/file_history.h"
#include "history/location/storage_pools_config.h"
#include "history/versions/adapter_hint_summary.h"
#include "history/versions/version_annotation_edits.h"
#include "hub/ai_request.h"
#include "hub/hub_request.h"
#include "settings/app_preferences.h"
#include "settings/settings_commands.h"

namespace kelvo::hub {

namespace {

struct HubAiSummaryResponse {
  std::string summary;
};

}  // namespace
}  // namespace kelvo::hub

namespace kelvo::kit {
// A specialisation has to be declared in its template's namespace and before the first use that
// would instantiate it, so kelvo::hub is closed and reopened around this one, ahead of the
// read_json_text call below.
template <>
struct RecordSpec<hub::HubAiSummaryResponse> {
  using R = hub::HubAiSummaryResponse;
  static constexpr std::string_view name = "HubAiSummaryResponse";
  static constexpr auto fields = std::tuple{field("summary", &R::summary).required()};
};
}  // namespace kelvo::kit

namespace kelvo::hub {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Drops leading spaces, "#", "*", "-", ":" and bullets, then trims.
std::string without_leading_marks(std::string_view text) {
  constexpr std::string_view kBullet = "\xE2\x80\xA2";
  size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == ' ' || c == '#' || c == '*' || c == '-' || c == ':') {
      ++at;
    } else if (starts_with(text.substr(at), kBullet)) {
      // The bullet takes several bytes in UTF-8, so it is matched and skipped whole; stepping one
      // byte would leave a broken sequence at the front.
      at += kBullet.size();
    } else {
      break;
    }
  }
  return cloud::trimmed(text.substr(at));
}

// The version `version_id` as the file's history holds it, or none.
std::optional<history::LocalHistoryVersion> held_version(const AppState& state, std::string_view drive_id,
                                                         std::string_view file_name, std::string_view version_id) {
  // A bad file name, a history that cannot be opened and an unknown id all give none, so
  // ai_summary_request_body falls back to the context in each case. The version is returned by
  // value because the opened history ends with this function.
  auto key = history::FileKey::from_arg(file_name);
  if (!key.ok()) return std::nullopt;
  auto doc = history::FileHistory::open_for_read(state, drive_id, *key);
  if (!doc.ok()) return std::nullopt;
  for (const auto& v : doc->doc().versions) {
    if (v.id == version_id) return v;
  }
  return std::nullopt;
}

}  // namespace

std::string ai_file_extension(std::string_view file_name) {
  // The last component is isolated first so that a dot in a folder name is not taken: "a.b/README"
  // gives "", and "docs\Report.PDF" gives ".pdf". A name whose only dot comes first, such as
  // ".profile", gives "".
  const size_t sep = file_name.find_last_of("/\\");
  const std::string_view last = sep == std::string_view::npos ? file_name : file_name.substr(sep + 1);
  if (last == "..") return "";
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return "." + to_unicode_lower(last.substr(dot + 1));
}

// Works in three passes: marks out, white space folded, label off. "**Summary:** `Foo`  changed"
// becomes "Summary: Foo changed" after folding and "Foo changed" at the end.
std::string ai_summary_clean(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only pairs are dropped here; a single "*" stays in the text unless it is among the leading
    // marks.
    if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      ++i;
      continue;
    }
    // A space, not nothing, so that "a`b`c" does not run together; the folding below removes any
    // surplus.
    s.push_back(text[i] == '`' ? ' ' : text[i]);
  }
  std::string folded;
  for (std::string_view piece : split_unicode_whitespace(s)) {
    if (piece.empty()) continue;
    if (!folded.empty()) folded += ' ';
    folded += piece;
  }
  std::string out = without_leading_marks(folded);
  // Compared after folding, so a label with several spaces before its colon still matches the
  // one-space form. Marks are stripped on both sides of the label ("- Summary: - x" gives "x"),
  // and the break limits this to one label: "Summary: summary: x" gives "summary: x".
  for (std::string_view label : {"요약:", "요약 :", "변경 요약:", "Summary:", "summary:"}) {
    if (starts_with(out, label)) {
      out = without_leading_marks(std::string_view(out).substr(label.size()));
      break;
    }
  }
  return out;
}

Status ai_summary_context_check(const std::optional<AiSummaryUiContext>& context) {
  if (!context) return {};
  // Sizes are bytes of the untrimmed text, and the bound itself is allowed: 16384 passes, 16385
  // fails.
  if (context->change_summary && context->change_summary->size() > kMaxChangeSummaryBytes)
    return failure("invalid_input");
  if (context->semantic_labels) {
    if (context->semantic_labels->size() > kMaxContextLabels) return failure("invalid_input");
    for (const auto& label : *context->semantic_labels) {
      if (label.size() > kMaxContextLabelBytes) return failure("invalid_input");
    }
  }
  return {};
}

Result<HubAiSummaryRequest> ai_summary_request_body(const AppState& state, std::string_view drive_id,
                                                    std::string_view file_name, std::string_view version_id,
                                                    std::optional<std::string_view> locale,
                                                    const std::optional<AiSummaryUiContext>& context) {
  // Runs before the history lookup, so an oversized context fails even when the version is held
  // and the context would go unused.
  if (auto bounded = ai_summary_context_check(context); !bounded.ok()) return std::move(bounded).take_failure();
  HubAiSummaryRequest r;
  r.locale = ai_locale_normalize(locale);
  r.file_extension = ai_file_extension(file_name);
  if (auto v = held_version(state, drive_id, file_name, version_id)) {
    // A stored change summary is cut to the bound, not refused: 20000 bytes are sent as at most
    // 16384, whereas the same length in a context is "invalid_input".
    if (v->change_summary) r.change_summary = truncate_utf8_to(*v->change_summary, kMaxChangeSummaryBytes);
    if (v->semantic_operations) r.semantic_labels = history::adapter_hint_label_lines(*v->semantic_operations);
    r.semantic_mode = v->semantic_mode;
    r.reason = v->reason;
    return r;
  }
  // From here the version is not held. The context has no semantic mode, so that field stays
  // absent.
  const AiSummaryUiContext given = context.value_or(AiSummaryUiContext{});
  if (given.change_summary) {
    std::string t = cloud::trimmed(*given.change_summary);
    if (!t.empty()) r.change_summary = std::move(t);
  }
  if (given.semantic_labels) {
    for (const auto& label : *given.semantic_labels) {
      std::string t = cloud::trimmed(label);
      if (!t.empty()) r.semantic_labels.push_back(std::move(t));
    }
  }
  r.reason = given.reason ? cloud::trimmed(*given.reason) : "";
  if (r.reason.empty()) r.reason = "save";
  // The reason does not count as a description, since it has a default. A held version returned
  // earlier and so may be sent with neither a change summary nor labels.
  if (!r.change_summary && r.semantic_labels.empty()) return failure("ai_summary_version_not_found");
  return r;
}

Result<std::string> ai_version_summary_request(const AppState& state, std::string_view drive_id,
                                               std::string_view file_name, std::string_view version_id,
                                               std::optional<std::string_view> locale,
                                               const std::optional<AiSummaryUiContext>& context) {
  // Must come first: ai_hub_post_json does not look at the switch, and the body below reads the
  // file's history.
  if (!ai_services_enabled(state)) return failure("ai_summary_opt_in_required");
  auto body = ai_summary_request_body(state, drive_id, file_name, version_id, locale, context);
  if (!body.ok()) return std::move(body).take_failure();
  auto answer = ai_hub_post_json(state, "/api/desktop/ai/version-summary", ai_summary_request_to_json(*body),
                                 hub_request_times(state).ai_summary);
  if (!answer.ok()) return std::move(answer).take_failure();
  auto read = kit::read_json_text<HubAiSummaryResponse>(*answer);
  if (!read.ok()) return failure("ai_service_unavailable");
  std::string cleaned = ai_summary_clean(read->summary);
  // A text made only of marks, such as "** **", cleans to nothing; failing here keeps an empty
  // summary from being stored or counted.
  if (cleaned.empty()) return failure("ai_service_unavailable");
  return cleaned;
}

Result<AiSummaryResult> ai_summary_after_generate(const AppState& state, std::string_view drive_id,
                                                  std::string_view file_name, std::string_view version_id,
                                                  std::string_view summary) {
  AiSummaryResult result;
  result.summary = std::string(summary);
  const history::HistoryStoragePoolsConfig pools = history::load_history_storage_pools_config(state.root);
  auto stored = history::history_version_set_ai_summary(state, drive_id, file_name, version_id, summary, pools);
  if (stored.ok()) {
    result.persisted = true;
    result.version = std::move(*stored);
  } else if (stored.error().kind != IoErrorKind::not_found) {
    return failure(io_error_code(stored.error()));
  }
  const std::string month = ai_summary_current_month();
  auto counted = app_preferences_update(state.root, [&](AppPreferences& p) {
    // Rolled before the increment, so that this use falls under the current month.
    ai_summary_roll_month(p, month);
    if (p.ai_summary.usage_count < std::numeric_limits<uint32_t>::max()) ++p.ai_summary.usage_count;
    return true;
  });
  // The version may already hold its new summary at this point; a failed preferences save does not
  // undo that.
  if (!counted.ok()) return failure(counted.error().message);
  return result;
}

Result<AiSummaryResult> ai_summary_generate(const AppState& state, std::string_view drive_id,
                                            std::string_view file_name, std::string_view version_id,
                                            std::optional<std::string_view> locale,
                                            const std::optional<AiSummaryUiContext>& context) {
  auto summary = ai_version_summary_request(state, drive_id, file_name, version_id, locale, context);
  if (!summary.ok()) return std::move(summary).take_failure();
  // Taken only after the answer is in, so a slow request does not block other holders of the lock.
  // The guard lives to the end of the function and so covers both the store and the count, as
  // ai_summary_after_generate requires.
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  return ai_summary_after_generate(state, drive_id, file_name, version_id, *summary);
}

std::string ai_summary_request_to_json(const HubAiSummaryRequest& request) { return kit::to_json_compact(request); }

std::string ai_summary_result_to_json(const AiSummaryResult& result) { return kit::to_json_compact(result); }

}  // namespace kelvo::hub
