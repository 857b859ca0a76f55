// The account commands against the stand-in: the settings, installing a session,
// the device registration, connect codes, the connection test, signing out and the
// account panel, each called through the program's dispatcher.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "cloud/account_hub.h"
#include "cloud/commands/account_commands.h"
#include "cloud/commands/register.h"
#include "cloud/cloud_fixture.h"
#include "cloud/cloud_http.h"
#include "os/credentials/credential_store.h"
#include "settings/app_preferences.h"

namespace kelvo::cloud {
namespace {

// Sends account commands through dispatch_command to a local HTTP server and checks what they
// leave behind. ok() and refused() wrap call(), which waits for the reply; the tests then read the
// credential store, the preferences file and the requests the server recorded. The fixture starts
// signed in with the cloud history on, so tests of other states first delete tokens or turn the
// switch off. Intercepts replace the server's answers to produce refusals and stalls. The tests at
// the end call the claims reader and the HTTP send directly, without the dispatcher.
class CloudAccountTest : public testing::CloudTest {
 protected:
  // Turns the asynchronous command into a blocking call. The promise sits behind a shared_ptr
  // because std::function needs a copyable callable and a promise can only be moved.
  CommandReply call(const std::string& name, nlohmann::json args) {
    auto replied = std::make_shared<std::promise<CommandReply>>();
    auto answer = replied->get_future();
    // Background work gets a thread of its own, so it can proceed while this one blocks in
    // answer.get().
    CommandEnv env{state_, events_, [](std::function<void()> task) { std::thread(std::move(task)).detach(); }};
    Invocation inv{name, std::move(args), [replied](CommandReply r) { replied->set_value(std::move(r)); }};
    EXPECT_TRUE(dispatch_command(table_, env, std::move(inv))) << name;
    return answer.get();
  }
  // A refusal is recorded as a failure and gives a null JSON value, so the comparison in the
  // caller fails as well instead of throwing on an unparsed error.
  nlohmann::json ok(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    CommandReply r = call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.json;
    return r.ok ? nlohmann::json::parse(r.json) : nlohmann::json();
  }
  // The error of a refused command is a JSON string, so it is parsed to drop the quotes. An
  // unexpected success gives an empty string.
  std::string refused(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    CommandReply r = call(name, std::move(args));
    EXPECT_FALSE(r.ok) << name << ": " << r.json;
    return r.ok ? std::string() : nlohmann::json::parse(r.json).get<std::string>();
  }
  CredentialBackend& keyring() { return *state_->services->credentials; }
  // A failed read and a missing token both come out as nullopt here. Tests that must tell them
  // apart read the store with value_or("x").
  std::optional<std::string> stored_token() { return cloud_history_token_get(keyring()).value_or(std::nullopt); }
  AppPreferences prefs() const { return app_preferences_load(data_.path()); }
  nlohmann::json settings(bool enabled, const std::string& base_url) {
    return {{"payload", {{"enabled", enabled}, {"baseUrl", base_url}}}};
  }

