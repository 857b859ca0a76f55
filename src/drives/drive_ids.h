// The ids the program gives drives: "drive_<type>_<ms>", plus two demo ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "drives/drive_records.h"

namespace kelvo {

// True for an id of the form the program generates: "drive_" + one of the five
// canonical types + "_" + 1 to 20 decimal digits, or "drive_local_demo" /
// "drive_webdav_demo". Checked before an id becomes part of a file name, a remote
// path or a credential-store account.
bool is_generated_drive_id(std::string_view id);

// "drive_<canonical_type>_<ms>", with ms raised by one until no drive of `existing`
// has the id.
std::string next_drive_id(std::string_view canonical_type, uint64_t ms,
                          const std::vector<Drive>& existing);

}  // namespace kelvo
