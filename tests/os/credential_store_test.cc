/*
 * Checks the functions that keep drive passwords and service tokens as entries of the service
 * "KELVO", first against an in-memory backend and then against a real keyring on a private bus.
 * Tests write and read raw entries without going through those functions, so that what is stored
 * and what is returned are judged separately. The in-memory backend can also be told to fail,
 * which shows how its errors become error codes. Both groups run the same list of operations to
 * check that a fault is reported. The keyring tests need their SetUp to have found a session and
 * emptied the service's entries first.
 */
#include "os/credentials/credential_store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <functional>
#include <memory>
#include <string>

#include "os/credentials/credential_backend.h"
#include "os/credentials/memory_credential_backend.h"
#include "os/credentials/secret_service_backend.h"
#include "support/secret_service_session.h"

namespace kelvo {
namespace {

// The count is of copies, not bytes: 640 copies of a four-byte character make 2560 bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The error code of a failed operation, or "ok".
template <class R>
std::string outcome(const R& result) {
  // The value is dropped, which lets operations with different result types be compared as plain
  // strings.
  return result.ok() ? "ok" : result.error();
}

class CredentialStoreTest : public ::testing::Test {
 protected:

  // Looks into the backend itself, so that a mistake made alike by set and get cannot cancel
  // itself out.
  std::optional<std::string> stored(std::string_view account) const {
    return store_->peek("KELVO", account);
  }

