// The file-name key: the one form of a tracked file's name that its history is filed
// under.
//
// Every distinct name on the disk has a distinct key, and the key gives the name's
// bytes back: no Unicode normalisation, case folding, separator rewriting or trimming
// of white space is applied (a decomposed name and its composed twin, "a\\b" and
// "a/b", "x " and "x" are different files with different histories). The one rule:
//  - the "/" at either end of the name are removed (a file's path relative to its
//    drive folder has none; a name sent with them names the same file);
//  - a name that is valid UTF-8 and is not read as an escaped key (below) is its own
//    key, byte for byte;
//  - any other name is escaped: each "%" and each byte that is not part of a valid
//    UTF-8 sequence is written "%XX" (upper-case hex), everything else stays.
// A key is read as escaped when all its "%" begin "%XX" escapes and undoing them gives
// a name that is itself escaped by the rule (not UTF-8, or read as escaped again), so
// "bad%FF.txt" on disk has the key "bad%25FF.txt" and the bytes "bad\xFF.txt" the key
// "bad%FF.txt".
//
// `FileKey` is the key made once where a name enters (a command argument, a watcher
// entry, a relink) and carried from there: everything below it takes the key and never
// derives one again from the raw name.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::history {

// The key of `name`, a key or a name held as text (a stored document's, a page's): a
// text that is not UTF-8 is escaped; a text read as an escaped key gives the key of
// the bytes it stands for (so a key is its own key); any other text is its own key.
// Slashes at either end are removed. Idempotent; never fails; touches no file. Names
// read from the disk take FileKey::from_disk_name, since their bytes are never read
// as escapes.
std::string normalize_file_key(std::string_view name);

// The key of a name's bytes as found on the disk (a path's, a listing entry's): the
// rule above, the bytes never read as escapes. Never fails; touches no file.
std::string disk_name_file_key(std::string_view bytes);

// The bytes of the name a key stands for, as they are on disk: the key itself, or,
// when the key is an escaped name (percent-decoding its upper-case "%XX" gives bytes
// that are not valid UTF-8), those bytes.
std::string file_key_disk_name(std::string_view key);

class FileKey {
 public:
  using Raw = std::string;

  // A name sent by a page or a command, as the program lists it (a key):
  // normalize_file_key, never trimmed of white space. "invalid_input" when the key is
  // empty or blank, over 262144 bytes, or holds NUL or another control character.
  static Result<FileKey> from_arg(std::string_view text);

  // A name's bytes relative to its drive folder, as the watcher or a relink finds
  // them on disk (not trimmed), keyed by the rule above: every such name has a key of
  // its own. "invalid_input" as for from_arg.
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
