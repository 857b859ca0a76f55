// The host bridge served for real on loopback, asked by libcurl and raw sockets.
#include "host_bridge/bridge_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <poll.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_client.h"
#include "host_bridge/bridge_reply.h"
#include "host_bridge/connection_deadlines.h"
#include "settings/app_preferences.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

using testing::HttpReply;
using testing::TempFolder;
using testing::http_request;

// One body for the refused tokens tested here, whether missing, malformed, wrong or too long, so
// the reply does not tell which it was.
const std::string kUnauthorized = R"({"error":"unauthorized","errorCode":"unauthorized","ok":false})";

// Starts a bridge on an empty data root and finds its port and token as a client would, from the
// discovery file it writes. Requests then go through route() and bearer() with libcurl, or are
// written by hand with host_line() on a raw socket.
class BridgeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostBridgeOptions options;
    // This function answers for HOME alone, pointing at a temporary folder, so the copies of the
    // discovery file go there and no variable of the real environment comes through it. The path
    // is captured by value.
    options.environment = [home = home_.path()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home.string();
      return std::nullopt;
    };
    bridge_ = std::make_unique<HostBridge>(root_.path(), options);
    ASSERT_TRUE(bridge_->start().ok());
    port_ = bridge_->port();
    ASSERT_NE(port_, 0);
    nlohmann::json file = nlohmann::json::parse(testing::slurp(discovery_file_path(root_.path())));
    token_ = file.at("token").get<std::string>();
    EXPECT_EQ(file.at("port").get<int>(), port_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string route(std::string_view name) const { return url("/kelvon-host/v1/" + std::string(name)); }
  std::string bearer() const { return "Authorization: Bearer " + token_; }
  // Raw requests need the port in it: a Host without the port, or with another, is answered 421.
  std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  TempFolder root_;
  TempFolder home_;
  // Declared after root_ and home_, so it is destroyed before the folders it works in are removed.
  std::unique_ptr<HostBridge> bridge_;
  uint16_t port_ = 0;
  std::string token_;
};

