// Small rules the work behind the bridge's document routes shares: the checks of the
// texts a plug-in sends, a yes-or-no flag, the file name of a host path, a text made
// safe for a file name, the fresh open-version context and the clock it is judged by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/app_state.h"
#include "history/records/open_version_context.h"

namespace kelvo {

// The plug-ins' texts are outside input: "invalid_input" for a text holding NUL or
// another control character.
Status check_host_text(std::string_view text);

// A file name relative to a drive folder: "invalid_input" for a control character,
// "invalid_path" for an absolute or drive-prefixed name or one with a ".." component
// ("notes..old.psd" is a name).
Status check_host_file_name(std::string_view file_name);

// True for "1", "on", "yes" or "true" after ASCII lower-casing (no trimming).
bool is_truthy_text(std::string_view text);
// is_truthy_text of the trimmed text; false for no text.
bool parse_truthy_text(const std::optional<std::string>& text);

// The last non-empty piece of `path` between slashes (backslashes read as "/"),
// trimmed; "" when there is none.
//   "C:\\Work\\poster.psd" -> "poster.psd", "D:/a/b/" -> "b", "///" -> ""
std::string host_path_base_name(std::string_view path);

// `text` with every character other than ASCII letters, digits, "-", "." and "_" made
// one "_", "_" stripped at both ends, "_" when nothing is left, at most 64 characters.
std::string file_name_token(std::string_view text);

// The current time in milliseconds by the state's wall clock; none when the clock
// reads before 1970 (every context and session then counts as fresh).
std::optional<uint64_t> host_now_ms(const AppState& state);

// Whether a record stamped `stamp_ms` is at most 8 hours old (a stamp in the future
// is age 0; a clock before 1970 makes every record fresh).
bool host_record_fresh(const AppState& state, uint64_t stamp_ms);

// The open-version context while it is fresh; an expired one is cleared
// (open_context_clear, its failure ignored). Nothing for no context or any load
// failure.
std::optional<history::OpenContext> open_context_load_fresh(const AppState& state);

// Whether the context names a document: driveId and fileName both non-blank.
bool context_names_document(const history::OpenContext& context);

}  // namespace kelvo
