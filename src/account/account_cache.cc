/*
 * Drops the cached e-mail through a preferences update, then removes the pending merge session,
 * with the second step run only after the first succeeded.
 */
#include "account/account_cache.h"

#include "settings/app_preferences.h"
#include "history/documents/pending_semantic_merge_file.h"

namespace kelvo {

IoStatus account_cache_clear(const std::filesystem::path& data_root) {
  auto saved = app_preferences_update(data_root, [](AppPreferences& p) {
    p.account.display_email_cache.reset();
    return true;
  });
  if (!saved.ok()) return saved;
  return clear_pending_semantic_merge(data_root);
}

}  // namespace kelvo