TEST_F(BridgeServerTest, TheDiscoveryFileIsPrivateAndItsTokenIsKeptAcrossStarts) {
  struct stat st {};
  ASSERT_EQ(::lstat(discovery_file_path(root_.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(testing::slurp(discovery_file_path(root_.path())), discovery_file_text(port_, token_));
  EXPECT_EQ(token_.size(), 32u);
  const auto copy = home_.path() / ".local/state/app.kelvo.desktop/Metadata/host_bridge.json";
  EXPECT_EQ(testing::slurp(copy), discovery_file_text(port_, token_));

  bridge_->stop();
  EXPECT_EQ(bridge_->port(), 0);
  ASSERT_TRUE(bridge_->start().ok());
  nlohmann::json again = nlohmann::json::parse(testing::slurp(discovery_file_path(root_.path())));
  EXPECT_EQ(again.at("token"), token_);
  // The port is compared with the bridge's current one and not with port_, as a restart may bind a
  // different one. Only the token has to stay.
  EXPECT_EQ(again.at("port"), bridge_->port());
}

TEST_F(BridgeServerTest, ASecondStartBindsNothingAndLeavesTheFile) {
  struct stat before {};
  ASSERT_EQ(::stat(discovery_file_path(root_.path()).c_str(), &before), 0);
  ASSERT_TRUE(bridge_->start().ok());
  struct stat after {};
  ASSERT_EQ(::stat(discovery_file_path(root_.path()).c_str(), &after), 0);
  EXPECT_EQ(bridge_->port(), port_);
  // A file replaced by renaming would have another inode, and one rewritten in place another
  // modification time, so both are checked.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(BridgeServerTest, APingAnswersItsExactReply) {
  ::unsetenv("KELVO_LIVE_GUARD_AUTO_EXEMPT_BYTES");
  HttpReply reply = http_request("GET", route("ping"), {bearer()});
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.headers.find("Content-Type: application/json"), std::string::npos) << reply.headers;
  EXPECT_NE(reply.headers.find("Access-Control-Allow-Origin: *"), std::string::npos);
  // The whole body is compared, with keys in alphabetical order, so a new or renamed capability
  // changes this text. 104857600 is 100 MiB, the size given when the variable is unset, which is
  // why the test removes it first.
  EXPECT_EQ(reply.body,
            R"({"adobeAutorecoverEnabled":true,"capabilities":{"documentState":true,"liveGuardCheckpoint":false,)"
            R"("liveGuardShadowCheckpoint":false,"localHistory":true,"officeLiveGuardShadowUpload":false,)"
            R"("pendingSemanticMerge":true,"ping":true,"restoreLocalVersion":true,"semanticMergeApplied":true},)"
            R"("error":null,"liveGuardAutoExemptBytes":104857600,"liveGuardEnabled":false,)"
            R"("liveGuardRealtimeMaxBytes":104857600,"liveGuardShadowEnabled":false,)"
            R"("liveGuardWorkFolderMismatchStopBytes":104857600,"ok":true,"protocolVersion":1})");
}

TEST_F(BridgeServerTest, ThePingFollowsTheAutoRecoverPreferenceAsItIsSaved) {
  // The exact reply above has true by default, so each round flips the value before it; a ping
  // that answered from a value read at start would fail in the first round.
  for (bool enabled : {false, true, false}) {
    ASSERT_TRUE(app_preferences_update(root_.path(), [enabled](AppPreferences& prefs) {
                  prefs.autorecover.enabled = enabled;
                  return true;
                }).ok());
    HttpReply reply = http_request("GET", route("ping"), {bearer()});
    EXPECT_EQ(nlohmann::json::parse(reply.body).at("adobeAutorecoverEnabled"), enabled);
  }
}

TEST_F(BridgeServerTest, ThePingReadsTheAutoExemptSizeAtEachRequest) {
  // Spaces around the number and a leading plus are accepted. Zero, a negative number, an
  // exponent, a bare plus and empty text fall back to 104857600, as does 18446744073709551616, one
  // more than 64 bits can hold.
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {" +5000 ", 5000}, {"5000", 5000}, {"0", 104857600}, {"-1", 104857600}, {"5e3", 104857600},
      {"18446744073709551616", 104857600}, {"+", 104857600}, {"", 104857600},
  };
  for (const auto& [value, expected] : cases) {
    ::setenv("KELVO_LIVE_GUARD_AUTO_EXEMPT_BYTES", value.c_str(), 1);
    // The bridge is not restarted between values. The size comes from the process's own
    // environment, not from options.environment, which answers for HOME alone.
    HttpReply reply = http_request("GET", route("ping"), {bearer()});
    nlohmann::json body = nlohmann::json::parse(reply.body);
    EXPECT_EQ(body.at("liveGuardAutoExemptBytes"), expected) << "'" << value << "'";
    EXPECT_EQ(body.at("liveGuardRealtimeMaxBytes"), expected) << "'" << value << "'";
  }
  ::unsetenv("KELVO_LIVE_GUARD_AUTO_EXEMPT_BYTES");
}

TEST_F(BridgeServerTest, TheTokenTableOverHttp) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    long status;
  };
  const std::string json = "Content-Type: application/json";
  // Left without its closing brace so that each case can append its token field.
  const std::string checkpoint = R"({"driveId":"d","fileName":"f.psd")";
  // 400 in this table means the token was accepted: the request got as far as live guard, which is
  // off, as the routes test below shows. In the last case 32 token bytes and 8161 spaces make
  // 8193; the padded token two cases earlier passes, so the length is judged before the spaces are
  // trimmed.
  const std::vector<Case> cases = {
      {"trailing spaces", "GET", "ping", {bearer() + "   "}, std::nullopt, 200},
      {"lower-case scheme", "GET", "ping", {"Authorization: bearer " + token_}, std::nullopt, 401},
      {"no space", "GET", "ping", {"Authorization: Bearer" + token_}, std::nullopt, 401},
      {"non-ASCII", "GET", "ping", {bearer() + "\xC3\xA9"}, std::nullopt, 401},
      {"no header", "GET", "ping", {}, std::nullopt, 401},
      {"query token on a GET", "GET", "ping?token=" + token_, {}, std::nullopt, 401},
      {"8193 bytes", "GET", "ping", {"Authorization: Bearer " + std::string(8193, 'a')}, std::nullopt, 401},
      {"blank body token beats a good header", "POST", "live-guard-checkpoint", {json, bearer()},
       checkpoint + R"(,"token":""})", 401},
      {"good body token", "POST", "live-guard-checkpoint", {json}, checkpoint + R"(,"token":" )" + token_ + R"( "})",
       400},
      {"null body token takes the header", "POST", "live-guard-checkpoint", {json, bearer()},
       checkpoint + R"(,"token":null})", 400},
      {"8193-byte body token ending in a space", "POST", "live-guard-checkpoint", {json},
       checkpoint + R"(,"token":")" + token_ + std::string(8193 - token_.size(), ' ') + R"("})", 401},
  };
  for (const Case& c : cases) {
    HttpReply reply = http_request(c.method, route(c.path), c.headers, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (c.status == 401) {
      EXPECT_EQ(reply.body, kUnauthorized) << c.name;
    }
  }
}

