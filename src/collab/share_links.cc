/*
 * Creates, lists, reads and revokes share links by sending requests through client_share_request
 * and reading the answers into wire records, which client_share_link_from_owner_wire turns into
 * the interface's link record. Creation is the long path: arguments are checked, each requested
 * version is found in the local history, rendered and uploaded, and only then is the link posted
 * with the collected object keys. Marking the local version comes last, so a failure on the way
 * leaves no version marked as sent. One version that fails ends the whole creation.
 */
#include "collab/share_links.h"

#include <span>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cloud/cloud_client.h"
#include "cloud/cloud_errors.h"
#include "cloud/cloud_http.h"
#include "cloud/upload_answers.h"
#include "collab/collab_json.h"
#include "collab/share_session.h"
#include "collab/team_operations.h"
#include "collab/team_request.h"
#include "core/argument_checks.h"
#include "history/documents/file_history.h"
#include "history/documents/file_key.h"
#include "history/index/history_index_file.h"
#include "history/location/stable_file_ids.h"
#include "history/versions/timeline_events.h"
#include "history/versions/version_meta_update.h"
#include "previews/preview_acceptance.h"
#include "previews/preview_render_cache.h"
#include "settings/service_addresses.h"

namespace kelvo::collab {

namespace {

constexpr std::string_view kSnapshotSuffix = "__snapshot";
constexpr std::string_view kSharedMilestonePrefix = "클라이언트 공유:";

// Has no data members, so the single instance in renderer_of can serve several calls at once
// without sharing anything through it.
class ProgramPreviewRenderer final : public SharePreviewRenderer {
 public:
  Result<std::string> render(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                             const previews::VersionPreviewTarget& target, uint32_t max_px) override {
    // A missing or unacceptable stored picture is no error; the condition is just false and
    // control falls to the render below.
    if (auto stored = previews::read_stored_version_preview(state, pools, target, max_px);
        stored && previews::is_valid_preview_png(*stored, target.file_name))
      return std::move(*stored);
    auto rendered = previews::render_version_preview_cached(state, previews::PreviewRenderRequest{target, pools, max_px});
    if (!rendered.ok()) return rendered;
    // Nothing is left to fall back on here, so an unacceptable render is a failure.
    // create_client_share_link replaces this code, like that of other render failures, with its
    // own.
    if (!previews::is_valid_preview_png(*rendered, target.file_name)) return failure("preview_failed");
    return rendered;
  }
};

SharePreviewRenderer& renderer_of(const AppState& state) {
  static ProgramPreviewRenderer program_renderer;
  if (auto* installed = state.services->find<SharePreviewRenderer>()) return *installed;
  return program_renderer;
}

// Searches inside the code rather than comparing it whole, so a status set in longer text, as in
// "client_share_link_detail_http_404", is still found.
bool names_not_found(std::string_view code) {
  return code.find("404") != std::string_view::npos || code.find("not_found") != std::string_view::npos;
}

// The version an entry names: its exact id first; then the id without "__snapshot",
// or a version whose cloudVersionId (trimmed) is the entry or that short form.
const history::LocalHistoryVersion* resolve_entry(std::span<const history::LocalHistoryVersion> versions,
                                                  std::string_view entry) {
  // Runs over the whole list before any looser match, so a version whose own id ends in
  // "__snapshot" wins over an earlier one that only fits the short form.
  for (const auto& v : versions)
    if (v.id == entry) return &v;
  std::string_view short_form = entry;
  // The strict comparison leaves an entry that is nothing but the suffix whole, as cutting it
  // would give an empty id. "v7__snapshot" has 12 bytes against the suffix's 10 and becomes "v7".
  if (short_form.size() > kSnapshotSuffix.size() && short_form.ends_with(kSnapshotSuffix))
    short_form.remove_suffix(kSnapshotSuffix.size());
  // List order decides in this pass, not the kind of match: an earlier version found by cloud id
  // beats a later one with the short id. The pointer returned refers into the caller's list, which
  // must outlive it unchanged.
  for (const auto& v : versions) {
    if (v.id == short_form) return &v;
    if (v.cloud_version_id.has_value()) {
      const std::string cloud_id = cloud::trimmed(*v.cloud_version_id);
      if (!cloud_id.empty() && (cloud_id == entry || cloud_id == short_form)) return &v;
    }
  }
  return nullptr;
}

// Without this check a blank id would leave a request path ending in "share-links/", which names
// no single link.
Result<std::string> checked_share_id(std::string_view share_id) {
  std::string id = cloud::trimmed(share_id);
  if (id.empty()) return failure("invalid_input");
  return id;
}

}  // namespace

ClientShareLinkDto client_share_link_from_owner_wire(const ShareLinkOwnerWire& w) {
  ClientShareLinkDto d;
  d.share_id = w.share_id;
  d.public_token = w.public_token;
  d.review_path = w.review_path;
  d.title = w.title;
  d.message = w.message;
  d.stable_file_id = w.stable_file_id;
  d.file_display_name = w.file_display_name;
  d.version_ids = w.version_ids;
  d.status = w.status;
  d.expires_at = w.expires_at;
  d.created_at = w.created_at;
  d.has_password = w.has_password;
  d.allow_download = w.allow_download;
  d.has_response = w.has_response;
  // The trimmed copy serves only to build review_url; review_path above keeps the service's
  // spelling.
  const std::string path = cloud::trimmed(w.review_path);
  if (auto origin = account_hub_base_url(); origin && !path.empty()) {
    // Slashes are cut from the origin and one is added only if the path lacks it: origin "H//"
    // gives "H/r/1" for both "r/1" and "/r/1".
    std::string base = *origin;
    while (!base.empty() && base.back() == '/') base.pop_back();
    d.review_url = path.front() == '/' ? base + path : base + "/" + path;
  }
  return d;
}

// The request's own arguments have been checked before any upload, so "invalid_input" at that
// stage concerns the picture and would mislead the user if passed on.
std::string client_share_preview_error_code(std::string_view code) {
  if (code == "invalid_input") return "client_share_preview_unavailable";
  return std::string(code);
}

Result<std::string> client_share_upload_preview(const AppState& state, std::string_view stable_file_id,
                                                std::string_view version_id, std::string_view png) {
  if (png.size() < kSharePreviewMinBytes || png.size() > kSharePreviewMaxBytes) return failure("invalid_input");
  // byteLength and the Content-Length below both come from png.size(), so the announced and the
  // sent length agree.
  const nlohmann::ordered_json init{
      {"stableFileId", std::string(stable_file_id)}, {"cloudVersionId", std::string(version_id)}, {"byteLength", png.size()}};
  auto answer = client_share_request(state, "POST", "cloud-history/share-previews/init", init.dump(),
                                     "client_share_preview_init");
  if (!answer.ok()) return std::move(answer).take_failure();
  auto wire = read_share_answer<Wire>(*answer);
  if (!wire.ok()) return std::move(wire).take_failure();
  // The client is needed only for its limits; the PUT goes out through cloud::send with just the
  // headers set below.
  cloud::CloudClient* client = cloud::find_cloud_client(state);
  if (client == nullptr) return failure("network_error");
  if (!cloud::signed_url_valid(wire->put_url)) return failure("invalid_data");

  cloud::Exchange put;
  put.method = "PUT";
  put.url = cloud::trimmed(wire->put_url);
  put.headers = {{"Content-Type", "image/png"}, {"Content-Length", std::to_string(png.size())}};
  put.body = png;
  put.limits = client->limits().service;
  put.cap = cloud::kStorageAnswerCap;
  auto stored = cloud::send(put);
  if (!stored.ok()) return std::move(stored).take_failure();
  // The check above asks whether an answer arrived at all, this one whether its status was a
  // success: a 403 passes the first and becomes a code here.
  if (!stored->ok()) return failure(cloud::error_from_response(stored->status, stored->body, "client_share_preview_put"));
  return std::move(wire->object_key);
}

Result<ClientShareLinkDto> create_client_share_link(const AppState& state, const ShareLinkRequest& request) {
  client_share_ensure_session(state);
  auto args = validate_drive_file_args(request.drive_id, request.file_name);
  if (!args.ok()) return std::move(args).take_failure();
  auto key = history::FileKey::from_arg(args->second);
  if (!key.ok()) return failure("invalid_input");
  const std::string drive_id = args->first;
  // From here on the key's own form of the name is used, so id lookup, rendering and the link
  // agree on one spelling.
  const std::string file_name = key->str();
  const std::string title = cloud::trimmed(request.title);
  const std::string message = request.message ? cloud::trimmed(*request.message) : std::string();
  // Blank entries count towards the 50, as they are skipped only later. Text is measured in bytes:
  // a Hangul syllable takes three in UTF-8, so 16384 bytes hold 5461 of them.
  if (request.version_ids.size() > kMaxShareVersions || title.size() > kMaxShareTextBytes ||
      message.size() > kMaxShareTextBytes || (request.password && request.password->size() > kMaxShareTextBytes))
    return failure("invalid_input");

  if (auto ensured = history::history_index_ensure(state.root); !ensured.ok()) return failure(ensured.error().message);
  std::string stable_id;
  // A blank recorded id counts as missing. The id must be settled before the loop, since the
  // uploads and the link both carry it.
  if (auto known = history::stable_file_id_get(state.root, drive_id, file_name); known && !cloud::trimmed(*known).empty()) {
    stable_id = *known;
  } else {
    auto made = history::get_or_create_stable_file_id(state.root, drive_id, file_name);
    if (!made.ok()) return failure(made.error().message);
    stable_id = std::move(*made);
  }
  const history::HistoryStoragePoolsConfig pools = history::load_history_storage_pools_config(state.root);
  history::LocalHistoryVersions versions;
  // The versions are copied because `doc` ends with this statement, while the loop holds pointers
  // into the list.
  if (auto doc = history::FileHistory::open_for_read(state, drive_id, *key); doc.ok()) {
    versions = doc->doc().versions;
  } else if (doc.error().kind != IoErrorKind::not_found) {
    return failure(doc.error().message);
  }

  // These two grow together, one element per resolved entry in request order; two entries naming
  // one version give two elements.
  std::vector<std::string> resolved_ids;
  nlohmann::ordered_json previews_json = nlohmann::ordered_json::array();
  for (const auto& raw : request.version_ids) {
    const std::string entry = cloud::trimmed(raw);
    if (entry.empty()) continue;
    const history::LocalHistoryVersion* v = resolve_entry(versions, entry);
    if (v == nullptr) return failure("client_share_version_not_found");
    history::VersionSnapshotRef source;
    source.snapshot_rel = cloud::trimmed(v->snapshot_rel);
    source.thumb_rel = cloud::trimmed(v->thumb_rel);
    if (v->cloud_version_id.has_value()) source.cloud_version_id = *v->cloud_version_id;
    if (v->storage_pool_id.has_value()) source.storage_pool_id = *v->storage_pool_id;
    source.content_hash = v->content_hash;
    auto png = renderer_of(state).render(state, pools, previews::VersionPreviewTarget{drive_id, file_name, v->id, source},
                                         kSharePreviewSidePx);
    // The emptiness test matters for an installed renderer, which need not check its picture as
    // the program's does.
    if (!png.ok() || png->empty()) return failure("client_share_preview_unavailable");
    auto object_key = client_share_upload_preview(state, stable_id, v->id, *png);
    if (!object_key.ok()) return failure(client_share_preview_error_code(object_key.error()));
    // The local id is used for the upload, versionIds and versionPreviews alike, even if the entry
    // matched by cloud id, so the three agree.
    resolved_ids.push_back(v->id);
    previews_json.push_back({{"versionId", v->id}, {"objectKey", *object_key}});
  }
  // Reached with nothing resolved only if the list was empty or all blank; an unknown id has
  // already returned from the loop.
  if (resolved_ids.empty()) return failure("client_share_version_not_found");

  nlohmann::ordered_json body;
  body["title"] = title;
  // A default-constructed JSON value is null, so an empty message or password is sent as null with
  // its key still present. A password of spaces is not empty and is sent.
  body["message"] = message.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(message);
  body["stableFileId"] = stable_id;
  body["fileDisplayName"] = file_name;
  body["versionIds"] = resolved_ids;
  body["versionPreviews"] = previews_json;
  // Only an absent value becomes 14; a given 0 is sent as 0.
  body["expiresInDays"] = request.expires_in_days.value_or(kDefaultShareExpiryDays);
  body["password"] = request.password && !request.password->empty() ? nlohmann::ordered_json(*request.password)
                                                                     : nlohmann::ordered_json();
  body["allowDownload"] = false;
  auto answer = client_share_request(state, "POST", "cloud-history/share-links", body.dump(), "client_share_link_create");
  if (!answer.ok()) return std::move(answer).take_failure();
  auto wire = read_share_answer<ShareLinkOwnerWire>(*answer);
  if (!wire.ok()) return std::move(wire).take_failure();
  ClientShareLinkDto link = client_share_link_from_owner_wire(*wire);

  // The link already exists at this point, so the result of the mark is dropped: returning its
  // failure would hide a working link from the user.
  history::VersionMetaUpdate mark;
  mark.reason = "client_share_sent";
  mark.is_milestone = true;
  mark.milestone_title = std::string(kSharedMilestonePrefix) + title;
  (void)history::history_apply_version_meta(state, drive_id, file_name, resolved_ids.front(), mark, pools);
  history::emit_history_timeline_changed(*state.services);
  return link;
}

Result<ClientShareLinkListDto> list_client_share_links(const AppState& state,
                                                       const std::optional<std::string>& stable_file_id,
                                                       std::optional<uint32_t> limit,
                                                       const std::optional<std::string>& cursor) {
  const std::string file = stable_file_id ? cloud::trimmed(*stable_file_id) : std::string();
  const std::string c = cursor ? cloud::trimmed(*cursor) : std::string();
  // Both lengths are taken after trimming and before encoding, which can make the text longer.
  if (c.size() > kMaxCursorBytes || file.size() > 8192) return failure("invalid_input");
  // No limit gives 50, a limit of 0 gives 1 and 500 gives 100.
  std::string path = "cloud-history/share-links?limit=" + std::to_string(clamp_list_limit(limit.value_or(kDefaultShareListLimit)));
  // Encoding keeps an "&" or "=" inside the value from starting another parameter.
  if (!file.empty()) path += "&stableFileId=" + url_query_value_encode(file);
  if (!c.empty()) path += "&cursor=" + url_query_value_encode(c);
  auto answer = client_share_request(state, "GET", path, std::nullopt, "client_share_link_list");
  if (!answer.ok()) return std::move(answer).take_failure();
  auto wire = read_share_answer<ShareLinkListWire>(*answer);
  if (!wire.ok()) return std::move(wire).take_failure();
  ClientShareLinkListDto out;
  // Uses the same conversion as creation, so listed links carry review_url too.
  for (const auto& item : wire->items) out.items.push_back(client_share_link_from_owner_wire(item));
  out.next_cursor = std::move(wire->next_cursor);
  return out;
}

Result<ClientShareLinkDetailDto> get_client_share_link_detail(const AppState& state, std::string_view share_id) {
  auto id = checked_share_id(share_id);
  if (!id.ok()) return std::move(id).take_failure();
  auto answer = client_share_request(state, "GET", "cloud-history/share-links/" + url_query_value_encode(*id),
                                     std::nullopt, "client_share_link_detail");
  // Only failures of the request are renamed; an unreadable answer below keeps its own code.
  if (!answer.ok()) return failure(names_not_found(answer.error()) ? std::string("client_share_not_found") : answer.error());
  auto wire = read_share_answer<ShareLinkDetailWire>(*answer);
  if (!wire.ok()) return std::move(wire).take_failure();
  // The response goes out as it was read; only the link needs converting, for its review_url.
  return ClientShareLinkDetailDto{client_share_link_from_owner_wire(wire->link), std::move(wire->response)};
}

Result<ClientShareLinkDto> revoke_client_share_link(const AppState& state, std::string_view share_id) {
  auto id = checked_share_id(share_id);
  if (!id.ok()) return std::move(id).take_failure();
  auto answer = client_share_request(state, "DELETE", "cloud-history/share-links/" + url_query_value_encode(*id),
                                     std::nullopt, "client_share_link_revoke");
  if (!answer.ok()) return failure(names_not_found(answer.error()) ? std::string("client_share_not_found") : answer.error());
  // The service must answer the DELETE with the link's record; an empty body is no JSON value and
  // would be reported as a failure.
  auto wire = read_share_answer<ShareLinkOwnerWire>(*answer);
  if (!wire.ok()) return std::move(wire).take_failure();
  return client_share_link_from_owner_wire(*wire);
}

// These wrappers give the template plain names; the commands pass the first three to `written` as
// writers.
std::string client_share_link_to_json(const ClientShareLinkDto& link) { return to_interface_json(link); }
std::string client_share_detail_to_json(const ClientShareLinkDetailDto& detail) { return to_interface_json(detail); }
std::string client_share_list_to_json(const ClientShareLinkListDto& list) { return to_interface_json(list); }
std::string client_share_response_to_json(const ClientShareLinkResponseDto& r) { return to_interface_json(r); }

}  // namespace kelvo::collab
