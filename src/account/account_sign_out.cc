/*
 * Signs out in a fixed chain of steps, where a failed one ends the chain before the cached account
 * data is cleared.
 */
#include "account/account_sign_out.h"

#include "account/account_cache.h"
#include "settings/app_preferences.h"
#include "os/credentials/credential_store.h"

namespace kelvo {

Status account_sign_out_cleanup(const std::filesystem::path& root, CredentialBackend& credentials) {
  auto saved = app_preferences_update(root, [](AppPreferences& p) {
    p.cloud_history.enabled = false;
    return true;
  });
  if (!saved.ok()) return failure("io_error");
  // The switch is already saved here, so a failed deletion leaves the history off and the later
  // tokens in place.
  if (auto deleted = cloud_history_token_delete(credentials); !deleted.ok()) return deleted;
  if (auto deleted = client_share_token_delete(credentials); !deleted.ok()) return deleted;
  if (auto deleted = desktop_session_token_delete(credentials); !deleted.ok()) return deleted;
  (void)account_cache_clear(root);
  return {};
}

}  // namespace kelvo
