// The diagnostics bundle: one new folder Logs/Diagnostics/diag_<ms> under the data
// root with what support needs (facts about the installation, the configuration files
// with credentials masked, the history index and documents, recent logs, the
// interface's own snapshots), packed into diag_<ms>.zip beside it.
//
// What leaves the machine with it is scrubbed: in every file taken, each secret the
// keyring holds (drive passwords, the cloud-history, client-share and desktop-session
// tokens), any JWT-shaped text and the values of access_token= and code= become
// "[REDACTED]"; the drive fields serverUrl, username, mountPoint and localMountPath
// become "<redacted>", and so do the cached account e-mail of the preferences and the
// server and user of the history folder setting; the bridge's token is "[REDACTED]".
//
// Bounds: per file as the table in diagnostics_bundle.cc, at most 80 logs (the four
// priority names first), the history walk at most 4 levels and 20 000 documents, the
// bundle at most 512 MiB (meta.json then says "truncated": true). No link, FIFO,
// socket or device is ever read; links are never followed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::app_updates {

inline constexpr uint64_t kPayloadMemberCap = 524288;
inline constexpr uint64_t kBundleCap = uint64_t{512} * 1024 * 1024;
inline constexpr size_t kMaxLogFiles = 80;
inline constexpr size_t kHistoryWalkDepth = 4;
inline constexpr size_t kHistoryWalkDocuments = 20000;

// One payload member's check: "invalid_data" when it cannot be written as compact JSON
// (text that is not UTF-8), "invalid_input" when that text is over 512 KiB.
Status diagnostics_payload_check(const nlohmann::json& value);

// The text with every secret of `secrets` (and its JSON-escaped form), every
// JWT-shaped text and the values of access_token= and code= replaced by "[REDACTED]".
// Secrets shorter than 4 bytes are not looked for (they would shred every file).
std::string scrub_secrets(std::string text, const std::vector<std::string>& secrets);

// export_diagnostics_bundle: checks the payload (an object of up to five members, or
// none) before anything, then, under the I/O lock, makes the bundle folder
// exclusively (a "-1", "-2", ... suffix when a folder of that millisecond exists),
// fills it and packs it. Gives the folder's path; its zip is the same path with
// ".zip". Errors: the payload check's, "invalid_input" for a payload that is not an
// object, "io_error" for a broken lock, the I/O code of the folder's creation.
Result<std::string> export_diagnostics_bundle(AppState& state, std::optional<nlohmann::json> payload);

}  // namespace kelvo::app_updates
