// The file-name key: the one canonical form of a tracked file's name.
//
// A file reaches the program written in several ways (backslashes or slashes, a
// leading or trailing separator, letters in decomposed Unicode form, bytes that are
// not UTF-8). Wherever two file names are compared, or a name becomes a lookup key or
// a path segment, the key is computed first; two names denote the same file when
// their keys are equal byte for byte.
//
// `FileKey` is the key made once where a name enters (a command argument, a watcher
// entry, a relink) and carried from there: everything below it takes the key and never
// derives one again from the raw name.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::history {

// The key of `name`: the text in Unicode NFC (no compatibility folding), every
// backslash turned into "/", and every "/" at either end removed. Letter case, white
// space, inner runs of separators and "." / ".." segments stay as they are. A name
// that is not valid UTF-8 has its invalid bytes and its "%" written as "%XX" first
// (utf8_percent_escape_invalid), so the key is valid UTF-8 and two distinct names
// never share a key through character replacement. Idempotent; never fails; touches
// no file.
std::string normalize_file_key(std::string_view name);

// The bytes of the name a key stands for, as they are on disk: the key itself, or,
// when the key is an escaped name (percent-decoding its upper-case "%XX" gives bytes
// that are not valid UTF-8), those bytes.
std::string file_key_disk_name(std::string_view key);

class FileKey {
 public:
  using Raw = std::string;

  // A name sent by a page or a command: trimmed of Unicode white space, then keyed.
  // "invalid_input" when the key is empty, over 262144 bytes, or holds NUL or another
  // control character.
  static Result<FileKey> from_arg(std::string_view text);

  // A name's bytes relative to its drive folder, as the watcher or a relink finds
  // them on disk (not trimmed). "invalid_input" as for from_arg; "unrepresentable_file_name"
  // for a valid name that spells an escaped one (its upper-case "%XX" decode to
  // bytes that are not UTF-8), which would otherwise share that name's history.
  static Result<FileKey> from_disk_name(std::string_view bytes);

  // The key of a name the program already holds (a stored document's or record's),
  // normalize_file_key, unchecked: for names that were checked when they came in.
  static FileKey of(std::string_view name);

  const std::string& str() const { return key_; }
  operator std::string_view() const { return key_; }
  // The name's bytes on disk (file_key_disk_name).
  std::string disk_name() const { return file_key_disk_name(key_); }

  bool operator==(const FileKey&) const = default;
  auto operator<=>(const FileKey&) const = default;

 private:
  explicit FileKey(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace kelvo::history