// Cases with a wrong or missing token still get 400, 415 or 422 and not 401, so decoding comes
// before the token check. The others carry a good token and are refused all the same.
TEST_F(BridgeServerTest, RequestsThatDoNotDecodeAreRefusedInPlainTextWhateverTheirToken) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    long status;
    std::string begins;
  };
  const std::string json = "Content-Type: application/json";
  const std::string wrong = "Authorization: Bearer wrong";
  // Balanced and valid JSON, refused for its depth of 200 with the same reply as malformed text.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<Case> cases = {
      {"not JSON's type", "POST", "live-guard-checkpoint", {"Content-Type: text/plain", wrong},
       R"({"driveId":"d","fileName":"f"})", 415, std::string(kContentTypeRefusal)},
      {"malformed JSON", "POST", "live-guard-checkpoint", {json, wrong}, "{\"driveId\":", 400,
       std::string(kJsonSyntaxRefusal)},
      {"too deep", "POST", "semantic-save-ops", {json, bearer()}, deep, 400, std::string(kJsonSyntaxRefusal)},
      {"missing fileName", "POST", "live-guard-checkpoint", {json, wrong}, R"({"driveId":"d"})", 422,
       std::string(kJsonShapeRefusal)},
      {"deleteAfter not a boolean", "POST", "live-guard-shadow-checkpoint", {json, bearer()},
       R"({"driveId":"d","fileName":"f","shadowPath":"/x","deleteAfter":"yes"})", 422,
       std::string(kJsonShapeRefusal)},
      {"a field twice", "POST", "live-guard-checkpoint", {json, bearer()},
       R"({"driveId":"d","fileName":"f","driveId":"e"})", 422, std::string(kJsonShapeRefusal)},
      {"2 MiB of JSON", "POST", "semantic-save-ops", {json, bearer()},
       R"({"driveId":"d","fileName":"f","pad":")" + std::string(2 << 20, 'x') + "\"}", 413,
       std::string(kBodyRefusal)},
      {"a bad number", "GET", "local-history?limit=abc", {}, std::nullopt, 400, std::string(kQueryRefusal)},
      {"a key twice", "GET", "local-history?driveId=a&driveId=b", {wrong}, std::nullopt, 400,
       std::string(kQueryRefusal)},
      {"preview without its version", "GET", "local-history-preview", {bearer()}, std::nullopt, 400,
       std::string(kQueryRefusal)},
      {"upload without driveId", "POST", "live-guard-shadow-upload?fileName=f", {}, std::string("x"), 400,
       std::string(kQueryRefusal)},
  };
  for (const Case& c : cases) {
    HttpReply reply = http_request(c.method, route(c.path), c.headers, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body.substr(0, 200);
    EXPECT_TRUE(reply.body.starts_with(c.begins)) << c.name << ": " << reply.body.substr(0, 200);
    EXPECT_NE(reply.headers.find("text/plain; charset=utf-8"), std::string::npos) << c.name;
  }
}

