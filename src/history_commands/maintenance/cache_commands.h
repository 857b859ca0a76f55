// The application's caches: the "Cache" folder of the data root (the placeholder
// drive's content cache) and the previews' work copies (tmp/previews of the history
// root). Nothing else is measured or removed.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::history_commands {

struct AppCacheSize {
  uint64_t cache_bytes = 0;
  uint64_t preview_bytes = 0;
  uint64_t total_bytes = 0;
};

// The bytes of the files below `folder`: symbolic links are never followed or counted,
// entries that cannot be read count 0, and a folder at depth 32 or deeper (the given
// folder being depth 0) counts 0, so 32 levels are measured.
uint64_t dir_size_bytes(const std::filesystem::path& folder, uint32_t depth = 0);

// The size of each cache folder (0 when it does not exist) and their sum. No lock;
// never fails.
AppCacheSize get_cache_size(AppState& state);

// Under the I/O lock ("io_error"), removes every entry of each cache folder (the
// folders stay) and returns the bytes measured in them before removal; an entry that
// cannot be removed is still counted. A folder that cannot be listed, or an entry that
// cannot be read, ends the command with the system's message text (entries removed
// until then stay removed).
Result<uint64_t> clear_app_cache(AppState& state);

}  // namespace kelvo::history_commands

namespace kelvo::kit {

template <>
struct RecordSpec<history_commands::AppCacheSize> {
  using R = history_commands::AppCacheSize;
  static constexpr std::string_view name = "AppCacheSize";
  static constexpr auto fields = std::tuple{
      field("cacheBytes", &R::cache_bytes),
      field("previewBytes", &R::preview_bytes),
      field("totalBytes", &R::total_bytes),
  };
};

}  // namespace kelvo::kit
