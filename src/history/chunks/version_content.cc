/*
 * Turns a version's reference into bytes in a file, a string, a prefix or a digest. Every entry
 * point first has `locate` resolve the root, the stored path and whether the reference is a delta.
 * A full snapshot is then read directly, while a delta also needs the chunk folder from
 * `chunk_dir_of` and goes through its manifest. Wherever a whole content is produced for a caller,
 * it is compared with the hash from `expected_content_sha256`. The functions share no state; `rel`
 * is a view into the caller's reference, which must live through the call.
 */
#include "history/chunks/version_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <vector>

#include "core/diagnostic_log.h"
#include "base/atomic_file.h"
#include "base/create_dirs.h"
#include "base/relative_path.h"
#include "base/text.h"
#include "base/utf8.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/content_source.h"
#include "history/chunks/delta_manifest.h"
#include "history/chunks/delta_materialise.h"
#include "base/sha256.h"
#include "history/documents/document_paths.h"
#include "history/location/spillover_folders.h"
#include "history/location/storage_pool_resolution.h"
#include "history/versions/version_paths.h"

namespace kelvo::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kContentStagingPrefix = "Metadata/cloud_upload_staging";
constexpr std::string_view kManifestSuffix = ".manifest.json";

IoError content_code_error(IoErrorKind kind, std::string_view code) { return chunk_store_error(kind, code); }

bool is_delta_ref(std::string_view rel) { return rel.size() >= kManifestSuffix.size() && rel.ends_with(kManifestSuffix); }

bool is_staged_ref(std::string_view rel) {
  const std::string_view t = trim_unicode_whitespace(rel);
  // Leading white space only matters here; trailing white space cannot change a prefix
  // test of a non-empty text.
  return t.starts_with(kContentStagingPrefix);
}

// The chunk folder of a delta reference, from its drive and file folders: under the
// staging folder for a staged reference, beside the history document otherwise.
std::optional<std::string> chunk_dir_of(std::string_view rel, bool staged) {
  // The result is relative and must be joined to the content root `locate` chose for the same
  // reference. With drive segment "d1" and file segment "f1", a staged reference gives
  // "Metadata/cloud_upload_staging/d1/f1/chunks".
  const auto segments = parse_history_local_rel_path(rel);
  if (!segments || segments->drive_segment.empty() || segments->file_segment.empty()) return std::nullopt;
  if (staged) {
    std::string dir(kContentStagingPrefix);
    dir.append("/").append(segments->drive_segment).append("/").append(segments->file_segment).append("/chunks");
    return dir;
  }
  return local_chunk_dir_rel(segments->drive_segment, segments->file_segment);
}

// What the entry points need to know about a reference. `content_root` is the base for the chunk
// folder, while `stored_file` already includes that root and is the snapshot itself or, for a
// delta, its manifest.
struct Located {
  fs::path content_root;
  fs::path stored_file;
  bool staged = false;
  bool delta = false;
};

// Works out paths only; whether the stored file exists is left to the callers, which differ in how
// they report a missing one.
IoResult<Located> locate(const fs::path& data_root, const HistoryStoragePoolsConfig& pools, std::string_view rel,
                         const std::optional<std::string>& pool_id) {
  Located out;
  out.staged = is_staged_ref(rel);
  out.delta = is_delta_ref(rel);
  // A staged reference lies under the data root whatever pool id the version carries, so the pools
  // are consulted only for the others.
  out.content_root = out.staged ? data_root : storage_pool_root(data_root, pools, pool_id);
  if (out.staged) {
    const std::string_view t = trim_unicode_whitespace(rel);
    // This must come before the join: `operator/` of `fs::path` drops the left side when the right
    // side is absolute, and ".." parts could climb out of the data root.
    if (!relative_path_is_safe(t)) return failure(content_code_error(IoErrorKind::invalid_input, "invalid_path"));
    out.stored_file = data_root / fs::path(std::string(t));
    return out;
  }
  auto abs = history_rel_to_abs(out.content_root, rel);
  if (!abs.ok()) return std::move(abs).take_failure();
  out.stored_file = std::move(abs).value();
  return out;
}

