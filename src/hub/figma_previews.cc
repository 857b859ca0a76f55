/*
 * Finds the preview of a captured Figma version and fetches its image. `figma_preview_png_base64`
 * drives the rest: it tries the caller's address, then builds a list of possible version ids and
 * asks `figma_preview_get` about them one at a time. The first id the hub does not answer with
 * "snapshot_not_found" settles the outcome, either with an image or an error. The id helpers work
 * on trimmed text and hand it back unchanged when it does not have the expected shape.
 */
#include "hub/figma_previews.h"

#include "base/base64.h"
#include "base/text.h"
#include "base/url_encoding.h"
#include "cloud/cloud_client.h"
#include "cloud/cloud_errors.h"
#include "cloud/cloud_http.h"
#include "hub/hub_request.h"

namespace kelvo::hub {

namespace {

// Keeps empty parts, so "a::b" gives "a", "" and "b". Even empty text gives one part, which means
// the result is never empty and `back()` on it is valid.
std::vector<std::string> split_colons(std::string_view text) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (true) {
    const size_t colon = text.find(':', at);
    parts.emplace_back(text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  return parts;
}

// Takes the half-open range from `from` up to but not including `to`; an empty range gives "".
std::string joined(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ':';
    out += parts[i];
  }
  return out;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace

Result<FigmaVersionPreview> figma_preview_get(const AppState& state, std::string_view file_key,
                                              std::string_view version_id) {
  const std::string key = cloud::trimmed(file_key);
  const std::string version = cloud::trimmed(version_id);
  if (key.empty() || version.empty()) return failure("fileKey_and_versionId_required");
  if (key.size() > kMaxFigmaIdBytes || version.size() > kMaxFigmaIdBytes) return failure("invalid_input");
  auto answer = figma_hub_get_json(state, "/api/desktop/figma/preview?fileKey=" + url_path_segment_encode(key) +
                                              "&versionId=" + url_path_segment_encode(version));
  if (!answer.ok()) return std::move(answer).take_failure();
  auto value = hub_json_value(answer->body);
  if (!value) return failure("figma_hub_unavailable");
  if (answer->status < 200 || answer->status > 299) {
    // The hub's own code passes through unchanged, which lets "snapshot_not_found" reach the
    // candidate loop in `figma_preview_png_base64`.
    if (auto code = hub_error_code(answer->body)) return failure(*code);
    return failure("figma_hub_unavailable");
  }
  FigmaVersionPreview p;
  p.ok = hub_true_member(*value, "ok");
  p.file_key = hub_string_member(*value, "fileKey").value_or(key);
  p.version_id = hub_string_member(*value, "versionId").value_or(version);
  p.preview_url = hub_string_member(*value, "previewUrl");
  p.render_png_url = p.preview_url;
  p.archive_status = hub_string_member(*value, "archiveStatus");
  p.restore_tier = hub_string_member(*value, "restoreTier");
  return p;
}

Result<std::string> figma_preview_png_download(const AppState& state, std::string_view address) {
  const std::string url = cloud::trimmed(address);
  if (url.empty()) return failure("invalid_input");
  // Tested before `url_allowed` so that another scheme answers "invalid_input", while a refused
  // http address answers "insecure_url".
  if (!starts_with_ignoring_case(url, "https://") && !starts_with_ignoring_case(url, "http://"))
    return failure("invalid_input");
  // Plain http only to this machine; the transport refuses it too ("insecure_url").
  if (!cloud::url_allowed(url)) return failure("insecure_url");
  cloud::CloudClient* client = cloud::find_cloud_client(state);
  if (client == nullptr) return failure("network_error");
  cloud::Exchange e;
  e.method = "GET";
  e.url = url;
  // The client supplies its time limits here; the request itself goes through `cloud::send`. A
  // connect time set for hub requests replaces the one in those limits.
  e.limits = client->limits().hub;
  if (auto connect = hub_request_times(state).connect) e.limits.connect = *connect;
  e.cap = kPreviewImageCap;
  auto answer = cloud::send(e);
  if (!answer.ok()) return std::move(answer).take_failure();
  if (!answer->ok()) return failure("preview_http_status");
  if (answer->body.empty()) return failure("preview_empty");
  return base64_encode(answer->body);
}

std::string figma_version_id_candidate(std::string_view text) {
  const std::string t = cloud::trimmed(text);
  if (t.rfind("figma:", 0) != 0) return t;
  const auto parts = split_colons(t);
  if (parts.size() < 4) return t;
  // "figma:F:12:34:1700000000" has five parts, so parts 2 and 3 are joined to "12:34". The fewest
  // allowed, four, leaves a single part: "figma:F:9:1" gives "9".
  return joined(parts, 2, parts.size() - 1);
}

std::string figma_version_id_strip_stamp(std::string_view text) {
  const std::string t = cloud::trimmed(text);
  if (t.empty()) return t;
  const auto parts = split_colons(t);
  if (parts.size() < 2) return t;
  const std::string& last = parts.back();
  // A short last part belongs to the id: "12:34" stays whole, while "12:34:1700000000" becomes
  // "12:34".
  if (last.size() < 10) return t;
  for (char c : last) {
    if (c < '0' || c > '9') return t;
  }
  return joined(parts, 0, parts.size() - 1);
}

void version_id_candidates_push(std::vector<std::string>& list, std::string_view text) {
  std::string t = cloud::trimmed(text);
  if (t.empty()) return;
  for (const auto& known : list) {
    if (known == t) return;
  }
  list.push_back(std::move(t));
}

Result<std::string> figma_preview_png_base64(const AppState& state, std::string_view file_key,
                                             std::string_view version_id, std::optional<std::string_view> preview_url,
                                             const std::vector<std::string>& candidates) {
  const std::string key = cloud::trimmed(file_key);
  const std::string version = cloud::trimmed(version_id);
  if (key.empty() || version.empty()) return failure("fileKey_and_versionId_required");
  if (candidates.size() > kMaxVersionIdCandidates || key.size() > kMaxFigmaIdBytes || version.size() > kMaxFigmaIdBytes)
    return failure("invalid_input");
  for (const auto& c : candidates) {
    // Checked up front, because an overlong id would otherwise make `figma_preview_get` fail with
    // "invalid_input" partway through the lookups.
    if (cloud::trimmed(c).size() > kMaxFigmaIdBytes) return failure("invalid_input");
  }
  if (preview_url && !cloud::trimmed(*preview_url).empty()) {
    // A failed download is not returned, and control falls through to the lookups.
    if (auto image = figma_preview_png_download(state, *preview_url); image.ok()) return image;
  }
  std::vector<std::string> list;
  // Order is priority: the caller's ids come before those derived from `version`. For
  // "figma:F:12:34:1700000000" the derived entries are the id itself, "12:34" and "figma:F:12:34";
  // stripping "12:34" changes nothing, so that repeat is dropped. With 16 caller candidates there
  // are at most 20 lookups.
  for (const auto& c : candidates) version_id_candidates_push(list, c);
  version_id_candidates_push(list, version);
  const std::string derived = figma_version_id_candidate(version);
  version_id_candidates_push(list, derived);
  version_id_candidates_push(list, figma_version_id_strip_stamp(version));
  version_id_candidates_push(list, figma_version_id_strip_stamp(derived));

  for (const auto& candidate : list) {
    auto preview = figma_preview_get(state, key, candidate);
    if (!preview.ok()) {
      // An unknown id moves on to the next candidate; another error, such as a network failure,
      // ends the search at once.
      if (preview.error() == "snapshot_not_found") continue;
      return std::move(preview).take_failure();
    }
    if (preview->preview_url && !cloud::trimmed(*preview->preview_url).empty()) {
      if (auto image = figma_preview_png_download(state, *preview->preview_url); image.ok()) return image;
    }
    // Reached when the hub knew this id but gave no address or the download failed. Later
    // candidates are not tried.
    return failure(preview->ok ? "preview_url_missing" : "preview_not_ready");
  }
  return failure("snapshot_not_found");
}

}  // namespace kelvo::hub