  // GoogleTest builds a new fixture object for each test, so entries and armed faults do not carry
  // over to the next one.
  std::shared_ptr<MemoryCredentialBackend> store_ = std::make_shared<MemoryCredentialBackend>();
};

TEST_F(CredentialStoreTest, SetStoresTheTrimmedPasswordAndGetReturnsIt) {
  // Only the ends are trimmed: the two spaces on either side go, the one between "pa" and "ss"
  // stays.
  ASSERT_TRUE(drive_password_set(*store_, "d1", "  pa ss  ").ok());
  EXPECT_EQ(stored("drive:d1"), "pa ss");
  auto got = drive_password_get(*store_, "d1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "pa ss");
  auto exists = drive_password_exists(*store_, "d1");
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);
}

TEST_F(CredentialStoreTest, TrimsUnicodeWhiteSpaceOnBothWays) {
  // The kept text is expected twice, as the stored entry and as the value read back. In the second
  // case the space U+2003 between "p" and "w" must survive, because it is not at an end.
  struct Case {
    std::string value;
    std::string kept;
  } cases[] = {
      {"\t\n\v\f\r secret \r\n", "secret"},
      {"\u3000\u00a0\u0085p\u2003w\u2028\u2029\u202f\u205f\u1680", "p\u2003w"},
      {"\u2000\u200a pässwörd🔑 \u2009", "pässwörd🔑"},
      // Zero-width space and the byte-order mark are not white space.
      {"\u200bkey\ufeff", "\u200bkey\ufeff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(cloud_history_token_set(*store_, c.value).ok());
    EXPECT_EQ(stored("cloud_history:api_token"), c.kept);

    // Replaces the trimmed entry with the raw text. Without this the get below would read a value
    // that set had already trimmed, and would show nothing about trimming on the way out.
    store_->put("KELVO", "cloud_history:api_token", c.value);  // as another program wrote it
    auto got = cloud_history_token_get(*store_);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.kept);
  }
}

TEST_F(CredentialStoreTest, EachSecretHasItsOwnAccount) {
  struct Case {
    std::string account;
    // The callables capture the fixture and put functions with and without a drive id behind one
    // signature, so a single loop can serve all three secrets.
    std::function<Status(std::string_view)> set;
    std::function<Result<std::optional<std::string>>()> get;
    std::function<Status()> remove;
  } cases[] = {
      // The drive id is used exactly as given: no trimming, no case change.
      {"drive: D1 ", [this](auto v) { return drive_password_set(*store_, " D1 ", v); },
       [this] { return drive_password_get(*store_, " D1 "); },
       [this] { return drive_password_delete(*store_, " D1 "); }},
      {"cloud_history:api_token", [this](auto v) { return cloud_history_token_set(*store_, v); },
       [this] { return cloud_history_token_get(*store_); }, [this] { return cloud_history_token_delete(*store_); }},
      {"client_share:api_token", [this](auto v) { return client_share_token_set(*store_, v); },
       [this] { return client_share_token_get(*store_); }, [this] { return client_share_token_delete(*store_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    ASSERT_TRUE(c.set("s3cret").ok());
    EXPECT_EQ(stored(c.account), "s3cret");
    // The fallback replaces only a failed Result. A failure and an absent entry both become
    // nullopt here, and neither equals "s3cret".
    EXPECT_EQ(c.get().value_or(std::nullopt), "s3cret");
    ASSERT_TRUE(c.remove().ok());
    EXPECT_EQ(stored(c.account), std::nullopt);
  }
  // Here the fallback is a text, so a failed read yields "error" and does not pass for an absent
  // entry, which is nullopt.
  EXPECT_EQ(drive_password_get(*store_, "d1").value_or("error"), std::nullopt);
  EXPECT_EQ(drive_password_get(*store_, "D1").value_or("error"), std::nullopt);
}

TEST_F(CredentialStoreTest, BlankSetDeletesAndSucceedsWhenAbsent) {
  for (std::string blank : {"   ", "", "\u3000\t\u00a0"}) {
    SCOPED_TRACE(blank);
    // Gives the blank set below an entry to remove; otherwise its success would not show a
    // deletion.
    ASSERT_TRUE(drive_password_set(*store_, "d1", "old").ok());
    ASSERT_TRUE(drive_password_set(*store_, "d1", blank).ok());
    EXPECT_EQ(stored("drive:d1"), std::nullopt);
    // The fallback is the opposite of the expected answer, so a failed check cannot look like
    // "does not exist".
    EXPECT_EQ(drive_password_exists(*store_, "d1").value_or(true), false);

    EXPECT_TRUE(drive_password_set(*store_, "d1", blank).ok());  // nothing left to delete
    EXPECT_TRUE(client_share_token_set(*store_, blank).ok());
    EXPECT_TRUE(cloud_history_token_set(*store_, blank).ok());
  }
}

TEST_F(CredentialStoreTest, AbsentEntryIsNoneFalseAndDeletable) {
  // The result has two levels: ok() says that the read worked, and the optional inside says
  // whether there was an entry.
  auto got = drive_password_get(*store_, "nobody");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::nullopt);
  auto exists = cloud_history_token_exists(*store_);
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);
  EXPECT_TRUE(drive_password_delete(*store_, "nobody").ok());
  EXPECT_TRUE(cloud_history_token_delete(*store_).ok());
  EXPECT_TRUE(client_share_token_delete(*store_).ok());
}

TEST_F(CredentialStoreTest, StoredBlankValueReadsAsAbsent) {
  for (std::string blank : {"   ", "", "\u00a0\n"}) {
    SCOPED_TRACE(blank);
    // Written straight to the backend, since setting a blank value deletes the entry instead of
    // storing it.
    store_->put("KELVO", "drive:d1", blank);
    EXPECT_EQ(drive_password_get(*store_, "d1").value_or("error"), std::nullopt);
    EXPECT_EQ(drive_password_exists(*store_, "d1").value_or(true), false);
  }
}

TEST_F(CredentialStoreTest, LimitIs1280Utf16CodeUnitsOfTheTrimmedValue) {
  // The cases separate code units from bytes and characters. 1280 "é" take 2560 bytes but 1280
  // units, and pass. Each key symbol is a surrogate pair, so 640 of them make 640 x 2 = 1280
  // units, and one more letter makes 1281. The last value has 2 + 1280 + 1 = 1283 units before
  // trimming and 1280 after it.
  struct Case {
    std::string name;
    std::string value;
    std::optional<std::string> stored_as;  // none: refused
  } cases[] = {
      {"1280 ASCII", repeat("a", 1280), repeat("a", 1280)},
      {"1281 ASCII", repeat("a", 1281), std::nullopt},
      {"1280 two-byte characters", repeat("é", 1280), repeat("é", 1280)},
      {"1281 three-byte characters", repeat("€", 1281), std::nullopt},
      {"640 characters outside the BMP", repeat("🔑", 640), repeat("🔑", 640)},
      {"640 outside the BMP and one more", repeat("🔑", 640) + "a", std::nullopt},
      {"1280 with white space around", "  " + repeat("a", 1280) + "\u3000", repeat("a", 1280)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores a known value before each case, because accepted cases overwrite it. A refused set
    // must leave exactly this text behind.
    store_->put("KELVO", "drive:d1", "earlier");
    const Status set = drive_password_set(*store_, "d1", c.value);
    if (c.stored_as) {
      EXPECT_EQ(outcome(set), "ok");
      EXPECT_EQ(stored("drive:d1"), c.stored_as);
    } else {
      EXPECT_EQ(outcome(set), "keychain_error");
      EXPECT_EQ(stored("drive:d1"), "earlier");  // nothing written
    }
  }
}

TEST_F(CredentialStoreTest, ValuesThatAreNotUtf8TextAreKeychainErrors) {
  // The bytes ff and fe occur nowhere in valid UTF-8. The escape \xfe ends at "s", which is not a
  // hexadecimal digit.
  const std::string broken = "pa\xff\xfess";
  EXPECT_EQ(outcome(drive_password_set(*store_, "d1", broken)), "keychain_error");
  EXPECT_EQ(stored("drive:d1"), std::nullopt);

  // Set has just refused this value, so it is planted directly to reach the reading side.
  store_->put("KELVO", "drive:d1", broken);
  EXPECT_EQ(outcome(drive_password_get(*store_, "d1")), "keychain_error");
  // An existence check fails as well instead of answering true, so it depends on the content of
  // the entry and not only on its presence.
  EXPECT_EQ(outcome(drive_password_exists(*store_, "d1")), "keychain_error");
}

// Every operation with an entry present, so that a fault is the only reason to fail.
struct Operation {
  std::string name;
  // Calls the operation anew each time, so a test can run it once with a fault and once without.
  std::function<std::string()> run;  // the outcome
};

// The callables keep a reference to the backend, so the list must not outlive it. Setting a blank
// value is listed apart from the ordinary set because it ends in a deletion, and a fault there has
// to be reported too.
std::vector<Operation> all_operations(CredentialBackend& store) {
  return {
      {"drive_password_get", [&store] { return outcome(drive_password_get(store, "d1")); }},
      {"drive_password_exists", [&store] { return outcome(drive_password_exists(store, "d1")); }},
      {"drive_password_set", [&store] { return outcome(drive_password_set(store, "d1", "new")); }},
      {"drive_password_set blank", [&store] { return outcome(drive_password_set(store, "d1", " ")); }},
      {"drive_password_delete", [&store] { return outcome(drive_password_delete(store, "d1")); }},
      {"cloud_history_token_get", [&store] { return outcome(cloud_history_token_get(store)); }},
      {"cloud_history_token_exists", [&store] { return outcome(cloud_history_token_exists(store)); }},
      {"cloud_history_token_set", [&store] { return outcome(cloud_history_token_set(store, "t")); }},
      {"cloud_history_token_delete", [&store] { return outcome(cloud_history_token_delete(store)); }},
      {"client_share_token_get", [&store] { return outcome(client_share_token_get(store)); }},
      {"client_share_token_set", [&store] { return outcome(client_share_token_set(store, "t")); }},
      {"client_share_token_delete", [&store] { return outcome(client_share_token_delete(store)); }},
  };
}

TEST_F(CredentialStoreTest, StoreFailuresAreKeychainErrors) {
  for (const auto& op : all_operations(*store_)) {
    SCOPED_TRACE(op.name);
    // Put again for each operation, since the set and delete operations before it have changed or
    // removed the entry.
    store_->put("KELVO", "drive:d1", "old");
    // Arms a single fault. An operation that quietly tried again would succeed and return "ok" on
    // the first run, which the next line rejects.
    store_->fail_next(1);
    EXPECT_EQ(op.run(), "keychain_error");
    EXPECT_EQ(op.run(), "ok");  // the fault has passed
  }
  // From here the fault stays on, so it does not matter which entries the first loop left behind.
  store_->fail_all(true);
  for (const auto& op : all_operations(*store_)) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.run(), "keychain_error");
  }
}

TEST_F(CredentialStoreTest, NoEntryAnswers) {
  // A write that meets no entry has nowhere to put the secret.
  store_->fail_next(1, CredentialErrorKind::no_entry);
  // The kind of backend error decides the code: no_entry on a write gives "missing_password",
  // while the faults armed without a kind in the test above give "keychain_error".
  EXPECT_EQ(outcome(drive_password_set(*store_, "d1", "pw")), "missing_password");
  store_->fail_next(1, CredentialErrorKind::no_entry);
  EXPECT_EQ(outcome(client_share_token_set(*store_, "pw")), "missing_password");

  // For reads and deletes it is the ordinary absent entry.
  store_->put("KELVO", "drive:d1", "pw");
  // One fault for each of the three operations below. The entry is really there, so without the
  // faults the get would return "pw" and the existence check true.
  store_->fail_next(3, CredentialErrorKind::no_entry);
  EXPECT_EQ(drive_password_get(*store_, "d1").value_or("error"), std::nullopt);
  EXPECT_EQ(drive_password_exists(*store_, "d1").value_or(true), false);
  EXPECT_TRUE(drive_password_delete(*store_, "d1").ok());
}

// --- The real Secret Service: a private bus with gnome-keyring -------------------------

// Another program's view of the entries: the same two attributes, a schema of its own.
const SecretSchema* other_program_schema() {
  // SECRET_SCHEMA_DONT_MATCH_NAME makes libsecret search by the attributes alone, so entries saved
  // under another schema name are found. The row with nullptr ends the attribute list. The schema
  // is static because the caller gets a pointer to it.
  static const SecretSchema schema = {
      "org.example.OtherProgram",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

void other_program_store(const char* account, std::string_view bytes, const char* content_type) {
  // The length is passed explicitly, so a value with a zero byte inside is stored whole.
  SecretValue* value =
      secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), content_type);
  GError* error = nullptr;
  // The attributes follow the error argument as pairs of name and value, and the final nullptr
  // ends them.
  secret_password_store_binary_sync(other_program_schema(), SECRET_COLLECTION_DEFAULT, "other",
                                    value, nullptr, &error, "service", "KELVO", "account",
                                    account, nullptr);
  // The store call does not take over this reference. It is released before the assertion, which
  // returns from the function when it fails.
  secret_value_unref(value);
  ASSERT_EQ(error, nullptr) << error->message;
}

std::optional<std::string> other_program_lookup(const char* account) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(other_program_schema(), nullptr, &error, "service",
                                              "KELVO", "account", account, nullptr);
  // ASSERT cannot be used in a function that returns a value, so the code runs on after a failure
  // and frees the error itself. The message is evaluated only when the check fails, that is when
  // error is set.
  EXPECT_EQ(error, nullptr) << error->message;
  if (error != nullptr) g_error_free(error);
  // Null without an error is libsecret's answer when no entry matches.
  if (secret == nullptr) return std::nullopt;
  std::string out = secret;
  // The text has been copied by now; libsecret's own buffer must go back through its own function,
  // which also wipes it.
  secret_password_free(secret);
  return out;
}

// Removes every entry of the service "KELVO" that earlier tests of the process left.
void clear_service_entries() {
  // Names the service attribute only, so the clearing call below matches entries whatever their
  // account.
  static const SecretSchema by_service = {
      "org.example.OtherProgram",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  GError* error = nullptr;
  // The returned flag is ignored: false without an error only means that there was nothing to
  // remove.
  secret_password_clear_sync(&by_service, nullptr, &error, "service", "KELVO", nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
}

class SecretServiceCredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = testing::SecretServiceSession::shared();
    // An unavailable service skips the test, while another reason for not starting fails it. Both
    // macros return from SetUp, so the session is dereferenced only when it is good.
    if (!session.ok()) {
      if (session.error().unavailable) GTEST_SKIP() << session.error().message;
      FAIL() << "cannot start the private Secret Service: " << session.error().message;
    }
    session_ = *session;
    // Asked for before every test, because one of the tests stops the keyring.
    auto keyring = session_->ensure_keyring();
    ASSERT_TRUE(keyring.ok()) << keyring.error();
    // A failed ASSERT leaves only the function it stands in. This wrapper makes SetUp stop too, so
    // no test body starts with leftover entries.
    ASSERT_NO_FATAL_FAILURE(clear_service_entries());
  }

  // Constructed together with the fixture, so before SetUp has asked for the session, and even
  // when the test is then skipped.
  std::shared_ptr<SecretServiceBackend> store_ = std::make_shared<SecretServiceBackend>();

  // Set by SetUp and not deleted here.
  testing::SecretServiceSession* session_ = nullptr;
};

TEST_F(SecretServiceCredentialTest, StoresReadsAndDeletesThroughTheKeyring) {
  EXPECT_EQ(drive_password_get(*store_, "d1").value_or("error"), std::nullopt);
  EXPECT_EQ(drive_password_exists(*store_, "d1").value_or(true), false);

  ASSERT_EQ(outcome(drive_password_set(*store_, "d1", "  pa ss\u3000")), "ok");
  EXPECT_EQ(other_program_lookup("drive:d1"), "pa ss");  // attributes service and account
  EXPECT_EQ(drive_password_get(*store_, "d1").value_or("error"), "pa ss");
  EXPECT_EQ(drive_password_exists(*store_, "d1").value_or(false), true);
  // The drive id keeps its case in the keyring too: "drive:D1" is another account than "drive:d1".
  EXPECT_EQ(drive_password_get(*store_, "D1").value_or("error"), std::nullopt);

  ASSERT_EQ(outcome(drive_password_set(*store_, "d1", "pässwörd🔑")), "ok");  // replaces
  EXPECT_EQ(drive_password_get(*store_, "d1").value_or("error"), "pässwörd🔑");

  ASSERT_EQ(outcome(cloud_history_token_set(*store_, "cloud-token")), "ok");
  ASSERT_EQ(outcome(client_share_token_set(*store_, "share-token")), "ok");
  EXPECT_EQ(other_program_lookup("cloud_history:api_token"), "cloud-token");
  EXPECT_EQ(client_share_token_get(*store_).value_or("error"), "share-token");
  EXPECT_EQ(cloud_history_token_exists(*store_).value_or(false), true);

  ASSERT_EQ(outcome(drive_password_delete(*store_, "d1")), "ok");
  EXPECT_EQ(drive_password_exists(*store_, "d1").value_or(true), false);
  EXPECT_EQ(other_program_lookup("drive:d1"), std::nullopt);
  EXPECT_EQ(outcome(drive_password_delete(*store_, "d1")), "ok");  // already gone
  ASSERT_EQ(outcome(client_share_token_set(*store_, "   ")), "ok");  // blank deletes
  EXPECT_EQ(other_program_lookup("client_share:api_token"), std::nullopt);
  // Deletion has to match the account as well as the service. Matching "KELVO" alone would have
  // removed this token with the other two.
  EXPECT_EQ(cloud_history_token_get(*store_).value_or("error"), "cloud-token");  // untouched

  // Entries written by another program: blank reads as absent, bytes that are not text fail.
  other_program_store("drive:blank", "   ", "text/plain");
  EXPECT_EQ(drive_password_get(*store_, "blank").value_or("error"), std::nullopt);
  EXPECT_EQ(drive_password_exists(*store_, "blank").value_or(true), false);
  // The length 4 is given because the third byte is zero; measured as a C string, the value would
  // end after two bytes.
  other_program_store("drive:binary", std::string_view("\xff\xfe\x00\x01", 4),
                      "application/octet-stream");
  EXPECT_EQ(outcome(drive_password_get(*store_, "binary")), "keychain_error");
}

TEST_F(SecretServiceCredentialTest, EveryOperationFailsWithoutTheService) {
  // Shows that the keyring works before it is stopped, so the failures below come from its
  // absence.
  ASSERT_EQ(outcome(drive_password_set(*store_, "d1", "pw")), "ok");
  session_->stop_keyring();
  // Reads and deletes must fail as well: a service that cannot be reached is not the same as an
  // absent entry, for which they succeed.
  for (const auto& op : all_operations(*store_)) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.run(), "keychain_error");
  }
}

TEST_F(CredentialStoreTest, ServiceTokensMayBeUpTo65536Bytes) {
  // Service tokens have a limit of their own, well above the 1280 units of a drive password. Each
  // "t" is one byte, so this value is exactly at the limit and one more letter is refused.
  const std::string longest(65536, 't');
  EXPECT_EQ(outcome(cloud_history_token_set(*store_, longest)), "ok");
  EXPECT_EQ(stored("cloud_history:api_token"), longest);
  EXPECT_EQ(outcome(cloud_history_token_set(*store_, longest + "t")), "keychain_error");
  EXPECT_EQ(stored("cloud_history:api_token"), longest);  // nothing written

  // The desktop session token follows the same rules as the others: trimmed when set, and kept
  // under its own account.
  EXPECT_EQ(outcome(desktop_session_token_set(*store_, "  desk  ")), "ok");
  EXPECT_EQ(stored("account_hub:desktop_session"), "desk");
  EXPECT_EQ(desktop_session_token_get(*store_).value_or(std::nullopt), "desk");
  EXPECT_EQ(outcome(desktop_session_token_delete(*store_)), "ok");
  EXPECT_EQ(stored("account_hub:desktop_session"), std::nullopt);
}

}  // namespace
}  // namespace kelvo
