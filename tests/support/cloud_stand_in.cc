/*
 * Plays the cloud history service, its object storage and the hub's sign-in pages in one HTTP
 * server inside the test process. An upload runs through three calls: init creates a version and
 * hands out storage URLs, the PUTs store the bytes as files below root_, and complete checks them
 * and makes the version visible to download, listings and quota. Handlers run on the server's
 * threads and share tokens, versions and counters with the test under mutex_. Breaches of the
 * protocol are collected in problems_ for the test to read, and many of them do not stop the
 * request from being answered.
 */
#include "support/cloud_stand_in.h"

#include <fstream>
#include <regex>

#include "base/json.h"
#include "base/sha256.h"

namespace kelvo::testing {
namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

namespace {

// The key lists are made on first use: a scenario child may run the stand-in while
// the program's static objects are still being made.
const std::vector<std::string>& init_keys() {
  // The order counts here: keys_in_order() takes it as the order in which a body must list its
  // members, so a new member has to go where the client writes it.
  static const std::vector<std::string> keys = {
    "stableFileId", "kind",           "reason",       "parentVersionIds", "branchId",          "commitKind",
    "semanticMode", "summary",        "isMilestone",  "milestoneTitle",   "clientVersionLabel", "manifestId",
    "expectedTotalBytes", "chunkHashes", "relativePath", "displayName",   "deviceId",          "semanticOperations"};
  return keys;
}
const std::vector<std::string>& init_required_keys() {
  // The order has no effect in this list, as init only asks whether each key is present.
  static const std::vector<std::string> keys = {"stableFileId", "kind",        "reason",     "branchId",
                                                "commitKind",   "semanticMode", "isMilestone", "expectedTotalBytes"};
  return keys;
}
const std::vector<std::string>& complete_keys() {
  // Membership and order are checked against this list, but a missing member is not reported by
  // that check; the handler reads it as an empty or zero default.
  static const std::vector<std::string> keys = {"versionId", "etag", "byteLength", "manifestByteLength",
                                                "manifestJsonSha256"};
  return keys;
}

// Whether the object's keys come in the order of `order` and only from it.
bool keys_in_order(const OrderedJson& body, const std::vector<std::string>& order) {
  // `at` only moves forward, so members may be left out but not swapped. With complete_keys(),
  // {versionId, byteLength} passes by skipping etag, while {byteLength, etag} fails because etag
  // lies behind the position reached. An empty object passes. This relies on ordered_json, which
  // keeps the order of the text; plain nlohmann::json would sort the keys.
  size_t at = 0;
  for (const auto& [key, value] : body.items()) {
    while (at < order.size() && order[at] != key) ++at;
    if (at == order.size()) return false;
    ++at;
  }
  return true;
}

// Turns a URL path into one flat file name: "/storage/chunk/ab" becomes "_storage_chunk_ab".
// Storing and reading must both go through here to meet at the same file.
std::string storage_file_name(const std::string& path) {
  std::string name = path;
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

// Answered before anything is checked or recorded, so the probe of start() leaves no trace in
// requests() or problems().
constexpr const char* kReadyProbePath = "/__stand-in-ready";
constexpr const char* kRedeemPath = "/v1/cloud-history/connect-code/redeem";

// The device-session body: the members the hub reads, in the writer's order.
bool device_body_ok(const OrderedJson& body) {
  static const std::vector<std::string> order = {"appVersion", "deviceId",      "deviceName", "mintSession",
                                                 "osVersion",  "requestedRole", "sessionJti"};
  // is_object() has to come first: a body that failed to parse is a discarded value, and value()
  // throws on anything but an object. Only deviceId and a true mintSession are required; the other
  // members may be absent but must keep their order.
  return body.is_object() && body.contains("deviceId") && body["deviceId"].is_string() &&
         body.value("mintSession", false) && keys_in_order(body, order);
}

// A count written in plain decimal digits as its value; -1 for anything else.
int plain_count(const std::string& text) {
  // std::stoi alone would accept "+5", " 5", "05" and "5x". Converting the number back and
  // comparing refuses them: "020" gives 20, whose text is "20", so the result is -1. Empty or
  // overflowing text makes stoi throw and ends in -1 as well. A plain negative such as "-5" comes
  // back as is, and the callers' range check reports it.
  try {
    const int n = std::stoi(text);
    return std::to_string(n) == text ? n : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

CloudStandIn::CloudStandIn(fs::path storage_root) : root_(std::move(storage_root)) {
  fs::create_directories(root_);
  // The routes are in place before start() can open the port, so no request meets a half-filled
  // table.
  routes();
}

// release() comes first because a handler blocked in wait_released() would otherwise hold up the
// shutdown. stop() then lets listen_after_bind() return, which the join needs. If start() launched
// no thread, there is nothing to join.
CloudStandIn::~CloudStandIn() {
  release();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

bool CloudStandIn::start(int port) {
  // Port 0 asks for any free port; a fixed port is kept as given. Both ways report a failed bind
  // as -1.
  port_ = port == 0 ? server_.bind_to_any_port("127.0.0.1") : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ <= 0) return false;
  // Binding happens before the thread starts, so the port number is already known and an early
  // connection waits in the socket's queue instead of being refused.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // The socket already listens; one answered probe proves the accept loop runs.
  httplib::Client probe("127.0.0.1", port_);
  probe.set_connection_timeout(30, 0);
  probe.set_read_timeout(30, 0);
  // Blocks until the server thread answers, at most for the timeouts above; start() fails on
  // anything but the 204 of the probe path.
  const auto answer = probe.Get(kReadyProbePath);
  return answer && answer->status == 204;
}

// Sets the bearer that the signed routes accept. A session refresh, a device registration or a
// redeemed connect code replaces it later.
void CloudStandIn::set_token(std::string token) {
  std::lock_guard<std::mutex> hold(mutex_);
  token_ = std::move(token);
}
std::string CloudStandIn::token() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return token_;
}
// This token is accepted for the session refresh only, in place of the ordinary one.
void CloudStandIn::set_desktop_token(std::string token) {
  std::lock_guard<std::mutex> hold(mutex_);
  desktop_token_ = std::move(token);
}
// Refresh and registration both hand out this token and make it the accepted one. It is not used
// up: without another call here, the next refresh gives the same token again.
void CloudStandIn::set_next_token(std::string token) {
  std::lock_guard<std::mutex> hold(mutex_);
  next_token_ = std::move(token);
}
// A code works for one redemption, after which it is erased. Adding a code again replaces its
// token.
void CloudStandIn::add_connect_code(std::string code, std::string token) {
  std::lock_guard<std::mutex> hold(mutex_);
  connect_codes_[std::move(code)] = std::move(token);
}
// The text is stored as it is and parsed only when the file's versions are requested, so it must
// be valid JSON by then. No cursor means that the reply has a null nextCursor, the last page.
void CloudStandIn::set_file_versions(const std::string& stable_file_id, const std::string& items_json,
                                     std::optional<std::string> next_cursor) {
  std::lock_guard<std::mutex> hold(mutex_);
  file_versions_[stable_file_id] = {items_json, std::move(next_cursor)};
}

// Holds the parsed limits in order of arrival, with -1 for one that was not a plain number.
std::vector<int> CloudStandIn::recent_limits() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return recent_limits_;
}
size_t CloudStandIn::device_registrations() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return registrations_;
}
// Replaces the earlier handler; an empty one turns interception off. A request that is already
// running keeps the handler it copied.
void CloudStandIn::intercept(Intercept handler) {
  std::lock_guard<std::mutex> hold(mutex_);
  intercept_ = std::move(handler);
}
void CloudStandIn::wait_released() {
  std::unique_lock<std::mutex> hold(mutex_);
  // The predicate covers spurious wake-ups and a release() that came before the wait. After 120 s
  // the call returns all the same and does not tell the two cases apart, so a forgotten release()
  // cannot hang a test for good.
  released_cv_.wait_for(hold, std::chrono::seconds(120), [this] { return released_; });
}
// The flag changes under the lock so that a waiter cannot miss it between its check and its sleep;
// notifying after the unlock spares the woken threads another wait.
void CloudStandIn::release() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}
// Returns a copy, as the other getters do, so a test can walk through it while handlers go on
// adding entries.
std::vector<StandInRequest> CloudStandIn::requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}
std::vector<std::string> CloudStandIn::problems() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return problems_;
}
std::map<std::string, StandInVersion> CloudStandIn::versions() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return versions_;
}
size_t CloudStandIn::hub_refreshes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return hub_refreshes_;
}
// The keys are full request paths such as "/storage/full/cv_3". Only bodies that arrived whole are
// counted, so a value above 1 means the same object was sent again.
std::map<std::string, int> CloudStandIn::storage_puts() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return puts_;
}
// Takes the path with its "/storage/" prefix. An object that is not there reads as an empty
// string. No lock is needed for the map, since the bytes come from disk.
std::string CloudStandIn::object(const std::string& storage_path) const {
  std::ifstream in(root_ / storage_file_name(storage_path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Takes mutex_ itself, so code that already holds it must not call this; the init handler repeats
// the sum for that reason.
uint64_t CloudStandIn::used_bytes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  uint64_t used = 0;
  for (const auto& [id, v] : versions_)
    if (v.complete) used += v.byte_length;
  return used;
}
// Without a value there is no limit: init refuses nothing on size, and the quota route reports
// null.
void CloudStandIn::set_quota(std::optional<uint64_t> quota_bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  quota_bytes_ = quota_bytes;
}

// Locks mutex_, which is why handlers call this only outside their own locked blocks.
void CloudStandIn::problem(std::string text) {
  std::lock_guard<std::mutex> hold(mutex_);
  problems_.push_back(std::move(text));
}

void CloudStandIn::note(const httplib::Request& req) {
  // The values fill StandInRequest by position, so their order must follow its fields. Storage
  // bodies are left out to keep large uploads out of the record. `path` comes without the query
  // string, `target` with it.
  StandInRequest r{req.method, req.path, req.get_header_value("Authorization"), req.get_header_value("Content-Type"),
                   req.path.rfind("/storage/", 0) == 0 ? std::string() : req.body, req.target,
                   req.get_header_value("User-Agent")};
  std::lock_guard<std::mutex> hold(mutex_);
  requests_.push_back(std::move(r));
}

bool CloudStandIn::bearer_ok(const httplib::Request& req, const std::string& expected) {
  const std::string got = req.get_header_value("Authorization");
  // The whole header is compared, including the case of "Bearer". A missing header reads as an
  // empty string and is refused.
  if (got == "Bearer " + expected) return true;
  return false;
}

void CloudStandIn::routes() {
  // The team and share routes come first: their storage PUT is more specific.
  collab_routes();
  // httplib takes the first registered pattern that matches. The general "/storage/(.+)" PUT
  // further down would swallow more specific storage routes if they were registered after it.
  update_routes();
  hub_routes();
  // Every request: recorded, checked for its transport rules, maybe answered by the test.
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path == kReadyProbePath) {
      res.status = 204;
      return httplib::Server::HandlerResponse::Handled;
    }
    // Sorts requests into three groups: storage calls and the unsigned calls must carry no bearer,
    // and the rest must carry one. A breach is only noted here and the request goes on: a quota
    // call without the header adds a problem and then gets its 401 from the route.
    const bool storage = req.path.rfind("/storage/", 0) == 0;
    if (storage && req.has_header("Authorization")) problem("a bearer was sent to storage: " + req.path);
    const bool hub_page = req.path == "/login" || req.path == "/signup";
    const bool update_call = req.path == "/releases/updates/latest.json" || req.path.rfind("/packages/", 0) == 0 ||
                             req.path == "/api/analytics/desktop";
    const bool image = req.path.rfind("/images/", 0) == 0;
    const bool unsigned_call = req.path == kRedeemPath || hub_page || update_call || image;
    if (unsigned_call && req.has_header("Authorization")) problem("a bearer was sent with " + req.path);
    if (!storage && !unsigned_call && !req.has_header("Authorization"))
      problem("no bearer on " + req.method + " " + req.path);
    // The comparison is exact, so "application/json; charset=utf-8" is reported too.
    if ((req.method == "POST" || req.method == "PATCH") && !storage &&
        req.get_header_value("Content-Type") != "application/json")
      problem("Content-Type of " + req.path + ": " + req.get_header_value("Content-Type"));
    if (hub_page && req.get_param_value("authSession") != "1") problem("hub page without authSession=1: " + req.path);
    // A PUT with chunked transfer encoding has no Content-Length and is reported here.
    if (req.method == "PUT" && !req.has_header("Content-Length")) problem("PUT without Content-Length: " + req.path);
    Intercept handler;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // The handler is copied under the lock and called outside it, so it may block in
      // wait_released() or call other locking methods without stopping the rest of the server.
      handler = intercept_;
    }
    if (handler && handler(req, res)) {
      // A handled request does not reach its route, which would have recorded it, so it is
      // recorded here. Intercepted storage calls are left out.
      if (!storage) note(req);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // These helpers are locals of routes(), while the handlers run long after it has returned; the
  // handlers therefore capture them by value.
  auto json_reply = [](httplib::Response& res, int status, const OrderedJson& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  };
  // Returns true when it has already answered with 401, and the route must then return at once. It
  // calls token(), which locks mutex_, so it has to run before a route takes the lock.
  auto refuse_bearer = [this, json_reply](const httplib::Request& req, httplib::Response& res) {
    if (bearer_ok(req, token())) return false;
    json_reply(res, 401, {{"code", "invalid_token"}, {"message", "token not accepted"}});
    return true;
  };

  server_.Post("/v1/cloud-history/uploads/init", [=, this](const httplib::Request& req, httplib::Response& res) {
    note(req);
    if (refuse_bearer(req, res)) return;
    // With exceptions turned off, broken JSON gives a discarded value that fails the is_object()
    // check below.
    OrderedJson body = OrderedJson::parse(req.body, nullptr, false);
    if (!body.is_object()) return problem("init body is not an object");
    // Wrong order and missing keys are noted, yet the upload goes on, so one run can show several
    // problems.
    if (!keys_in_order(body, init_keys())) problem("init body keys out of order: " + req.body.substr(0, 400));
    for (const auto& key : init_required_keys())
      if (!body.contains(key)) problem("init body lacks " + key);
    const std::string kind = body.value("kind", "");
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (quota_bytes_) {
        uint64_t used = 0;
        for (const auto& [id, v] : versions_)
          if (v.complete) used += v.byte_length;
        // Reaching the quota exactly is allowed: with 700 of 1000 bytes used, 300 more pass and
        // 301 get the 403. Uploads still in progress are not counted. The refusal comes before a
        // version id is taken.
        if (used + body.value("expectedTotalBytes", uint64_t{0}) > *quota_bytes_) {
          res.status = 403;
          res.set_content(R"({"code":"quota_exceeded","message":"quota used up"})", "application/json");
          return;
        }
      }
    }
    StandInVersion v;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Drawn from a counter under the lock, so two uploads started at the same time get different
      // ids.
      v.version_id = "cv_" + std::to_string(next_version_++);
    }
    v.stable_file_id = body.value("stableFileId", "");
    v.kind = kind;
    OrderedJson upload;
    // The manifest is stored under the version id, but chunks are stored under their hash, so
    // versions with equal chunks share the files. A URL is handed out for each listed hash,
    // whether or not that chunk is already stored.
    if (kind == "delta_manifest") {
      v.manifest_id = body.value("manifestId", "");
      upload["strategy"] = "delta_manifest";
      upload["manifestPutUrl"] = origin() + "/storage/manifest/" + v.version_id;
      OrderedJson chunks = OrderedJson::array();
      for (const auto& h : body.value("chunkHashes", std::vector<std::string>{})) {
        // Keeps the order of the request; the download route lists the chunks in the same order.
        v.chunk_hashes.push_back(h);
        chunks.push_back({{"hash", h}, {"putUrl", origin() + "/storage/chunk/" + h}});
      }
      upload["chunks"] = chunks;
    } else {
      upload["strategy"] = "single_put";
      upload["putUrl"] = origin() + "/storage/full/" + v.version_id;
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Must happen before the reply, because the client may call complete as soon as it has the
      // id.
      versions_[v.version_id] = v;
    }
    json_reply(res, 200, {{"versionId", v.version_id}, {"upload", upload}});
  });

  server_.Put(R"(/storage/(.+))", [this](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
    note(req);
    const std::string name = storage_file_name(req.path);
    // The body goes into a ".part" file and is renamed when whole, so object(), the GET route and
    // complete do not meet a partly written object under its final name.
    const fs::path temp = root_ / (name + ".part");
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    uint64_t got = 0;
    Sha256 hasher;
    // Writes and hashes the body piece by piece, so its size is not bound by memory. `whole` is
    // false when the transfer broke off.
    const bool whole = reader([&](const char* data, size_t length) {
      out.write(data, static_cast<std::streamsize>(length));
      hasher.update(std::string_view(data, length));
      got += length;
      return true;
    });
    out.close();
    if (!whole) {
      // The client went away mid-body (a cancelled or timed-out transfer): nothing is stored,
      // and an abandoned upload is not a wrong request.
      fs::remove(temp);
      res.status = 400;
      return;
    }
    const std::string declared = req.get_header_value("Content-Length");
    if (declared.empty() || std::stoull(declared) != got) problem("PUT body length differs from Content-Length");
    fs::rename(temp, root_ / name);
    const std::string hash = hasher.final_hex();
    // "/storage/chunk/" has 15 characters, so the rest of the path is the hash the client claimed.
    // A mismatch is noted, but the object stays stored and the reply is still 200.
    if (req.path.rfind("/storage/chunk/", 0) == 0 && req.path.substr(15) != hash)
      problem("chunk " + req.path + " holds other bytes");
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Counted after the rename, so a path that shows up in storage_puts() has its file in place.
      puts_[req.path] += 1;
    }
    // The tag is the first 16 characters of the content hash in quotes, so equal bytes get equal
    // tags. The complete route does not compare it.
    res.set_header("ETag", "\"" + hash.substr(0, 16) + "\"");
    res.status = 200;
  });

  server_.Post("/v1/cloud-history/uploads/complete", [=, this](const httplib::Request& req, httplib::Response& res) {
    note(req);
    if (refuse_bearer(req, res)) return;
    OrderedJson body = OrderedJson::parse(req.body, nullptr, false);
    // Unlike init, a body with keys out of order ends the call here, and the version stays
    // incomplete.
    if (!body.is_object() || !keys_in_order(body, complete_keys())) return problem("complete body: " + req.body);
    const std::string id = body.value("versionId", "");
    StandInVersion v;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      auto it = versions_.find(id);
      if (it == versions_.end()) {
        json_reply(res, 404, {{"code", "version_not_found"}});
        return;
      }
      // Works on a copy so that the file reads and the problem() calls below run without the lock;
      // the result is written back at the end.
      v = it->second;
    }
    OrderedJson row{{"versionId", id}, {"stableFileId", v.stable_file_id}};
    if (v.kind == "delta_manifest") {
      // Read back from storage rather than from the request, so the check covers the bytes that
      // arrived. Each chunk named at init must be stored by now, whichever upload brought it.
      const std::string manifest = object("/storage/manifest/" + id);
      if (sha256_hex(manifest) != body.value("manifestJsonSha256", ""))
        problem("manifest hash differs from manifestJsonSha256");
      for (const auto& h : v.chunk_hashes)
        if (!fs::exists(root_ / storage_file_name("/storage/chunk/" + h))) problem("chunk missing at completion: " + h);
      // The content of a delta version exists only as chunks, so its total size is taken from the
      // client. A full snapshot is measured on disk below and compared with the client's figure.
      v.byte_length = body.value("byteLength", uint64_t{0});
      row["kind"] = "delta";
      row["byteLength"] = v.byte_length;
      row["manifestId"] = v.manifest_id;
    } else {
      std::error_code ec;
      // The error_code overload turns a missing object into a reported problem instead of an
      // exception.
      v.byte_length = fs::file_size(root_ / storage_file_name("/storage/full/" + id), ec);
      if (ec) problem("completion before the object arrived");
      if (body.value("byteLength", uint64_t{0}) != v.byte_length) problem("byteLength differs from the object");
      row["kind"] = "full_snapshot";
      row["byteLength"] = v.byte_length;
    }
    // From here on the version counts towards the quota and can be listed and downloaded.
    v.complete = true;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      versions_[id] = v;
    }
    json_reply(res, 200, row);
  });

  server_.Patch(R"(/v1/cloud-history/versions/([^/]+))", [=, this](const httplib::Request& req, httplib::Response& res) {
    note(req);
    if (refuse_bearer(req, res)) return;
    // Neither the id nor the body is looked at; a test checks what was sent through requests().
    json_reply(res, 200, {{"ok", true}});
  });

  server_.Delete(R"(/v1/cloud-history/versions/([^/]+))", [=, this](const httplib::Request& req, httplib::Response& res) {
    note(req);
    if (refuse_bearer(req, res)) return;
    std::lock_guard<std::mutex> hold(mutex_);
    // erase() gives the number of entries removed, so an unknown id or a second delete gets 404.
    // Stored files stay on disk, where other versions may still need the same chunks.
    if (versions_.erase(req.matches[1].str()) == 0) {
      res.status = 404;
      return;
    }
    res.status = 204;
  });

  server_.Get(R"(/v1/cloud-history/versions/([^/]+)/download)", [=, this](const httplib::Request& req,
                                                                          httplib::Response& res) {
    note(req);
    if (refuse_bearer(req, res)) return;
    StandInVersion v;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      auto it = versions_.find(req.matches[1].str());
      // A version whose upload was not completed is answered like an unknown one.
      if (it == versions_.end() || !it->second.complete) {
        json_reply(res, 404, {{"code", "version_not_found"}});
        return;
      }
      v = it->second;
    }
    // The strategy follows the kind given at init: a delta needs its manifest and the list of
    // chunk URLs, a full snapshot a single URL.
    if (v.kind == "delta_manifest") {
      OrderedJson chunks = OrderedJson::array();
      for (const auto& h : v.chunk_hashes) chunks.push_back({{"hash", h}, {"getUrl", origin() + "/storage/chunk/" + h}});
      json_reply(res, 200,
                 {{"strategy", "delta_get"},
                  {"manifestGetUrl", origin() + "/storage/manifest/" + v.version_id},
                  {"chunks", chunks},
                  {"expectedByteLength", v.byte_length},
                  {"manifestId", v.manifest_id}});
    } else {
      json_reply(res, 200,
                 {{"strategy", "single_get"},
                  {"getUrl", origin() + "/storage/full/" + v.version_id},
                  {"expectedByteLength", v.byte_length}});
    }
  });

  server_.Get(R"(/storage/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    note(req);
    const fs::path path = root_ / storage_file_name(req.path);
    std::error_code ec;
    const uint64_t size = fs::file_size(path, ec);
    if (ec) {
      res.status = 404;
      return;
    }
    // The provider runs after this handler has returned, so the lambda shares ownership of the
    // open file.
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
    res.set_content_provider(size, "application/octet-stream",
                             [file](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Sends at most 262144 bytes per call, and httplib calls again with
                               // the next offset until all is sent: an object of 600000 bytes goes
                               // out as 262144, 262144 and 75712.
                               std::vector<char> buffer(std::min<size_t>(length, 262144));
                               file->seekg(static_cast<std::streamoff>(offset));
                               file->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                               sink.write(buffer.data(), static_cast<size_t>(file->gcount()));
                               return true;
                             });
  });

  server_.Get("/v1/cloud-history/quota", [=, this](const httplib::Request& req, httplib::Response& res) {
    note(req);
    if (refuse_bearer(req, res)) return;
    // used_bytes() locks mutex_, so it is called before the locked block below. quotaBytes stays
    // null unless a quota is set; the upload limit of 1 << 40 bytes is 1 TiB.
    OrderedJson q{{"usedBytes", used_bytes()}, {"quotaBytes", nullptr}, {"unlimited", false},
                  {"quotaSource", "stand-in"}, {"maxUploadBytes", uint64_t{1} << 40}};
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (quota_bytes_) q["quotaBytes"] = *quota_bytes_;
    }
    json_reply(res, 200, q);
  });

  server_.Post("/api/cloud-history/connect/refresh-session-from-desktop",
               [=, this](const httplib::Request& req, httplib::Response& res) {
                 note(req);
                 std::string desktop, next;
                 {
                   std::lock_guard<std::mutex> hold(mutex_);
                   desktop = desktop_token_;
                   next = next_token_;
                 }
                 // Checks the desktop token and not the ordinary one, so a client whose access
                 // token is no longer accepted can still get a new one here.
                 if (!bearer_ok(req, desktop)) {
                   json_reply(res, 401, {{"code", "invalid_token"}});
                   return;
                 }
                 OrderedJson body = OrderedJson::parse(req.body, nullptr, false);
                 // A wrong body is noted, but the new token is handed out all the same.
                 if (!device_body_ok(body)) problem("device-session body: " + req.body);
                 {
                   std::lock_guard<std::mutex> hold(mutex_);
                   hub_refreshes_ += 1;
                   // From this moment the previous access token is refused with 401.
                   token_ = next;
                 }
                 json_reply(res, 200, {{"ok", true}, {"accessToken", next}, {"baseUrl", origin()}});
               });

  server_.Post("/api/account/devices/register", [=, this](const httplib::Request& req, httplib::Response& res) {
    note(req);
    if (req.get_header_value("Content-Type") != "application/json") problem("register Content-Type");
    if (refuse_bearer(req, res)) return;
    OrderedJson body = OrderedJson::parse(req.body, nullptr, false);
    if (!device_body_ok(body)) problem("device-session body: " + req.body);
    std::string next;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Counting and switching the token share one lock, so a test does not see one without the
      // other. Registration needs the token valid so far and then replaces it, just as a refresh
      // does.
      registrations_ += 1;
      next = next_token_;
      token_ = next;
    }
    json_reply(res, 200, {{"ok", true}, {"accessToken", next}, {"baseUrl", origin()}});
  });

  server_.Post(kRedeemPath, [=, this](const httplib::Request& req, httplib::Response& res) {
    note(req);
    OrderedJson body = OrderedJson::parse(req.body, nullptr, false);
    // The body must be exactly one member, a string named code; anything else is both noted and
    // refused.
    if (!body.is_object() || body.size() != 1 || !body.contains("code") || !body["code"].is_string()) {
      problem("redeem body: " + req.body);
      return json_reply(res, 400, {{"code", "invalid_body"}});
    }
    std::string token;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Looking up and erasing under one lock makes the code work once, even if two requests bring
      // it at the same time. The early 404 may be sent inside the lock because json_reply() does
      // not take it.
      auto it = connect_codes_.find(body["code"].get<std::string>());
      if (it == connect_codes_.end()) return json_reply(res, 404, {{"code", "connect_code_not_found"}});
      token = it->second;
      connect_codes_.erase(it);
      // The token of the code becomes the accepted bearer, so the client can use it right after
      // the reply.
      token_ = token;
    }
    json_reply(res, 200, {{"accessToken", token}});
  });

  // The newest complete versions, one row each.
  server_.Get("/v1/cloud-history/timeline/recent", [=, this](const httplib::Request& req, httplib::Response& res) {
    note(req);
    if (refuse_bearer(req, res)) return;
    const std::string limit = req.get_param_value("limit");
    const int n = plain_count(limit);
    // A limit outside 1 to 200 is noted but still used: one that is not a plain number gives -1,
    // and the loop below then returns no rows.
    if (n < 1 || n > 200) problem("recent limit: " + limit);
    OrderedJson items = OrderedJson::array();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      recent_limits_.push_back(n);
      // The limit counts the rows put out, not the versions looked at, so incomplete versions do
      // not use it up.
      for (auto it = versions_.rbegin(); it != versions_.rend() && static_cast<int>(items.size()) < n; ++it) {
        const StandInVersion& v = it->second;
        if (!v.complete) continue;
        OrderedJson row{{"versionId", v.version_id}, {"stableFileId", v.stable_file_id},
                        {"createdAt", "2026-01-02T03:04:05Z"}, {"reason", "manual_backup"},
                        {"kind", v.kind == "delta_manifest" ? "delta" : "full_snapshot"}, {"byteLength", v.byte_length}};
        if (v.kind == "delta_manifest") row["manifestId"] = v.manifest_id;
        items.push_back(std::move(row));
      }
    }
    json_reply(res, 200, {{"items", items}, {"nextCursor", nullptr}});
  });

  // A file's versions, a page at a time: the rows set for the file, else its complete
  // versions, newest first.
  server_.Get(R"(/v1/cloud-history/files/([^/]+)/versions)", [=, this](const httplib::Request& req,
                                                                      httplib::Response& res) {
    note(req);
    if (refuse_bearer(req, res)) return;
    const std::string id = req.matches[1].str();
    // Static, so the expression is compiled once. The stable id must be lower-case hex in groups
    // of 8-4-4-4-12; upper-case letters are reported.
    static const std::regex canonical("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    if (!std::regex_match(id, canonical)) problem("versions of a stable id not in canonical form: " + id);
    const std::string limit = req.get_param_value("limit");
    const int n = plain_count(limit);
    if (n < 1 || n > 200) problem("file versions limit: " + limit);
    // The first page must leave the parameter out altogether. The cursor's value does not affect
    // which rows are returned.
    if (req.has_param("cursor") && req.get_param_value("cursor").empty()) problem("an empty cursor was sent");
    OrderedJson items = OrderedJson::array();
    OrderedJson next = nullptr;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      auto set = file_versions_.find(id);
      // Rows set by the test win, even if the list is empty. They go out unchanged, without regard
      // to the limit, and together with the cursor set for them.
      if (set != file_versions_.end()) {
        items = OrderedJson::parse(set->second.first);
        if (set->second.second) next = *set->second.second;
      } else {
        for (auto it = versions_.rbegin(); it != versions_.rend() && static_cast<int>(items.size()) < n; ++it) {
          const StandInVersion& v = it->second;
          if (!v.complete || v.stable_file_id != id) continue;
          items.push_back(OrderedJson{{"versionId", v.version_id}, {"stableFileId", v.stable_file_id},
                                      {"createdAt", "2026-01-02T03:04:05Z"}, {"reason", "manual_backup"},
                                      {"kind", "full_snapshot"}, {"byteLength", v.byte_length}});
        }
      }
    }
    json_reply(res, 200, {{"items", items}, {"nextCursor", next}});
  });

  // The hub's sign-in and sign-up pages: signed in at once, they hand the account's
  // token to the program through its connect link.
  auto hub_page = [=, this](const httplib::Request& req, httplib::Response& res) {
    note(req);
    // Uses the token accepted at the time of the request. The page follows the link by itself
    // through the refresh with delay 0, and the anchor offers the same link to a click.
    const std::string link = "kelvo://cloud-history/connect?access_token=" + token();
    res.set_content("<!doctype html><html><head><meta http-equiv=\"refresh\" content=\"0;url=" + link +
                        "\"></head><body><a id=\"go\" href=\"" + link + "\">Continue</a></body></html>",
                    "text/html");
  };
  // Both paths share one handler, so signing in and signing up end in the same connect link.
  server_.Get("/login", hub_page);
  server_.Get("/signup", hub_page);
}

}  // namespace kelvo::testing
