#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "collab/collab_fixture.h"
#include "collab/collab_json.h"
#include "collab/share_links.h"
#include "collab/share_session.h"
#include "support/image_test_files.h"

namespace kelvo::testing {
namespace {

using namespace collab;

// A token whose "exp" claim is `exp` (the signature is the service's to check).
std::string token_expiring_at(uint64_t exp) {
  // Tokens use the URL form of base64, so the two differing characters are swapped and the padding
  // is cut. With exp 10 the claim is ten bytes long, which encodes to 16 characters ending in
  // "=="; 14 of them stay.
  std::string payload = base64_encode(R"({"exp":)" + std::to_string(exp) + "}");
  for (char& c : payload) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!payload.empty() && payload.back() == '=') payload.pop_back();
  // Three parts joined by dots. The first and last are fixed, and only the middle one varies with
  // the expiry.
  return "eyJhbGciOiJIUzI1NiJ9." + payload + ".c2ln";
}

// Returns the bytes it was built with, so a test decides whether the preview is acceptable or too
// short without needing a real picture.
class FixedPreview final : public SharePreviewRenderer {
 public:
  explicit FixedPreview(std::string png) : png_(std::move(png)) {}
  Result<std::string> render(const AppState&, const history::HistoryStoragePoolsConfig&,
                             const previews::VersionPreviewTarget&, uint32_t) override {
    return png_;
  }

 private:
  std::string png_;
};

class ShareLinksTest : public CollabTest {
 protected:
  // A failed read and an absent token both give an empty string, which no test here expects;
  // either one shows up as a failed comparison.
  std::string stored_share_token() const {
    auto t = client_share_token_get(*state_->services->credentials);
    return t.ok() && t->has_value() ? **t : std::string();
  }
  // Names the file that the tests record their versions under. The title is padded so that
  // trimming can be checked, and what is not set here keeps the request's defaults.
  ShareLinkRequest request_for(std::vector<std::string> ids) const {
    ShareLinkRequest r;
    r.drive_id = "drive_1";
    r.file_name = "poster.png";
    r.version_ids = std::move(ids);
    r.title = "  첫 시안 ";
    return r;
  }
  // Builds a link record as the service sends it, without a message or a full review address. The
  // versions and name are pasted in as raw JSON, so they have to bring their own quotes or
  // brackets.
  std::string owner_wire(const std::string& id, bool has_response, const std::string& versions = R"(["cv-1"])",
                         const std::string& name = R"("poster.png")") const {
    return R"({"shareId":")" + id + R"(","publicToken":"pub","reviewPath":"review/)" + id +
           R"(","title":"t","stableFileId":"sf-1","fileDisplayName":)" + name + R"(,"versionIds":)" + versions +
           R"(,"status":"active","expiresAt":"e","createdAt":"c","hasPassword":false,"allowDownload":false,)"
           R"("hasResponse":)" + (has_response ? "true" : "false") + "}";
  }
  // The prefix stops at "share", so it counts both the preview and the link calls.
  size_t share_calls() const {
    size_t n = 0;
    for (const auto& r : stand_in_.requests()) n += r.path.rfind("/v1/cloud-history/share", 0) == 0;
    return n;
  }
};

// The method is compared as written, not folded to upper case, and the refusal comes before any
// session or network work.
TEST_F(ShareLinksTest, AMethodInLowerCaseIsRefusedBeforeAnything) {
  EXPECT_EQ(client_share_request(*state_, "get", "cloud-history/share-links?limit=1", std::nullopt, "x").error(),
            "invalid_input");
  EXPECT_TRUE(stand_in_.requests().empty());
}

// The sequence is: list refused, one refresh, list refused again, stop. The single refresh keeps a
// service that always answers 401 from causing an endless loop.
TEST_F(ShareLinksTest, TwoRefusalsGiveOneRefreshAndUnauthorized) {
  stand_in_.intercept([](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/v1/cloud-history/share-links") return false;
    res.status = 401;
    return true;
  });
  EXPECT_EQ(list_client_share_links(*state_, std::nullopt, std::nullopt, std::nullopt).error(), "unauthorized");
  EXPECT_EQ(stand_in_.share_refreshes(), 1u);
  EXPECT_EQ(count_to("GET", "/v1/cloud-history/share-links"), 2u);
  // The renewed token stays stored although the second try with it was refused too.
  EXPECT_EQ(stored_share_token(), "share-2");
}