TEST_F(BridgeServerTest, AuthorisedRoutesAnswerFromAnEmptyDataRoot) {
  const std::string json = "Content-Type: application/json";
  const auto shadow = root_.path() / "shadow.psd";
  // Named in a request with deleteAfter true; since that request is refused, the file has to
  // survive, which the last line of the test checks.
  testing::put(shadow, "shadow copy");
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    long status;
    std::string reply;
  };
  const std::string disabled = R"({"error":"live_guard_disabled","errorCode":"live_guard_disabled","ok":false})";
  auto failed = [](std::string code) {
    return R"({"error":")" + code + R"(","errorCode":")" + code + R"(","ok":false})";
  };
  // An empty root has no open context and no pending merge, which is an ordinary 200 answer here,
  // while the routes that need an open context are refused.
  const std::string nothing_known =
      R"({"documentState":{"hasPendingSemanticMerge":false,"openContext":null,"pendingSemanticMerge":null},)"
      R"("error":null,"liveGuardEnabled":false,"ok":true})";
  // limit=0 decodes, so that request fails for want of a context and not as a bad query. A merge
  // that was never recorded is a 404, unlike the 400 of the other refusals.
  const std::vector<Case> cases = {
      {"POST", "live-guard-checkpoint", R"({"driveId":"d","fileName":"f","sourceKind":"x"})", 400, disabled},
      {"POST", "live-guard-shadow-checkpoint",
       R"({"driveId":"d","fileName":"f","shadowPath":")" + shadow.string() + R"(","deleteAfter":true})", 400,
       disabled},
      {"GET", "document-state", std::nullopt, 200, nothing_known},
      {"GET", "local-history?limit=0", std::nullopt, 400, failed("open_context_required")},
      {"GET", "local-history-preview?versionId=v", std::nullopt, 400, failed("open_context_required")},
      {"POST", "restore-local-version", R"({"versionId":"v"})", 400, failed("open_context_required")},
      {"POST", "semantic-save-ops", R"({"driveId":"d","fileName":"f","semanticOperations":[1,{"a":2}]})", 200,
       R"({"error":null,"ok":true})"},
      {"POST", "semantic-merge-applied", R"({"driveId":"d","fileName":"f","appliedLayerNames":["a"]})", 404,
       failed("pending_semantic_merge_not_found")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers = {bearer()};
    if (c.body) headers.push_back(json);
    HttpReply reply = http_request(c.method, route(c.path), headers, c.body);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body, c.reply) << c.path;
  }
  EXPECT_EQ(testing::slurp(shadow), "shadow copy");
}

