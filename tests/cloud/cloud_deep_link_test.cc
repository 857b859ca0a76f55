// The account hub's links: their parsing and routes, the offer the deep-link worker
// makes (which changes nothing), and a confirmed link acted on against the stand-in.
#include <gtest/gtest.h>

#include "base/record_kit/record_io.h"
#include "cloud/account_deep_links.h"
#include "cloud/cloud_fixture.h"
#include "os/credentials/credential_store.h"
#include "settings/app_preferences.h"
#include "support/manual_clock.h"

namespace kelvo::cloud {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each row pairs a link with the host and path it must parse to and the route these must give,
// where nullopt means the link parses but leads nowhere. Host and path come out in lower case,
// without outer spaces or a closing slash. Only one slash is taken off between host and path, so
// account//logout keeps the path "/logout" and still routes.
TEST(AccountDeepLinks, ParseAndRoute) {
  struct Case {
    std::string link;
    std::optional<std::string> route;
    std::string host, path;
  } cases[] = {
      {"  kelvo://Cloud-History/Connect/?access_token=T  ", "cloud_history", "cloud-history", "connect"},
      {"kelvo:///cloud-history/connect?code=1", "cloud_history", "", "cloud-history/connect"},
      {"kelvo-mas://cloud-history/x/connect", "cloud_history", "cloud-history", "x/connect"},
      {"kelvo://account//logout", "account_logout", "account", "/logout"},
      {"kelvo://x/account/logout", "account_logout", "x", "account/logout"},
      {"kelvo://account", std::nullopt, "account", ""},
      {"kelvo://auth/callback?code=1", std::nullopt, "auth", "callback"},
  };
  for (const auto& c : cases) {
    auto link = deep_link_parse(c.link);
    ASSERT_TRUE(link) << c.link;
    EXPECT_EQ(link->host, c.host) << c.link;
    EXPECT_EQ(link->path, c.path) << c.link;
    EXPECT_EQ(deep_link_route(*link), c.route) << c.link;
  }
  EXPECT_FALSE(deep_link_parse("KELVO://cloud-history/connect"));
  EXPECT_FALSE(deep_link_parse("https://cloud-history/connect"));

  // The query splits at each ampersand, and an empty piece or one with an empty name, such as
  // "=x", is dropped. A plus becomes a space and %E2%82%AC the euro sign; a name without an equals
  // sign gets an empty value. The incomplete %4 stays as text, while %ff decodes to a byte that is
  // not UTF-8 and becomes U+FFFD.
  auto link = deep_link_parse("kelvo://h/p?a=1&&=x&b=%E2%82%AC+c&c&d=%4&e=%ff");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->params, (Pairs{{"a", "1"}, {"b", "\u20ac c"}, {"c", ""}, {"d", "%4"}, {"e", "\ufffd"}}));
  // Parameter names and values keep their case, and a # does not end the query, so the fragment
  // stays part of the last value.
  link = deep_link_parse("kelvo://h/p?Q=Keep#frag");
  EXPECT_EQ(link->params, (Pairs{{"Q", "Keep#frag"}}));
}

class AccountDeepLinkTest : public testing::CloudTest {
 protected:
  CredentialBackend& keyring() { return *state_->services->credentials; }
  // The token now in the keyring; a read that fails and a token that is absent both come out as
  // nullopt.
  std::optional<std::string> stored_token() { return cloud_history_token_get(keyring()).value_or(std::nullopt); }
};

