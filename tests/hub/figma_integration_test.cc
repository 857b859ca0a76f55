// The Figma records, the integration status, tracking, disconnecting, the snapshot
// listing and the desktop link, against the stand-in hub.
#include <gtest/gtest.h>

#include "hub/figma_integration.h"
#include "hub/figma_records.h"
#include "hub/figma_snapshots.h"
#include "hub_fixture.h"
#include "os/credentials/credential_store.h"

namespace kelvo::testing {
namespace {

constexpr const char* kRow7 = R"(["K1","v1",1767312000000,null,"2026-01-02",42,"webhook"])";
// The written form of kRow7. Its seven values fill the first seven keys, and the eight that an
// array may leave off are written as null.
constexpr const char* kRow7Json =
    R"({"fileKey":"K1","versionId":"v1","capturedAtMs":1767312000000,"fileName":null,"lastModified":"2026-01-02",)"
    R"("nodeCount":42,"source":"webhook","figmaVersionToken":null,"stableFileId":null,"cloudVersionId":null,)"
    R"("previewCloudVersionId":null,"archiveStatus":null,"previewUrl":null,"restoreTier":null,"byteLength":null})";

// Takes the connected field as raw text so that a caller can repeat it, and puts the tail just
// before the closing brace for extra keys.
std::string status_text(const std::string& connected_part, const std::string& tail = "") {
  return R"({"ok":true,"oauthReady":false,)" + connected_part +
         R"(,"restoreViaApi":true,"trackedFiles":[],"recentSnapshots":[])" + tail + "}";
}

TEST(FigmaRecords, ARowReadsFromSevenToFifteenValues) {
  auto seven = hub::figma_snapshot_row_read(kRow7);
  ASSERT_TRUE(seven.ok()) << seven.error();
  EXPECT_EQ(hub::figma_snapshot_row_to_json(*seven), kRow7Json);
  // Both numbers are at the top of their types, 64 bits for the time and 32 for the node count,
  // and must survive unchanged.
  auto fifteen = hub::figma_snapshot_row_read(
      R"(["K1","v1",18446744073709551615,"Poster","t",4294967295,"s","tok","st","cv","pcv","done","https://p","tier",9])");
  ASSERT_TRUE(fifteen.ok()) << fifteen.error();
  EXPECT_EQ(fifteen->captured_at_ms, 18446744073709551615ull);
  EXPECT_EQ(fifteen->byte_length, 9u);
  // Six values are too few and sixteen too many. A node count must be a whole number from 0 to
  // 4294967295, so 4294967296, -1 and even 3.0 are refused. The rest lack the source, repeat a
  // key, give byteLength as text or are no record at all.
  for (const char* bad : {R"(["K1","v1",1,null,"t",42])",
                          R"(["K1","v1",1,null,"t",42,"s",null,null,null,null,null,null,null,null,null])",
                          R"({"fileKey":"K1","versionId":"v1","capturedAtMs":1,"lastModified":"t","nodeCount":4294967296,"source":"s"})",
                          R"({"fileKey":"K1","versionId":"v1","capturedAtMs":1,"lastModified":"t","nodeCount":-1,"source":"s"})",
                          R"({"fileKey":"K1","versionId":"v1","capturedAtMs":1,"lastModified":"t","nodeCount":3.0,"source":"s"})",
                          R"({"fileKey":"K1","versionId":"v1","capturedAtMs":1,"lastModified":"t","nodeCount":3})",
                          R"({"fileKey":"K1","versionId":"v1","versionId":"v2","capturedAtMs":1,"lastModified":"t","nodeCount":3,"source":"s"})",
                          R"({"fileKey":"K1","versionId":"v1","capturedAtMs":1,"lastModified":"t","nodeCount":3,"source":"s","byteLength":"9"})",
                          R"("K1")"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(hub::figma_snapshot_row_read(std::string_view(bad)).ok());
  }
}

TEST(FigmaRecords, AStatusReadsStrictlyAndWritesEveryKey) {
  // An unknown key is skipped together with its nested value and is not written back. The three
  // texts that were absent are written as null.
  auto plain = hub::figma_status_read(status_text(R"("connected":true)", R"(,"unknown":[1,{"a":2}])"));
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(hub::figma_status_to_json(*plain),
            R"({"ok":true,"oauthReady":false,"connected":true,"restoreViaApi":true,"trackedFiles":[],)"
            R"("recentSnapshots":[],"oauthStartUrl":null,"restoreHint":null,"setupHint":null})");
  // The array form carries all nine fields in order, and the tracked files and snapshots inside it
  // may be arrays as well.
  auto positional = hub::figma_status_read(
      R"([true,true,false,false,[["t1","K1",null,null,"https://w",null]],[)" + std::string(kRow7) + R"(],"https://o",null,"h"])");
  ASSERT_TRUE(positional.ok()) << positional.error();
  ASSERT_EQ(positional->tracked_files.size(), 1u);
  EXPECT_EQ(hub::figma_tracked_file_to_json(positional->tracked_files[0]),
            R"({"id":"t1","fileKey":"K1","fileName":null,"webhookId":null,"webUrl":"https://w","createdAt":null})");
  EXPECT_EQ(positional->setup_hint, "h");
  // The array here has eight values instead of nine. The last two rows show that the strictness
  // reaches into the lists: a tracked file without its required text or a snapshot with a repeated
  // key fails the whole status.
  for (const std::string& bad : {status_text(R"("connected":true,"connected":false)"),
                                 std::string(R"([true,true,false,false,[],[],null,null])"),
                                 status_text(R"("connected":true)") + " x",
                                 std::string(R"({"ok":true,"oauthReady":false,"connected":true,"restoreViaApi":true,"trackedFiles":[]})"),
                                 std::string(R"({"ok":true,"oauthReady":false,"connected":true,"restoreViaApi":true,)"
                                             R"("trackedFiles":[{"id":"t","fileKey":"k","webUrl":null}],"recentSnapshots":[]})"),
                                 std::string(R"({"ok":true,"oauthReady":false,"connected":true,"restoreViaApi":true,"trackedFiles":[],)"
                                             R"("recentSnapshots":[{"fileKey":"K1","versionId":"v1","versionId":"v2","capturedAtMs":1,)"
                                             R"("lastModified":"t","nodeCount":3,"source":"s"}]})")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(hub::figma_status_read(bad).ok());
  }
}

class FigmaIntegrationTest : public HubTest {};

TEST_F(FigmaIntegrationTest, TheStatusComesBackAsTheHubSentItAndAHostileOneIsRefused) {
  auto status = hub::figma_status_get(*state_);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->connected);
  EXPECT_EQ(status->oauth_start_url, std::nullopt);
  // Each of these comes with status 200, so the code is for content that can't be read. The last
  // one is 200 nested arrays.
  for (const std::string& bad : {status_text(R"("connected":true,"connected":false)"),
                                 std::string(R"([true,true,false,false,[],[],null,null])"), std::string("<html>"),
                                 std::string(200, '[') + std::string(200, ']')}) {
    SCOPED_TRACE(bad.substr(0, 40));
    stand_in_.set_hub_answer("GET /api/desktop/figma/status", 200, bad);
    EXPECT_EQ(hub::figma_status_get(*state_).error(), "figma_hub_unavailable");
  }
}

TEST_F(FigmaIntegrationTest, TrackingSendsTheTrimmedKeyAndTheFlagThenAsksTheStatus) {
  auto status = hub::figma_track_file(*state_, " k\t", true);
  ASSERT_TRUE(status.ok()) << status.error();
  ASSERT_EQ(status->tracked_files.size(), 1u);
  EXPECT_EQ(status->tracked_files[0].file_key, "k");
  // An empty key is sent to the hub as it is, whereas listing snapshots refuses one.
  ASSERT_TRUE(hub::figma_track_file(*state_, "", false).ok());
  const auto requests = sent();
  // Two tracking calls with a POST and a status GET each. The second call's POST is therefore at
  // index 2.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"fileKey":"k","registerWebhook":true})");
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "GET /api/desktop/figma/status");
  EXPECT_EQ(requests[2].body, R"({"fileKey":"","registerWebhook":false})");
  EXPECT_EQ(stand_in_.tracked_figma_files(), (std::vector<std::string>{"k", ""}));
  // A key of 513 characters is refused before sending, which the unchanged count of four confirms.
  EXPECT_EQ(hub::figma_track_file(*state_, std::string(513, 'k'), true).error(), "invalid_input");
  EXPECT_EQ(sent().size(), 4u);
}

TEST_F(FigmaIntegrationTest, ATrackAnswerThatIsNotJsonStillLeadsToTheStatus) {
  // The answer's body is not needed, because the result comes from the status request that
  // follows.
  stand_in_.set_hub_answer("POST /api/desktop/figma/track", 200, "accepted");
  ASSERT_TRUE(hub::figma_track_file(*state_, "k", true).ok());
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(FigmaIntegrationTest, DisconnectingDeletesThenAsksAndARefusalIsUnavailable) {
  // Puts a file on the list so that its removal can be seen. It also takes up the first two
  // requests, which leaves the disconnect at index 2 and 3.
  ASSERT_TRUE(hub::figma_track_file(*state_, "k", true).ok());
  auto status = hub::figma_disconnect(*state_);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_FALSE(status->connected);
  EXPECT_TRUE(status->tracked_files.empty());
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].method, "DELETE");
  // The DELETE carries neither a body nor a content type.
  EXPECT_EQ(requests[2].content_type, "");
  EXPECT_EQ(requests[2].body, "");
  EXPECT_EQ(requests[3].method, "GET");
  // Even 401 and 403 give the general code here, and the hub's own "forbidden" is not passed on.
  for (int refusal : {401, 403, 500}) {
    SCOPED_TRACE(refusal);
    stand_in_.set_hub_answer("DELETE /api/desktop/figma/status", refusal, R"({"error":"forbidden"})");
    EXPECT_EQ(hub::figma_disconnect(*state_).error(), "figma_hub_unavailable");
  }
}

TEST_F(FigmaIntegrationTest, DisconnectingWithoutAnOriginOrABearerSendsNothing) {
  {
    // Applies to this block alone, so the next call has an address again and fails for its missing
    // bearer instead.
    ScopedEnv hub("KELVO_ACCOUNT_HUB_URL", "");
    EXPECT_EQ(hub::figma_disconnect(*state_).error(), "figma_hub_unavailable");
  }
  ASSERT_TRUE(cloud_history_token_delete(*state_->services->credentials).ok());
  EXPECT_EQ(hub::figma_disconnect(*state_).error(), "figma_not_connected");
  EXPECT_TRUE(sent().empty());
  // The hub's side is untouched: a disconnect that could not be sent has not ended the connection.
  EXPECT_TRUE(stand_in_.figma_connected());
}

TEST_F(FigmaIntegrationTest, SnapshotsAreListedWithTheEncodedKey) {
  // The key is trimmed at its ends and then encoded byte by byte. A space becomes %20 and not a
  // plus, and the accented letter becomes its two UTF-8 bytes, %C3%A9.
  auto list = hub::figma_snapshots_list(*state_, " a&b=c #d é ");
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_TRUE(list->ok);
  EXPECT_EQ(list->file_key, "a&b=c #d é");
  EXPECT_EQ(list->snapshots.size(), 2u);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].target, "/api/desktop/figma/snapshots?fileKey=a%26b%3Dc%20%23d%20%C3%A9");
  // The wide space U+3000 is trimmed like the others, so this key is empty and no request goes
  // out.
  EXPECT_EQ(hub::figma_snapshots_list(*state_, " \t\u3000").error(), "fileKey_required");
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(FigmaIntegrationTest, SnapshotAnswersKeepOkAndKeyAndDropABadList) {
  // The listing is read leniently. An ok that is not a boolean becomes false, and a missing
  // fileKey is filled with the one asked for, but an empty one from the hub is kept. One snapshot
  // with too few values drops the whole list, including the two good ones before it.
  const struct {
    std::string answer;
    std::string expected;
  } cases[] = {
      {R"({"ok":true})", R"({"ok":true,"fileKey":"K1","snapshots":[]})"},
      {R"({"ok":"yes","snapshots":null})", R"({"ok":false,"fileKey":"K1","snapshots":[]})"},
      {"[]", R"({"ok":false,"fileKey":"K1","snapshots":[]})"},
      {R"({"ok":true,"fileKey":""})", R"({"ok":true,"fileKey":"","snapshots":[]})"},
      {R"({"ok":false,"snapshots":[)" + std::string(kRow7) + "," + kRow7 + R"(,["K1","v1",1,null,"t",4]]})",
       R"({"ok":false,"fileKey":"K1","snapshots":[]})"},
      {R"({"ok":false,"snapshots":[)" + std::string(kRow7) + "]}",
       R"({"ok":false,"fileKey":"K1","snapshots":[)" + std::string(kRow7Json) + "]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    stand_in_.set_hub_answer("GET /api/desktop/figma/snapshots", 200, c.answer);
    auto list = hub::figma_snapshots_list(*state_, "K1");
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(hub::figma_snapshots_to_json(*list), c.expected);
  }
  // Leniency ends where the body is not JSON as a whole: "[]" above still gives a result, while
  // trailing text or an empty body is an error.
  for (const std::string& bad : {std::string(R"({"ok":true} word)"), std::string("")}) {
    stand_in_.set_hub_answer("GET /api/desktop/figma/snapshots", 200, bad);
    EXPECT_EQ(hub::figma_snapshots_list(*state_, "K1").error(), "figma_hub_unavailable");
  }
}

TEST_F(FigmaIntegrationTest, OpeningHandsOneEncodedLinkToTheOpener) {
  // The key and the version are trimmed and encoded, so the slash becomes %2F and cannot split the
  // path, and the quote and the caret become %22 and %5E. The web address passed in does not
  // appear in the link.
  ASSERT_TRUE(hub::figma_open_in_desktop_app(*state_, " a/b c ", "https://www.figma.com/file/x", " v&1\"^ ").ok());
  // A blank version is treated as none, which leaves the version-id part off the link.
  ASSERT_TRUE(hub::figma_open_in_desktop_app(*state_, "K1", std::nullopt, "  ").ok());
  EXPECT_EQ(opener_->calls(), (std::vector<std::vector<std::string>>{
                                  {"open-figma-link", "figma://file/a%2Fb%20c?version-id=v%261%22%5E"},
                                  {"open-figma-link", "figma://file/K1"}}));
  EXPECT_EQ(hub::figma_open_in_desktop_app(*state_, " \t", std::nullopt, "v").error(), "fileKey_required");
  // The blank key was refused before the opener was called.
  EXPECT_EQ(opener_->calls().size(), 2u);
  // The figma scheme is this call's only: the general address opener refuses it.
  EXPECT_FALSE(opener_->open_address("figma://file/K1").ok());
  // From here the opener cannot start anything, and the call has to report that instead of
  // success.
  opener_->fail_starts();
  EXPECT_EQ(hub::figma_open_in_desktop_app(*state_, "K1", std::nullopt, std::nullopt).error(), "open_failed");
  // Opening a link is local work: none of the calls above reached the hub.
  EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace kelvo::testing
