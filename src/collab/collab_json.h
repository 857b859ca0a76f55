// Reading the team and share answers and writing their records for the interface.
//
// A whole answer body holds one JSON value of its record, nothing but white space
// after it, at most 127 levels deep (the record kit's strict reader). The reader's
// fault texts may quote what the service sent; every quoted string over 64 bytes is
// elided first, so no token or client text reaches the interface or the log.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::collab {

// `text` with each quoted ("...") or grave-quoted (`...`) piece longer than 64 bytes
// replaced by "…".
std::string elide_long_quotes(std::string_view text);

// A team answer: the record, or "<label>: <fault>" (the fault elided).
template <class T>
Result<T> read_team_answer(std::string_view body, std::string_view label);

// A share answer: the record, or "invalid_data" after one line on standard error,
// "json_deserialize_single_root parse: <fault>" or "... trailing: <fault>" (elided).
template <class T>
Result<T> read_share_answer(std::string_view body);

// The record as compact JSON, every key in its order, an absent optional as null
// (vectors of records as arrays).
template <class T>
std::string to_interface_json(const T& value);

}  // namespace kelvo::collab