  // Built once per test by calling the lambda on the spot, since registration needs a table it can
  // modify.
  CommandTable table_ = [] {
    CommandTable table;
    register_cloud_commands(table);
    return table;
  }();
};

// No service built in: the address is the user's.
class CloudAccountManualTest : public CloudAccountTest {
 protected:
  testing::ScopedEnv no_builtin_{"KELVO_CLOUD_HISTORY_BASE_URL", ""};
};

TEST_F(CloudAccountManualTest, SettingsStoreTheSwitchAndTheAddress) {
  // A blank address is accepted as long as the switch is off; turning it on without one is refused
  // below and leaves the stored switch unchanged.
  EXPECT_EQ(ok("set_cloud_history_settings", settings(false, "   ")), true);
  EXPECT_FALSE(prefs().cloud_history.enabled);
  EXPECT_EQ(prefs().cloud_history.base_url, "");
  EXPECT_EQ(refused("set_cloud_history_settings", settings(true, "   ")), "cloud_history_missing_base_url");
  EXPECT_FALSE(prefs().cloud_history.enabled);
  // Trailing slashes are dropped before storing, so paths can be appended to the address with a
  // single slash.
  EXPECT_EQ(ok("set_cloud_history_settings", settings(true, stand_in_.origin() + "///")), true);
  EXPECT_TRUE(prefs().cloud_history.enabled);
  EXPECT_EQ(prefs().cloud_history.base_url, stand_in_.origin());
  EXPECT_EQ(refused("set_cloud_history_settings", settings(true, "ftp://example.com")), "invalid_cloud_history_base_url");
  // Plain http is refused for this host although the local server's http origin was accepted just
  // above.
  EXPECT_EQ(refused("set_cloud_history_settings", settings(true, "http://example.com")), "insecure_url");

  const std::string prefix = stand_in_.origin() + "/";
  // The filler makes up the difference to the limit, so the whole address is exactly
  // kMaxSettingsBaseUrlBytes long; one more byte is refused below.
  const std::string at_limit = prefix + std::string(kMaxSettingsBaseUrlBytes - prefix.size(), 'a');
  EXPECT_EQ(ok("set_cloud_history_settings", settings(true, at_limit)), true);
  EXPECT_EQ(prefs().cloud_history.base_url, at_limit);
  EXPECT_EQ(refused("set_cloud_history_settings", settings(true, at_limit + "a")), "invalid_input");
  // The payload lacks "enabled", so it fails while the arguments are decoded. rfind with position
  // 0 tests only how the message begins, leaving its detail open.
  EXPECT_EQ(refused("set_cloud_history_settings", {{"payload", {{"baseUrl", ""}}}}).rfind("invalid args `payload`", 0),
            0u);
}

TEST_F(CloudAccountManualTest, ATypedTokenIsStoredAndClearTokenWins) {
  auto payload = settings(true, stand_in_.origin());
  payload["payload"]["token"] = "  typed-token  ";
  // The reply says whether a token is stored afterwards: true here, false once clearToken has
  // removed it.
  EXPECT_EQ(ok("set_cloud_history_settings", payload), true);
  EXPECT_EQ(stored_token(), "typed-token");
  // The typed token is still in the payload, so this shows that clearing beats storing when both
  // are asked for.
  payload["payload"]["clearToken"] = true;
  EXPECT_EQ(ok("set_cloud_history_settings", payload), false);
  EXPECT_EQ(stored_token(), std::nullopt);
  payload["payload"]["clearToken"] = false;
  payload["payload"]["token"] = std::string(kMaxTrimmedTokenBytes + 1, 't');
  EXPECT_EQ(refused("set_cloud_history_settings", payload), "invalid_input");
  // The over-long token is still there too, yet the unconfigured built-in address is what gets
  // reported.
  payload["payload"]["useBuiltinBaseUrl"] = true;
  EXPECT_EQ(refused("set_cloud_history_settings", payload), "cloud_history_builtin_base_url_unconfigured");
}

TEST_F(CloudAccountTest, ABuiltInServiceIgnoresATypedToken) {
  // The address is left empty because the built-in one is used; the preferences end up holding the
  // service's origin.
  auto payload = settings(true, "");
  payload["payload"]["useBuiltinBaseUrl"] = true;
  payload["payload"]["token"] = "typed-token";
  EXPECT_EQ(ok("set_cloud_history_settings", payload), true);  // the fixture's token stays
  EXPECT_EQ(stored_token(), stand_in_.token());
  EXPECT_EQ(prefs().cloud_history.base_url, stand_in_.origin());
}

TEST_F(CloudAccountTest, ApplyingASessionChecksItsArgumentsFirst) {
  // Two arguments are bad at once, a blank token and an override one byte too long. Getting
  // invalid_input instead of the missing-token error shows that the override's length is checked
  // first.
  EXPECT_EQ(refused("apply_cloud_history_session_from_account",
                    {{"accessToken", " "}, {"baseUrlOverride", std::string(kMaxBaseUrlOverrideBytes + 1, 'u')}}),
            "invalid_input");
  EXPECT_EQ(refused("apply_cloud_history_session_from_account", {{"accessToken", " \t"}}),
            "missing_cloud_history_access_token");
  EXPECT_EQ(refused("apply_cloud_history_session_from_account",
                    {{"accessToken", std::string(kMaxTrimmedTokenBytes + 1, 'x')}}),
            "invalid_input");
  // None of the three refusals touched the token that was already stored.
  EXPECT_EQ(stored_token(), stand_in_.token());

  const std::string token = testing::test_jwt(R"({"email":" ana@example.com ","sub":"u1"})");
  // The blank override counts as none, so the address stays the service's origin. The token is
  // stored without its surrounding blanks, and the email claim is trimmed before it is cached.
  EXPECT_EQ(ok("apply_cloud_history_session_from_account", {{"accessToken", " " + token + " "}, {"baseUrlOverride", "  "}}),
            true);
  EXPECT_EQ(stored_token(), token);
  EXPECT_TRUE(prefs().cloud_history.enabled);
  EXPECT_EQ(prefs().cloud_history.base_url, stand_in_.origin());
  EXPECT_EQ(prefs().account.display_email_cache.value_or(""), "ana@example.com");
}

TEST_F(CloudAccountTest, RegisteringTheDeviceInstallsTheHubsToken) {
  ASSERT_TRUE(cloud_history_token_delete(keyring()).ok());
  EXPECT_EQ(refused("register_kelvo_device_session"), "missing_cloud_history_token");
  EXPECT_TRUE(stand_in_.requests().empty());  // nothing was sent

  ASSERT_TRUE(cloud_history_token_set(keyring(), stand_in_.token()).ok());
  // Makes the server hand out a token different from the stored one, so that a replacement can be
  // seen.
  stand_in_.set_next_token("token-registered");
  EXPECT_EQ(ok("register_kelvo_device_session", {{"requestedRole", " editor "}}), true);
  EXPECT_EQ(stored_token(), "token-registered");
  EXPECT_EQ(stand_in_.device_registrations(), 1u);
  const auto sent = requests_to("/api/account/devices/register");
  ASSERT_EQ(sent.size(), 1u);
  // The request carries the token stored before the call; the new one takes its place only after
  // the answer.
  EXPECT_EQ(sent[0].authorization, "Bearer token-1");
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body.value("requestedRole", ""), "editor");
  EXPECT_EQ(body.value("mintSession", false), true);
  EXPECT_EQ(body["deviceId"].get<std::string>().size(), 36u);
}

TEST_F(CloudAccountTest, ARevokedDeviceIsSignedOut) {
  ASSERT_TRUE(desktop_session_token_set(keyring(), "desktop-1").ok());
  // A handler that returns false leaves the request to the server's usual answer; true means it
  // has filled in the response itself.
  stand_in_.intercept([](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/api/account/devices/register") return false;
    res.status = 403;
    res.set_content(R"({"errorCode":"device_revoked"})", "application/json");
    return true;
  });
  EXPECT_EQ(refused("register_kelvo_device_session"), "device_revoked");
  // Revocation clears the cloud token and the desktop session and turns the cloud history off. The
  // status alone does not cause this: a 403 for the device limit leaves the token in place.
  EXPECT_EQ(stored_token(), std::nullopt);
  // A failed read would give "x" and fail the comparison, so nullopt proves that the store was
  // read and held nothing.
  EXPECT_EQ(desktop_session_token_get(keyring()).value_or("x"), std::nullopt);
  EXPECT_FALSE(prefs().cloud_history.enabled);
}

// A stored token holding CR, LF or NUL never reaches a header, neither the service's
// (the connection test) nor the account hub's (the device registration): nothing is sent.
TEST_F(CloudAccountTest, ATokenThatWouldWriteHeadersIsNeverSent) {
  // The last token needs its explicit length of 9, seven characters plus NUL and X; built from the
  // bare literal it would end at the NUL and be an ordinary token.
  for (const std::string token : {std::string("token-1\r\nX-Injected: 1"), std::string("token-1\nHost: evil"),
                                  std::string("token-1\rX: y"), std::string("token-1\0X", 9)}) {
    // Dumping as JSON escapes the control characters, so the trace stays readable on one line.
    SCOPED_TRACE(nlohmann::json(token).dump());
    ASSERT_TRUE(cloud_history_token_set(keyring(), token).ok());
    const size_t before = stand_in_.requests().size();
    EXPECT_EQ(refused("register_kelvo_device_session"), "invalid_token");
    // This command reports its failure as fields of a JSON object, so the reply is taken from
    // call() and parsed here.
    const auto tested = nlohmann::json::parse(call("test_cloud_history_connection", nlohmann::json::object()).json);
    EXPECT_EQ(tested["ok"], false);
    EXPECT_EQ(tested["code"], "invalid_token") << tested.dump();
    EXPECT_EQ(stand_in_.requests().size(), before);
  }
  EXPECT_TRUE(stand_in_.problems().empty());
}

TEST_F(CloudAccountTest, RegistrationRefusalsKeepTheirCodes) {
  // A code in the body is passed on as it is. Otherwise the error is built from the status and the
  // message, or from the raw text when the body is not JSON. The two 200 rows show that a success
  // status is not enough: a blank token or a plain http address is refused before anything is
  // stored.
  struct Case {
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {403, R"({"code":"device_limit_exceeded"})", "device_limit_exceeded"},
      {403, "not json", "account_hub_register_device_http_403 not json"},
      {401, R"({"message":"who"})", "account_hub_register_device_http_401 who"},
      {200, R"({"ok":true,"accessToken":"  "})", "invalid_data"},
      {200, R"({"accessToken":"t","baseUrl":"http://example.com"})", "insecure_url"},
  };
  for (const auto& c : cases) {
    stand_in_.intercept([&](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/api/account/devices/register") return false;
      res.status = c.status;
      res.set_content(c.body, "application/json");
      return true;
    });
    EXPECT_EQ(refused("register_kelvo_device_session"), c.expected) << c.body;
    EXPECT_EQ(stored_token(), stand_in_.token());  // nothing stored
  }
}

TEST_F(CloudAccountTest, AConnectCodeIsRedeemedWithoutABearer) {
  // Switched off first, so that finding it on after the redemption proves that redeeming turned it
  // on.
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                p.cloud_history.enabled = false;
                return true;
              }).ok());
  ASSERT_TRUE(cloud_history_token_delete(keyring()).ok());
  // The limit is 512 bytes after trimming: 513 are refused here, while the good code below arrives
  // as 514 with its two blanks and passes. The over-long and the blank code are both refused
  // without a request.
  EXPECT_EQ(refused("redeem_cloud_history_connect_code", {{"code", std::string(513, 'c')}}), "invalid_connect_code");
  EXPECT_EQ(refused("redeem_cloud_history_connect_code", {{"code", "  "}}), "invalid_connect_code");
  EXPECT_TRUE(stand_in_.requests().empty());
  EXPECT_EQ(refused("redeem_cloud_history_connect_code", {{"code", "WRONG"}}), "connect_code_invalid_or_expired");

  const std::string code(512, 'K');
  stand_in_.add_connect_code(code, "token-from-code");
  EXPECT_EQ(ok("redeem_cloud_history_connect_code", {{"code", " " + code + " "}}), true);
  EXPECT_EQ(stored_token(), "token-from-code");
  EXPECT_TRUE(prefs().cloud_history.enabled);
  const auto sent = requests_to("/v1/cloud-history/connect-code/redeem");
  // Two requests, since the wrong code went to the server as well; the successful one is therefore
  // sent[1].
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].authorization, "");
  EXPECT_EQ(sent[1].body, (nlohmann::json{{"code", code}}).dump());

  // This intercept answers every path, so the redemption gets a 429 whatever the code; the error
  // joins the status and the server's message.
  stand_in_.intercept([](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_content(R"({"message":"slow down"})", "application/json");
    return true;
  });
  EXPECT_EQ(refused("redeem_cloud_history_connect_code", {{"code", "ANY"}}), "connect_code_redeem_http_429 slow down");
}

