/*
 * Finds the document an AutoRecover copy belongs to by comparing file name stems, then hands the
 * copy to a recording function. The version opened from the history is tried first and the recent
 * files after it, and the reason string keeps which of the two matched. The copy's content is not
 * read here: its descriptor is passed on in the request. No state is kept between calls.
 */
#include "watch/autorecover_capture.h"

#include "base/text.h"
#include "base/utf8.h"
#include "capture/record_local_version.h"
#include "history/index/recent_files_listing.h"
#include "history/opened_copies/open_context.h"
#include "history/records/open_version_context.h"

namespace kelvo::watch {

namespace {

// Splits at both separators, so "C:\work\a.psd" and "/work/a.psd" both give "a.psd". A path that
// ends in a separator gives an empty name.
std::string_view autorecover_last_component(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::string> lowercase_file_stem(std::string_view path) {
  const std::string_view name = autorecover_last_component(path);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (!is_valid_utf8(name)) return std::nullopt;
  const size_t dot = name.rfind('.');
  // Only the last dot counts: "Poster.v2.PSD" gives "poster.v2", while ".psd" stays whole.
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  return ascii_lower(stem);
}

bool is_autorecover_document_name(std::string_view name) {
  name = autorecover_last_component(name);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string extension = ascii_lower(name.substr(dot + 1));
  return extension == "psd" || extension == "psb";
}

bool autorecover_stems_match(std::string_view a, std::string_view b) {
  // Every string starts with the empty one, so without this test an empty stem would match any
  // document.
  if (a.empty() || b.empty()) return false;
  return a.starts_with(b) || b.starts_with(a);
}

std::optional<AutoRecoverTarget> adobe_autorecover_target(const AppState& state, std::string_view copy_name) {
  const std::optional<std::string> stem = lowercase_file_stem(copy_name);
  if (!stem) return std::nullopt;
  if (auto context = history::open_context_load(state); context.ok()) {
    const uint64_t now = unix_ms_from(state.services->clock->wall_now());
    const std::optional<std::string> opened = lowercase_file_stem(context->file_name);
    // All three conditions must hold. A stale or unmatched context, like one that failed to load,
    // falls through to the recent files.
    if (history::open_context_is_fresh(*context, now) && opened && autorecover_stems_match(*opened, *stem)) {
      return AutoRecoverTarget{context->drive_id, context->file_name, "adobe_autorecover"};
    }
  }
  auto recent = history::history_list_recent_files_core(state, std::nullopt, kAutoRecoverRecentFiles);
  if (!recent.ok()) return std::nullopt;
  // The first match in list order wins, not the longest one.
  for (const history::RecentFileItem& item : *recent) {
    const std::string& name = item.file_name;  // a key: white space at its ends is the name's
    if (name.empty()) continue;
    const std::optional<std::string> item_stem = lowercase_file_stem(name);
    if (item_stem && autorecover_stems_match(*item_stem, *stem)) {
      return AutoRecoverTarget{item.drive_id, name, "adobe_autorecover_orphan"};
    }
  }
  return std::nullopt;
}

std::optional<IoResult<capture::RecordedCheckpoint>> adobe_autorecover_capture(const AppState& state,
                                                                               std::string_view copy_name, int fd,
                                                                               uint64_t saved_at_ms,
                                                                               const VersionCapture& record) {
  // The two layers of the result differ: an empty optional means no document matched and `record`
  // was not called, while an error inside it comes from `record`.
  std::optional<AutoRecoverTarget> target = adobe_autorecover_target(state, copy_name);
  if (!target) return std::nullopt;
  capture::RecordVersionRequest request;
  request.drive_id = target->drive_id;
  request.file_name = target->file_name;
  request.reason = target->reason;
  request.source_fd = fd;
  request.saved_at_ms = saved_at_ms;
  return record(state, request);
}

}  // namespace kelvo::watch
