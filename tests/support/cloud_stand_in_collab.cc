// The stand-in's team-review and client-share services (see cloud_stand_in.h).
#include <cctype>

#include "base/json.h"
#include "support/cloud_stand_in.h"

namespace kelvo::testing {
using OrderedJson = nlohmann::ordered_json;

// State behind the collaboration routes, read and changed under the owner's mutex_ by both the
// route handlers and the test-facing accessors. collab_routes() creates it, so the accessors below
// need that call to have run first. It holds links, their responses, announced previews and the
// current share bearer; team projects, reviews and granted locks are not kept here but built anew
// for each answer.
struct CloudStandIn::CollabState {
  std::string share_token = "share-1";
  // The refresh route copies this into share_token and leaves it in place, so a second refresh
  // hands out the same token unless set_next_share_token() was called in between.
  std::string next_share_token = "share-2";
  size_t share_refreshes = 0;
  // Empty means an acquire is granted to "user-self"; a value makes each acquire answer 409,
  // whichever file is asked for.
  std::optional<std::string> lock_holder;
  std::map<std::string, OrderedJson> links;
  // Kept beside links under the same ids; nullopt marks a link that has no response yet.
  std::map<std::string, std::optional<OrderedJson>> responses;
  // Ids in the order they were added. The links map sorts by text, which would put "share_10"
  // before "share_2".
  std::vector<std::string> link_order;
  std::map<std::string, uint64_t> preview_inits;
  // One counter for preview keys and share ids, so the numbers interleave: a first init gives
  // "pv_1" and a link created after it "share_2".
  int next_id = 1;
};

namespace {

// Lower-case digits are left out on purpose of the check in collab_target_ok(): "%2F" passes,
// "%2f" does not.
bool hex_upper(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Decodes "%41" to "A". An escape cut short by the end of the text is copied as it stands, while
// std::stoi throws when the two characters are not hex, so callers run collab_target_ok() on the
// target first.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The raw target's path segments after "/v1/cloud-history/", each decoded.
std::vector<std::string> segments_of(const std::string& target) {
  // Works on the raw target and splits before decoding, so an encoded slash stays inside its
  // segment: "/v1/cloud-history/projects/a%2Fb/members?limit=5" gives "projects", "a/b",
  // "members". Splitting a decoded path would give four segments.
  std::string path = target.substr(0, target.find('?'));
  const std::string prefix = "/v1/cloud-history/";
  if (path.rfind(prefix, 0) == 0) path = path.substr(prefix.size());
  std::vector<std::string> out;
  size_t at = 0;
  // The "<=" lets a trailing slash yield a last empty segment, so "projects/" has two segments and
  // does not pass for the plain project list.
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    out.push_back(percent_decoded(std::string_view(path).substr(at, end - at)));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return out;
}

// ordered_json keeps the keys as they stood in the parsed text, so the result can be compared with
// an expected order; the default json type would sort them.
std::vector<std::string> keys_of(const OrderedJson& body) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  return keys;
}

OrderedJson project_json(const std::string& id) {
  return {{"projectId", id}, {"tenantId", "tenant-1"}, {"name", "Poster team"}, {"createdAt", "2026-01-02T03:04:05Z"},
          {"mainProtected", false}, {"workspaceRoots", OrderedJson::array()}, {"actorRole", "owner"}};
}

OrderedJson review_json(const std::string& project, const std::string& id, const OrderedJson& version_ids) {
  return {{"reviewId", id},         {"projectId", project}, {"requesterUserId", "user-self"},
          {"versionIds", version_ids}, {"status", "open"},  {"createdAt", "2026-01-02T03:04:05Z"}};
}

OrderedJson lock_json(const std::string& stable_id, const std::string& holder) {
  return {{"projectId", "proj-1"}, {"stableFileId", stable_id}, {"holderUserId", holder},
          {"expiresAt", "2026-01-02T03:09:05Z"}};
}

}  // namespace

// Handlers read the token anew for each request, so a change here makes the client's old bearer
// answer 401 from its next call on.
void CloudStandIn::set_share_token(std::string token) {
  std::lock_guard<std::mutex> hold(mutex_);
  collab_->share_token = std::move(token);
}
std::string CloudStandIn::share_token() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return collab_->share_token;
}
void CloudStandIn::set_next_share_token(std::string token) {
  std::lock_guard<std::mutex> hold(mutex_);
  collab_->next_share_token = std::move(token);
}
size_t CloudStandIn::share_refreshes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return collab_->share_refreshes;
}
void CloudStandIn::set_lock_holder(std::optional<std::string> user_id) {
  std::lock_guard<std::mutex> hold(mutex_);
  collab_->lock_holder = std::move(user_id);
}
void CloudStandIn::add_share_link(const std::string& link_json, const std::optional<std::string>& response_json) {
  // Parsed before the mutex is taken; malformed text throws here and leaves the held links
  // unchanged.
  OrderedJson link = OrderedJson::parse(link_json);
  const std::string id = link.value("shareId", "");
  std::lock_guard<std::mutex> hold(mutex_);
  // Tested before the assignment below, which creates the entry. Adding the same id again replaces
  // the link but keeps its single place in the list.
  if (!collab_->links.count(id)) collab_->link_order.push_back(id);
  collab_->links[id] = link;
  // Without response_json this also clears a response held from an earlier call with the same id.
  collab_->responses[id] = response_json ? std::optional<OrderedJson>(OrderedJson::parse(*response_json)) : std::nullopt;
}
std::map<std::string, std::string> CloudStandIn::share_links() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::map<std::string, std::string> out;
  for (const auto& [id, link] : collab_->links) out[id] = link.dump();
  return out;
}
std::map<std::string, uint64_t> CloudStandIn::preview_inits() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return collab_->preview_inits;
}

