// Where a tracked file's history lives: the two folder segments derived from its
// drive id and file name, the relative paths built from them, and how a stored
// relative path is placed under a history root.
//
// Relative paths use "/" and are relative to the data root; those that begin with
// "History/" lie under the history root (resolve_data_path sends them there). Nothing
// here touches the disk, and nothing fails except history_rel_to_abs.
//
// Two files never share a history folder. The readable file segment is used as it is
// only when the file's key can be read back from it unambiguously; a segment that
// would be cut, that lost characters (replaced, trimmed or "/" turned into "__" next
// to a literal "_"), or that would look like a suffixed one gets the suffix "~" and 16
// lower-case hex digits of the SHA-256 of the file's key. The legacy segment (the older
// ASCII-only form) and the unsuffixed segment (the readable form cut at 120
// characters, as earlier builds wrote it) are still produced for reading old
// histories; each can be shared by several files, so a reader must check that the
// document it finds names the file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace kelvo::history {

// Longest segment produced here, in characters.
inline constexpr size_t kMaxSegmentChars = 120;

// The ASCII segment of `text`: A-Z, a-z, 0-9 and the characters space ( ) - . [ ] _
// stay, every other character (or ill-formed UTF-8 sequence) becomes one "_"; then
// white space is trimmed, each ".." becomes "_" scanning from the left ("..." gives
// "_."), an empty result becomes "_", and the result is cut to 120 characters.
std::string sanitize_ascii_path_segment(std::string_view text);
// Whether sanitize_ascii_path_segment gives `text` back as it is (an id the program
// made, as a rule), told without making the segment.
bool is_ascii_path_segment(std::string_view text);

// The drive segment: the ASCII segment of the drive id's file-name key.
std::string drive_path_segment(std::string_view drive_id);

// The file segment of `file_name`. From its file-name key: "/" becomes "__"; control
// characters (U+0000-U+001F, U+007F-U+009F), ill-formed UTF-8 and " * : < > ? |
// become "_"; other characters, non-ASCII ones included, stay; white space is
// trimmed, ".." becomes "_" and an empty result "_". That readable form is the segment
// when it gives back the key (reading "__" as "/"), holds at most 120 characters and
// 255 bytes, and does not end in "~" and 16 hex digits; otherwise the segment is its
// first 103 characters (at most 238 bytes) followed by "~" and the first 16 hex digits
// of the SHA-256 of the key. Never more than 120 characters or 255 bytes.
std::string sanitize_file_path_segment(std::string_view file_name);

// The readable file segment cut to its first 120 characters, never suffixed: the form
// in which earlier builds named every file's folder. Read as a fallback only, since
// distinct files can share it; equal to sanitize_file_path_segment for every name that
// needs no suffix.
std::string unsuffixed_file_path_segment(std::string_view file_name);

// The legacy file segment: the file-name key with "/" turned into "__", then the
// ASCII segment rule. Non-ASCII names collapse ('보고서.psd' gives '___.psd'), so
// distinct files can share it.
std::string legacy_file_path_segment(std::string_view file_name);

// "History/local/<drive segment>/<file segment>": the folder of the file's history.
std::string local_history_dir_rel_path(std::string_view drive_id, std::string_view file_name);

// "History/local/<drive segment>/<file segment>/history.json".
std::string local_history_rel_path(std::string_view drive_id, std::string_view file_name);

// "History/local/<drive segment>/<unsuffixed file segment>/history.json", read as a
// fallback only; the document found there may belong to another file.
std::string local_history_unsuffixed_rel_path(std::string_view drive_id, std::string_view file_name);

// "History/local/<drive segment>/<legacy file segment>/history.json", read as a
// fallback only; the document found there may belong to another file.
std::string local_history_legacy_rel_path(std::string_view drive_id, std::string_view file_name);

// "Metadata/cloud_upload_staging/<drive segment>/<file segment>/chunks": where the
// chunks of the file's versions wait for a cloud upload.
std::string cloud_upload_staging_dir(std::string_view drive_id, std::string_view file_name);

// The absolute path of a stored relative path (a version's snapshotRel or thumbRel, a
// manifest path) under `root`, the history root or a storage pool's root. A leading
// "History/" (case-sensitive) is removed and the rest joined onto the root. Refused
// with kind invalid_input and message "invalid_path": a rest that is empty or names
// the root itself ("." components only), is absolute or rooted, has a drive prefix, a
// ".." component ("/" and "\" both separate) or a NUL byte. A name that merely holds
// two dots ("a..b") is a name. Touches no file.
IoResult<std::filesystem::path> history_rel_to_abs(const std::filesystem::path& root,
                                                   std::string_view stored_rel);

}  // namespace kelvo::history
