// A stand-in for the cloud-history service, its account hub and its signed object
// storage, on 127.0.0.1 at a free port, for the cloud client's tests and for trying
// the client by hand (tests/support/cloud_stand_in_main.cc).
//
// It answers as the real services do (upload plans with signed addresses under
// /storage/, completions, download plans, quota, deletion, the hub's session
// refresh, the device registration, the connect-code redemption), keeps the objects it receives in a folder, streaming every body, and
// checks every request it receives: the current bearer on service and hub calls and
// none on storage, Content-Type and Content-Length, the init body's key order and
// shape. A wrong request is noted in problems(), which a test expects empty. A test
// changes any answer through intercept() (slow, truncated, oversized, hostile).
//
// It also stands in for the team-review and client-share services
// (cloud_stand_in_collab.cc): projects, members, reviews, activity and file locks with
// the cloud-history bearer; share links, preview uploads and the hub's share-session
// refresh with the client-share and desktop bearers; every request target's
// percent-encoding and every body's keys are checked.
//
// And for the program's update feed, its packages and the usage reports
// (cloud_stand_in_updates.cc), none of which may carry a bearer: the release document
// at /releases/updates/latest.json, packages at /packages/<name>, usage reports posted
// to /api/analytics/desktop (their user agent and sorted keys checked).
// And for the hub's desktop API (cloud_stand_in_hub.cc): the Figma integration under
// /api/desktop/figma/ and the AI services under /api/desktop/ai/, with the desktop
// session or cloud-history bearer, Content-Type on POST only, no body on other
// methods, exact query parameters and body keys in order; and a host of preview
// images under /images/ that must receive no credentials.
#pragma once

#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::testing {

struct StandInRequest {
  std::string method;
  std::string path;
  std::string authorization;  // "" when none
  std::string content_type;
  std::string body;  // service and hub bodies; storage bodies are not kept here
  std::string target;  // the request target as sent: percent-encoding and query kept
  std::string user_agent;  // "" when none
};

struct StandInVersion {
  std::string version_id;
  std::string stable_file_id;
  std::string kind;  // "full_snapshot" or "delta_manifest"
  bool complete = false;
  uint64_t byte_length = 0;
  std::string manifest_id;
  std::vector<std::string> chunk_hashes;
};

class CloudStandIn {
 public:
  // Objects go under `storage_root` (made when missing).
  explicit CloudStandIn(std::filesystem::path storage_root);
  ~CloudStandIn();
  CloudStandIn(const CloudStandIn&) = delete;
  CloudStandIn& operator=(const CloudStandIn&) = delete;

  // Listens on 127.0.0.1 (`port` 0: a free one); false when it cannot.
  bool start(int port = 0);
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The bearer the service accepts now; the hub's desktop session token; the token
  // the hub's refresh hands out next (and then accepts).
  void set_token(std::string token);
  std::string token() const;
  void set_desktop_token(std::string token);
  void set_next_token(std::string token);
  // A connect code the service redeems (once) for `token`.
  void add_connect_code(std::string code, std::string token);

  // Called first for every request: true means the test answered it (the stand-in's
  // own handler does not run). Storage bodies are still to be read by the test.
  using Intercept = std::function<bool(const httplib::Request&, httplib::Response&)>;
  void intercept(Intercept handler);

  // Blocks until release() or the stand-in's end (for stalls).
  void wait_released();
  void release();

  std::vector<StandInRequest> requests() const;
  std::vector<std::string> problems() const;
  std::map<std::string, StandInVersion> versions() const;
  size_t hub_refreshes() const;
  size_t device_registrations() const;
  // The rows (a JSON array of version rows) and next cursor a file's versions page
  // answers, in place of its complete versions.
  void set_file_versions(const std::string& stable_file_id, const std::string& items_json,
                         std::optional<std::string> next_cursor = std::nullopt);
  // The limits the recent listing was asked with, in order.
  std::vector<int> recent_limits() const;
  // PUTs received per storage path.
  std::map<std::string, int> storage_puts() const;
  // The stored object's bytes (for checks of small objects).
  std::string object(const std::string& storage_path) const;
  uint64_t used_bytes() const;
  void set_quota(std::optional<uint64_t> quota_bytes);

