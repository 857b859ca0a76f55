// The ids of new local versions: "ev_<capture ms>_<32 lower-case hex digits of a
// random UUID v4>". The id names the version's snapshot and manifest files, so an id
// is checked against this form before anything is stored under it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::capture {

// A fresh id for a version captured at `now_ms`.
std::string new_version_id(uint64_t now_ms);

// True for exactly the form new_version_id makes: "ev_", one or more decimal digits
// (at most 20), "_", 32 lower-case hex digits whose version digit (the 13th) is "4"
// and whose variant digit (the 17th) is one of 8, 9, a, b.
bool is_generated_version_id(std::string_view id);

}  // namespace kelvo::capture
