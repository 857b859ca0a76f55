#include "capture/version_content_store.h"

#include <span>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <system_error>

#include "analysis/document_font_names.h"
#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/create_dirs.h"
#include "core/group_commit.h"
#include "capture/capture_thumbnails.h"
#include "capture/checkpoint_decisions.h"
#include "capture/delta_capture.h"
#include "capture/linked_asset_hashes.h"
#include "capture/semantic_save_operations.h"
#include "core/data_paths.h"
#include "history/branches/new_version_branch.h"
#include "history/chunks/content_source.h"
#include "history/chunks/delta_materialise.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/documents/file_history.h"
#include "history/documents/file_lock_stripes.h"
#include "history/hooks/adapter_diff_hints.h"
#include "history/hooks/archive_hooks.h"
#include "history/versions/version_append.h"
#include "history/versions/version_paths.h"
#include "history/versions/version_retention.h"
#include "settings/app_preferences.h"
#include "settings/sections/delta_policy.h"

namespace kelvo::capture {

namespace fs = std::filesystem;
using history::LocalHistory;
using history::LocalHistoryVersion;

namespace {

constexpr size_t kCopyBlockBytes = 4u << 20;

IoError store_error(IoErrorKind kind, std::string_view code) {
  return IoError::with_message(kind, std::string(code));
}

struct SnapshotTarget {
  std::string rel;  // the version's snapshotRel
  fs::path abs;
};

// "Metadata/cloud_upload_staging/<drive>/<file>/<version>.bin" for the staged pool,
// else version_snapshot_rel_path under the pool's root.
IoResult<SnapshotTarget> snapshot_target(const AppState& state, const VersionPoolChoice& pool,
                                         const StoreVersionRequest& r) {
  SnapshotTarget t;
  t.rel = history::version_snapshot_rel_path(r.drive_id, r.file_name, r.version_id);
  if (pool.staged) {
    constexpr std::string_view kLocalRoot = "History/local";
    t.rel = "Metadata/cloud_upload_staging" + t.rel.substr(kLocalRoot.size());
    auto abs = resolve_data_path(state.root, t.rel);
    if (!abs.ok()) return std::move(abs).take_failure();
    t.abs = std::move(abs).value();
  } else {
    auto abs = history::history_rel_to_abs(pool.pool_root, t.rel);
    if (!abs.ok()) return std::move(abs).take_failure();
    t.abs = std::move(abs).value();
  }
  return t;
}

// Removes the written snapshot and fails unless its length on disk is `expected`.
IoStatus check_written_length(const fs::path& target, uint64_t expected) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return failure(IoError::from_errno(errno));
  if (static_cast<uint64_t>(st.st_size) == expected) return {};
  std::error_code ignored;
  fs::remove(target, ignored);
  return failure(store_error(IoErrorKind::invalid_data, "materialized_size_mismatch"));
}

// Streams `source` into a temporary file beside `target` (synced, or left to the
// caller's group sync), renames it over the target and checks the length; returns the
// bytes written. With `hashing` (a source over `source`) the content is read through
// it, each block hashed on a thread while the same buffer is written out: one read of
// the file both names and stores the bytes.
IoResult<uint64_t> write_snapshot(const AppState& state, history::ContentSource& source, const fs::path& target,
                                  history::HashingContentSource* hashing) {
  if (IoStatus dir = create_dir_all(target.parent_path()); !dir.ok()) return std::move(dir).take_failure();
  fs::path temp;
  auto fd = history::create_temp_beside(target, temp);
  if (!fd.ok()) return std::move(fd).take_failure();
  const auto fail = [&](IoError e) -> IoResult<uint64_t> {
    ::close(*fd);
    std::error_code ignored;
    fs::remove(temp, ignored);
    return failure(std::move(e));
  };
  uint64_t total = 0;
  if (auto whole = source.contiguous()) {
    if (!whole->empty()) {
      if (IoStatus w = write_all(*fd, *whole); !w.ok()) return fail(std::move(w).error());
    }
    total = whole->size();
  } else {
    // Two buffers: while one is written out (and hashed behind), the next block is read
    // into the other.
    std::unique_ptr<char[]> buffers[2] = {std::make_unique_for_overwrite<char[]>(kCopyBlockBytes),
                                          hashing ? std::make_unique_for_overwrite<char[]>(kCopyBlockBytes) : nullptr};
    for (size_t block = 0;; ++block) {
      char* buffer = buffers[hashing ? block % 2 : 0].get();
      auto n = hashing ? hashing->read_at_hashing_behind(total, buffer, kCopyBlockBytes)
                       : source.read_at(total, buffer, kCopyBlockBytes);
      if (!n.ok()) return fail(std::move(n).error());
      if (*n == 0) break;
      if (IoStatus w = write_all(*fd, std::string_view(buffer, *n)); !w.ok()) return fail(std::move(w).error());
      total += *n;
    }
  }
  const Durability durability = write_durability(state, target.parent_path());
  if (IoStatus done = history::finish_temp_file(*fd, temp, target, durability); !done.ok())
    return std::move(done).take_failure();
  if (IoStatus len = check_written_length(target, total); !len.ok()) return std::move(len).take_failure();
  return total;
}

// What the capture reads from the content (or its head): font names, the linked
// assets with their hashes, adapter hints and the semantic operations against the
// prior content.
void enrich_version(const AppState& state, const StoreVersionRequest& r, LocalHistoryVersion& v,
                    std::string_view content, const std::optional<history::SemanticOperations>& newest_ops,
                    const std::optional<std::string>& prior) {
  const uint64_t font_bytes =
      analysis::is_pdf_document(content, r.file_name) ? kPdfFontScanBytes : kFontScanHeadBytes;
  const std::string_view font_head = content.substr(0, std::min<uint64_t>(content.size(), font_bytes));
  std::optional<std::vector<std::string>> fonts = version_fonts_snapshot(r.file_name, font_head);
  std::optional<std::vector<history::LinkedAssetInfo>> assets =
      capture_linked_assets(state, r.drive_id, r.file_name, content, fonts.value_or(std::vector<std::string>()));
  std::optional<history::SemanticOperations> hints;
  if (const auto* analysis = state.services ? state.services->find<history::AdapterHintAnalysis>() : nullptr) {
    hints = analysis->compute_adapter_diff_hints(r.file_name, content, fonts, assets, newest_ops);
  }
  if (fonts) v.fonts_snapshot = std::move(*fonts);
  if (assets) v.linked_assets = std::move(*assets);
  if (auto ops = compute_semantic_operations(r.file_name, content, std::move(hints), prior)) {
    v.semantic_operations = std::move(*ops);
  }
}

// What the store reads of the file's history before it stores (the handle holds the
// file's stripe): the opened-from parent seeded into the document, the newest
// version's semantic operations and the prior content.
// The prior content is read (materialised from the stored versions, each checked
// against its hash) on a thread of its own while the new content is stored: it reads
// only what is stored and the document, which the store leaves as it is until the
// prior is taken. Destroying the context waits for that read.
struct StoreContext {
  std::optional<history::SemanticOperations> newest_ops;
  std::future<std::optional<std::string>> prior_read;
  std::optional<std::string> prior;

