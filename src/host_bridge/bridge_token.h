// The bridge token: the secret every request to the host bridge presents.
//
// A new token is 24 bytes of OpenSSL's generator as unpadded URL-safe Base64 (32
// characters). A token is kept from one start to the next through the discovery
// file alone, and only when that file is one this user wrote for this user: a
// regular file (never a link) owned by the effective user, readable by nobody else,
// of at most 65 536 bytes. The token is never logged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

// The largest discovery file whose token is read again.
inline constexpr size_t kDiscoveryFileReadCap = 65'536;
// A kept token is cut to this many bytes, on a UTF-8 character boundary.
inline constexpr size_t kKeptTokenMaxBytes = 512;
// The longest token a request may present, before and after trimming.
inline constexpr size_t kPresentedTokenMaxBytes = 8'192;

// A fresh token: 32 characters of A-Z, a-z, 0-9, "-" and "_".
std::string new_bridge_token();

// The token the text of an earlier discovery file holds: its top-level "token"
// string cut to kKeptTokenMaxBytes on a character boundary, kept untrimmed when
// something but white space is left; nothing for text that is not a JSON object or
// holds no such string.
std::optional<std::string> kept_bridge_token(std::string_view discovery_text);

// The token for a start of the bridge on `discovery_file`: the kept one when the file
// passes the rules above, else a fresh one. Never fails.
std::string choose_bridge_token(const std::filesystem::path& discovery_file);

// The token of an Authorization header value: only TAB and printable ASCII, the
// prefix "Bearer " exactly, the rest trimmed and 1 to kPresentedTokenMaxBytes long.
std::optional<std::string> bearer_token(std::optional<std::string_view> authorization);

// Whether a request may go on. `own` is the route's own token (a body member or the
// query parameter) when the request carries one at all, blank included: then the
// header is not looked at; else the Bearer token of `authorization`. Refused: no
// candidate, a bridge token or untrimmed candidate over kPresentedTokenMaxBytes, a
// candidate empty after trimming, or one that differs from `bridge_token`. The
// comparison takes the same time whatever bytes differ.
bool bridge_token_accepted(std::string_view bridge_token, const std::optional<std::string>& own,
                           std::optional<std::string_view> authorization);

}  // namespace kelvo