TEST_F(ShareLinksTest, AnExpiringTokenIsRenewedBeforeTheRequest) {
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  // The token is still valid for 60 seconds, which is close enough to its end to be renewed first.
  // Without that the list would be the first request and would carry the old token.
  ASSERT_TRUE(client_share_token_set(*state_->services->credentials, token_expiring_at(now + 60)).ok());
  auto listed = list_client_share_links(*state_, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error();
  const auto requests = stand_in_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/desktop/share/refresh-session");
  // The refresh is authorized by the desktop session, the list after it by the new share token.
  EXPECT_EQ(requests[0].authorization, "Bearer desktop-1");
  EXPECT_EQ(requests[1].authorization, "Bearer share-2");
  EXPECT_EQ(requests[1].target, "/v1/cloud-history/share-links?limit=50");
}

// Filters are trimmed, then encoded: " a/b " becomes a%2Fb. Blank ones are left out of the address
// altogether. The limit is held between 1 and 100, so 0 gives 1 and 500 gives 100.
TEST_F(ShareLinksTest, ListsClampTheirLimitAndEncodeTheirFilters) {
  ASSERT_TRUE(list_client_share_links(*state_, std::string(" a/b "), 0u, std::string("x y")).ok());
  EXPECT_EQ(stand_in_.requests().back().target, "/v1/cloud-history/share-links?limit=1&stableFileId=a%2Fb&cursor=x%20y");
  ASSERT_TRUE(list_client_share_links(*state_, std::string(" "), 500u, std::string(" ")).ok());
  EXPECT_EQ(stand_in_.requests().back().target, "/v1/cloud-history/share-links?limit=100");
}

// For one link a 404 means the link does not exist, so reading and revoking give it a code of its
// own. A list has no such meaning and keeps its label with the status.
TEST_F(ShareLinksTest, ADetailNotFoundIsItsOwnCodeWhileAListKeepsItsLabel) {
  EXPECT_EQ(get_client_share_link_detail(*state_, "share_missing").error(), "client_share_not_found");
  EXPECT_EQ(revoke_client_share_link(*state_, "share_missing").error(), "client_share_not_found");
  EXPECT_EQ(get_client_share_link_detail(*state_, "  ").error(), "invalid_input");
  stand_in_.intercept([](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/v1/cloud-history/share-links") return false;
    res.status = 404;
    return true;
  });
  EXPECT_EQ(list_client_share_links(*state_, std::nullopt, std::nullopt, std::nullopt).error(),
            "client_share_link_list_http_404");
}

// The path is trimmed first, then given a slash only if it lacks one, so both spellings lead to
// the same address. A blank path gives no address, not the bare origin.
TEST_F(ShareLinksTest, TheReviewAddressJoinsWithOneSlash) {
  ShareLinkOwnerWire w;
  w.review_path = " review/abc ";
  EXPECT_EQ(client_share_link_from_owner_wire(w).review_url, stand_in_.origin() + "/review/abc");
  w.review_path = "/review/abc";
  EXPECT_EQ(client_share_link_from_owner_wire(w).review_url, stand_in_.origin() + "/review/abc");
  w.review_path = "   ";
  EXPECT_FALSE(client_share_link_from_owner_wire(w).review_url);
}

TEST_F(ShareLinksTest, DetailsCarryTheResponseAndEveryKey) {
  stand_in_.add_share_link(owner_wire("share_a", true),
                           R"({"responseId":"r1","shareId":"share_a","decision":"approved","respondedAt":"t"})");
  auto detail = get_client_share_link_detail(*state_, "share_a");
  ASSERT_TRUE(detail.ok()) << detail.error();
  // Compared as text, not as parsed JSON, so the order of the keys is fixed too. Values the
  // service left out, such as the message and the response's comment, are written as null and not
  // dropped.
  EXPECT_EQ(client_share_detail_to_json(*detail),
            R"({"shareId":"share_a","publicToken":"pub","reviewPath":"review/share_a","reviewUrl":")" +
                stand_in_.origin() +
                R"(/review/share_a","title":"t","message":null,"stableFileId":"sf-1","fileDisplayName":"poster.png",)"
                R"("versionIds":["cv-1"],"status":"active","expiresAt":"e","createdAt":"c","hasPassword":false,)"
                R"("allowDownload":false,"hasResponse":true,"response":{"responseId":"r1","shareId":"share_a",)"
                R"("decision":"approved","comment":null,"respondentLabel":null,"respondedAt":"t"}})");
  auto revoked = revoke_client_share_link(*state_, "share_a");
  ASSERT_TRUE(revoked.ok()) << revoked.error();
  EXPECT_EQ(revoked->status, "revoked");
}