TEST_F(BridgeServerTest, MethodsPathsPreflightAndForeignHosts) {
  HttpReply post_ping = http_request("POST", route("ping"), {bearer(), "Content-Type: application/json"}, "{}");
  EXPECT_EQ(post_ping.status, 405);
  HttpReply missing = http_request("GET", route("nope"), {bearer()});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  HttpReply outside = http_request("GET", url("/other"), {bearer()});
  EXPECT_EQ(outside.status, 404);

  // Browsers send a preflight without the Authorization header, so it has to be answered without a
  // token.
  HttpReply preflight = http_request("OPTIONS", route("live-guard-checkpoint"),
                                     {"Origin: https://example.com", "Access-Control-Request-Method: POST",
                                      "Access-Control-Request-Headers: authorization, content-type"});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_NE(preflight.headers.find("Access-Control-Allow-Origin: *"), std::string::npos) << preflight.headers;
  EXPECT_NE(preflight.headers.find("Access-Control-Allow-Methods: GET, POST"), std::string::npos);
  EXPECT_NE(preflight.headers.find("Access-Control-Allow-Headers: Authorization, Content-Type"), std::string::npos);
  EXPECT_EQ(preflight.headers.find("Access-Control-Allow-Credentials"), std::string::npos);

  // Each request has a good token, so the 421 comes from the Host alone. The last value adds a
  // digit to the port, 40000 for 4000, which a comparison by prefix would let through.
  for (const std::string& host : {std::string("evil.example:") + std::to_string(port_), std::string("127.0.0.1"),
                                  std::string("localhost:1"), std::string("127.0.0.1:") + std::to_string(port_) + "0"}) {
    HttpReply foreign = http_request("GET", route("ping"), {bearer(), "Host: " + host});
    EXPECT_EQ(foreign.status, 421) << host;
    EXPECT_EQ(foreign.body, "") << host;
  }
  HttpReply by_name = http_request("GET", route("ping"), {bearer(), "Host: localhost:" + std::to_string(port_)});
  EXPECT_EQ(by_name.status, 200);
}

TEST_F(BridgeServerTest, UploadsAreRefusedBeforeTheirBodyAndDiscardedOnceAuthorised) {
  // 600 MiB declared, nothing sent: 413 before the token is looked at.
  int fd = testing::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  // 629145600 is 600 times 1048576. No token is sent, so 413 instead of 401 shows which check
  // comes first, and a reply at all shows that the bridge did not wait for the body.
  ASSERT_TRUE(testing::send_all(fd, "POST /kelvon-host/v1/live-guard-shadow-upload?driveId=d&fileName=f HTTP/1.1\r\n" +
                                        host_line() + "Content-Length: 629145600\r\n\r\n"));
  std::string reply = testing::read_reply(fd, std::chrono::seconds(20));
  ::close(fd);
  EXPECT_EQ(testing::reply_status(reply), 413) << reply;
  EXPECT_NE(reply.find(kBodyRefusal), std::string::npos);

  // A wrong query token: 401 with its body never sent.
  fd = testing::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  // The header's token is good, so the refusal comes from the query's. None of the 2097152 bytes
  // declared are sent; a bridge that read the body first would leave read_reply waiting out its 20
  // s.
  ASSERT_TRUE(testing::send_all(fd,
                                "POST /kelvon-host/v1/live-guard-shadow-upload?driveId=d&fileName=f&token=bad HTTP/1.1\r\n" +
                                    host_line() + bearer() + "\r\nContent-Length: 2097152\r\n\r\n"));
  reply = testing::read_reply(fd, std::chrono::seconds(20));
  ::close(fd);
  EXPECT_EQ(testing::reply_status(reply), 401) << reply;
  EXPECT_NE(reply.find(kUnauthorized), std::string::npos) << reply;

  // The query's token wins over the header even when it is empty.
  HttpReply blank = http_request("POST", route("live-guard-shadow-upload?driveId=d&fileName=f&token="),
                                 {bearer(), "Content-Type: application/octet-stream"}, std::string("x"));
  EXPECT_EQ(blank.status, 401);
  EXPECT_EQ(blank.body, kUnauthorized);

  // Authorised, 2 MiB arrive and are dropped: 410.
  HttpReply gone = http_request("POST", route("live-guard-shadow-upload?driveId=d&fileName=f&extension=psd"),
                                {bearer(), "Content-Type: application/octet-stream"}, std::string(2 << 20, 'z'));
  // The same 2 MiB is refused with 413 on a JSON route, so uploads have a larger limit, and the
  // route answers 410 only after the token is accepted.
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body,
            R"({"error":"live_guard_shadow_removed_v2","errorCode":"live_guard_shadow_removed_v2","ok":false})");
}