  const std::optional<std::string>& take_prior() {
    if (prior_read.valid()) prior = prior_read.get();
    return prior;
  }
};

StoreContext begin_store(const AppState& state, const StoreVersionRequest& r, history::FileHistory& h) {
  StoreContext out;
  (void)checkpoint_parent_from_open_context(state, h, r.now_ms);
  // The newest version is among a partial handle's (each one it does not hold is older).
  out.newest_ops = newest_version_semantic_operations(h.newest().versions);
  // The prior content is read only for a file whose semantic operations compare with it
  // and that has a version to read it from: a new file's capture starts no thread.
  if (semantic_operations_read_prior(r.file_name) && h.version_count() != 0) {
    // A partial handle's newest versions settle it where their first candidate yields
    // (read here, on this thread); otherwise the handle completes and the whole
    // document is asked, the version tried passed over.
    std::string tried;
    if (h.partial()) {
      out.prior = checkpoint_prior_from_newest(state, r.pools, h.newest(), r.drive_id, r.file_name, tried);
      if (out.prior) return out;
    }
    const LocalHistory& doc = h.doc();
    auto read = [&state, &r, &doc, tried = std::move(tried)] {
      return checkpoint_needs_prior(state, r.pools, doc, r.drive_id, r.file_name, tried);
    };
    try {
      out.prior_read = std::async(std::launch::async, read);
    } catch (const std::system_error&) {
      out.prior = read();  // no thread to be had: read here, before the store
    }
  }
  return out;
}

// The full-snapshot road: `content` copied into the chosen pool.
IoResult<LocalHistoryVersion> store_snapshot(const AppState& state, const StoreVersionRequest& r,
                                             history::ContentSource& content, std::string content_hash,
                                             history::HashingContentSource* hashing = nullptr) {
  const VersionPoolChoice pool = select_version_storage_pool(state, r.pools);
  auto target = snapshot_target(state, pool, r);
  if (!target.ok()) return std::move(target).take_failure();
  auto written = write_snapshot(state, content, target->abs, hashing);
  if (!written.ok()) return std::move(written).take_failure();
  return new_local_version(r.version_id, r.now_ms, r.reason, r.risk_detail, *written, std::move(target->rel),
                           "snapshot", pool, std::move(content_hash));
}

// Branch, parent, thumbnail; the version into the document, newest first, retention.
// The version as the document keeps it (an older entry's marks merged in).
// Through the handle's tracked edits (file_history.h) where they can go: a long
// history's save then passes over only the new version.
LocalHistoryVersion finish_version(const AppState& state, const StoreVersionRequest& r, history::FileHistory& h,
                                   LocalHistoryVersion v, std::string_view thumb_content) {
  if (r.saved_at_ms != 0) v.saved_at_ms = r.saved_at_ms;
  // A partial handle reaches here only where its newest versions settle the branch,
  // its head and the opened-from parent (capture_into's check); others complete.
  history::new_version_fill_branch(state.root, h.newest(), v);
  if (auto parent = history::version_default_parent(state.root, h.newest(), v)) {
    LocalHistory* into = nullptr;
    if (parent->needs_placeholder) {
      // Looked for again in the document to change: a partial handle's whole one may hold it.
      into = &h.edit();
      parent->needs_placeholder = std::none_of(into->versions.begin(), into->versions.end(),
                                               [&](const LocalHistoryVersion& e) { return e.id == parent->id; });
    }
    history::version_apply_default_parent(into, v, *parent);
  }
  h.edit_fields([&](LocalHistory& fields) {
    checkpoint_write_thumbnails(state, r.pools, fields, r.drive_id, r.file_name, v, thumb_content);
  });
  h.upsert_version_newest_first(v);
  const history::RetentionSettings retention = history::retention_settings_load(state.root);
  // Tracked edits leave unique ids; newest first, such a list is kept as it is.
  const auto newer = [](const LocalHistoryVersion& a, const LocalHistoryVersion& b) {
    return a.timestamp_ms > b.timestamp_ms;
  };
  const bool all_kept = h.edits_tracked() &&
                        history::retention_keeps_every_version(retention, h.version_count()) &&
                        std::is_sorted(h.newest().versions.begin(), h.newest().versions.end(), newer);
  if (!all_kept) {
    LocalHistory& doc = h.edit();
    // As local_history_apply_retention, with the settings loaded once above.
    doc.versions = history::retention_apply(std::move(doc.versions), retention, now_ms(), v.id);
  }
  for (const LocalHistoryVersion& kept : h.newest().versions) {
    if (kept.id == v.id) return kept;
  }
  return v;
}

// The one-operation form of a store: the handle opened, the content stored, the
// document committed, then the thumbnail job queued.
template <class Store>
IoResult<LocalHistoryVersion> store_and_commit(const AppState& state, const StoreVersionRequest& r,
                                               const std::optional<fs::path>& source_path, Store&& store,
                                               const std::optional<history::FileContentStamp>* hashed_stamp = nullptr) {
  auto opened = history::FileHistory::open_for_write(state, r.drive_id, history::FileKey::of(r.file_name));
  if (!opened.ok()) return std::move(opened).take_failure();
  auto stored = store(*opened);
  if (!stored.ok()) return stored;
  if (auto committed = opened->commit(r.pools); !committed.ok()) return std::move(committed).take_failure();
  opened->release();
  queue_stored_version_thumbnail(state, r, *stored, source_path,
                                 hashed_stamp ? *hashed_stamp : std::optional<history::FileContentStamp>());
  return stored;
}

// How much of a source file's head the capture-time analysis reads: the whole analysis
// share when the adapter hints or the semantic comparison read it, else only what the
// font scan (all of a PDF up to kPdfFontScanBytes) and the capture-time thumbnail read.
uint64_t analysis_head_bytes(const AppState& state, std::string_view file_name) {
  const uint64_t fonts = analysis::is_pdf_document({}, file_name) ? kPdfFontScanBytes : kFontScanHeadBytes;
  if (semantic_operations_read_prior(file_name)) return std::max(kAnalysisHeadBytes, fonts);
  if (state.services && state.services->find<history::AdapterHintAnalysis>()) return std::max(kAnalysisHeadBytes, fonts);
  return std::max<uint64_t>(fonts, capture_thumbnail_head_bytes(file_name));
}

// The other reader's hash of the file (hash_read_beside.h), when it comes within
// `patience` and was read from a file of exactly `opened`'s stamp; otherwise the file
// hashed here. The store holds the history's locks meanwhile: it never waits for a
// slow reader (an upload over a slow link) longer than it took to store the file.
IoResult<std::string> hash_read_beside_or_own(const HashedReadFuture& beside, const history::FileContentStamp& opened,
                                              history::ContentSource& source, std::chrono::steady_clock::duration patience) {
  if (beside.wait_for(patience) == std::future_status::ready) {
    const std::optional<HashedRead>& read = beside.get();
    if (read && read->stamp == opened && read->sha256.size() == 64) return read->sha256;
  }
  return content_hash_hex(source);
}

DeltaVersionInput delta_input(const StoreVersionRequest& r, std::string content_hash) {
  return DeltaVersionInput{r.drive_id, r.file_name, r.version_id, r.now_ms, r.reason, r.risk_detail, r.pools,
                           std::move(content_hash)};
}

// The delta chain of the handle's whole document: a partial handle's summary knows it.
size_t delta_chain_of(history::FileHistory& h) {
  if (const std::optional<uint32_t> chain = h.partial_delta_chain()) return *chain;
  return delta_chain_length(h.doc().versions);
}

// Whether the store tries the delta road for `content_bytes` of `r`'s file: the drive's
// policy (its size and extension rules) and the delta chain allow it.
bool delta_road_tried(const AppState& state, const StoreVersionRequest& r, size_t chain, uint64_t content_bytes) {
  const DeltaPreferences policy = effective_delta_policy_for_drive(state, r.drive_id);
  return delta_attempt_allowed(policy.full_snapshot_every_n_versions, chain) &&
         decide_delta_storage(policy, DeltaRoad::local_history, content_bytes, r.file_name) ==
             DeltaDecision::store_delta;
}

// The delta road when the drive's policy and the delta chain allow it; none otherwise.
std::optional<LocalHistoryVersion> try_delta(const AppState& state, const StoreVersionRequest& r, size_t chain,
                                             history::ContentSource& content, uint64_t content_bytes,
                                             const std::string& content_hash,
                                             history::HeldBytesDigest* digest = nullptr) {
  const DeltaPreferences policy = effective_delta_policy_for_drive(state, r.drive_id);
  if (!delta_attempt_allowed(policy.full_snapshot_every_n_versions, chain)) {
    return std::nullopt;
  }
  return write_delta_version_entry(state, delta_input(r, content_hash), content, content_bytes, digest);
}

}  // namespace