// The code of a stored file that is not there: a copy the cloud spill-over brought
// back says so (the version exists; its folder may be a disk that is not connected).
IoError missing_file(const VersionContentRef& ref) {
  // Decided from the recorded pool id alone; the disk is not probed.
  const bool spilled = ref.storage_pool_id && is_spillover_pool_id(*ref.storage_pool_id);
  return content_code_error(IoErrorKind::not_found, spilled ? "spillover_copy_missing" : "snapshot_file_missing");
}

// `stat` follows symbolic links, so a link to a regular file counts. Any failure of `stat`, not
// just an absent file, gives false.
bool is_existing_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Folds the many possible causes into one code for the caller. The cause itself survives only in
// the standard error line, so wrap an error here once, where it leaves the module.
IoError unavailable(std::string_view rel, const IoError& cause) {
  std::cerr << "[history] version_content_unavailable snapshot_rel=" << rel << " cause=" << io_error_code(cause)
            << "\n";
  return content_code_error(IoErrorKind::invalid_data, "version_content_unavailable");
}

IoError corrupt(std::string_view rel, std::string_view expected, std::string_view actual) {
  std::cerr << "[history] version_content_corrupt snapshot_rel=" << rel << " expected=" << expected
            << " actual=" << actual << "\n";
  return content_code_error(IoErrorKind::invalid_data, "version_content_corrupt");
}

// The bytes of `content` against the version's hash; none to compare with passes.
IoStatus check_content(std::string_view rel, const std::optional<std::string>& expected, std::string_view content) {
  // `content` must be the whole content, since the hash of a prefix would never match. The
  // comparison is by exact text, which is why the expected hash is put in lower case beforehand.
  if (!expected) return {};
  const std::string actual = sha256_hex(content);
  if (actual != *expected) return failure(corrupt(rel, *expected, actual));
  return {};
}

// Hashes a content as it is written and compares it with the version's hash before
// the rename.
class ContentHashCheck final : public WrittenContentCheck {
 public:
  // `rel_` is only a view, so the reference text must outlive the check; the expected hash is
  // owned. Blocks must arrive through `written` in content order, each once, with a single
  // `finish` after the last, because the hasher keeps running state.
  ContentHashCheck(std::string_view rel, std::string expected) : rel_(rel), expected_(std::move(expected)) {}
  void written(std::string_view bytes) override { hasher_.update(bytes); }
  IoStatus finish() override {
    const std::string actual = hasher_.final_hex();
    if (actual != expected_) return failure(corrupt(rel_, expected_, actual));
    return {};
  }

 private:
  std::string_view rel_;
  std::string expected_;
  Sha256 hasher_;
};

