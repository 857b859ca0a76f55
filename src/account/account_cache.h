// The account data that the preferences cache.
#pragma once

#include <filesystem>

#include "base/io_error.h"

namespace kelvo {

// Forgets the cached account e-mail (saving the preferences), then removes the pending
// semantic-merge session. Returns the first failure: a failed save leaves the session
// file untouched.
IoStatus account_cache_clear(const std::filesystem::path& data_root);

}  // namespace kelvo