namespace {

IoResult<LocalHistoryVersion> store_bytes_into(const AppState& state, history::FileHistory& h,
                                               const StoreVersionRequest& r, std::string_view content) {
  StoreContext context = begin_store(state, r, h);
  const std::string hash = r.content_hash ? *r.content_hash : content_hash_hex(content);

  history::MemoryContentSource source(content);
  std::optional<LocalHistoryVersion> v = try_delta(state, r, delta_chain_of(h), source, content.size(), hash);
  if (!v) {
    auto stored = store_snapshot(state, r, source, hash);
    if (!stored.ok()) return std::move(stored).take_failure();
    v = std::move(stored).value();
  }
  enrich_version(state, r, *v, content, context.newest_ops, context.take_prior());
  return finish_version(state, r, h, std::move(*v), content);
}

IoResult<LocalHistoryVersion> store_file_into(const AppState& state, history::FileHistory& h,
                                              const StoreVersionRequest& r, history::FileContentSource& source,
                                              std::optional<history::FileContentStamp>* hashed_stamp) {
  if (hashed_stamp) hashed_stamp->reset();
  StoreContext context = begin_store(state, r, h);
  const auto store_began = std::chrono::steady_clock::now();

  auto opened_stamp = source.stamp();
  if (!opened_stamp.ok()) return std::move(opened_stamp).take_failure();
  const uint64_t size = opened_stamp->size;
  // The capture's hash holds only for the file it read: not for one replaced since.
  // Without it the file is hashed while it is stored.
  const bool hash_known = r.content_hash && r.content_hash_stamp && *r.content_hash_stamp == *opened_stamp;
  const bool hash_from_reader = !hash_known && r.content_hash_beside.valid();
  // Otherwise the file is hashed from the store's own read, so it is read once and the
  // hash names the bytes read: a full snapshot hashes each block it writes, the delta
  // road each piece it cuts, from the buffer the piece is hashed and written from.
  const bool must_hash = !hash_known && !hash_from_reader;
  const bool delta_tried = must_hash && delta_road_tried(state, r, delta_chain_of(h), size);
  std::optional<history::HashingContentSource> hashing;
  std::optional<history::HeldBytesDigest> digest;
  // The analysis reads only the head (the whole file when it is no longer).
  const uint64_t head_bytes = std::min<uint64_t>(size, analysis_head_bytes(state, r.file_name));
  // The delta road's digest keeps the head as it hashes it: the very bytes named.
  if (must_hash && delta_tried) digest.emplace(source).keep_head(head_bytes);
  if (must_hash && !delta_tried) hashing.emplace(source);
  const std::string known_hash = hash_known ? *r.content_hash : std::string();

  std::optional<LocalHistoryVersion> v =
      try_delta(state, r, delta_chain_of(h), source, size, known_hash, digest ? &*digest : nullptr);
  std::string head;
  if (v && digest) {
    auto computed = digest->finish();
    if (!computed.ok()) return std::move(computed).take_failure();
    v->content_hash = std::move(computed).value();
    head = digest->take_head();
  }
  if (!v) {
    // The delta road failed: the snapshot hashes what it writes.
    if (digest) hashing.emplace(source);
    history::ContentSource& read = hashing ? static_cast<history::ContentSource&>(*hashing) : source;
    auto stored = store_snapshot(state, r, read, known_hash, hashing ? &*hashing : nullptr);
    if (!stored.ok()) return std::move(stored).take_failure();
    v = std::move(stored).value();
    if (hashing) {
      auto computed = hashing->finish();
      if (!computed.ok()) return std::move(computed).take_failure();
      v->content_hash = std::move(computed).value();
    }
  }
  // Saved when the file stored was last written (unless the caller knew better).
  if (opened_stamp->mtime_ns > 0) v->saved_at_ms = static_cast<uint64_t>(opened_stamp->mtime_ns / 1'000'000);
  if (hash_from_reader) {
    auto computed = hash_read_beside_or_own(r.content_hash_beside, *opened_stamp, source,
                                            std::chrono::steady_clock::now() - store_began);
    if (!computed.ok()) return std::move(computed).take_failure();
    v->content_hash = std::move(computed).value();
  }
  // Written to while it was stored: the stored bytes may not be the hashed ones.
  if (auto after = source.stamp(); !after.ok() || *after != *opened_stamp) v->content_hash.reset();
  if (hashed_stamp && v->content_hash) *hashed_stamp = *opened_stamp;
  // Otherwise read from the file already open, so a file replaced meanwhile is not analysed.
  if (head.size() != head_bytes) {
    head.assign(head_bytes, '\0');
    auto got = history::read_fully(source, 0, head.data(), head.size());
    if (!got.ok()) return std::move(got).take_failure();
    head.resize(*got);
  }
  enrich_version(state, r, *v, head, context.newest_ops, context.take_prior());
  return finish_version(state, r, h, std::move(*v), head);
}

// A failed store leaves the document as it found it: the opened-from parent it may
// have seeded (appended at the end) goes again. `held` is the count before
// (version_count: a seed completes a partial handle, whose whole list then has it).
IoResult<LocalHistoryVersion> without_seeds_on_failure(history::FileHistory& h, size_t held,
                                                       IoResult<LocalHistoryVersion> stored) {
  if (!stored.ok() && h.version_count() > held) h.edit().versions.resize(held);
  return stored;
}

}  // namespace