TEST_F(CloudAccountTest, TheConnectionTestGivesTheQuotaOrTheError) {
  stand_in_.set_quota(uint64_t{5000});
  // The reply is compared as text, so the order of the keys and the explicit nulls are part of
  // what is checked.
  EXPECT_EQ(call("test_cloud_history_connection", nlohmann::json::object()).json,  // the reply as sent
            R"({"ok":true,"code":null,"usedBytes":0,"quotaBytes":5000,"unlimited":false,"quotaSource":"stand-in",)"
            R"("maxUploadBytes":1099511627776})");
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                p.cloud_history.enabled = false;
                return true;
              }).ok());
  // When the history is off the reply keeps the same fields as nulls, adds errorCode, and still
  // arrives as an object.
  EXPECT_EQ(call("test_cloud_history_connection", nlohmann::json::object()).json,
            R"({"ok":false,"code":"cloud_history_disabled","errorCode":"cloud_history_disabled","usedBytes":null,)"
            R"("quotaBytes":null,"unlimited":null,"quotaSource":null,"maxUploadBytes":null})");
}

TEST_F(CloudAccountTest, SigningOutLeavesNoToken) {
  // With these two and the fixture's own token, all three kinds are present before signing out, so
  // none of the later checks passes merely because a token was never there.
  ASSERT_TRUE(desktop_session_token_set(keyring(), "desktop-1").ok());
  ASSERT_TRUE(client_share_token_set(keyring(), "share-1").ok());
  EXPECT_EQ(ok("logout_kelvo_account"), nlohmann::json::object());
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_EQ(desktop_session_token_get(keyring()).value_or("x"), std::nullopt);
  EXPECT_EQ(client_share_token_get(keyring()).value_or("x"), std::nullopt);
  EXPECT_FALSE(prefs().cloud_history.enabled);
  EXPECT_EQ(ok("get_kelvo_account_panel_state")["accountState"], "guest");
}