TEST_F(AccountDeepLinkTest, TheWorkerOnlyOffersTheFirstRoutedLink) {
  const std::string signed_in = testing::test_jwt(R"({"email":"me@example.com"})");
  ASSERT_TRUE(cloud_history_token_set(keyring(), signed_in).ok());
  stand_in_.set_token(signed_in);
  // The first link has no route and is passed over, the second is taken, and the third could be
  // routed too but is never offered.
  auto offer = account_deep_link_offer(
      *state_, {"kelvo://nowhere", "kelvo://account/logout", "kelvo://cloud-history/connect?token=other"});
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->kind, "account_logout");
  // A sign-out is offered with the address of the account signed in now. It comes from the stored
  // token's own claims, since the service gets no request.
  EXPECT_EQ(offer->account_email, "me@example.com");
  EXPECT_EQ(offer->url, "kelvo://account/logout");
  // Offering changed nothing and asked nobody.
  EXPECT_EQ(stored_token(), signed_in);
  EXPECT_TRUE(app_preferences_load(data_.path()).cloud_history.enabled);
  EXPECT_TRUE(stand_in_.requests().empty());

  // A connect link's token names no account by its own claims.
  offer = account_deep_link_offer(
      *state_, {"kelvo://cloud-history/connect?access_token=%20&token=" + testing::test_jwt(R"({"email":"new@x.org"})")});
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->account_email, std::nullopt);
  EXPECT_TRUE(stand_in_.requests().empty());
  EXPECT_FALSE(account_deep_link_offer(*state_, {"kelvo://nowhere", "https://example.com"}));
  // Unrouted links fill the whole allowance, so the one link that could be offered lies just past
  // it.
  std::vector<std::string> many(kMaxDeepLinksPerDelivery, "kelvo://nowhere");
  many.push_back("kelvo://account/logout");
  EXPECT_FALSE(account_deep_link_offer(*state_, many));  // the 17th is not looked at
  // The padding alone is as long as the worker's limit, so the link as a whole exceeds it and is
  // passed over although its route is valid.
  EXPECT_FALSE(account_deep_link_offer(
      *state_, {"kelvo://account/logout?pad=" + std::string(kMaxDeepLinkWorkerBytes, 'p')}));
}

// The worker keeps the link it offers; the page answers by the offer's id, once.
TEST_F(AccountDeepLinkTest, AnOfferedLinkWaitsForItsAnswerAndIsAppliedOnlyOnAYes) {
  // The manual clock goes in before the first offer, so that offers are both made and answered by
  // the same time and the lapse below needs no waiting.
  auto clock = std::make_shared<testing::ManualClock>();
  state_->services->clock = clock;
  const std::string signed_in = testing::test_jwt(R"({"email":"me@example.com"})");
  ASSERT_TRUE(cloud_history_token_set(keyring(), signed_in).ok());

  auto question = account_deep_link_keep_offer(*state_, {"kelvo://nowhere", "kelvo://account/logout"}).question;
  ASSERT_TRUE(question);
  EXPECT_EQ(question->kind, "account_logout");
  EXPECT_EQ(question->account_email, "me@example.com");
  // The question shown to the page carries the offer's id but not the link, so the page can only
  // answer it and cannot see or alter what will be applied.
  EXPECT_EQ(kit::to_json_compact(*question).find("kelvo://"), std::string::npos);
  // A no ends the offer and changes nothing; the same id cannot be answered again.
  auto no = answer_account_deep_link_offer(*state_, question->offer_id, false);
  // Two results are layered here: the outer ok says that the answer was accepted, the inner ok
  // whether the link was applied. A no is therefore outer true and inner false.
  ASSERT_TRUE(no.ok()) << no.error();
  EXPECT_FALSE(no->ok);
  EXPECT_EQ(stored_token(), signed_in);
  EXPECT_EQ(answer_account_deep_link_offer(*state_, question->offer_id, true).error(), "deep_link_offer_not_found");

  // A newer offer replaces the older one; a wrong id ends nothing.
  auto older = account_deep_link_keep_offer(*state_, {"kelvo://account/logout"}).question;
  // Both offers are for the same link, so only their ids can tell them apart.
  auto newer = account_deep_link_keep_offer(*state_, {"kelvo://account/logout"}).question;
  ASSERT_TRUE(older && newer);
  // A yes to the replaced offer must not sign anyone out, and it must leave the newer offer open
  // for the answer that follows.
  EXPECT_EQ(answer_account_deep_link_offer(*state_, older->offer_id, true).error(), "deep_link_offer_not_found");
  EXPECT_EQ(stored_token(), signed_in);
  // Spaces around the id are ignored, so a padded id still finds its offer.
  auto yes = answer_account_deep_link_offer(*state_, " " + newer->offer_id + " ", true);
  ASSERT_TRUE(yes.ok()) << yes.error();
  EXPECT_TRUE(yes->ok);
  EXPECT_EQ(yes->kind, "account_logout");
  EXPECT_EQ(stored_token(), std::nullopt);

  // Unanswered for ten minutes, an offer lapses.
  ASSERT_TRUE(cloud_history_token_set(keyring(), signed_in).ok());
  auto late = account_deep_link_keep_offer(*state_, {"kelvo://account/logout"}).question;
  ASSERT_TRUE(late);
  // One millisecond past the lifetime, the offer can no longer be answered, and even a yes leaves
  // the session in place.
  clock->step(PendingDeepLinkOffers::kLifetime + std::chrono::milliseconds(1));
  EXPECT_EQ(answer_account_deep_link_offer(*state_, late->offer_id, true).error(), "deep_link_offer_not_found");
  EXPECT_EQ(stored_token(), signed_in);
  EXPECT_FALSE(account_deep_link_keep_offer(*state_, {"kelvo://nowhere"}).question);
}

