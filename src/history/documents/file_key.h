// The file-name key: the one canonical form of a tracked file's name.
//
// A file reaches the program written in several ways (backslashes or slashes, a
// leading or trailing separator, letters in decomposed Unicode form). Wherever two
// file names are compared, or a name becomes a lookup key or a path segment, the key
// is computed first; two names denote the same file when their keys are equal byte
// for byte.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::history {

// The key of `name`: the text in Unicode NFC (no compatibility folding), every
// backslash turned into "/", and every "/" at either end removed. Letter case, white
// space, inner runs of separators and "." / ".." segments stay as they are. A name
// that is not valid UTF-8 keeps its bytes (only the last two steps apply), so two
// distinct names never share a key through character replacement. Idempotent; never
// fails; touches no file.
std::string normalize_file_key(std::string_view name);

}  // namespace kelvo::history