  // --- team review and client sharing (cloud_stand_in_collab.cc) ---
  // The client-share bearer accepted now, and the one the hub's share refresh hands
  // out next (then accepted).
  void set_share_token(std::string token);
  std::string share_token() const;
  void set_next_share_token(std::string token);
  size_t share_refreshes() const;
  // Another member holding every file's lock (acquires answer 409 "team_file_locked"),
  // or none (acquires are granted to "user-self").
  void set_lock_holder(std::optional<std::string> user_id);
  // A share link (its ShareLinkOwnerWire JSON, "shareId" set) with an optional response.
  void add_share_link(const std::string& link_json, const std::optional<std::string>& response_json = std::nullopt);
  // The links held, by share id, as JSON text.
  std::map<std::string, std::string> share_links() const;
  // Preview objects announced by an init: key -> byte length.
  std::map<std::string, uint64_t> preview_inits() const;

  // --- update feed, packages, usage reports (cloud_stand_in_updates.cc) ---
  // The feed's answer: its status and body (404 until set).
  void set_update_feed(int status, std::string body);
  // A package answered at /packages/<name>.
  void set_package(const std::string& name, std::string bytes);
  // A package answered at /packages/<name> with its whole length announced but sent in
  // pieces at about `bytes_per_second`, as a slow line brings it; with `stall_after`,
  // nothing more comes after that many bytes until release() or the stand-in's end.
  void set_paced_package(const std::string& name, std::string bytes, uint64_t bytes_per_second,
                         std::optional<uint64_t> stall_after = std::nullopt);
  // The status the usage-report route answers (200 until set).
  void set_usage_report_status(int status);
  // The usage-report bodies received, in order; the feed and package requests counted.
  std::vector<std::string> usage_reports() const;
  // Waits until `count` usage reports have come, at most `limit`; false when fewer came.
  bool wait_for_usage_reports(size_t count, std::chrono::milliseconds limit) const;
  size_t feed_requests() const;
  size_t package_requests() const;
  // --- the hub's desktop API (cloud_stand_in_hub.cc) ---
  // Answers "METHOD /path" (query left out) with `status` and `body` from now on (the
  // request still checked first).
  void set_hub_answer(const std::string& route, int status, std::string body);
  // The answer of a preview lookup of `version_id` (default: 404 snapshot_not_found).
  void set_figma_preview(const std::string& version_id, int status, std::string body);
  // An image served at image_url(name).
  void add_image(const std::string& name, std::string bytes);
  std::string image_url(const std::string& name) const;
  size_t image_gets() const;
  // The search-intent answer (a JSON body, status 200) from now on, the request's body
  // still checked; default {"keywords":["poster"],"dateFrom":null,"fileExtension":"psd"}.
  void set_ai_search_answer(std::string body);
  // The file keys tracked so far (in order), and whether the integration is connected.
  std::vector<std::string> tracked_figma_files() const;
  bool figma_connected() const;

 private:
  struct CollabState;
  struct HubState;
  void collab_routes();
  void update_routes();
  void hub_routes();
  bool collab_target_ok(const httplib::Request& req);
  void problem(std::string text);
  void note(const httplib::Request& req);
  bool bearer_ok(const httplib::Request& req, const std::string& expected);
  void routes();

  std::filesystem::path root_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::string token_ = "token-1";
  std::string desktop_token_ = "desktop-1";
  std::string next_token_ = "token-2";
  Intercept intercept_;
  std::vector<StandInRequest> requests_;
  std::vector<std::string> problems_;
  std::map<std::string, StandInVersion> versions_;
  std::map<std::string, int> puts_;
  size_t hub_refreshes_ = 0;
  size_t registrations_ = 0;
  std::vector<int> recent_limits_;
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> file_versions_;
  std::map<std::string, std::string> connect_codes_;
  int next_version_ = 1;
  std::optional<uint64_t> quota_bytes_ = uint64_t{1} << 40;
  std::shared_ptr<CollabState> collab_;
  int feed_status_ = 404;
  std::string feed_body_;
  std::map<std::string, std::string> packages_;
  struct PacedPackage {
    std::shared_ptr<const std::string> bytes;
    uint64_t bytes_per_second = 0;
    std::optional<uint64_t> stall_after;
  };
  std::map<std::string, PacedPackage> paced_packages_;
  int usage_status_ = 200;
  std::vector<std::string> usage_reports_;
  mutable std::condition_variable usage_cv_;
  size_t feed_requests_ = 0;
  size_t package_requests_ = 0;
  std::shared_ptr<HubState> hub_;
};

}  // namespace kelvo::testing