// Streams the full snapshot at `source_path` into a temporary file beside
// `destination` and renames it into place; `check`, when given, sees every block
// written and may refuse the content before the rename.
IoResult<uint64_t> copy_full_snapshot(const fs::path& source_path, const fs::path& destination,
                                      WrittenContentCheck* check, Durability durability) {
  auto source = FileContentSource::open(source_path);
  if (!source.ok()) return std::move(source).take_failure();
  fs::path temp;
  // The temporary file shares the destination's folder so that the final rename stays within one
  // file system and replaces the old file in one step.
  auto fd = create_temp_beside(destination, temp);
  if (!fd.ok()) return std::move(fd).take_failure();
  // Every error between creating the temporary file and handing it to `finish_temp_file` leaves
  // through here, so neither the descriptor nor the file is left behind. A failed removal is
  // ignored so that the first error is the one reported.
  const auto fail = [&](IoError e) {
    ::close(*fd);
    std::error_code ignored;
    fs::remove(temp, ignored);
    return failure(std::move(e));
  };
  constexpr size_t kBlock = 1 << 20;
  // Allocated without zeroing, as each read fills the part that is then used.
  auto buffer = std::make_unique_for_overwrite<char[]>(kBlock);
  uint64_t total = 0;
  while (true) {
    // `total` is both the read offset and the result, so a short read merely moves the next one. A
    // 2.5 MiB file is read at 0, 1 MiB and 2 MiB, and the read at 2.5 MiB returns 0 and ends the
    // loop.
    auto n = source->read_at(total, buffer.get(), kBlock);
    if (!n.ok()) return fail(std::move(n).error());
    if (*n == 0) break;
    const std::string_view block(buffer.get(), *n);
    if (IoStatus w = write_all(*fd, block); !w.ok()) return fail(std::move(w).error());
    if (check != nullptr) check->written(block);
    total += *n;
  }
  // The verdict has to come before `finish_temp_file`, which renames: a refused content then never
  // replaces the file already at the destination.
  if (check != nullptr) {
    if (IoStatus checked = check->finish(); !checked.ok()) return fail(std::move(checked).error());
  }
  if (IoStatus done = finish_temp_file(*fd, temp, destination, durability); !done.ok()) {
    return std::move(done).take_failure();
  }
  return total;
}

}  // namespace

std::optional<std::string> expected_content_sha256(const VersionContentRef& ref) {
  if (!ref.content_hash) return std::nullopt;
  std::string hash = ascii_lower(trim_unicode_whitespace(*ref.content_hash));
  // A malformed hash is treated like an absent one and is not an error: " AB…" with 64 hex digits
  // becomes usable after trimming and lowering, while a 40-digit value yields none.
  if (!is_valid_chunk_hash(hash)) return std::nullopt;
  return hash;
}

IoResult<uint64_t> materialize_version_to_file(const fs::path& data_root, const HistoryStoragePoolsConfig& pools,
                                               const VersionContentRef& ref, const fs::path& destination,
                                               Durability durability) {
  const std::string_view rel = trim_unicode_whitespace(ref.snapshot_rel);
  if (rel.empty()) return failure(content_code_error(IoErrorKind::invalid_input, "empty_snapshot_rel"));
  // A bare file name has an empty parent path, and there is then no folder to create.
  if (!destination.parent_path().empty()) {
    if (IoStatus made = create_dir_all(destination.parent_path()); !made.ok()) return std::move(made).take_failure();
  }
  auto at = locate(data_root, pools, rel, ref.storage_pool_id);
  if (!at.ok()) return std::move(at).take_failure();
  if (!is_existing_file(at->stored_file)) return failure(missing_file(ref));

  const std::optional<std::string> expected = expected_content_sha256(ref);
  // The check is built in place only when there is a hash. `checking` points into this optional,
  // or is null to mean unverified, and both ways of writing below accept it.
  std::optional<ContentHashCheck> check;
  if (expected) check.emplace(rel, *expected);
  WrittenContentCheck* const checking = check ? &*check : nullptr;
  uint64_t bytes = 0;
  if (at->delta) {
    auto dir = chunk_dir_of(rel, at->staged);
    if (!dir.has_value()) return failure(content_code_error(IoErrorKind::invalid_input, "bad_manifest_rel"));
    auto rebuilt = materialize_manifest_to_path(at->content_root, *dir, at->stored_file, destination, checking,
                                                default_chunk_pipeline(), durability);
    if (!rebuilt.ok()) {
      // These two codes already say what is wrong with the content produced, so they pass
      // unchanged. Any other failure of the rebuild, such as a bad chunk, becomes
      // "version_content_unavailable".
      const std::string code = io_error_code(rebuilt.error());
      if (code == "materialized_size_mismatch" || code == "version_content_corrupt") {
        return std::move(rebuilt).take_failure();
      }
      return failure(unavailable(rel, rebuilt.error()));
    }
    bytes = *rebuilt;
  } else {
    auto copied = copy_full_snapshot(at->stored_file, destination, checking, durability);
    if (!copied.ok()) return std::move(copied).take_failure();
    bytes = *copied;
    struct stat st {};
    if (::stat(destination.c_str(), &st) != 0) return failure(IoError::from_errno(errno));
    // Compares the length on disk after the rename with the count of bytes copied; a file of
    // another length is removed so that it cannot be taken for the version.
    if (static_cast<uint64_t>(st.st_size) != bytes) {
      std::error_code ignored;
      fs::remove(destination, ignored);
      return failure(content_code_error(IoErrorKind::invalid_data, "materialized_size_mismatch"));
    }
  }
  // Reached only on success, so verified=true means the hash was present and matched, and
  // verified=false that there was none to compare.
  diagnostic_log_at(data_root, "[restore] copy_snapshot snapshot_rel=" + std::string(rel) +
                                   " snapshotKind=" + (at->delta ? "delta" : "full") +
                                   " copyBackend=" + (at->delta ? "manifest" : "copy") +
                                   " bytes=" + std::to_string(bytes) + " verified=" + (expected ? "true" : "false"));
  return bytes;
}

