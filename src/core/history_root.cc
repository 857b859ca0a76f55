/*
 * Answers where history paths begin: one process-wide optional folder, replaced under a write lock
 * and read under a shared one, stands in for the data root's own folder.
 */
#include "core/history_root.h"

#include <mutex>
#include <shared_mutex>

namespace kelvo {
namespace {

std::shared_mutex g_mutex;
std::optional<std::filesystem::path> g_relocated;  // none: the default

}  // namespace

std::filesystem::path default_history_root(const std::filesystem::path& data_root) {
  return data_root / "History";
}

std::filesystem::path history_root(const std::filesystem::path& data_root) {
  std::shared_lock lock(g_mutex);
  // The path is copied while the lock is held, so a later relocation cannot change it under the
  // caller.
  return g_relocated ? *g_relocated : default_history_root(data_root);
}

bool history_root_relocated() {
  std::shared_lock lock(g_mutex);
  return g_relocated.has_value();
}

void set_relocated_history_root(std::optional<std::filesystem::path> folder) {
  std::unique_lock lock(g_mutex);
  g_relocated = std::move(folder);
}

}  // namespace kelvo
