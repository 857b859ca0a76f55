// Rebuilding a delta version's content from its manifest: into memory, into a file,
// or one byte range. Every chunk is checked against its address before its bytes are
// used; the file variant streams the chunks in order (a bounded window of them read
// and checked ahead on worker threads) into a temporary file beside the destination
// and renames it into place, so the destination holds either its old content or the
// whole version.
//
// Errors are IoErrors whose message is the code: the manifest and chunk codes
// (delta_manifest.h, chunk_verify.h), "materialized_size_mismatch" when the content
// produced differs in length from the manifest, "invalid_data" for a range piece
// beyond its chunk or memory that cannot be had; file-system errors pass through.
// No lock is taken: chunk files and manifests appear only by rename and never change.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/atomic_file.h"
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "history/chunks/chunk_workers.h"
#include "history/chunks/delta_manifest.h"

namespace kelvo::history {

// The whole content of `manifest` (which must verify) in memory.
IoResult<std::string> materialize_manifest_in_memory(const std::filesystem::path& root, std::string_view chunk_dir_rel,
                                                     const LocalDeltaManifest& manifest);

// Sees a content as it is written into its temporary file, and may refuse it before
// the file is renamed into place (a content hash compared at the end, say).
class WrittenContentCheck {
 public:
  virtual ~WrittenContentCheck() = default;
  // The next bytes written, in content order.
  virtual void written(std::string_view bytes) = 0;
  // After the last byte and before the rename: a failure stops the write (the
  // temporary file is removed, the destination untouched) and is returned.
  virtual IoStatus finish() = 0;
};

// Loads the manifest at `manifest_path` and writes its content to `destination`
// (parent folders created; an existing file replaced by rename). Returns the number
// of bytes, the manifest's size. `check`, when given, sees every chunk written, in
// content order on the calling thread, and its finish() runs before the rename. With
// more than one of `pipeline`'s threads the chunks are read and checked on them, at
// most 64 MiB of chunks ahead of the one written (one chunk when it is larger); the
// result and the error are those of the sequential path. `durability` as for
// finish_temp_file. On failure the destination is untouched and no temporary file
// remains.
IoResult<uint64_t> materialize_manifest_to_path(const std::filesystem::path& root, std::string_view chunk_dir_rel,
                                                const std::filesystem::path& manifest_path,
                                                const std::filesystem::path& destination,
                                                WrittenContentCheck* check = nullptr,
                                                ChunkPipeline pipeline = default_chunk_pipeline(),
                                                Durability durability = Durability::now);

struct ManifestRangePiece {
  uint64_t chunk_index = 0;      // position in the manifest's chunk list
  uint64_t file_offset = 0;      // where the piece starts in the content
  uint64_t offset_in_chunk = 0;
  uint64_t length = 0;
  bool operator==(const ManifestRangePiece&) const = default;
};

// The chunk pieces covering [offset, offset + length) of the content, cut at its end;
// empty for length 0 or an offset at or past the size. The manifest must verify.
IoResult<std::vector<ManifestRangePiece>> plan_manifest_range(const LocalDeltaManifest& manifest, uint64_t offset,
                                                              uint64_t length);

// The bytes of [offset, offset + length) of the content of the manifest at
// `manifest_path` (shorter when the range passes the end). Reads and checks only the
// chunks that overlap the range, each whole.
IoResult<std::string> read_manifest_range(const std::filesystem::path& root, std::string_view chunk_dir_rel,
                                          const std::filesystem::path& manifest_path, uint64_t offset,
                                          uint64_t length);

// Creates the temporary file for `destination` beside it (atomic_temp_name, exclusive
// and no-follow; ".1", ".2", ... appended should the name be taken) and returns its
// descriptor; `temp` receives its path.
IoResult<int> create_temp_beside(const std::filesystem::path& destination, std::filesystem::path& temp);

// Syncs and closes `fd`, renames `temp` over `destination` and syncs the folder (with
// Durability::by_group_sync: neither sync, left to the caller's group sync). On a
// failure `temp` is removed.
IoStatus finish_temp_file(int fd, const std::filesystem::path& temp, const std::filesystem::path& destination,
                          Durability durability = Durability::now);

}  // namespace kelvo::history