// No fixed preview is provided here, so a real picture is recorded for the installed renderer to
// work on. The "__snapshot" ending belongs to the timeline entry: the upload, the link and the
// local mark all use the id without it.
TEST_F(ShareLinksTest, ASnapshotEntryUploadsOnePreviewAndMarksThatVersion) {
  const std::string id = record_version(make_test_png(320, 240), "poster.png");
  ASSERT_FALSE(id.empty());
  // Counted after the version was recorded, so that only events raised by the creation make the
  // difference.
  const size_t changes_before = events_->count("history:timeline-changed");
  auto link = create_client_share_link(*state_, request_for({id + "__snapshot"}));
  ASSERT_TRUE(link.ok()) << link.error();
  EXPECT_EQ(link->review_url, stand_in_.origin() + "/review/" + link->share_id);

  const auto inits = stand_in_.preview_inits();
  ASSERT_EQ(inits.size(), 1u);
  const auto puts = stand_in_.storage_puts();
  // The storage path ends in the key under which the upload was announced, which ties the two
  // steps together.
  EXPECT_EQ(puts.count("/storage/preview/" + inits.begin()->first), 1u);
  nlohmann::json init, body;
  for (const auto& r : stand_in_.requests()) {
    if (r.path == "/v1/cloud-history/share-previews/init") init = nlohmann::json::parse(r.body);
    // Listing links uses the same path, so the method is needed to pick out the creation.
    if (r.path == "/v1/cloud-history/share-links" && r.method == "POST") body = nlohmann::json::parse(r.body);
  }
  EXPECT_EQ(init["cloudVersionId"], id);
  EXPECT_EQ(body["versionIds"], nlohmann::json::array({id}));
  EXPECT_TRUE(body["password"].is_null());
  EXPECT_TRUE(body["message"].is_null());
  EXPECT_EQ(body["title"], "첫 시안");
  EXPECT_EQ(body["expiresInDays"], 14);
  EXPECT_EQ(body["fileDisplayName"], "poster.png");

  const auto marked = version(id, "poster.png");
  EXPECT_EQ(marked.reason, "client_share_sent");
  EXPECT_TRUE(marked.is_milestone);
  ASSERT_TRUE(marked.milestone_title.has_value());
  // The milestone title is a fixed prefix followed by the trimmed title, not the padded one from
  // the request.
  EXPECT_EQ(*marked.milestone_title, "클라이언트 공유:첫 시안");
  EXPECT_EQ(events_->count("history:timeline-changed"), changes_before + 1);
}

// Blank entries are skipped, and the local mark goes to the first entry that names a version.
// Marking by position would have looked for a version with a blank id.
TEST_F(ShareLinksTest, ABlankFirstEntryMarksTheNextEntrysVersion) {
  state_->services->provide<SharePreviewRenderer>(std::make_shared<FixedPreview>(make_test_png(8, 8)));
  const std::string id = record_version("bytes of the poster", "poster.png");
  auto request = request_for({"  ", id});
  // A password is sent exactly as typed, blanks included, because trimming it would change the
  // secret; the title, by contrast, is trimmed.
  request.password = std::string(" open sesame ");
  // Zero days is a given value and goes out as 0; the default of 14 applies only when nothing is
  // set.
  request.expires_in_days = 0;
  auto link = create_client_share_link(*state_, request);
  ASSERT_TRUE(link.ok()) << link.error();
  EXPECT_TRUE(link->has_password);
  nlohmann::json body;
  for (const auto& r : stand_in_.requests())
    if (r.path == "/v1/cloud-history/share-links" && r.method == "POST") body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["password"], " open sesame ");
  EXPECT_EQ(body["expiresInDays"], 0);
  EXPECT_EQ(version(id, "poster.png").reason, "client_share_sent");
}

// The two bounds are checked in different places. A preview of 63 bytes stops the creation before
// an upload is announced; the upload function itself refuses 8388609 bytes, one more than 8 MiB,
// with its own code.
TEST_F(ShareLinksTest, APreviewOutsideItsBoundsIsUnavailableBeforeAnUpload) {
  const std::string id = record_version("bytes of the poster", "poster.png");
  state_->services->provide<SharePreviewRenderer>(std::make_shared<FixedPreview>(std::string(63, 'p')));
  EXPECT_EQ(create_client_share_link(*state_, request_for({id})).error(), "client_share_preview_unavailable");
  EXPECT_TRUE(stand_in_.preview_inits().empty());
  EXPECT_EQ(client_share_upload_preview(*state_, "sf", id, std::string(8388609, 'p')).error(), "invalid_input");
  EXPECT_NE(version(id, "poster.png").reason, "client_share_sent");
}