TEST_F(BridgeServerTest, AChunkedBodyIsCountedAndCutAtItsLimit) {
  // Sends the given number of 64 KiB chunks after the headers, and the zero-size chunk that ends a
  // chunked body only if finish is set. A failed send stops the loop without failing the test,
  // since the bridge may close the connection midway.
  auto send_chunked = [&](int chunks, bool finish) {
    int fd = testing::connect_loopback(port_);
    EXPECT_GE(fd, 0);
    bool sent = testing::send_all(fd, "POST /kelvon-host/v1/semantic-save-ops HTTP/1.1\r\n" + host_line() + bearer() +
                                          "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string piece(65536, ' ');
    char size_line[32];
    // A chunk's size is written in hexadecimal, here 10000 for 65536 bytes.
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    for (int i = 0; i < chunks && sent; ++i) sent = testing::send_all(fd, size_line + piece + "\r\n");
    if (finish && sent) (void)testing::send_all(fd, "0\r\n\r\n");
    std::string reply = testing::read_reply(fd, std::chrono::seconds(20));
    ::close(fd);
    return reply;
  };
  // 1.5 MiB that ends: read, dropped and refused.
  std::string reply = send_chunked(24, true);
  // 24 times 64 KiB is 1572864 bytes. No Content-Length announces it, so the limit can only be
  // applied by counting what arrives.
  EXPECT_EQ(testing::reply_status(reply), 413) << reply.substr(0, 300);
  EXPECT_NE(reply.find(kBodyRefusal), std::string::npos);
  // 8 MiB that go on: cut by closing the connection, and the bridge serves on.
  reply = send_chunked(128, false);
  EXPECT_EQ(testing::reply_status(reply), 0) << reply.substr(0, 300);
  EXPECT_EQ(http_request("GET", route("ping"), {bearer()}).status, 200);
}

TEST_F(BridgeServerTest, HeadersOverSixteenKibibytesAreRefusedAndClosed) {
  for (size_t bytes : {size_t{17 * 1024}, size_t{40 * 1024}}) {
    int fd = testing::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    (void)testing::send_all(fd, "GET /kelvon-host/v1/ping HTTP/1.1\r\n" + host_line() + bearer() + "\r\nX-Pad: " +
                                    std::string(bytes, 'p') + "\r\n\r\n");
    std::string reply = testing::read_reply(fd, std::chrono::seconds(20));
    const int status = testing::reply_status(reply);
    // Closing with unread bytes can reset the connection and lose the 431 on its way, so no reply
    // is accepted as well.
    EXPECT_TRUE(status == 431 || status == 0) << bytes << ": " << reply.substr(0, 200);
    // The connection is closed after the refusal.
    char byte;
    // 0 is an orderly close and -1 a reset; a byte would mean that something follows the refusal.
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
}

TEST_F(BridgeServerTest, OnlyTheIpv4LoopbackAddressListens) {
  char hex_port[8];
  // The kernel's tables print ports as four upper-case hex digits: 8080 is 1F90.
  std::snprintf(hex_port, sizeof hex_port, "%04X", port_);
  auto listeners = [&](const char* table) {
    std::vector<std::string> found;
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // State 0A is a listening socket; without that test, connections made to the port would be
      // counted too. A suffix such as :1F90 has 5 characters, so a longer field has an address
      // before it.
      if (local.size() > 5 && local.ends_with(std::string(":") + hex_port) && state == "0A") found.push_back(local);
    }
    return found;
  };
  EXPECT_EQ(listeners("/proc/net/tcp"), (std::vector<std::string>{std::string("0100007F:") + hex_port}));
  EXPECT_TRUE(listeners("/proc/net/tcp6").empty());
}

TEST_F(BridgeServerTest, SlowClientsCostSocketsNotTheOthersAnswers) {
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    int fd = testing::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::send_all(fd, "G"));
    slow.push_back(fd);
  }
  // The slow clients send a byte a second until the others are answered.
  std::mutex pace;
  std::condition_variable answered;
  bool done = false;
  std::thread dribble([&] {
    // Once this text is used up the thread goes on with the letter a, so the header never ends and
    // no slow request becomes complete.
    const std::string rest = "ET /kelvon-host/v1/ping HTTP/1.1\r\nX-Slow: ";
    size_t at = 0;
    std::unique_lock lock(pace);
    while (!done) {
      for (int fd : slow) (void)testing::send_all(fd, std::string(1, at < rest.size() ? rest[at] : 'a'));
      ++at;
      answered.wait_for(lock, std::chrono::seconds(1), [&] { return done; });
    }
  });
  std::atomic<int> good{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 64; ++c) {
    clients.emplace_back([&] {
      // One handle per thread, as a curl handle must not be used by two threads at once; its
      // connection can be kept for the 20 requests.
      CURL* handle = curl_easy_init();
      for (int i = 0; i < 20; ++i) {
        HttpReply reply = http_request("GET", route("ping"), {bearer()}, std::nullopt, handle);
        (reply.status == 200 ? good : bad).fetch_add(1);
      }
      curl_easy_cleanup(handle);
    });
  }
  for (std::thread& t : clients) t.join();
  {
    std::lock_guard lock(pace);
    // Set under the lock, so the change cannot fall between the dribbling thread's check and its
    // wait, where the notification would be missed.
    done = true;
  }
  answered.notify_all();
  dribble.join();
  // Closed only after the join; earlier, the thread could write to a descriptor number already
  // given to something else.
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(good.load(), 64 * 20);
  EXPECT_EQ(bad.load(), 0);
}

