#include "capture/content_identity.h"

#include "base/text.h"
#include "base/utf8.h"
#include "base/sha256.h"
#include "history/chunks/version_content.h"
#include "history/versions/version_prior_content.h"

namespace kelvo::capture {

bool version_has_content(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                         const history::LocalHistoryVersion& version, const CheckpointContentIdentity& identity) {
  if (!identity.content_hash || identity.content_hash->empty()) return false;
  if (version.content_hash && !is_blank(*version.content_hash)) {
    return trim_unicode_whitespace(*version.content_hash) == *identity.content_hash;
  }
  // Without a stored hash the stored content is hashed, but only when it can be the
  // same content at all and is small enough to read.
  if (identity.size && *identity.size != version.size_bytes) return false;
  if (is_blank(version.snapshot_rel) || version.size_bytes > history::kPriorContentCap) return false;
  const history::VersionContentRef ref{.snapshot_rel = std::string(trim_unicode_whitespace(version.snapshot_rel)),
                                       .storage_pool_id = version.storage_pool_id};
  auto content = history::read_local_version_content(state.root, pools, ref, history::kPriorContentCap + 1);
  if (!content.ok() || !*content || (*content)->size() > history::kPriorContentCap) return false;
  return sha256_hex(**content) == *identity.content_hash;
}

}  // namespace kelvo::capture