TEST_F(ShareLinksTest, UnknownAndBlankEntriesFindNoVersion) {
  state_->services->provide<SharePreviewRenderer>(std::make_shared<FixedPreview>(make_test_png(8, 8)));
  record_version("bytes of the poster", "poster.png");
  EXPECT_EQ(create_client_share_link(*state_, request_for({" ", ""})).error(), "client_share_version_not_found");
  EXPECT_EQ(create_client_share_link(*state_, request_for({"v_nothing"})).error(), "client_share_version_not_found");
  // None of these 51 ids exists either, yet the answer is invalid_input, so the number of entries
  // is checked before the versions are looked up.
  EXPECT_EQ(create_client_share_link(*state_, request_for(std::vector<std::string>(51, "v"))).error(), "invalid_input");
  EXPECT_EQ(share_calls(), 0u);
}

// The service's answer has text after its object and lacks most of the record's keys. It is
// refused as a whole, and since marking comes after reading it, the local version and the timeline
// stay as they were.
TEST_F(ShareLinksTest, AHostileLinkAnswerMarksNothing) {
  state_->services->provide<SharePreviewRenderer>(std::make_shared<FixedPreview>(make_test_png(8, 8)));
  const std::string id = record_version("bytes of the poster", "poster.png");
  stand_in_.intercept([](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/v1/cloud-history/share-links" || req.method != "POST") return false;
    res.set_content(R"({"shareId":"s"} trailing)", "application/json");
    return true;
  });
  const size_t changes_before = events_->count("history:timeline-changed");
  EXPECT_EQ(create_client_share_link(*state_, request_for({id})).error(), "invalid_data");
  EXPECT_NE(version(id, "poster.png").reason, "client_share_sent");
  EXPECT_EQ(events_->count("history:timeline-changed"), changes_before);
}

TEST_F(ShareLinksTest, WithoutAnySessionCreationFailsAtItsPreviewInitAndSendsNothing) {
  state_->services->provide<SharePreviewRenderer>(std::make_shared<FixedPreview>(make_test_png(8, 8)));
  const std::string id = record_version("bytes of the poster", "poster.png");
  // Both tokens have to go, because the desktop one is what a refresh is authorized with.
  ASSERT_TRUE(client_share_token_delete(*state_->services->credentials).ok());
  ASSERT_TRUE(desktop_session_token_delete(*state_->services->credentials).ok());
  EXPECT_EQ(create_client_share_link(*state_, request_for({id})).error(), "client_share_session_missing");
  EXPECT_TRUE(stand_in_.requests().empty());
}

// A refresh answer is checked in full before the new token is stored, so after each refusal the
// old share-1 is still there.
TEST_F(ShareLinksTest, ARefreshNamingAPlainHttpServiceIsRefused) {
  stand_in_.intercept([](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/api/desktop/share/refresh-session") return false;
    res.set_content(R"({"accessToken":"share-9","baseUrl":"http://example.com"})", "application/json");
    return true;
  });
  EXPECT_EQ(client_share_refresh_session(*state_).error(), "insecure_url");
  EXPECT_EQ(stored_share_token(), "share-1");
  // Takes the place of the first intercept; this answer fails on its token, which is only blanks.
  stand_in_.intercept([](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/api/desktop/share/refresh-session") return false;
    res.set_content(R"({"accessToken":"   ","baseUrl":""})", "application/json");
    return true;
  });
  EXPECT_EQ(client_share_refresh_session(*state_).error(), "invalid_data");
  EXPECT_EQ(stored_share_token(), "share-1");
}

// After the object only white space may follow. An explicit null for the response reads as no
// response, but the same key given twice is refused even when both values are null.
TEST_F(ShareLinksTest, ShareReadersFollowTheirRecordsRules) {
  EXPECT_FALSE(read_share_answer<ShareLinkOwnerWire>(owner_wire("s", false) + " x").ok());
  EXPECT_TRUE(read_share_answer<ShareLinkOwnerWire>(owner_wire("s", false) + "\n  ").ok());
  // Cuts the closing brace off the record so that one more key can be added at its end.
  auto detail = read_share_answer<ShareLinkDetailWire>(owner_wire("s", false).substr(0, owner_wire("s", false).size() - 1) +
                                                       R"(,"response":null})");
  ASSERT_TRUE(detail.ok());
  EXPECT_FALSE(detail->response);
  EXPECT_FALSE(read_share_answer<ShareLinkDetailWire>(owner_wire("s", false).substr(0, owner_wire("s", false).size() - 1) +
                                                      R"(,"response":null,"response":null})")
                   .ok());
  EXPECT_FALSE(read_share_answer<Wire>(R"({"objectKey":"k"})").ok());
  // An empty object reads without error and leaves the token unset, so a successful read does not
  // yet mean there is a token to use.
  auto refresh = read_share_answer<ShareRefreshResponse>(R"({})");
  ASSERT_TRUE(refresh.ok());
  EXPECT_FALSE(refresh->access_token);
}

}  // namespace
}  // namespace kelvo::testing