// 600 connections each sending its request a byte every 2 s (never idle long enough to
// be closed as idle) would hold every connection the bridge takes: each is cut at its
// header deadline, and a plug-in's ping beside them is answered within it.
TEST_F(BridgeServerTest, ADribbledRequestIsCutAtItsDeadlineAndAPingBesideThemIsAnswered) {
  std::vector<int> slow;
  for (int i = 0; i < 600; ++i) {
    const int fd = testing::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    (void)testing::send_all(fd, "G");
    slow.push_back(fd);
  }
  std::mutex pace;
  std::condition_variable stop;
  bool done = false;
  std::thread dribble([&] {
    std::unique_lock lock(pace);
    // Gives false at each 2 s timeout, which sends another byte, and true once done is set, which
    // ends the thread.
    while (!stop.wait_for(lock, std::chrono::seconds(2), [&] { return done; })) {
      for (int fd : slow) (void)testing::send_all(fd, "E");
    }
  });
  // The plug-in's ping, tried until answered (a connection refused while the slots are
  // held is tried again).
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  CURL* handle = curl_easy_init();
  // A refused or dropped attempt leaves status at 0 and is tried again at once. The loop allows 40
  // s but the check below only 15, so a late answer is reported as late and not as missing.
  while (status != 200 && std::chrono::steady_clock::now() - start < std::chrono::seconds(40)) {
    status = http_request("GET", route("ping"), {bearer()}, std::nullopt, handle).status;
  }
  curl_easy_cleanup(handle);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("[slow connections] 600 dribbling, ping answered after %.1f s\n", waited);
  EXPECT_EQ(status, 200);
  EXPECT_LT(waited, 5.0 + 10.0);
  // Every dribbling connection has been closed by the bridge by now.
  {
    std::lock_guard lock(pace);
    done = true;
  }
  stop.notify_all();
  dribble.join();
  size_t closed = 0;
  // One deadline is shared by all 600 sockets; a wait of 20 s for each could add up to 12000 s.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int fd : slow) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // max keeps the timeout from going negative, which poll takes as waiting without limit; past
    // the deadline each socket is only looked at.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) > 0) {
      char byte;
      // A closed or reset connection gives 0 or -1 and counts; one that delivered a byte does not,
      // so a bridge that replied before closing would fail here.
      closed += ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
    }
    ::close(fd);
  }
  EXPECT_EQ(closed, slow.size());
}

