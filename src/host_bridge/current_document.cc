/*
 * Works out which tracked document a request or a document-state report means.
 * resolve_current_document answers a request from the named pair, the reported path or the stored
 * context, and its answer passes through checked_pair. sync_open_context_with_host_document
 * updates the stored context instead: it tries the path, then the title, then an ephemeral name,
 * and stops at the first step that settles the matter. A pending merge can end the sync early, so
 * that its document's context is not replaced.
 */
#include "host_bridge/current_document.h"

#include <algorithm>
#include <cctype>
#include <tuple>

#include "base/text.h"
#include "base/unicode_forms.h"
#include "base/utf8.h"
#include "core/argument_types.h"
#include "drives/drive_registry.h"
#include "history/documents/document_get.h"
#include "history/index/recent_files_listing.h"
#include "history/opened_copies/open_context.h"
#include "host_bridge/host_request_helpers.h"
#include "host_bridge/pending_merge_session.h"

namespace kelvo {

namespace {

constexpr size_t kRecentFilesSearched = 500;
constexpr size_t kSafeIdMaxChars = 128;

// The trimmed text, none when absent or blank; "invalid_input" over `limit` bytes or
// holding a control character.
Result<std::optional<std::string>> host_optional_text(const std::optional<std::string>& text, size_t limit) {
  // Absent and blank both give success with no value, so callers must test the inner optional too.
  // The limit counts the trimmed bytes; white space around the text does not use it up.
  if (!text) return std::optional<std::string>{};
  const std::string_view trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::optional<std::string>{};
  if (trimmed.size() > limit) return failure("invalid_input");
  if (auto checked = check_host_text(trimmed); !checked.ok()) return std::move(checked).take_failure();
  return std::optional<std::string>(std::string(trimmed));
}

Result<TrackedFile> checked_pair(std::string_view drive_id, std::string_view file_name) {
  const std::string_view drive = trim_unicode_whitespace(drive_id);
  const std::string_view file = trim_unicode_whitespace(file_name);
  // A blank member is an error here, unlike in host_optional_text. Pairs read from the context or
  // found by path pass through here as well, so stored names meet the same rules as a request's.
  if (drive.empty() || file.empty() || drive.size() > kMaxIdBytes || file.size() > kMaxPathBytes) {
    return failure("invalid_input");
  }
  if (auto checked = check_host_text(drive); !checked.ok()) return std::move(checked).take_failure();
  if (auto checked = check_host_file_name(file); !checked.ok()) return std::move(checked).take_failure();
  return TrackedFile{std::string(drive), std::string(file)};
}

Status io_status(const IoStatus& status) {
  if (!status.ok()) return failure(io_error_code(status.error()));
  return {};
}

Status set_opened_path(const AppState& state, std::string_view path) {
  auto set = history::open_context_set_opened_path(state, path);
  if (!set.ok()) return failure(io_error_code(set.error()));
  return {};
}

Status begin_context(const AppState& state, std::string_view drive_id, std::string_view file_name,
                     std::string_view opened_path) {
  const std::optional<std::string> stable = stable_file_id_for_document(state, drive_id, file_name);
  // This view points into `stable`, which must therefore live until open_context_begin returns.
  std::optional<std::string_view> id;
  if (stable) id = *stable;
  return io_status(history::open_context_begin(state, drive_id, file_name, "", opened_path, id));
}

// Step 3 of the sync: a reported path. True when it settled the context.
Result<bool> sync_by_path(const AppState& state, const std::string& path) {
  // The cases run from the least change to the most: the same opened path writes nothing, the same
  // file at another path updates only the opened path, and an open copy rebinds the context. If
  // none applies, the path is looked up among the tracked files.
  if (auto context = open_context_load_fresh(state)) {
    if (context_names_document(*context) && history::paths_equal_normalized(context->opened_path, path)) return true;
    const bool same_file = history::open_context_for_path(state, path).has_value() ||
                           host_path_matches_file(context->file_name, path);
    if (same_file) {
      if (auto set = set_opened_path(state, path); !set.ok()) return std::move(set).take_failure();
      return true;
    }
    if (host_path_is_cloud_open_copy(*context, path)) {
      if (auto rebound = open_context_rebind_to_host_path(state, *context, path); !rebound.ok()) {
        return std::move(rebound).take_failure();
      }
      return true;
    }
  }
  auto located = locate_tracked_file_by_path(state, path);
  if (!located.ok()) return std::move(located).take_failure();
  if (!*located) return false;
  const std::string name = strip_open_copy_marker((*located)->file_name);
  // The located file may still be the context's document, so the context is compared again, now
  // with the tracked name without its open-copy marker as well as with the path. Only when neither
  // fits does begin_context start a new one.
  if (auto context = open_context_load_fresh(state)) {
    if (host_path_matches_file(context->file_name, name) || host_path_matches_file(context->file_name, path)) {
      if (auto set = set_opened_path(state, path); !set.ok()) return std::move(set).take_failure();
      return true;
    }
    if (host_path_is_cloud_open_copy(*context, name) || host_path_is_cloud_open_copy(*context, path)) {
      if (auto rebound = open_context_rebind_to_host_path(state, *context, path); !rebound.ok()) {
        return std::move(rebound).take_failure();
      }
      return true;
    }
  }
  if (auto begun = begin_context(state, (*located)->drive_id, name, path); !begun.ok()) {
    return std::move(begun).take_failure();
  }
  return true;
}

// Step 4 of the sync: a reported title. True when it settled the context.
Result<bool> sync_by_title(const AppState& state, const std::string& title) {
  if (auto context = open_context_load_fresh(state)) {
    // A title that already fits the context settles the sync without a write, and the recent files
    // are not searched.
    if (host_path_matches_file(context->file_name, title) || host_path_is_cloud_open_copy(*context, title)) return true;
  }
  // find_recent_file_by_name lower-cases only the items' names, so the title must be reduced to
  // the same form first: "Poster.PSD" becomes "poster.psd".
  const std::string wanted = to_unicode_lower(strip_open_copy_marker(host_path_base_name(title)));
  if (wanted.empty()) return false;
  auto items = history::history_list_recent_files_core(state, std::nullopt, kRecentFilesSearched);
  if (!items.ok()) return failure(io_error_code(items.error()));
  const history::RecentFileItem* item = find_recent_file_by_name(*items, wanted);
  if (item == nullptr) return false;
  // A recent file with an unacceptable name or without readable history is no error. The title
  // merely settles nothing, and the sync goes on to its unsaved-document step.
  if (!check_host_file_name(item->file_name).ok()) return false;
  if (!history::local_history_get(state, item->drive_id, item->file_name, {}).ok()) return false;
  if (auto begun = begin_context(state, item->drive_id, item->file_name, ""); !begun.ok()) {
    return std::move(begun).take_failure();
  }
  return true;
}

}  // namespace

Result<TrackedFile> resolve_current_document(const AppState& state, const std::optional<std::string>& drive_id,
                                             const std::optional<std::string>& file_name,
                                             const std::optional<std::string>& current_path) {
  auto drive = host_optional_text(drive_id, kMaxIdBytes);
  if (!drive.ok()) return std::move(drive).take_failure();
  auto file = host_optional_text(file_name, kMaxPathBytes);
  if (!file.ok()) return std::move(file).take_failure();
  // The pair counts only when complete: a drive id without a file name is passed over, and the
  // path or the context decides. Both texts were checked by then, so a malformed one fails the
  // request even when it stands alone.
  if (*drive && *file) return checked_pair(**drive, **file);
  auto path = host_optional_text(current_path, kMaxPathBytes);
  if (!path.ok()) return std::move(path).take_failure();
  if (!*path) {
    auto context = open_context_load_fresh(state);
    if (!context) return failure("open_context_required");
    return checked_pair(context->drive_id, context->file_name);
  }
  auto located = locate_tracked_file_by_path(state, **path);
  if (!located.ok()) return std::move(located).take_failure();
  if (*located) return checked_pair((*located)->drive_id, (*located)->file_name);
  auto context = open_context_load_fresh(state);
  // The context answers for a path only when its opened path matches, so a context left from
  // another document is not taken for the reported one.
  if (context && history::open_context_matches_opened_path(*context, **path, *state.services->clock)) {
    return checked_pair(context->drive_id, context->file_name);
  }
  return failure("current_document_not_tracked");
}

Status sync_open_context_with_host_document(const AppState& state, const HostDocumentReport& report) {
  auto path = host_optional_text(report.active_document_path, kMaxPathBytes);
  if (!path.ok()) return std::move(path).take_failure();
  const auto present = [](const std::optional<std::string>& t) { return t && !trim_unicode_whitespace(*t).empty(); };
  // A report with four blank texts changes nothing. Only blankness is tested here; length and
  // control characters are checked later, when a text is used. A report with nothing but the saved
  // text gets past this test but ends without an id below.
  if (!*path && !present(report.photoshop_document_id) && !present(report.photoshop_document_title) &&
      !present(report.photoshop_document_saved)) {
    return {};
  }
  if (*path) {
    // Returning here skips the title step too, so a merge's reference copy cannot draw the context
    // to another document by its name.
    if (document_is_pending_merge_target(state, *path, false)) return {};
    auto settled = sync_by_path(state, **path);
    if (!settled.ok()) return std::move(settled).take_failure();
    if (*settled) return {};
  }
  auto title = host_optional_text(report.photoshop_document_title, kMaxPathBytes);
  if (!title.ok()) return std::move(title).take_failure();
  if (*title) {
    auto settled = sync_by_title(state, **title);
    if (!settled.ok()) return std::move(settled).take_failure();
    if (*settled) return {};
  }
  // A saved document that neither path nor title could match gets no ephemeral context; that is
  // kept for unsaved ones.
  if (parse_truthy_text(report.photoshop_document_saved)) return {};
  // No path is given here, so a fresh context for the merge's document is enough to stop; going on
  // would replace that context with an ephemeral one.
  if (document_is_pending_merge_target(state, std::nullopt, true)) return {};
  auto id = host_optional_text(report.photoshop_document_id, kMaxIdBytes);
  if (!id.ok()) return std::move(id).take_failure();
  if (!*id) return {};
  return ephemeral_context_for_unsaved_document(state, **id);
}

std::string ephemeral_file_name(std::string_view document_id) {
  std::string safe;
  for (char c : trim_unicode_whitespace(document_id)) {
    const unsigned char u = static_cast<unsigned char>(c);
    // isalnum is undefined for negative values, hence the unsigned copy, and the 0x80 test keeps
    // the result independent of the locale. The id "12/a b" gives "_kelvo/unsaved/ps-12ab.psd".
    if (u < 0x80 && (std::isalnum(u) || c == '_' || c == '-')) {
      safe.push_back(c);
      if (safe.size() == kSafeIdMaxChars) break;
    }
  }
  if (safe.empty()) safe = "unknown";
  return "_kelvo/unsaved/ps-" + safe + ".psd";
}

Status ephemeral_context_for_unsaved_document(const AppState& state, std::string_view document_id) {
  const std::string name = ephemeral_file_name(document_id);
  if (auto ensured = ensure_drives_file(state.root); !ensured.ok()) return failure(io_error_code(ensured.error()));
  auto drives = load_drives(state.root);
  if (!drives.ok()) return failure(io_error_code(drives.error()));
  // The pointers refer to elements of `drives`, which must stay alive and unchanged until the
  // context is written.
  std::vector<const Drive*> usable;
  for (const Drive& d : *drives) {
    if (d.local_mount_path && !trim_unicode_whitespace(*d.local_mount_path).empty()) usable.push_back(&d);
  }
  std::stable_sort(usable.begin(), usable.end(), [](const Drive* a, const Drive* b) {
    const auto key = [](const Drive* d) {
      // False sorts before true, so each "!=" puts the wanted value first. Type outweighs status:
      // an offline local drive comes before an online drive of another type, and the id decides
      // only when both agree.
      return std::tuple(ascii_lower(d->type) != "local", ascii_lower(d->status) != "online", std::string_view(d->id));
    };
    return key(a) < key(b);
  });
  if (usable.empty()) return failure("no_drive_for_ephemeral_context");
  return io_status(history::open_context_begin(state, usable.front()->id, name, "", "", std::nullopt));
}

const history::RecentFileItem* find_recent_file_by_name(const std::vector<history::RecentFileItem>& items,
                                                        std::string_view wanted) {
  // The result points into `items` and is valid only as long as that vector is. The first match
  // wins, so the list's order decides between equal base names in different folders.
  for (const history::RecentFileItem& item : items) {
    if (to_unicode_lower(host_path_base_name(item.file_name)) == wanted) return &item;
  }
  return nullptr;
}

bool document_is_pending_merge_target(const AppState& state, const std::optional<std::string>& host_path,
                                      bool by_context) {
  auto session = load_pending_session(state);
  // A session that cannot be read counts as no pending merge, so the sync then goes on as usual.
  if (!session.ok() || !*session) return false;
  if (!host_record_fresh(state, (*session)->prepared_at_ms)) return false;
  const auto context_for_session = [&]() -> std::optional<history::OpenContext> {
    auto context = open_context_load_fresh(state);
    if (!context) return std::nullopt;
    if (trim_unicode_whitespace(context->drive_id) != trim_unicode_whitespace((*session)->drive_id) ||
        trim_unicode_whitespace(context->file_name) != trim_unicode_whitespace((*session)->file_name)) {
      return std::nullopt;
    }
    return context;
  };
  if (host_path && !trim_unicode_whitespace(*host_path).empty()) {
    // The reference path needs no context to match. The opened path counts only through a fresh
    // context whose drive and file, both trimmed, are the session's.
    if (history::paths_equal_normalized((*session)->reference_path, *host_path)) return true;
    auto context = context_for_session();
    if (context && context_names_document(*context) &&
        history::paths_equal_normalized(context->opened_path, *host_path)) {
      return true;
    }
  }
  if (by_context) return context_for_session().has_value();
  return false;
}

}  // namespace kelvo
