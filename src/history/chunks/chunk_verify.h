// Checking a chunk's bytes against its manifest entry, in memory or on disk.
//
// Failures are IoErrors whose message is the code: "chunk_hash_invalid" (the entry's
// hash is not 64 lower-case hex), "chunk_size_mismatch", "chunk_content_hash_mismatch",
// "path_not_found" (no regular file at the chunk's path), "invalid_path" (a chunk
// folder that may not be joined onto the root); file-system errors pass through.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "history/chunks/delta_manifest.h"

namespace kelvo::history {

// The entry's hash is valid, `bytes` has the entry's size and hashes to it.
IoStatus verify_chunk_bytes(const ChunkEntry& entry, std::string_view bytes);

// The chunk file of `entry` in `chunk_dir_rel` under `root` is a regular file (a final
// link is not followed) of exactly the entry's size whose bytes pass
// verify_chunk_bytes. The bytes are read and dropped.
IoStatus verify_chunk_file(const std::filesystem::path& root, std::string_view chunk_dir_rel, const ChunkEntry& entry);

// The first `entry.size` bytes of the chunk file of `entry`, checked with
// verify_chunk_bytes. A file shorter than the entry is "chunk_size_mismatch"; one
// longer is read only up to the entry's size. A missing or non-regular file is
// "path_not_found". Holds one chunk (at most 16 MiB) in memory.
IoResult<std::string> read_verified_chunk(const std::filesystem::path& root, std::string_view chunk_dir_rel,
                                          const ChunkEntry& entry);

}  // namespace kelvo::history
