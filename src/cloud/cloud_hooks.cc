/*
 * Ties the history store's hook interfaces to the cloud client and carries out the quota, patch
 * and delete requests. The hook classes hold no fields: each call gets the AppState and passes it
 * on to free functions, which resolve the credentials and then go through service_request. Cloud
 * history being off has a different outcome per call: a quota fetch and a deletion fail, a quota
 * reading comes back in its default state, and a patch succeeds without sending anything.
 */
#include "cloud/cloud_hooks.h"

#include "base/json.h"
#include "base/record_kit/record_io.h"
#include "base/text.h"
#include "base/url_encoding.h"
#include "cloud/account_deep_links.h"
#include "cloud/cloud_download.h"
#include "cloud/cloud_errors.h"
#include "cloud/cloud_recent.h"
#include "cloud/cloud_requests.h"
#include "cloud/cloud_session.h"
#include "cloud/cloud_upload_worker.h"
#include "history/hooks/cloud_version_download.h"
#include "history/hooks/cloud_version_edits.h"
#include "history/hooks/cloud_version_uploads.h"

namespace kelvo::cloud {
namespace {

// GET /v1/cloud-history/quota with credentials already resolved.
Result<history::CloudHistoryQuota> fetch_quota_with(const AppState& state, const Credentials& creds,
                                                    std::optional<ExchangeLimits> limits);

class Downloads : public history::CloudVersionDownloads {
 public:
  Status download_version(const AppState& state, std::string_view id, const std::filesystem::path& destination) override {
    auto got = cloud_history_download_version(state, id, destination);
    // Only the failure is passed on; the download's success value has no place in a Status and is
    // dropped.
    if (!got.ok()) return std::move(got).take_failure();
    return {};
  }
  Result<std::string> download_version_hashed(const AppState& state, std::string_view id,
                                              const std::filesystem::path& destination) override {
    // The hash comes back through the pointer argument, so it is handed out only after the
    // download succeeded; a failure gives the error and no hash.
    std::string hash;
    auto got = cloud_history_download_version(state, id, destination, &hash);
    if (!got.ok()) return std::move(got).take_failure();
    return hash;
  }
  Result<std::string> download_version_bytes(const AppState& state, std::string_view id, uint64_t cap) override {
    return cloud_history_download_version_bytes(state, id, cap);
  }
  Result<std::string> download_version_prefix(const AppState& state, std::string_view id, uint64_t length) override {
    return cloud_history_download_version_prefix(state, id, length);
  }
  Result<uint64_t> version_length(const AppState& state, std::string_view id) override {
    return cloud_history_download_info(state, id);
  }
};

class Edits : public history::CloudVersionEdits {
 public:
  Status patch_version(const AppState& state, std::string_view id, const history::LocalHistoryVersion& v) override {
    return cloud_history_patch_version_now(state, id, v);
  }
  Status delete_version(const AppState& state, std::string_view id) override {
    return cloud_history_delete_version_now(state, id);
  }
};

// Offers the quota in two forms: fetch_quota fails with an error, while read_quota cannot fail and
// puts the error text into the reading.
class Quota : public history::CloudQuota {
 public:
  Result<history::CloudHistoryQuota> fetch_quota(const AppState& state) override {
    return cloud_history_fetch_quota_now(state);
  }
  history::CloudQuotaReading read_quota(const AppState& state) override {
    auto creds = cloud_history_credentials(state);
    // Unusable credentials and a switched-off cloud history give the same default reading, so the
    // credentials' error text is lost here. Only a failed request ends up in reading.error.
    if (!creds.ok() || !creds->has_value()) return {};
    history::CloudQuotaReading reading;
    reading.enabled = true;
    auto quota = fetch_quota_with(state, **creds, std::nullopt);
    if (quota.ok()) {
      reading.quota = std::move(quota).value();
    } else {
      reading.error = quota.error();
    }
    return reading;
  }
  void quota_freed(const AppState& state) override {
    // Uploads refused for the quota may go now: a loop pass.
    if (auto* uploads = state.services ? state.services->find<history::CloudVersionUploads>() : nullptr) {
      // The queue is found through its interface, so the cast yields null for another
      // implementation and nothing is woken. The same holds when there are no services or no
      // uploads hook is installed.
      if (auto* queue = dynamic_cast<CloudUploadQueue*>(uploads)) queue->wake();
    }
  }
};

}  // namespace

// Registers each object under the interface the store knows, not under its concrete class, in the
// same way that quota_freed asks for the uploads hook by interface. The uploads hook is not
// provided here, which is why quota_freed must cope with its absence.
void install_cloud_history_client(Services& services, CloudClientLimits limits) {
  services.provide<CloudClient>(std::make_shared<CloudClient>(limits));
  services.provide<history::CloudVersionDownloads>(std::make_shared<Downloads>());
  services.provide<history::CloudVersionEdits>(std::make_shared<Edits>());
  services.provide<history::CloudQuota>(std::make_shared<Quota>());
  services.provide<history::CloudRecentVersions>(std::make_shared<CloudRecent>());
  services.provide<PendingDeepLinkOffers>(std::make_shared<PendingDeepLinkOffers>());
}

// Resolves the credentials and leaves the request to the helper it shares with read_quota. A
// credentials failure is returned as it is, unlike there.
Result<history::CloudHistoryQuota> cloud_history_fetch_quota_now(const AppState& state,
                                                                 std::optional<ExchangeLimits> limits) {
  auto creds = cloud_history_credentials(state);
  if (!creds.ok()) return std::move(creds).take_failure();
  if (!creds->has_value()) return failure("cloud_history_disabled");
  return fetch_quota_with(state, **creds, limits);
}

namespace {

// Checks every member's type before reading it, because get<>() on a JSON value of the wrong type
// throws, and this code reports failures as results.
Result<history::CloudHistoryQuota> fetch_quota_with(const AppState& state, const Credentials& creds,
                                                    std::optional<ExchangeLimits> limits) {
  auto body = service_request(state, creds,
                              {"GET", "quota", {}, kHubAnswerCap, "cloud_history_fetch_quota", false,
                               [](int, std::string_view) { return std::optional<std::string>("cloud_history_http_error"); },
                               limits});
  if (!body.ok()) return std::move(body).take_failure();
  auto parsed = parse_single_root(*body);
  // The parser's own reason is replaced, so broken JSON and a root that is not an object, such as
  // an array, both end as "invalid_data".
  if (!parsed.ok() || !parsed->is_object()) return failure("invalid_data");
  const nlohmann::json& q = *parsed;
  auto used = q.find("usedBytes");
  auto unlimited = q.find("unlimited");
  auto max_upload = q.find("maxUploadBytes");
  // These three members are required. The unsigned test accepts 0 and 1048576 but refuses -1, 1.5
  // and "10", so a negative number cannot wrap round to a huge size.
  if (used == q.end() || !used->is_number_unsigned() || unlimited == q.end() || !unlimited->is_boolean() ||
      max_upload == q.end() || !max_upload->is_number_unsigned())
    return failure("invalid_data");
  history::CloudHistoryQuota quota;
  quota.used_bytes = used->get<uint64_t>();
  quota.unlimited = unlimited->get<bool>();
  // An absent or null quotaBytes leaves the field at its default and is no error; a present value
  // of another type fails the whole answer. quotaSource below follows the same rule.
  if (auto size = q.find("quotaBytes"); size != q.end() && !size->is_null()) {
    if (!size->is_number_unsigned()) return failure("invalid_data");
    quota.quota_bytes = size->get<uint64_t>();
  }
  quota.max_upload_bytes = max_upload->get<uint64_t>();
  if (auto source = q.find("quotaSource"); source != q.end() && !source->is_null()) {
    if (!source->is_string()) return failure("invalid_data");
    quota.quota_source = source->get<std::string>();
  }
  return quota;
}

}  // namespace

// Builds the whole metadata body from the local version. Pin, milestone mark, note, tags and
// annotations are sent each time, even when empty; summary and milestoneTitle are left out when
// there is nothing to send.
Status cloud_history_patch_version_now(const AppState& state, std::string_view cloud_version_id,
                                       const history::LocalHistoryVersion& v) {
  const std::string id = trimmed(cloud_version_id);
  // Comes before the credentials are resolved, so a version without a cloud id succeeds even when
  // the credentials could not be read.
  if (id.empty()) return {};
  auto creds = cloud_history_credentials(state);
  if (!creds.ok()) return std::move(creds).take_failure();
  if (!creds->has_value()) return {};
  nlohmann::ordered_json body;
  body["pinned"] = v.pinned;
  // A summary that is not blank is sent untrimmed; otherwise the trimmed note stands in. With no
  // summary and the note " draft ", both "summary" and "note" are sent as "draft".
  if (v.summary.has_value() && !is_blank(*v.summary)) body["summary"] = *v.summary;
  else if (!is_blank(v.note)) body["summary"] = trimmed(v.note);
  // A pinned version is sent as a milestone too: pinned true with is_milestone false gives
  // "isMilestone": true.
  body["isMilestone"] = v.is_milestone || v.pinned;
  if (v.milestone_title.has_value()) body["milestoneTitle"] = *v.milestone_title;
  body["note"] = trimmed(v.note);
  nlohmann::ordered_json tags = nlohmann::ordered_json::array();
  // Blank tags are dropped and the others trimmed: {" a ", " "} is sent as ["a"]. When none is
  // left the array is still sent, empty.
  for (const auto& t : v.tags)
    if (!is_blank(t)) tags.push_back(trimmed(t));
  body["tags"] = std::move(tags);
  nlohmann::ordered_json annotations = nlohmann::ordered_json::array();
  // Each annotation is written by the record kit and parsed back, so it is nested as a JSON object
  // in the form its record defines and not as a quoted string.
  for (const auto& a : v.annotations) annotations.push_back(nlohmann::ordered_json::parse(kit::to_json_compact(a)));
  body["annotations"] = std::move(annotations);
  const std::string text = body.dump();
  auto sent = service_request(state, **creds,
                              {"PATCH", "versions/" + url_path_segment_encode(id), text, kCompleteAnswerCap,
                               "cloud_history_patch_version", false, {}});
  if (!sent.ok()) return std::move(sent).take_failure();
  return {};
}

// Unlike the patch, this fails when the cloud history is off or the id is blank, so a caller
// cannot take a deletion that was never sent for one that was done. The credentials are checked
// first, so with both problems the caller sees the disabled error.
Status cloud_history_delete_version_now(const AppState& state, std::string_view cloud_version_id) {
  auto creds = cloud_history_credentials(state);
  if (!creds.ok()) return std::move(creds).take_failure();
  if (!creds->has_value()) return failure(std::string(history::kCloudHistoryDisabled));
  const std::string id = trimmed(cloud_version_id);
  if (id.empty()) return failure("invalid_input");
  auto sent = service_request(state, **creds,
                              {"DELETE", "versions/" + url_path_segment_encode(id), {}, kPlanAnswerCap,
                               "cloud_history_delete_version", false,
                               [](int status, std::string_view) -> std::optional<std::string> {
                                 // These two statuses get fixed texts that callers can compare;
                                 // nullopt leaves the text for any other status to
                                 // service_request.
                                 if (status == 403) return std::string("unauthorized");
                                 if (status == 404) return std::string("version_not_found");
                                 return std::nullopt;
                               }});
  if (!sent.ok()) return std::move(sent).take_failure();
  return {};
}

}  // namespace kelvo::cloud