// The link names a second server under both spellings of the parameter. That server really runs,
// so a request sent to it by mistake would be recorded and not just fail.
TEST_F(AccountDeepLinkTest, AConfirmedConnectLinkNeverNamesTheServer) {
  testing::TempFolder other_storage;
  testing::CloudStandIn other(other_storage.path());
  ASSERT_TRUE(other.start());
  const std::string token = testing::test_jwt(R"({"email":"ana@example.com"})");
  stand_in_.set_token(token);  // the account's token, as the hub minted it
  // Registration answers with a token different from the link's, which shows below which of the
  // two ends up in the keyring.
  stand_in_.set_next_token("token-registered");
  auto result = apply_account_deep_link_url(
      *state_, "kelvo://cloud-history/connect?access_token=" + token + "&code=IGNORED&base_url=" + other.origin() +
                   "&baseUrl=" + other.origin());
  ASSERT_TRUE(result.ok()) << result.error();
  // The whole JSON is compared, so a success carries neither an error member nor the token.
  EXPECT_EQ(kit::to_json_compact(*result), R"({"kind":"cloud_history","ok":true})");
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(app_preferences_load(data_.path()).cloud_history.base_url, stand_in_.origin());
  EXPECT_EQ(stand_in_.device_registrations(), 1u);
  EXPECT_EQ(stored_token(), "token-registered");
  const auto sent = requests_to("/api/account/devices/register");
  ASSERT_EQ(sent.size(), 1u);
  // The link's token serves once, as the bearer of the registration. The code beside it is not
  // used, as a token takes precedence.
  EXPECT_EQ(sent[0].authorization, "Bearer " + token);
}

TEST_F(AccountDeepLinkTest, ConnectCodesSignOutsAndTheirFailures) {
  stand_in_.add_connect_code("C0DE", "token-from-code");
  auto result = apply_account_deep_link_url(*state_, "kelvo://cloud-history/connect?code=C0DE");
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(stored_token(), "token-from-code");

  result = apply_account_deep_link_url(*state_, "kelvo://cloud-history/connect?code=GONE");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(kit::to_json_compact(*result),
            R"({"kind":"cloud_history","ok":false,"error":"connect_code_invalid_or_expired"})");
  // With neither a token nor a code there is nothing to connect with, and base_url does not count
  // as either.
  result = apply_account_deep_link_url(*state_, "kelvo://cloud-history/connect?base_url=x");
  EXPECT_EQ(result->error, "missing_cloud_history_access_token");

  result = apply_account_deep_link_url(*state_, "kelvo://account/logout");
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->ok);
  // Signing out does two things: it removes the token and it switches cloud history off in the
  // preferences.
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_FALSE(app_preferences_load(data_.path()).cloud_history.enabled);

  // These three fail as calls, with no result to read: a scheme in the wrong case, a link without
  // a route, and one whose padding takes it over the command's size limit.
  EXPECT_EQ(apply_account_deep_link_url(*state_, "KELVO://account/logout").error(), "invalid_input");
  EXPECT_EQ(apply_account_deep_link_url(*state_, "kelvo://nowhere").error(), "invalid_input");
  EXPECT_EQ(apply_account_deep_link_url(*state_, "kelvo://account/logout?p=" + std::string(kMaxDeepLinkCommandBytes, 'p'))
                .error(),
            "invalid_input");
}

