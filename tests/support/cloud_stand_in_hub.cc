// The stand-in's share of the account hub's desktop API: the Figma integration
// (status, tracking, snapshots, previews, comparison, restore sessions), the AI
// services (version summary, search intent) and a host of preview images (see
// cloud_stand_in.h).
#include <algorithm>

#include "base/json.h"
#include "support/cloud_stand_in.h"

namespace kelvo::testing {
using OrderedJson = nlohmann::ordered_json;

// Holds what the hub routes remember between requests. Tests reach it from their own thread while
// handlers run on the server's threads, so each access to its members below holds mutex_.
struct CloudStandIn::HubState {
  bool connected = true;
  std::vector<std::string> tracked;
  std::map<std::string, std::pair<int, std::string>> answers;   // "METHOD /path" -> answer
  std::map<std::string, std::pair<int, std::string>> previews;  // versionId -> answer
  std::map<std::string, std::string> images;                    // name -> bytes
  size_t image_gets = 0;
  std::string search_answer = R"({"keywords":["poster"],"dateFrom":null,"fileExtension":"psd"})";
};

namespace {

// Gives the names in the order the text had them, because ordered_json keeps insertion order. Text
// that failed to parse is not an object and yields an empty list.
std::vector<std::string> member_keys(const OrderedJson& body) {
  std::vector<std::string> keys;
  if (body.is_object())
    for (const auto& [k, v] : body.items()) keys.push_back(k);
  return keys;
}

OrderedJson snapshot_row(const std::string& key, const std::string& version) {
  return {{"fileKey", key},       {"versionId", version},  {"capturedAtMs", 1767312000000ull},
          {"fileName", "Poster"}, {"lastModified", "2026-01-02T00:00:00Z"},
          {"nodeCount", 42},      {"source", "webhook"}};
}

}  // namespace

// The set answer goes out once the target and token checks pass, in place of the route's own work,
// so the route then neither checks the body nor changes state. The key is the exact method and
// path without the query: an archive call needs its full path, as in "POST
// /api/desktop/figma/archive/abc". A second call for the same route overwrites the first.
void CloudStandIn::set_hub_answer(const std::string& route, int status, std::string body) {
  std::lock_guard<std::mutex> hold(mutex_);
  hub_->answers[route] = {status, std::move(body)};
}
void CloudStandIn::set_figma_preview(const std::string& version_id, int status, std::string body) {
  std::lock_guard<std::mutex> hold(mutex_);
  hub_->previews[version_id] = {status, std::move(body)};
}
void CloudStandIn::add_image(const std::string& name, std::string bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  hub_->images[name] = std::move(bytes);
}
void CloudStandIn::set_ai_search_answer(std::string body) {
  std::lock_guard<std::mutex> hold(mutex_);
  hub_->search_answer = std::move(body);
}
std::string CloudStandIn::image_url(const std::string& name) const { return origin() + "/images/" + name; }
size_t CloudStandIn::image_gets() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return hub_->image_gets;
}
std::vector<std::string> CloudStandIn::tracked_figma_files() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return hub_->tracked;
}
bool CloudStandIn::figma_connected() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return hub_->connected;
}