IoResult<std::string> materialize_version_in_memory(const fs::path& data_root, const HistoryStoragePoolsConfig& pools,
                                                    const VersionContentRef& ref) {
  const std::string_view rel = ref.snapshot_rel;
  auto at = locate(data_root, pools, rel, ref.storage_pool_id);
  if (!at.ok()) return std::move(at).take_failure();
  struct stat st {};
  if (::stat(at->stored_file.c_str(), &st) != 0) {
    return failure(missing_file(ref));
  }
  const std::optional<std::string> expected = expected_content_sha256(ref);
  if (!at->delta) {
    // The cap is enforced by the read itself, before any hashing.
    auto content = read_file_capped_at(at->stored_file, kMaxInMemorySnapshotBytes);
    if (!content.ok()) return content;
    if (IoStatus checked = check_content(rel, expected, *content); !checked.ok()) return std::move(checked).take_failure();
    return content;
  }
  auto dir = chunk_dir_of(rel, at->staged);
  if (!dir.has_value()) return failure(content_code_error(IoErrorKind::invalid_input, "bad_manifest_rel"));
  // The manifest is loaded separately from the rebuild, but a failure of either gives the caller
  // the same code.
  auto manifest = load_local_delta_manifest(at->stored_file);
  if (!manifest.ok()) return failure(unavailable(rel, manifest.error()));
  auto content = materialize_manifest_in_memory(at->content_root, *dir, *manifest);
  if (!content.ok()) return failure(unavailable(rel, content.error()));
  if (IoStatus checked = check_content(rel, expected, *content); !checked.ok()) return std::move(checked).take_failure();
  return content;
}