// A link carrying another account's token, its claims dressed as the user's own: the
// offer names the account the service's check answers, nothing is installed before a
// yes, and a yes installs the session the service answered, never the link's token.
TEST_F(AccountDeepLinkTest, AConnectLinkIsOfferedAsTheAccountTheServiceNames) {
  const std::string signed_in = testing::test_jwt(R"({"email":"me@example.com"})");
  ASSERT_TRUE(cloud_history_token_set(keyring(), signed_in).ok());
  const std::string links_token = testing::test_jwt(R"({"email":"me@example.com","sub":"other"})");
  const std::string services_answer = testing::test_jwt(R"({"email":"someone-else@example.org"})");
  stand_in_.set_token(links_token);
  stand_in_.set_next_token(services_answer);
  const std::string link = "kelvo://cloud-history/connect?token=" + links_token;

  auto outcome = account_deep_link_keep_offer(*state_, {link});
  ASSERT_TRUE(outcome.question) << (outcome.refused ? outcome.refused->error.value_or("") : "no offer");
  EXPECT_EQ(outcome.question->account_email, "someone-else@example.org");
  // The check is itself a device registration, sent when the offer is made and not when it is
  // answered.
  EXPECT_EQ(stand_in_.device_registrations(), 1u);
  EXPECT_EQ(stored_token(), signed_in);  // asked, not yet installed
  auto no = answer_account_deep_link_offer(*state_, outcome.question->offer_id, false);
  ASSERT_TRUE(no.ok());
  EXPECT_EQ(stored_token(), signed_in);

  stand_in_.set_token(links_token);  // the registration above replaced it
  outcome = account_deep_link_keep_offer(*state_, {link});
  ASSERT_TRUE(outcome.question);
  auto yes = answer_account_deep_link_offer(*state_, outcome.question->offer_id, true);
  ASSERT_TRUE(yes.ok()) << yes.error();
  EXPECT_TRUE(yes->ok);
  // The yes stores the token that the check brought back, so the account installed is the one the
  // question named.
  EXPECT_EQ(stored_token(), services_answer);
  EXPECT_TRUE(stand_in_.problems().empty());
}

// A check the service refuses or cannot answer, and a token that would write headers of
// its own, leave the session signed in now as it was, and nothing is offered.
TEST_F(AccountDeepLinkTest, AFailedCheckOfALinksTokenLeavesNoSession) {
  // The fixture starts with this session already in the keyring, so each row can compare against
  // it without storing one first.
  const std::string signed_in = stand_in_.token();
  int refusal_status = 0;
  std::string refusal_body;
  stand_in_.intercept([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/api/account/devices/register") return false;
    res.status = refusal_status;
    res.set_content(refusal_body, "application/json");
    return true;
  });
  // An empty error means that some error must be reported but its text is not fixed by the row. In
  // the last row %0D%0A decodes to a line break, which would start a new header if placed in
  // Authorization.
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string token;
    std::string error;
  } cases[] = {
      {"device limit", 403, R"({"code":"device_limit_exceeded"})", "T1", "device_limit_exceeded"},
      {"device revoked", 403, R"({"code":"device_revoked"})", "T1", "device_revoked"},
      {"hub failure", 500, R"({"code":"oops"})", "T1", ""},
      {"token unknown", 401, R"({"code":"invalid_token"})", "T1", ""},
      {"header in the token", 200, "{}", "T1%0D%0AX-Injected:%201", "invalid_token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refusal_status = c.status;
    refusal_body = c.body;
    // Taken before the offer, so the last row can show that neither the offer nor the direct call
    // sent anything.
    const size_t before = stand_in_.requests().size();
    const std::string link = "kelvo://cloud-history/connect?token=" + c.token;
    auto outcome = account_deep_link_keep_offer(*state_, {link});
    EXPECT_FALSE(outcome.question);
    ASSERT_TRUE(outcome.refused);
    EXPECT_FALSE(outcome.refused->ok);
    ASSERT_TRUE(outcome.refused->error.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(*outcome.refused->error, c.error);
    }
    EXPECT_EQ(stored_token(), signed_in);

    // The same link applied directly, without an offer, must fail the same way and also leave
    // cloud history switched on.
    auto applied = apply_account_deep_link_url(*state_, link);
    ASSERT_TRUE(applied.ok());
    EXPECT_FALSE(applied->ok);
    EXPECT_EQ(stored_token(), signed_in);
    EXPECT_TRUE(app_preferences_load(data_.path()).cloud_history.enabled);
    // Only the token with a line break is refused locally; the other rows need the service's
    // answer.
    if (c.error == "invalid_token") {
      EXPECT_EQ(stand_in_.requests().size(), before);
    }
  }
  for (const auto& sent : stand_in_.requests()) EXPECT_EQ(sent.authorization.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace kelvo::cloud