TEST_F(CloudAccountTest, ThePanelSettlesItsState) {
  // Signed in with the cloud history on: the quota.
  auto panel = ok("get_kelvo_account_panel_state");
  EXPECT_EQ(panel["accountState"], "cloud_active");
  EXPECT_EQ(panel["quota"]["quotaSource"], "stand-in");
  EXPECT_TRUE(panel["errorCode"].is_null());
  EXPECT_EQ(panel["urls"]["connect"], stand_in_.origin() + "/cloud-history/connect");
  // The login address carries the connect address as its next parameter, percent-encoded so that
  // its colons and slashes (%3A, %2F) stay inside the query value.
  EXPECT_EQ(panel["urls"]["login"], stand_in_.origin() + "/login?next=http%3A%2F%2F127.0.0.1%3A" +
                                        std::to_string(stand_in_.port()) + "%2Fcloud-history%2Fconnect");
  EXPECT_EQ(panel["urls"]["account"], stand_in_.origin() + "/account");

  // Off: no request.
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                p.cloud_history.enabled = false;
                return true;
              }).ok());
  const size_t before = stand_in_.requests().size();
  panel = ok("get_kelvo_account_panel_state");
  EXPECT_EQ(panel["accountState"], "cloud_inactive");
  EXPECT_TRUE(panel["quota"].is_null());
  // The count is unchanged, so the inactive state was settled from local data without asking for
  // the quota.
  EXPECT_EQ(stand_in_.requests().size(), before);

  // Only the desktop session: linked, named by its claims; a blank token is none.
  ASSERT_TRUE(cloud_history_token_delete(keyring()).ok());
  ASSERT_TRUE(desktop_session_token_set(
                  keyring(), testing::test_jwt(R"({"email":"d@example.com","name":" Dee ","sub":"0123456789abcdef"})"))
                  .ok());
  panel = ok("get_kelvo_account_panel_state");
  EXPECT_EQ(panel["accountState"], "desktop_linked");
  // hasToken speaks of the cloud history token only; the desktop session does not make it true.
  EXPECT_EQ(panel["hasToken"], false);
  EXPECT_EQ(panel["displayEmail"], "d@example.com");
  EXPECT_EQ(panel["displayName"], "Dee");
  EXPECT_EQ(panel["subjectHint"], "0123456789abc\u2026");  // 16 bytes: 13 and the ellipsis

  // With both tokens gone the panel falls back to the cached email, but a subject hint needs
  // claims and stays null.
  ASSERT_TRUE(desktop_session_token_delete(keyring()).ok());
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                p.account.display_email_cache = "cached@example.com";
                return true;
              }).ok());
  panel = ok("get_kelvo_account_panel_state");
  EXPECT_EQ(panel["accountState"], "guest");
  EXPECT_EQ(panel["displayEmail"], "cached@example.com");
  EXPECT_TRUE(panel["subjectHint"].is_null());
}

