/*
 * Lists one folder and, when the answer holds no entries, makes further attempts from strict to
 * lenient. Parsed requests come first, for the path and then its other forms; raw bodies are
 * fetched and scanned only after those stay empty. Each request takes its time limit from the
 * access's remaining time, so the attempts share one deadline. The first listing is kept as the
 * result to fall back on.
 */
#include "webdav/sync/folder_listing.h"

#include <cstdio>
#include <optional>
#include <string>

#include "core/data_paths.h"
#include "webdav/items/listing_merge.h"
#include "webdav/multistatus_href.h"
#include "webdav/propfind.h"
#include "webdav/propfind_request.h"
#include "webdav/webdav_url.h"

namespace kelvo::webdav {
namespace {

IoResult<std::vector<PropfindEntry>> propfind_within(const RemoteFolderAccess& access, std::string_view path) {
  auto within = remaining_time(access);
  if (!within.ok()) return std::move(within).take_failure();
  return webdav_propfind(access.server_url, access.mount_point, path, access.username, access.password, *within);
}

IoResult<std::string> raw_answer(const RemoteFolderAccess& access, std::string_view path) {
  auto within = remaining_time(access);
  if (!within.ok()) return std::move(within).take_failure();
  return webdav_propfind_folder(access.server_url, access.mount_point, path, access.username, access.password,
                                *within);
}

// The entries that the lenient scan finds in `body`, the answer for `path` sent to
// `folder_url`; none when it finds nothing. A find is logged.
std::optional<std::vector<PropfindEntry>> lenient_scan(std::string_view body, std::string_view folder_url,
                                                       std::string_view path) {
  const std::string base_path = normalize_dav_path(percent_decode_href(webdav_url_path(folder_url)));
  std::vector<PropfindEntry> found =
      webdav_lenient_href_scan(unfold_href_line_breaks(body), base_path, webdav_url_origin(folder_url));
  if (found.empty()) return std::nullopt;
  std::fprintf(stderr, "[sync] propfind_lenient_href_scan path=%s count=%zu\n", log_path_label(path).c_str(),
               propfind_entries_dedupe(found).size());
  return found;
}

// Asked before a retry so that a passed deadline ends the search with the first, empty answer
// instead of a timeout error.
bool past_deadline(const RemoteFolderAccess& access) { return !remaining_time(access).ok(); }

}  // namespace

IoResult<std::vector<PropfindEntry>> webdav_list_folder(const RemoteFolderAccess& access,
                                                        std::string_view folder_path) {
  const std::string_view trimmed = trim_folder_path(folder_path);
  auto listed = propfind_within(access, folder_path);
  if (!listed.ok()) return listed;
  if (listing_has_entries(*listed) || trimmed.empty()) return listed;

  const std::vector<std::string> forms = webdav_path_normal_forms(folder_path);
  // With two forms that both differ from the path, a folder that stays empty costs up to six
  // requests: one plus two parsed, then one plus two raw.
  for (const std::string& form : forms) {
    if (past_deadline(access)) return listed;
    auto again = propfind_within(access, form);
    if (again.ok() && listing_has_entries(*again)) return again;
  }
  // The regular answers named nothing: read the hrefs of the raw answers.
  if (past_deadline(access)) return listed;
  auto body = raw_answer(access, folder_path);
  // A failed raw request ends the search here as an empty folder, not as an error.
  if (!body.ok()) return std::vector<PropfindEntry>();
  // Built again because raw_answer returns only the body, and the scan needs the URL that body was
  // asked under.
  auto url = webdav_folder_url(access.server_url, access.mount_point, folder_path);
  if (!url.ok()) return std::move(url).take_failure();
  if (auto scanned = lenient_scan(*body, *url, folder_path)) return std::move(*scanned);
  for (const std::string& form : forms) {
    // A form equal to the path once trimmed leads to the same URL, whose raw answer was just
    // scanned.
    if (trim_folder_path(form) == trimmed) continue;
    if (past_deadline(access)) break;
    auto form_body = raw_answer(access, form);
    if (!form_body.ok()) continue;
    auto form_url = webdav_folder_url(access.server_url, access.mount_point, form);
    if (!form_url.ok()) continue;
    if (auto scanned = lenient_scan(*form_body, *form_url, form)) return std::move(*scanned);
  }
  return listed;
}

}  // namespace kelvo::webdav
