/*
 * Gives a test process its own home before main starts: a constructor makes a temporary folder,
 * records it in created_root(), and exports the variables that private_home_environment() returns
 * for it. A destructor later deletes the recorded folder. The recorded path is the state the two
 * share, and an empty path means there is nothing to delete.
 */
#include "support/private_home.h"

#include <stdlib.h>

#include <system_error>

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

fs::path& created_root() {
  static fs::path* root = new fs::path;  // never destroyed: read from the destructor below
  return *root;
}

// Runs before the test program's own static objects, so nothing reads HOME first.
__attribute__((constructor(101))) void use_private_home() {
  // A process that finds the variable set keeps the folders it inherited. created_root() then
  // stays empty, so the child's exit does not delete its parent's home.
  if (const char* given = std::getenv(kPrivateHomeVariable); given != nullptr && *given != '\0') return;
  std::error_code error;
  const fs::path temp = fs::temp_directory_path(error);
  std::string pattern = ((error ? fs::path("/tmp") : temp) / "kelvo-test-home-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return;
  created_root() = pattern;
  for (const std::string& entry : private_home_environment(pattern)) {
    // Splits at the first '=', so a path that itself contains '=' reaches the variable whole.
    const size_t eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
  }
  ::setenv(kPrivateHomeVariable, pattern.c_str(), 1);
}

__attribute__((destructor(101))) void remove_private_home() {
  if (created_root().empty()) return;
  std::error_code ignored;
  fs::remove_all(created_root(), ignored);
}

}  // namespace

std::vector<std::string> private_home_environment(const fs::path& root) {
  std::error_code ignored;
  const fs::path home = root / "home";
  const fs::path runtime = root / "runtime";
  for (const fs::path& folder : {home, root / "data", root / "config", root / "cache", root / "state", runtime}) {
    fs::create_directories(folder, ignored);
  }
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace, ignored);
  return {"HOME=" + home.string(),
          "XDG_DATA_HOME=" + (root / "data").string(),
          "XDG_CONFIG_HOME=" + (root / "config").string(),
          "XDG_CACHE_HOME=" + (root / "cache").string(),
          "XDG_STATE_HOME=" + (root / "state").string(),
          "XDG_RUNTIME_DIR=" + runtime.string()};
}

const fs::path& process_private_home_root() { return created_root(); }

}  // namespace kelvo::testing
