#include "webdav/webdav_limits.h"

#include <atomic>
#include <mutex>

namespace kelvo::webdav {
namespace {

// Zero means "no override".
std::atomic<int64_t> g_timeout_override_ms{0};
std::atomic<uint64_t> g_memory_cap_override{0};

std::mutex g_ca_file_mutex;

// Empty: the system's bundle. Made at its first use and never destroyed: a request may
// ask for it while the program's static objects are still being made (a test's child
// mode) or already gone (a worker at exit).
std::string& chosen_ca_file() {
  static std::string* file = new std::string;
  return *file;
}

}  // namespace

std::chrono::seconds webdav_put_file_timeout(uint64_t size) {
  uint64_t seconds = size / 262144;
  seconds = std::max<uint64_t>(seconds, 300);
  seconds = std::min<uint64_t>(seconds, 86400);
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

std::chrono::milliseconds webdav_effective_timeout(std::chrono::milliseconds nominal) {
  const int64_t override_ms = g_timeout_override_ms.load();
  return override_ms > 0 ? std::chrono::milliseconds(override_ms) : nominal;
}

uint64_t webdav_effective_memory_cap() {
  const uint64_t cap = g_memory_cap_override.load();
  return cap > 0 ? cap : kMemoryBodyCap;
}

void set_webdav_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout) {
  g_timeout_override_ms.store(timeout ? std::max<int64_t>(timeout->count(), 1) : 0);
}

void set_webdav_memory_cap_for_testing(std::optional<uint64_t> cap) {
  g_memory_cap_override.store(cap ? std::max<uint64_t>(*cap, 1) : 0);
}

void set_webdav_ca_file_for_testing(std::optional<std::filesystem::path> given) {
  std::lock_guard lock(g_ca_file_mutex);
  chosen_ca_file() = given ? given->string() : std::string();
}

std::string webdav_ca_file_for_testing() {
  std::lock_guard lock(g_ca_file_mutex);
  return chosen_ca_file();
}

}  // namespace kelvo::webdav