IoResult<LocalHistoryVersion> store_version_from_bytes(const AppState& state, history::FileHistory& h,
                                                       const StoreVersionRequest& r, std::string_view content) {
  const size_t held = h.version_count();
  return without_seeds_on_failure(h, held, store_bytes_into(state, h, r, content));
}

IoResult<LocalHistoryVersion> store_version_from_file(const AppState& state, history::FileHistory& h,
                                                      const StoreVersionRequest& r, const fs::path& source_path) {
  auto source = history::FileContentSource::open(source_path);
  if (!source.ok()) return std::move(source).take_failure();
  return store_version_from_source(state, h, r, *source);
}

namespace {

// record_local_version_from_file's store: the file opened once, its hashed stamp kept for
// the thumbnail job.
IoResult<LocalHistoryVersion> store_file_keeping_stamp(const AppState& state, history::FileHistory& h,
                                                       const StoreVersionRequest& r, const fs::path& source_path,
                                                       std::optional<history::FileContentStamp>& hashed_stamp) {
  auto source = history::FileContentSource::open(source_path);
  if (!source.ok()) return std::move(source).take_failure();
  return store_version_from_source(state, h, r, *source, &hashed_stamp);
}

}  // namespace

IoResult<LocalHistoryVersion> store_version_from_source(const AppState& state, history::FileHistory& h,
                                                        const StoreVersionRequest& r,
                                                        history::FileContentSource& source,
                                                        std::optional<history::FileContentStamp>* hashed_stamp) {
  const size_t held = h.version_count();
  return without_seeds_on_failure(h, held, store_file_into(state, h, r, source, hashed_stamp));
}