TEST_F(BridgeServerTest, AConnectionThatSendsNoRequestIsClosedAtTheHeaderDeadline) {
  int fd = testing::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  std::string got = testing::read_reply(fd, std::chrono::seconds(30));
  const auto waited = std::chrono::steady_clock::now() - start;
  char byte;
  // After a timeout in read_reply this would give -1, as nothing is there to read; 0 is given only
  // when the peer has closed.
  EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0) << "closed by the server";
  ::close(fd);
  // start is taken after the connection is made, so the wait measured may be slightly shorter than
  // the deadline; 100 ms allows for it.
  EXPECT_GE(waited, kBridgeHeaderDeadline - std::chrono::milliseconds(100));
  EXPECT_LT(waited, kBridgeHeaderDeadline + std::chrono::seconds(15));
}

TEST(BridgeServerStart, CopiesThatCannotBeWrittenAreSaidAndTheBridgeServesAllTheSame) {
  TempFolder root;
  TempFolder home;
  // A plain file at .local stops any folder from being made under it, so the copies there fail
  // while the one under Roaming can be written.
  testing::put(home.path() / ".local", "a file where the copies' folders go");
  HostBridgeOptions options;
  options.environment = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home.path().string();
    if (std::string_view(name) == "KELVO_ADOBE_APPDATA") return (home.path() / "Roaming").string();
    return std::nullopt;
  };
  HostBridge bridge(root.path(), options);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(bridge.start().ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("mirror ok " + home.path().string() + "/.local"), std::string::npos) << err;
  EXPECT_NE(err.find("[host_bridge] mirror write " + home.path().string() + "/.local/share/"), std::string::npos) << err;
  const auto adobe = home.path() / "Roaming/Adobe/CEP/extensions/app.kelvo.desktop.illustrator/bridge/host_bridge.json";
  EXPECT_NE(err.find("[host_bridge] mirror ok " + adobe.string()), std::string::npos) << err;
  const std::string text = testing::slurp(discovery_file_path(root.path()));
  // The copy that could be written is identical to the main file, token included, so a client may
  // read either.
  EXPECT_EQ(testing::slurp(adobe), text);
  const std::string token = nlohmann::json::parse(text).at("token").get<std::string>();
  EXPECT_EQ(err.find(token), std::string::npos) << "the token is never logged";
  HttpReply ping = http_request("GET", "http://127.0.0.1:" + std::to_string(bridge.port()) + "/kelvon-host/v1/ping",
                                {"Authorization: Bearer " + token});
  EXPECT_EQ(ping.status, 200);
}

TEST(BridgeServerStart, AMainFileThatCannotBeWrittenStartsNothing) {
  TempFolder root;
  std::filesystem::create_directories(discovery_file_path(root.path()));  // a folder in the file's place
  HostBridgeOptions options;
  options.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  HostBridge bridge(root.path(), options);
  ::testing::internal::CaptureStderr();
  Status started = bridge.start();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(started.ok());
  EXPECT_EQ(bridge.port(), 0);
  // Standard error holds the returned error on one line and nothing else, so no message about a
  // copy follows the main file's failure.
  EXPECT_EQ(err, "[host_bridge] " + started.error() + "\n");

  // The same failure one level up: the discovery file's folder cannot be made, as its name is
  // taken by a file.
  TempFolder blocked;
  testing::put(blocked.path() / "Metadata", "a file where the folder goes");
  HostBridge no_metadata(blocked.path(), options);
  ::testing::internal::CaptureStderr();
  started = no_metadata.start();
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(started.ok());
  EXPECT_TRUE(line.starts_with("[host_bridge] ")) << line;
}

}  // namespace
}  // namespace kelvo
