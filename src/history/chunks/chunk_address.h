// Where chunks live: a chunk's address is the SHA-256 of its bytes (sha256.h) as 64
// lower-case hex characters; a file's chunks lie in the "chunks" folder beside its
// history document, fanned out by the first two characters of the address:
//   History/local/<drive segment>/<file segment>/chunks/<h0h1>/<hash>
// Chunk files hold exactly the chunk's bytes and are never rewritten once verified.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace kelvo::history {

inline constexpr size_t kChunkHashHexChars = 64;

// The error of this store's own failures: kind plus the code as the message, so
// io_error_code passes the code on unchanged.
IoError chunk_store_error(IoErrorKind kind, std::string_view code);

// True when `text` is exactly 64 characters, each 0-9 or a-f (upper case is invalid).
bool is_valid_chunk_hash(std::string_view text);

// "<chunk dir>/<first two characters>/<hash>"; an invalid hash fails with kind
// invalid_input, "chunk_hash_invalid".
IoResult<std::string> chunk_object_path(std::string_view chunk_dir_rel, std::string_view hash);

// "History/local/<drive segment>/<file segment>/chunks".
std::string local_chunk_dir_rel(std::string_view drive_segment, std::string_view file_segment);

// The chunk folder of a tracked file: local_chunk_dir_rel of its drive and file
// segments (document_paths.h), the "chunks" folder beside its history document.
std::string local_chunk_dir_rel_for_file(std::string_view drive_id, std::string_view file_name);

// The absolute path of chunk `hash` of `chunk_dir_rel` under the pool root `root`
// (history_rel_to_abs: a leading "History/" dropped; a path with "..", a control
// character, or an absolute one fails with "invalid_path"). Touches no file.
IoResult<std::filesystem::path> resolve_chunk_path(const std::filesystem::path& root, std::string_view chunk_dir_rel,
                                                   std::string_view hash);

// Succeeds when `path` is a file that lies inside `root` once both are made canonical
// (the folders leading to it resolved, a final symbolic link not followed): the check
// made before a stored path is deleted or replaced. Fails with "invalid_path" when
// it lies outside, and passes on the error of resolving the folders.
IoStatus check_path_inside_root(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace kelvo::history
