/*
 * Adds the extension as text, so the name "a.b" gives "a.b.lock".
 */
#include "core/data_locks.h"

#include <string>

namespace kelvo {

std::filesystem::path data_lock_file(const std::filesystem::path& data_root, std::string_view name) {
  return data_root / kDataLocksDirRel / (std::string(name) + ".lock");
}

}  // namespace kelvo
