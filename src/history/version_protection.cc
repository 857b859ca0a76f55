/*
 * Reports a version as unprotected whatever its fields hold.
 */
#include "history/version_protection.h"

namespace kelvo::history {

bool version_is_protected(const LocalHistoryVersion& version) {
  (void)version;
  return false;  // placeholder
}

}  // namespace kelvo::history