IoResult<std::optional<std::string>> read_local_version_content(const fs::path& data_root,
                                                                const HistoryStoragePoolsConfig& pools,
                                                                const VersionContentRef& ref, uint64_t max_bytes) {
  const std::string_view rel = trim_unicode_whitespace(ref.snapshot_rel);
  // An empty optional means there is nothing stored to read, which callers can tell from an empty
  // string, the content of an empty version.
  if (rel.empty()) return std::optional<std::string>();
  auto at = locate(data_root, pools, rel, ref.storage_pool_id);
  if (!at.ok()) return std::move(at).take_failure();
  struct stat st {};
  if (::stat(at->stored_file.c_str(), &st) != 0) return std::optional<std::string>();
  if (!at->delta) {
    auto source = FileContentSource::open(at->stored_file);
    if (!source.ok()) return std::move(source).take_failure();
    std::string out;
    // The smaller value is taken in 64 bits before narrowing, and the buffer never exceeds the
    // file: with a limit of 4096 and a 100-byte file, 100 bytes are allocated.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(max_bytes, static_cast<uint64_t>(st.st_size)));
    out.resize(want);
    auto n = read_fully(*source, 0, out.data(), want);
    if (!n.ok()) return std::move(n).take_failure();
    // Drops the unfilled tail if the file gave fewer bytes than `stat` promised.
    out.resize(*n);
    // Only the whole content can be checked; a shorter prefix is returned as read.
    if (max_bytes >= static_cast<uint64_t>(st.st_size)) {
      if (IoStatus checked = check_content(rel, expected_content_sha256(ref), out); !checked.ok()) {
        return std::move(checked).take_failure();
      }
    }
    return std::optional<std::string>(std::move(out));
  }
  auto dir = chunk_dir_of(rel, at->staged);
  if (!dir.has_value()) return failure(content_code_error(IoErrorKind::invalid_input, "bad_manifest_rel"));
  auto manifest = load_local_delta_manifest(at->stored_file);
  if (!manifest.ok()) return failure(unavailable(rel, manifest.error()));
  // The manifest's size stands for the content's length, as the stored file here is only the
  // manifest. For 10 MiB of content and a limit of 64 KiB, `m` is 64 KiB and the hash check below
  // is skipped.
  const uint64_t m = std::min(manifest->size, max_bytes);
  std::string out;
  // No range is requested for zero bytes. Empty content still reaches the check below, since any
  // limit covers a size of 0.
  if (m != 0) {
    auto range = read_manifest_range(at->content_root, *dir, at->stored_file, 0, m);
    if (!range.ok()) return failure(unavailable(rel, range.error()));
    out = std::move(range).value();
  }
  // Only the whole content can be checked; a shorter prefix is returned as read.
  if (max_bytes >= manifest->size) {
    if (IoStatus checked = check_content(rel, expected_content_sha256(ref), out); !checked.ok()) {
      return std::move(checked).take_failure();
    }
  }
  return std::optional<std::string>(std::move(out));
}

IoResult<std::string> delta_content_sha256(const fs::path& data_root, const HistoryStoragePoolsConfig& pools,
                                           const VersionContentRef& ref) {
  const std::string_view rel = trim_unicode_whitespace(ref.snapshot_rel);
  // Tested before anything is located, so a full snapshot's reference fails without touching its
  // file.
  if (!is_delta_ref(rel)) return failure(content_code_error(IoErrorKind::invalid_input, "invalid_input"));
  auto at = locate(data_root, pools, rel, ref.storage_pool_id);
  if (!at.ok()) return std::move(at).take_failure();
  auto dir = chunk_dir_of(rel, at->staged);
  if (!dir.has_value()) return failure(content_code_error(IoErrorKind::invalid_input, "bad_manifest_rel"));
  auto manifest = load_local_delta_manifest(at->stored_file);
  if (!manifest.ok()) return failure(unavailable(rel, manifest.error()));
  // Bounds the memory held at once to 64 MiB. Content of 150 MiB is hashed as pieces of 64, 64 and
  // 22 MiB, the last cut by the `std::min` below.
  constexpr uint64_t kPiece = uint64_t{64} << 20;
  Sha256 hash;
  for (uint64_t offset = 0; offset < manifest->size; offset += kPiece) {
    auto piece = read_manifest_range(at->content_root, *dir, at->stored_file, offset,
                                     std::min(kPiece, manifest->size - offset));
    if (!piece.ok()) return failure(unavailable(rel, piece.error()));
    // The loop asks only for ranges inside the manifest's size, so an empty piece means bytes are
    // missing; hashing on would give a digest of other content.
    if (piece->empty()) return failure(content_code_error(IoErrorKind::invalid_data, "version_content_unavailable"));
    hash.update(*piece);
  }
  // The digest is returned without being compared with the reference's own content hash. A
  // manifest of size 0 skips the loop and gives the SHA-256 of empty input.
  return hash.final_hex();
}

}  // namespace kelvo::history
