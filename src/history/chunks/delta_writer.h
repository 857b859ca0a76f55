// Storing one version's content as a delta: its chunks in the file's chunk folder,
// then its manifest. The caller (the capture) holds the file's lock stripe, so no two
// writes into one chunk folder overlap.
//
// Crash safety: the version's new chunk files are made durable together, once a
// write rather than once a chunk. Each is written under a temporary name beside its
// own (created exclusively, never through a link) from the bytes its address was
// hashed from; once all are written,
// their data is synced (each file's, side by side, after the write-back each write
// started), and only then is each renamed to its name and each folder that got a new
// entry synced once; the manifest is written after that, synced before its rename. A
// crash at any moment leaves no chunk name whose file lacks its bytes (later versions
// take a chunk by its name), and never a manifest naming a missing or unsynced chunk;
// temporary files or unlisted chunks at most. A missing chunk's rename never replaces
// a file standing at its name; a damaged one's replaces it.
//
// Every chunk the manifest lists is proven by this write: a new chunk is written from
// the bytes its address was hashed from, an existing one is read and checked against
// its address (or compared byte for byte with bytes that hash to it). An
// existing chunk whose bytes do not match (a damaged file, or a folder or link in its
// place that resolves inside the pool) is replaced atomically by the piece's bytes;
// without that, every later version sharing the piece would fail. The manifest is then
// read back through the full loader and must list exactly the stored pieces.
//
// A write that fails (a full disk, a manifest that cannot be written or read back)
// removes the chunk files it created, its temporaries, and a manifest it wrote, so a
// failed capture leaves no content behind; chunks that were there before it stay.
//
// Errors are IoErrors whose message is the code: the manifest and chunk codes
// (delta_manifest.h, chunk_verify.h), "invalid_data" for a blank file id or one over
// 8192 bytes (the name hint is cut to 262144 bytes, as the loader would),
// "delta_write_verify_failed" when the content changed under the write or the
// manifest read back differs from what was stored, "invalid_path" for a chunk folder
// or manifest that may not be used; file-system errors pass through.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/io_error.h"
#include "history/chunks/chunk_plan.h"
#include "history/chunks/content_source.h"
#include "history/chunks/delta_manifest.h"

namespace kelvo::history {

struct DeltaWriteTarget {
  std::filesystem::path root;           // the pool root the chunk folder lies under
  std::string chunk_dir_rel;            // local_chunk_dir_rel of the file
  std::filesystem::path manifest_path;  // absolute, "<version>.manifest.json"
  std::string file_id;
  int64_t mtime = 0;                    // the version's time in whole seconds
  std::string name_hint;                // the source file's name, may be empty
};

struct DeltaWriteResult {
  LocalDeltaManifest manifest;  // as read back
  uint64_t chunks_written = 0;  // new chunk files
  uint64_t chunks_repaired = 0; // damaged chunk files replaced
  uint64_t bytes_written = 0;   // bytes of new and replaced chunk files
};

// What a plan's pass over the content prepared in the chunk folder while it held each
// piece's bytes (pass it as the pipeline's visitor), so that write_delta_plan neither
// reads those pieces again nor checks their chunks again:
// - an existing chunk file of the piece's size whose bytes equal the piece's bytes,
//   read and compared byte for byte, is proven: a file equal to bytes that hash to its
//   address holds that address as surely as hashing the file again would show, and
//   it is read from where it lies as before, so a damaged one is found as before;
// - when `write_missing`, a piece whose chunk is missing is written under a temporary
//   name beside it from the very bytes it was hashed from, its write-back started.
// Nothing else is done here: a damaged chunk, a link in its place, a write that fails
// are left to write_delta_plan, which meets them as it always does. Staging for a
// target that write_delta_plan would refuse does nothing. The temporaries
// write_delta_plan does not take are removed when the staging ends.
class ChunkStaging final : public PieceVisitor {
 public:
  ChunkStaging(const DeltaWriteTarget& target, bool write_missing);
  ~ChunkStaging() override;
  ChunkStaging(const ChunkStaging&) = delete;
  ChunkStaging& operator=(const ChunkStaging&) = delete;

  void visit(const PlannedPiece& piece, std::string_view bytes) override;

  // write_delta_plan's side, once the plan is made: the temporary written for `piece`
  // (taken over by the caller, who renames or removes it), if any.
  std::optional<std::filesystem::path> take_written(const PlannedPiece& piece);
  // True when the chunk of `piece` was proven.
  bool proven(const PlannedPiece& piece);
  // The folders whose entries the staging created and that must be synced before a
  // manifest names anything inside them.
  std::set<std::filesystem::path> folders_to_sync();

 private:
  struct Staged {
    uint64_t length = 0;
    bool proven = false;
    std::filesystem::path temp;  // written, not yet taken
  };
  std::optional<Staged> find(const PlannedPiece& piece);

  const DeltaWriteTarget target_;
  const bool enabled_;
  std::atomic<bool> write_missing_;
  std::mutex mu_;
  std::unordered_map<std::string, Staged> staged_;  // by chunk address; an entry claims it
  std::set<std::filesystem::path> folders_made_;
  std::set<std::filesystem::path> folders_to_sync_;
};

// Stores the planned pieces of `source` (the plan made from the same source, for
// instance by the automatic mode choice). Only the pieces whose chunk is missing or
// damaged are read again from the source. The existing chunks are checked and the
// written bytes hashed on `pipeline`'s threads while the chunks are written in
// piece order on the calling thread; the stored files and the manifest are the same
// for any number of threads.
IoResult<DeltaWriteResult> write_delta_plan(const DeltaWriteTarget& target, const ChunkPlan& plan,
                                            ContentSource& source, const ChunkPipeline& pipeline);

// The same, taking what `staging` (the visitor of the pass that made the plan) prepared.
IoResult<DeltaWriteResult> write_delta_plan(const DeltaWriteTarget& target, const ChunkPlan& plan,
                                            ContentSource& source, const ChunkPipeline& pipeline,
                                            ChunkStaging* staging);

// The same on default_chunk_pipeline().
IoResult<DeltaWriteResult> write_delta_plan(const DeltaWriteTarget& target, const ChunkPlan& plan,
                                            ContentSource& source);

// Cuts `source` by `mode`, hashes each piece once, and stores it (write_delta_plan),
// both on `pipeline`, in one read of the source: each piece is checked against its
// stored chunk or written out while the bytes it was hashed from are held
// (ChunkStaging).
IoResult<DeltaWriteResult> write_local_delta_version(const DeltaWriteTarget& target, ContentSource& source,
                                                     ChunkingMode mode, const ChunkPipeline& pipeline);

// The same on default_chunk_pipeline().
IoResult<DeltaWriteResult> write_local_delta_version(const DeltaWriteTarget& target, ContentSource& source,
                                                     ChunkingMode mode);

// The same for content in memory.
IoResult<DeltaWriteResult> write_local_delta_version(const DeltaWriteTarget& target, std::string_view content,
                                                     ChunkingMode mode);

// Test seam: makes the delta write fail on purpose after its chunks are written, so
// tests can reach the failures between the sync and the manifest. Process-wide; a test
// sets it and puts back `none` when done.
enum class DeltaWriteFault {
  none,
  sync_error,               // syncing the written chunks fails with EIO
  rename_error_after_first, // the renames after the first piece's fail with EIO
};
void set_delta_write_fault_for_testing(DeltaWriteFault fault);

}  // namespace kelvo::history