void CloudStandIn::hub_routes() {
  // The setters and getters dereference hub_, so this has to run before a test uses them.
  hub_ = std::make_shared<HubState>();
  auto reply = [](httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    if (!body.empty()) res.set_content(body, "application/json");
  };
  // The hub knows the desktop session token and the cloud-history token alike.
  auto desktop_call = [=, this](const httplib::Request& req, httplib::Response& res) {
    // True lets the handler go on; false means the response is already filled in and the handler
    // must return at once. The order decides what a test sees: a bad target gives 400 before the
    // token is looked at, and a bad token gives 401 even where an answer was set.
    note(req);
    if (!collab_target_ok(req)) {
      reply(res, 400, R"({"error":"bad_target"})");
      return false;
    }
    // A breach here is only recorded; the request still goes on to the token check.
    if (req.method != "POST" && (!req.body.empty() || req.has_header("Content-Type")))
      problem("a body or Content-Type on " + req.method + " " + req.path);
    // The token is copied out in a scope of its own so that mutex_ is free again while bearer_ok()
    // and token() run.
    std::string desktop;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      desktop = desktop_token_;
    }
    if (!bearer_ok(req, desktop) && !bearer_ok(req, token())) {
      reply(res, 401, R"({"code":"invalid_token"})");
      return false;
    }
    // Held until the return, because the iterator points into a map whose entries a test may
    // overwrite at any time.
    std::lock_guard<std::mutex> hold(mutex_);
    auto set = hub_->answers.find(req.method + " " + req.path);
    if (set == hub_->answers.end()) return true;
    reply(res, set->second.first, set->second.second);
    return false;
  };
  // Names must match in order as well as in spelling: {"registerWebhook":true,"fileKey":"K1"} is a
  // problem on the track route. Parsing without exceptions turns bad text into a discarded value,
  // which is handed back, so a caller has to test is_object() before indexing.
  auto body_keys = [this](const httplib::Request& req, const std::vector<std::string>& keys) {
    OrderedJson body = OrderedJson::parse(req.body, nullptr, false);
    if (member_keys(body) != keys) problem(req.path + " body keys: " + req.body.substr(0, 300));
    return body;
  };
  auto params_only = [this](const httplib::Request& req, const std::vector<std::string>& names) {
    std::vector<std::string> got;
    for (const auto& [k, v] : req.params) got.push_back(k);
    // Sorting both sides makes the order of query parameters irrelevant, unlike that of body keys.
    // Repeats still count: fileKey=a&fileKey=b gives two names and does not match a single
    // fileKey.
    std::vector<std::string> want = names;
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    if (got != want) problem("query of " + req.target.substr(0, 300));
  };

  // --- Figma ---------------------------------------------------------------------------
  server_.Get("/api/desktop/figma/status", [=, this](const httplib::Request& req, httplib::Response& res) {
    // The handlers hold copies of the helper lambdas, which are locals of hub_routes() and gone by
    // the time requests arrive.
    if (!desktop_call(req, res)) return;
    OrderedJson tracked = OrderedJson::array();
    OrderedJson recent = OrderedJson::array();
    bool connected = false;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      connected = hub_->connected;
      // Ids are positions counted from 1, so the first file is track-1, and a file tracked twice
      // shows up as two rows.
      for (size_t i = 0; i < hub_->tracked.size(); ++i)
        tracked.push_back({{"id", "track-" + std::to_string(i + 1)},
                           {"fileKey", hub_->tracked[i]},
                           {"fileName", nullptr},
                           {"webUrl", "https://www.figma.com/file/" + hub_->tracked[i]}});
      if (!hub_->tracked.empty()) recent.push_back(snapshot_row(hub_->tracked.front(), "v1"));
    }
    reply(res, 200,
          OrderedJson{{"ok", true}, {"oauthReady", true}, {"connected", connected}, {"restoreViaApi", false},
                      {"trackedFiles", tracked}, {"recentSnapshots", recent}, {"extra", {{"kept", false}}}}
              .dump());
  });
  server_.Delete("/api/desktop/figma/status", [=, this](const httplib::Request& req, httplib::Response& res) {
    if (!desktop_call(req, res)) return;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      hub_->connected = false;
      // No route turns connected on again: tracking a file later fills the list but leaves the
      // status disconnected.
      hub_->tracked.clear();
    }
    res.status = 204;
  });
  server_.Post("/api/desktop/figma/track", [=, this](const httplib::Request& req, httplib::Response& res) {
    if (!desktop_call(req, res)) return;
    OrderedJson body = body_keys(req, {"fileKey", "registerWebhook"});
    // The object test has to come first, since indexing an array or a discarded value by name
    // throws. A missing name is inserted as null and so fails its type test. This route refuses
    // with 400 because it needs fileKey as a string below.
    if (!body.is_object() || !body["fileKey"].is_string() || !body["registerWebhook"].is_boolean()) {
      problem("track body: " + req.body.substr(0, 300));
      return reply(res, 400, R"({"error":"bad_body"})");
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      hub_->tracked.push_back(body["fileKey"].get<std::string>());
    }
    reply(res, 200, R"({"ok":true})");
  });
  server_.Get("/api/desktop/figma/snapshots", [=, this](const httplib::Request& req, httplib::Response& res) {
    if (!desktop_call(req, res)) return;
    params_only(req, {"fileKey"});
    const std::string key = req.get_param_value("fileKey");
    reply(res, 200,
          OrderedJson{{"ok", true}, {"fileKey", key}, {"snapshots", {snapshot_row(key, "v1"), snapshot_row(key, "v2")}}}
              .dump());
  });
  server_.Get("/api/desktop/figma/preview", [=, this](const httplib::Request& req, httplib::Response& res) {
    if (!desktop_call(req, res)) return;
    params_only(req, {"fileKey", "versionId"});
    // Only versionId picks the answer; fileKey just has to be in the query. A version that no test
    // has set gets this 404.
    std::pair<int, std::string> answer{404, R"({"error":"snapshot_not_found"})"};
    {
      std::lock_guard<std::mutex> hold(mutex_);
      auto it = hub_->previews.find(req.get_param_value("versionId"));
      if (it != hub_->previews.end()) answer = it->second;
    }
    reply(res, answer.first, answer.second);
  });
  server_.Post("/api/desktop/figma/compare", [=, this](const httplib::Request& req, httplib::Response& res) {
    if (!desktop_call(req, res)) return;
    // Only the names and their order are checked; the reply is the same whatever versions are
    // compared.
    body_keys(req, {"fileKey", "leftVersionId", "renderNodeId", "rightVersionId"});
    reply(res, 200,
          OrderedJson{{"ok", true},
                      {"fileKey", "K1"},
                      {"fileName", "Poster"},
                      {"semanticOps",
                       {{{"kind", "update"}, {"nodeId", "1:2"}, {"label", "Title"}, {"changeKind", "text"}}}},
                      {"render", {{"pngUrl", "https://img.example/r.png"}}}}
              .dump());
  });
  server_.Post(R"(/api/desktop/figma/archive/(.+))", [=, this](const httplib::Request& req, httplib::Response& res) {
    if (!desktop_call(req, res)) return;
    // The comparison is on the exact text, so an empty body or "{ }" is a problem too. The end of
    // the path may be anything and does not affect the reply.
    if (req.body != "{}") problem("archive body: " + req.body.substr(0, 300));
    reply(res, 200, R"({"ok":true,"restoreToken":"restore-secret","expiresInSec":600,"fileKey":"K1","fileName":"Poster"})");
  });

  // --- AI ------------------------------------------------------------------------------
  server_.Post("/api/desktop/ai/version-summary", [=, this](const httplib::Request& req, httplib::Response& res) {
    if (!desktop_call(req, res)) return;
    OrderedJson body =
        body_keys(req, {"locale", "fileExtension", "changeSummary", "semanticLabels", "semanticMode", "reason"});
    // changeSummary and semanticMode may be null, the other fields may not. A breach is recorded,
    // but the summary still goes out with 200.
    if (!body.is_object() || !body["locale"].is_string() || !body["fileExtension"].is_string() ||
        !(body["changeSummary"].is_string() || body["changeSummary"].is_null()) || !body["semanticLabels"].is_array() ||
        !(body["semanticMode"].is_string() || body["semanticMode"].is_null()) || !body["reason"].is_string())
      problem("summary body: " + req.body.substr(0, 300));
    reply(res, 200, R"({"summary":"**Summary:** The title layer was renamed.","model":"stand-in"})");
  });
  server_.Post("/api/desktop/ai/search-intent", [=, this](const httplib::Request& req, httplib::Response& res) {
    if (!desktop_call(req, res)) return;
    OrderedJson body = body_keys(req, {"locale", "query", "todayIso"});
    if (!body.is_object() || !body["query"].is_string() || !body["todayIso"].is_string())
      problem("search body: " + req.body.substr(0, 300));
    std::string answer;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      answer = hub_->search_answer;
    }
    reply(res, 200, answer);
  });

  // --- preview images: a plain host, no bearer ------------------------------------------
  server_.Get(R"(/images/(.+))", [=, this](const httplib::Request& req, httplib::Response& res) {
    note(req);
    if (req.has_header("Authorization") || req.has_header("Cookie")) problem("credentials sent to the image host");
    std::lock_guard<std::mutex> hold(mutex_);
    // Counted before the lookup, so requests for unknown images count as well.
    ++hub_->image_gets;
    auto it = hub_->images.find(req.matches[1]);
    if (it == hub_->images.end()) {
      res.status = 404;
      return;
    }
    res.status = 200;
    res.set_content(it->second, "image/png");
  });
}

}  // namespace kelvo::testing