void queue_stored_version_thumbnail(const AppState& state, const StoreVersionRequest& r,
                                    const LocalHistoryVersion& version,
                                    const std::optional<fs::path>& source_path,
                                    const std::optional<history::FileContentStamp>& hashed_stamp,
                                    std::shared_ptr<const previews::VersionThumbDrawing> drawing) {
  checkpoint_enqueue_thumbnail_job(state, r.drive_id, r.file_name, version, source_path, hashed_stamp,
                                   std::move(drawing));
}

IoResult<LocalHistoryVersion> record_local_version_from_bytes(const AppState& state, const StoreVersionRequest& r,
                                                              std::string_view content) {
  return store_and_commit(state, r, std::nullopt,
                          [&](history::FileHistory& h) { return store_version_from_bytes(state, h, r, content); });
}

IoResult<LocalHistoryVersion> record_local_version_from_file(const AppState& state, const StoreVersionRequest& r,
                                                             const fs::path& source_path) {
  std::optional<history::FileContentStamp> hashed_stamp;
  return store_and_commit(
      state, r, source_path,
      [&](history::FileHistory& h) { return store_file_keeping_stamp(state, h, r, source_path, hashed_stamp); },
      &hashed_stamp);
}

bool cloud_primary_storage_enabled(const fs::path& data_root) {
  const CloudHistoryPreferences cloud = app_preferences_load(data_root).cloud_history;
  return cloud.enabled && cloud.cloud_primary_storage;
}

IoResult<std::string> read_file_head(const fs::path& path, uint64_t max) {
  auto source = history::FileContentSource::open(path);
  if (!source.ok()) return std::move(source).take_failure();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failure(IoError::from_errno(errno));
  std::string out;
  out.resize(std::min<uint64_t>(max, static_cast<uint64_t>(st.st_size)));
  auto n = history::read_fully(*source, 0, out.data(), out.size());
  if (!n.ok()) return std::move(n).take_failure();
  out.resize(*n);
  return out;
}

std::optional<history::SemanticOperations> newest_version_semantic_operations(
    std::span<const LocalHistoryVersion> versions) {
  const LocalHistoryVersion* newest = nullptr;
  for (const LocalHistoryVersion& v : versions) {
    if (newest == nullptr || v.timestamp_ms >= newest->timestamp_ms) newest = &v;
  }
  if (newest == nullptr || !newest->semantic_operations) return std::nullopt;
  return *newest->semantic_operations;
}

}  // namespace kelvo::capture