TEST_F(CloudAccountTest, AStalledQuotaIsACloudErrorWithinTheHubsLimit) {
  auto limits = testing::short_cloud_limits();
  // The quota request is held until release(), so this limit is what ends the call.
  limits.hub.total = std::chrono::milliseconds(800);
  install_cloud_history_client(*state_->services, limits);
  ASSERT_TRUE(cloud_history_token_set(keyring(), testing::test_jwt(R"({"sub":"12345678901234"})")).ok());
  // The server has to expect the same token as the store holds. It is a JWT so that the panel can
  // still show a subject when the quota fails.
  stand_in_.set_token(testing::test_jwt(R"({"sub":"12345678901234"})"));
  stand_in_.intercept([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/v1/cloud-history/quota") return false;
    stand_in_.wait_released();
    res.status = 500;
    return true;
  });
  const auto panel = ok("get_kelvo_account_panel_state");
  // Released only after the panel has answered, so the error came from the time limit and not from
  // the 500; it also lets the held handler finish.
  stand_in_.release();
  EXPECT_EQ(panel["accountState"], "cloud_error");
  EXPECT_EQ(panel["errorCode"], "timeout");
  EXPECT_TRUE(panel["quota"].is_null());
  EXPECT_EQ(panel["subjectHint"], "12345678901234");  // 14 bytes are shown whole
}

