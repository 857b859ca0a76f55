/*
 * Keeps one process-wide resolver behind a shared mutex. Readers copy the pointer under a shared
 * lock and call the resolver after letting go; the setter swaps in a new one under an exclusive
 * lock.
 */
#include "foundation/history_root.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace kelvo {
namespace {

std::shared_mutex g_mutex;
std::shared_ptr<const HistoryRootResolver> g_resolver;  // null: the default

}  // namespace

std::filesystem::path default_history_root(const std::filesystem::path& data_root) {
  return data_root / "History";
}

std::filesystem::path history_root(const std::filesystem::path& data_root) {
  std::shared_ptr<const HistoryRootResolver> resolver;
  {
    std::shared_lock lock(g_mutex);
    // The copy keeps the resolver alive for this call even if another thread replaces it
    // meanwhile.
    resolver = g_resolver;
  }
  // Called outside the lock, so a resolver may itself use this module.
  if (!resolver) return default_history_root(data_root);
  return (*resolver)(data_root);
}

void set_history_root_resolver(HistoryRootResolver resolver) {
  std::shared_ptr<const HistoryRootResolver> next;
  if (resolver) next = std::make_shared<const HistoryRootResolver>(std::move(resolver));
  std::unique_lock lock(g_mutex);
  // The old resolver ends up in `next`, declared before the lock and so destroyed after the
  // unlock.
  g_resolver.swap(next);
}

}  // namespace kelvo
