/*
 * Checks the clean-up at sign-out against a temporary preferences file and an in-memory credential
 * store. Every test starts with cloud history on and an e-mail cached; the failure tests then
 * break one step and look at what was already done. Together they fix the order: cloud history is
 * switched off and saved, the tokens are deleted, and the e-mail is forgotten last.
 */
#include "account/account_sign_out.h"

#include <gtest/gtest.h>

#include "settings/app_preferences.h"
#include "history/documents/pending_semantic_merge_file.h"
#include "support/temp_folder.h"
#include "os/credentials/credential_backend.h"
#include "os/credentials/credential_store.h"
#include "os/credentials/memory_credential_backend.h"

namespace kelvo {
namespace {

class AccountSignOut : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_preferences_update(root_.path(), [](AppPreferences& p) {
                  p.cloud_history.enabled = true;
                  p.account.display_email_cache = "me@example.com";
                  return true;
                }).ok());
  }

  std::shared_ptr<MemoryCredentialBackend> store_ = std::make_shared<MemoryCredentialBackend>();
  testing::TempFolder root_;
};

TEST_F(AccountSignOut, SwitchesCloudHistoryOffAndForgetsTheAccount) {
  ASSERT_TRUE(cloud_history_token_set(*store_, "ch-token").ok());
  ASSERT_TRUE(client_share_token_set(*store_, "cs-token").ok());
  ASSERT_TRUE(drive_password_set(*store_, "d1", "kept").ok());

  ASSERT_TRUE(account_sign_out_cleanup(root_.path(), *store_).ok());
  AppPreferences p = app_preferences_load(root_.path());
  EXPECT_FALSE(p.cloud_history.enabled);
  EXPECT_FALSE(p.account.display_email_cache.has_value());
  // The first "*" unwraps the call's result, the value below it is the answer; a failed call is
  // not checked for separately.
  EXPECT_FALSE(*cloud_history_token_exists(*store_));
  EXPECT_FALSE(client_share_token_get(*store_)->has_value());
  EXPECT_EQ(drive_password_get(*store_, "d1")->value_or(""), "kept") << "drive passwords are not the account's";
}

TEST_F(AccountSignOut, WithNoTokensStoredSucceeds) {
  EXPECT_TRUE(account_sign_out_cleanup(root_.path(), *store_).ok());
  EXPECT_FALSE(app_preferences_load(root_.path()).cloud_history.enabled);
}

TEST_F(AccountSignOut, AFailedTokenDeletionLeavesThePreferencesSaved) {
  ASSERT_TRUE(cloud_history_token_set(*store_, "ch-token").ok());
  // Failures start only after the token is stored and end before the checks, so only the clean-up
  // meets them.
  store_->fail_all(true);
  auto r = account_sign_out_cleanup(root_.path(), *store_);
  store_->fail_all(false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "keychain_error");
  AppPreferences p = app_preferences_load(root_.path());
  EXPECT_FALSE(p.cloud_history.enabled);
  EXPECT_EQ(p.account.display_email_cache, "me@example.com") << "the clean-up stops at the failure";
}

TEST_F(AccountSignOut, AnUnsavablePreferencesFileIsAnIoError) {
  // A folder where the preferences file should be makes the save fail.
  std::filesystem::remove(root_.path() / kAppPreferencesRel);
  // SetUp has saved a file at this path, which had to go before a folder could take its place. The
  // inner folder keeps it from being empty, so a plain remove would fail too.
  std::filesystem::create_directories(root_.path() / kAppPreferencesRel / "x");
  ASSERT_TRUE(cloud_history_token_set(*store_, "ch-token").ok());
  auto r = account_sign_out_cleanup(root_.path(), *store_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "io_error");
  // The token survives because the failed save comes before any deletion.
  EXPECT_TRUE(*cloud_history_token_exists(*store_)) << "nothing else is done";
}

}  // namespace
}  // namespace kelvo