// Every byte of the target is unreserved, a separator, or "%" and two upper-case hex digits.
bool CloudStandIn::collab_target_ok(const httplib::Request& req) {
  const std::string& t = req.target;
  for (size_t i = 0; i < t.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    // The cast to unsigned char above matters: std::isalnum is undefined for negative values,
    // which bytes over 127 would be where char is signed. A "+" is not accepted, not even for a
    // space in the query.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '?' || c == '=' || c == '&')
      continue;
    // Skips the two digits, and the loop's own step passes the "%". An escape cut off at the end
    // of the target fails the length test and is reported.
    if (c == '%' && i + 2 < t.size() && hex_upper(t[i + 1]) && hex_upper(t[i + 2])) {
      i += 2;
      continue;
    }
    // The first bad byte ends the check, so a target adds one problem at most.
    problem("target not percent-encoded: " + t.substr(0, 300));
    return false;
  }
  return true;
}

void CloudStandIn::collab_routes() {
  collab_ = std::make_shared<CollabState>();
  // The handlers outlive this method inside server_, so these helper lambdas are captured by
  // value; a reference to one would dangle as soon as the method returns.
  auto reply = [](httplib::Response& res, int status, const OrderedJson& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  };
  // A team call carries the cloud-history bearer; false once answered with a 401.
  auto team_bearer = [this, reply](const httplib::Request& req, httplib::Response& res) {
    // token() and share_token() are called with mutex_ free. It is not recursive and share_token()
    // locks it, so this helper must not be used inside a locked block.
    if (bearer_ok(req, token())) return true;
    // An outdated bearer is answered with the 401 below, but the other service's current bearer is
    // also noted as a problem, since it means the client mixed up its credentials.
    if (bearer_ok(req, share_token())) problem("client-share bearer on a team call: " + req.path);
    reply(res, 401, {{"code", "invalid_token"}});
    return false;
  };
  auto share_bearer = [this, reply](const httplib::Request& req, httplib::Response& res) {
    if (bearer_ok(req, share_token())) return true;
    if (bearer_ok(req, token())) problem("cloud-history bearer on a share call: " + req.path);
    reply(res, 401, {{"code", "invalid_token"}});
    return false;
  };
  auto body_of = [this](const httplib::Request& req) {
    // The last argument makes malformed text come back as a discarded value instead of an
    // exception; is_object() is false for that as well as for arrays and plain values.
    OrderedJson body = OrderedJson::parse(req.body, nullptr, false);
    if (!body.is_object()) problem("body is no JSON object: " + req.path);
    return body;
  };
  auto expect_keys = [this](const OrderedJson& body, const std::vector<std::string>& keys, const std::string& what) {
    // Comparing whole vectors catches a missing key, an extra key and a wrong order alike. It only
    // notes the problem: the handler goes on and answers.
    if (!body.is_object() || keys_of(body) != keys) problem(what + " body keys: " + body.dump().substr(0, 300));
  };

  // --- team review ---------------------------------------------------------------------
  auto team = [=, this](const httplib::Request& req, httplib::Response& res) {
    note(req);
    if (!collab_target_ok(req) || !team_bearer(req, res)) return;
    const std::vector<std::string> seg = segments_of(req.target);
    const std::string& m = req.method;
    if (seg.size() == 1 && seg[0] == "projects" && m == "GET") {
      return reply(res, 200, {{"items", OrderedJson::array({project_json("proj-1")})}});
    }
    // From here routes are told apart by segment count and position:
    // "projects/proj-1/members/user-2/versions" has five, with the project in seg[1], the area in
    // seg[2] and the action in seg[4]. The size is tested before seg[4] is read.
    if (seg.size() >= 2 && seg[0] == "projects") {
      const std::string& p = seg[1];
      const std::string what = seg.size() >= 3 ? seg[2] : "";
      if (what == "members" && seg.size() == 3 && m == "GET") {
        return reply(res, 200,
                     {{"items", OrderedJson::array({{{"projectId", p}, {"userId", "user-2"}, {"role", "editor"},
                                                     {"memberType", "user"}, {"status", "active"}}})}});
      }
      if (what == "members" && seg.size() == 5 && seg[4] == "versions" && m == "GET") {
        // A missing or non-numeric limit becomes 0 and is reported like one over 100; the page is
        // answered all the same.
        const int limit = std::atoi(req.get_param_value("limit").c_str());
        if (limit < 1 || limit > 100) problem("versions limit " + req.get_param_value("limit"));
        // The row's keys go out with "b" before "a", because OrderedJson keeps the order in which
        // they are written here.
        return reply(res, 200,
                     {{"items", OrderedJson::array({{{"b", 1}, {"a", "x"}}})}, {"nextCursor", nullptr},
                      {"restoreAllowed", true}});
      }
      if (what == "activity" && m == "GET") {
        const int limit = std::atoi(req.get_param_value("limit").c_str());
        if (limit < 1 || limit > 100) problem("activity limit " + req.get_param_value("limit"));
        // The event's timestampMs is negative, so a client has to read this field as a signed
        // number.
        return reply(res, 200,
                     {{"items", OrderedJson::array({{{"eventType", "version.created"}, {"projectId", p},
                                                     {"userId", "user-2"}, {"createdAt", "2026-01-02T03:04:05Z"},
                                                     {"timestampMs", -5}, {"summary", "saved"},
                                                     {"source", "desktop"}}})}});
      }
      if (what == "reviews" && seg.size() == 3 && m == "GET") {
        return reply(res, 200, {{"items", OrderedJson::array({review_json(p, "rev-1", OrderedJson::array({"v1"}))})}});
      }
      if (what == "reviews" && seg.size() == 3 && m == "POST") {
        OrderedJson body = body_of(req);
        // Not checked with expect_keys(), because "message" is optional: versionIds must be
        // present and an array, and the loop below reports other keys.
        if (!body.contains("versionIds") || !body["versionIds"].is_array()) problem("review body: " + req.body);
        for (const auto& [k, v] : body.items())
          if (k != "versionIds" && k != "message") problem("review body key " + k);
        OrderedJson review = review_json(p, "rev-2", body.value("versionIds", OrderedJson::array()));
        if (body.contains("message")) review["message"] = body["message"];
        return reply(res, 200, {{"review", review}});
      }
      if (what == "reviews" && seg.size() == 5 && seg[4] == "respond" && m == "POST") {
        OrderedJson body = body_of(req);
        const std::string d = body.value("decision", "");
        if (d != "approved" && d != "changes_requested") problem("decision " + d);
        OrderedJson review = review_json(p, seg[3], OrderedJson::array({"v1"}));
        review["decision"] = d;
        if (body.contains("comment")) review["comment"] = body["comment"];
        return reply(res, 200, {{"review", review}});
      }
      if (what == "reviews" && seg.size() == 5 && seg[4] == "merge-main" && m == "POST") {
        // Compared as text, so an empty body or "{ }" is reported too.
        if (req.body != "{}") problem("merge-main body: " + req.body);
        OrderedJson review = review_json(p, seg[3], OrderedJson::array({"v1"}));
        review["mergedToMainAt"] = "2026-01-03T00:00:00Z";
        return reply(res, 200, {{"review", review}});
      }
      if (what == "main-protect" && m == "POST") {
        OrderedJson body = body_of(req);
        expect_keys(body, {"mainProtected"}, "main-protect");
        OrderedJson project = project_json(p);
        // The new value is only echoed. Nothing is stored, so the next project list shows
        // mainProtected as false again; workspace-roots below works the same way.
        project["mainProtected"] = body.value("mainProtected", false);
        return reply(res, 200, {{"project", project}});
      }
      if (what == "workspace-roots" && m == "POST") {
        OrderedJson body = body_of(req);
        expect_keys(body, {"workspaceRoots"}, "workspace-roots");
        OrderedJson project = project_json(p);
        project["workspaceRoots"] = body.value("workspaceRoots", OrderedJson::array());
        return reply(res, 200, {{"project", project}});
      }
      if (what == "file-locks" && seg.size() == 3 && m == "GET") {
        return reply(res, 200, {{"items", OrderedJson::array({lock_json("sf-1", "user-2")})}});
      }
      if (what == "file-locks" && seg.size() == 5 && seg[4] == "force-release" && m == "POST") {
        if (req.body != "{}") problem("force-release body: " + req.body);
        // lock_holder is left as it is, so acquires go on answering 409 after a forced release
        // until the test calls set_lock_holder() with none.
        return reply(res, 200, {{"released", true}});
      }
    }
    if (seg.size() == 1 && seg[0] == "file-locks" && m == "GET") {
      const std::string id = req.get_param_value("stableFileId");
      std::optional<std::string> holder;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        // Copied out so that the mutex is free before the answer is built.
        holder = collab_->lock_holder;
      }
      return reply(res, 200, {{"lock", lock_json(id, holder.value_or("user-self"))}});
    }
    if (seg.size() == 1 && seg[0] == "file-locks" && m == "POST") {
      OrderedJson body = body_of(req);
      expect_keys(body, {"stableFileId"}, "file lock");
      std::optional<std::string> holder;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        holder = collab_->lock_holder;
      }
      // A granted lock is not recorded: with no holder set, acquiring the same file twice succeeds
      // twice.
      if (holder) return reply(res, 409, {{"code", "team_file_locked"}, {"message", "held by another member"}});
      return reply(res, 200, {{"lock", lock_json(body.value("stableFileId", ""), "user-self")}});
    }
    if (seg.size() == 2 && seg[0] == "file-locks" && seg[1] == "release" && m == "POST") {
      expect_keys(body_of(req), {"stableFileId"}, "release");
      return reply(res, 200, {{"ok", true}});
    }
    problem("unknown team call: " + m + " " + req.target);
    reply(res, 404, {{"code", "not_found"}});
  };
  for (const char* pattern : {R"(/v1/cloud-history/projects(/.*)?)", R"(/v1/cloud-history/file-locks(/.*)?)"}) {
    // The optional tail in the patterns lets one handler take both the bare collection and the
    // paths below it; it sorts them out itself by method and segments.
    server_.Get(pattern, team);
    server_.Post(pattern, team);
    // No branch of the handler accepts DELETE, so such a call is noted as an unknown team call and
    // gets a 404, where an unregistered method would leave no such note.
    server_.Delete(pattern, team);
  }

  // --- client sharing --------------------------------------------------------------------
  server_.Post("/api/desktop/share/refresh-session", [=, this](const httplib::Request& req, httplib::Response& res) {
    note(req);
    std::string desktop;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // This route takes the desktop session token, not the share bearer, which may already have
      // expired when the client asks for a new one.
      desktop = desktop_token_;
    }
    if (!bearer_ok(req, desktop)) return reply(res, 401, {{"code", "invalid_token"}});
    if (req.body != "{}") problem("share refresh body: " + req.body);
    std::string next;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Counting and switching tokens happen under one lock. With the starting values the first
      // refresh turns "share-1" into "share-2", and from then on "share-1" answers 401.
      collab_->share_refreshes += 1;
      collab_->share_token = collab_->next_share_token;
      next = collab_->share_token;
    }
    // baseUrl points back at this server, so the client's following share calls come here as well.
    reply(res, 200, {{"accessToken", next}, {"baseUrl", origin()}});
  });

  server_.Post("/v1/cloud-history/share-previews/init", [=, this](const httplib::Request& req, httplib::Response& res) {
    note(req);
    if (!share_bearer(req, res)) return;
    OrderedJson body = body_of(req);
    expect_keys(body, {"stableFileId", "cloudVersionId", "byteLength"}, "preview init");
    std::string key;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      key = "pv_" + std::to_string(collab_->next_id++);
      // The announced length is kept for the upload handler, which compares it with the bytes that
      // really arrive.
      collab_->preview_inits[key] = body.value("byteLength", uint64_t{0});
    }
    reply(res, 200, {{"objectKey", key}, {"putUrl", origin() + "/storage/preview/" + key}});
  });

  // A content-reader route, like the generic storage PUT, and before it.
  server_.Put(R"(/storage/preview/(.+))", [this](const httplib::Request& req, httplib::Response& res,
                                                 const httplib::ContentReader& reader) {
    note(req);
    std::string got;
    // In a content-reader route the body has to be pulled through the reader; returning true asks
    // for the next piece. Previews are gathered whole in memory because the checks below need
    // their size and first bytes.
    reader([&](const char* data, size_t length) {
      got.append(data, length);
      return true;
    });
    if (req.get_header_value("Content-Type") != "image/png")
      problem("preview Content-Type: " + req.get_header_value("Content-Type"));
    // A missing header reads as an empty string and is therefore reported as well.
    if (req.get_header_value("Content-Length") != std::to_string(got.size()))
      problem("preview body length differs from Content-Length");
    const std::string key = req.matches[1].str();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      auto it = collab_->preview_inits.find(key);
      // Added to problems_ directly because mutex_ is already held in this block; problem() is
      // called only outside such blocks here.
      if (it == collab_->preview_inits.end()) problems_.push_back("preview PUT without init: " + key);
      else if (it->second != got.size()) problems_.push_back("preview length differs from its init");
      // This count is the proof of upload that the share-link route looks for later.
      puts_[req.path] += 1;
    }
    // rfind with position 0 tests only the start of the body. The hex escape ends before "P",
    // which is no hex digit, so four bytes are compared.
    if (got.rfind("\x89PNG", 0) != 0) problem("preview is no PNG");
    res.status = 200;
  });

  server_.Get("/v1/cloud-history/share-links", [=, this](const httplib::Request& req, httplib::Response& res) {
    note(req);
    if (!collab_target_ok(req) || !share_bearer(req, res)) return;
    const int limit = std::atoi(req.get_param_value("limit").c_str());
    if (limit < 1 || limit > 100) problem("share list limit " + req.get_param_value("limit"));
    OrderedJson items = OrderedJson::array();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      for (const auto& id : collab_->link_order)
        if (static_cast<int>(items.size()) < limit) items.push_back(collab_->links[id]);
    }
    reply(res, 200, {{"items", items}, {"nextCursor", nullptr}});
  });

  server_.Post("/v1/cloud-history/share-links", [=, this](const httplib::Request& req, httplib::Response& res) {
    note(req);
    if (!share_bearer(req, res)) return;
    OrderedJson body = body_of(req);
    expect_keys(body, {"title", "message", "stableFileId", "fileDisplayName", "versionIds", "versionPreviews",
                       "expiresInDays", "password", "allowDownload"},
                "share link");
    // The default of true makes a missing key count as a problem too.
    if (body.value("allowDownload", true) != false) problem("allowDownload is not false");
    if (!body["password"].is_null() && !body["password"].is_string()) problem("password of another kind");
    // Checks in this handler only note problems; the link is still created, so a test sees both
    // the answer and the complaint.
    const auto ids = body.value("versionIds", std::vector<std::string>{});
    const auto previews = body.value("versionPreviews", OrderedJson::array());
    if (previews.size() != ids.size()) problem("one preview per version expected");
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // A client has to init, upload and only then create the link: "pv_1" counts as uploaded once
      // "/storage/preview/pv_1" has been PUT, the init alone is not enough. Previews must follow
      // the order of versionIds, and the index test covers a list with more previews than
      // versions.
      for (size_t i = 0; i < previews.size(); ++i) {
        const std::string key = previews[i].value("objectKey", "");
        if (!puts_.count("/storage/preview/" + key)) problems_.push_back("preview not uploaded: " + key);
        if (i < ids.size() && previews[i].value("versionId", "") != ids[i]) problems_.push_back("preview of another version");
      }
    }
    std::string id;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      id = "share_" + std::to_string(collab_->next_id++);
    }
    // The password itself is not kept; only hasPassword records that one was sent.
    OrderedJson link{{"shareId", id},
                     {"publicToken", "pub-" + id},
                     {"reviewPath", "review/" + id},
                     {"title", body.value("title", "")},
                     {"message", body["message"]},
                     {"stableFileId", body.value("stableFileId", "")},
                     {"fileDisplayName", body["fileDisplayName"]},
                     {"versionIds", ids},
                     {"status", "active"},
                     {"expiresAt", "2026-02-01T00:00:00Z"},
                     {"createdAt", "2026-01-18T00:00:00Z"},
                     {"hasPassword", body["password"].is_string()},
                     {"allowDownload", false},
                     {"hasResponse", false}};
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // The three containers are filled under one lock, so the list route never finds an id in
      // link_order whose link is missing.
      collab_->link_order.push_back(id);
      collab_->links[id] = link;
      collab_->responses[id] = std::nullopt;
    }
    reply(res, 200, link);
  });

  auto one_link = [=, this](const httplib::Request& req, httplib::Response& res) {
    note(req);
    if (!collab_target_ok(req) || !share_bearer(req, res)) return;
    const std::vector<std::string> seg = segments_of(req.target);
    // The route's pattern also matches deeper paths; with more than two segments the id is left
    // empty, so such a path does not pick out the link named in it.
    const std::string id = seg.size() == 2 ? seg[1] : "";
    OrderedJson link;
    std::optional<OrderedJson> response;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      auto it = collab_->links.find(id);
      // Answering while the mutex is held is fine here, as reply() touches only the response.
      if (it == collab_->links.end()) return reply(res, 404, {{"code", "not_found"}});
      // Revoking changes the status and keeps the entry, so the link still appears in the list and
      // a second DELETE gives the same answer.
      if (req.method == "DELETE") it->second["status"] = "revoked";
      link = it->second;
      response = collab_->responses[id];
    }
    // Added to the local copy only. A GET has the "response" key in either case, null when there
    // is none; the DELETE answer leaves it out.
    if (req.method == "GET") link["response"] = response ? *response : OrderedJson();
    reply(res, 200, link);
  };
  server_.Get(R"(/v1/cloud-history/share-links/(.+))", one_link);
  server_.Delete(R"(/v1/cloud-history/share-links/(.+))", one_link);
}

}  // namespace kelvo::testing