TEST_F(CloudAccountTest, TheHubBearerPrefersTheDesktopSession) {
  EXPECT_EQ(hub_bearer_token(*state_).value_or(""), stand_in_.token());
  // The cloud token is still stored, so this shows the order of preference as well as the
  // trimming.
  ASSERT_TRUE(desktop_session_token_set(keyring(), " desktop-1 ").ok());
  EXPECT_EQ(hub_bearer_token(*state_).value_or(""), "desktop-1");
  ASSERT_TRUE(desktop_session_token_delete(keyring()).ok());
  ASSERT_TRUE(cloud_history_token_delete(keyring()).ok());
  EXPECT_EQ(hub_bearer_token(*state_).error(), "missing_cloud_history_access_token");
}

TEST(CloudAccountClaims, IdentityForDisplayOnly) {
  // The subject here is a UUID and is withheld, whereas the plain " s " further down is returned
  // with its blanks. Emails are trimmed, and a blank "email" is not replaced by "user_email". The
  // display name may come from "name" or "display_name".
  auto claims = jwt_account_identity(
      testing::test_jwt(R"({"sub":"123e4567-e89b-12d3-a456-426614174000","email":"  ","user_email":"u@x","name":"N"})"));
  EXPECT_EQ(claims.sub, std::nullopt);    // an opaque id
  EXPECT_EQ(claims.email, std::nullopt);  // a blank "email" decides
  EXPECT_EQ(claims.display_name, "N");
  claims = jwt_account_identity(testing::test_jwt(R"({"sub":" s ","user_email":" u@x ","display_name":"D"})"));
  EXPECT_EQ(claims.sub, " s ");
  EXPECT_EQ(claims.email, "u@x");
  EXPECT_EQ(claims.display_name, "D");
  // Text without a dot has no claims part; the result is an identity without an email, not an
  // error.
  EXPECT_EQ(jwt_account_identity("no-dot").email, std::nullopt);
}

// An answer that declares ten bytes and brings nine, from a bare socket (a real
// server would not send it).
TEST(CloudAnswerLength, AShortBodyIsInvalidData) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the thread does, so a client that connects before accept() is queued
  // and not refused.
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  // The port was left at zero for the system to choose, so the address is read back to learn which
  // one it picked.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::thread server([listener] {
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    char buffer[4096];
    (void)::recv(peer, buffer, sizeof buffer, 0);
    // The header promises ten bytes and the body has nine. Without a comparison of the two, the
    // closed connection would make the cut answer look complete.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n123456789";
    (void)::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(peer, SHUT_RDWR);
    ::close(peer);
  });
  Exchange e;
  e.method = "GET";
  e.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/cloud-history/quota";
  // Bounds the wait, so a client that kept expecting the tenth byte would fail the test with
  // another error and not hang it.
  e.limits.total = std::chrono::seconds(10);
  auto answer = send(e);
  // The thread still uses the listener in accept(), so it is joined before the socket is closed.
  server.join();
  ::close(listener);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "invalid_data");
}

}  // namespace
}  // namespace kelvo::cloud
