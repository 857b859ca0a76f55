/*
 * Turns a local file into chunks, a manifest, a head and a pointer on a WebDAV server.
 * delta_drive_commit first settles the cases that do not apply, then plans the chunking, uploads
 * the chunks and builds the manifest in memory. It then calls store_manifest, store_head and
 * store_pointer in that order, so the manifest has been read back and checked before a head or
 * pointer names it. The three share a Commit, which carries the connection details and turns a
 * failed check into a reported error. The file's own place on the server is written last, so an
 * earlier failure leaves it as it was.
 */
#include "webdav/delta/delta_drive_commit.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "activity/activity_log.h"
#include "base/json.h"
#include "base/random_uuid.h"
#include "base/utf8.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/chunking_choice.h"
#include "history/chunks/content_source.h"
#include "history/chunks/delta_manifest.h"
#include "settings/sections/delta_policy.h"
#include "webdav/delta/delta_documents.h"
#include "webdav/delta/delta_file_ids.h"
#include "webdav/delta/remote_chunking_choice.h"
#include "webdav/delta/remote_chunks.h"
#include "webdav/delta/remote_collections.h"
#include "webdav/delta/remote_verify_report.h"
#include "webdav/delta/webdav_target.h"
#include "webdav/webdav_namespace.h"
#include "webdav/webdav_transfers.h"

namespace kelvo::webdav {
namespace {

// The last component of the local path when it is valid UTF-8, else "".
std::string file_name_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // The name goes into JSON documents and activity records, where text has to be UTF-8; a name in
  // another encoding is left out rather than failing the commit.
  return is_valid_utf8(name) ? name : std::string();
}

template <typename T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Inner slashes stay: "/A/b.psd/" becomes "A/b.psd". A path of slashes alone becomes empty, which
// delta_drive_commit refuses as invalid_path.
std::string trimmed_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

// The fraction is cut off, so 1 byte of 3 gives 33. An empty file counts as 100, which avoids
// dividing by zero, and the clamp keeps the value in a range the cast to an integer can hold.
uint64_t ratio_pct(uint64_t uploaded, uint64_t size) {
  if (size == 0) return 100;
  const double pct = static_cast<double>(uploaded) / static_cast<double>(size) * 100.0;
  return static_cast<uint64_t>(std::clamp(pct, 0.0, 4294967295.0));
}

// One commit's state: what every step needs to talk to the server and report.
struct Commit {
  const AppState& state;
  const Drive& drive;
  const WebDavTarget& t;
  std::string file_name;

  IoError verify_failed(std::string_view stage, std::string_view manifest_id) const {
    return report_delta_remote_verify_failed(state, drive, file_name, stage, manifest_id);
  }
  IoResult<std::string> get(const std::string& path, uint64_t cap) const {
    return webdav_get_bytes_capped(t.server_url, t.mount_point, path, t.username, t.password, cap);
  }
  IoStatus put(const std::string& path, std::string_view bytes) const {
    return webdav_put_bytes(t.server_url, t.mount_point, path, t.username, t.password, bytes);
  }
  // The result is dropped because this is tidying up: a failed delete must not hide the outcome
  // the caller is about to return.
  void remove(const std::string& path) const {
    (void)webdav_delete(t.server_url, t.mount_point, path, t.username, t.password);
  }
};

bool too_large(const IoError& e) { return io_error_code(e) == "file_too_large"; }

// PUT, read back and check the manifest; a failed read-back deletes it.
IoStatus store_manifest(const Commit& c, const history::LocalDeltaManifest& manifest) {
  const std::string bytes = history::write_local_delta_manifest_json(manifest);
  // rebuild_delta_file reads a manifest with the same cap, so a larger one could be stored but not
  // read again.
  if (bytes.size() > kDeltaManifestMaxBytes)
    return failure(IoError::with_message(IoErrorKind::invalid_data, "manifest_too_large"));
  const std::string path = delta_manifest_path(manifest.file_id, manifest.manifest_id);
  auto put = c.put(path, bytes);
  if (!put.ok()) return put;
  // The cap is the exact length sent: a longer answer comes back as file_too_large, and a shorter
  // one is caught by the size comparison below.
  auto got = c.get(path, bytes.size());
  if (!got.ok()) {
    c.remove(path);
    if (too_large(got.error())) return failure(c.verify_failed(kStageManifestGetLen, manifest.manifest_id));
    return failure(std::move(got).error());
  }
  if (got->size() != bytes.size()) {
    c.remove(path);
    return failure(c.verify_failed(kStageManifestGetLen, manifest.manifest_id));
  }
  auto parsed = history::parse_cloud_manifest_bytes(*got);
  if (!parsed.ok()) {
    c.remove(path);
    return failure(std::move(parsed).error());
  }
  // Equal length does not prove equal content, so the parsed manifest is compared as a whole with
  // the one in memory.
  if (!(*parsed == manifest)) {
    c.remove(path);
    return failure(c.verify_failed(kStageManifest, manifest.manifest_id));
  }
  return {};
}

// Points the file's head at the manifest: PUT to a temporary name and MOVE over the
// head (or, when the server refuses the MOVE, PUT the head itself), then read back.
IoStatus store_head(const Commit& c, std::string_view file_id, std::string_view manifest_id) {
  const std::string bytes = delta_head_json(manifest_id);
  const std::string head = delta_head_path(file_id);
  const std::string tmp = head + ".tmp";
  // The old head stays in place while the new text is being uploaded, so an interrupted upload
  // damages the temporary file and not the head.
  auto put = c.put(tmp, bytes);
  if (!put.ok()) return put;
  auto moved = webdav_move(c.t.server_url, c.t.mount_point, tmp, head, c.t.username, c.t.password);
  if (!moved.ok()) {
    auto direct = c.put(head, bytes);
    if (!direct.ok()) {
      c.remove(tmp);
      return direct;
    }
  }
  auto got = c.get(head, kDeltaSmallDocumentMaxBytes);
  // After a successful MOVE the temporary name is gone. It is left over when the head was written
  // directly, and is then removed whether or not the read-back worked.
  if (!moved.ok()) c.remove(tmp);
  if (!got.ok()) {
    if (too_large(got.error())) return failure(c.verify_failed(kStageHeadGetLen, manifest_id));
    return failure(std::move(got).error());
  }
  if (got->size() != bytes.size()) return failure(c.verify_failed(kStageHeadGetLen, manifest_id));
  auto parsed = json_deserialize_single_root(*got);
  if (!parsed.ok()) return std::move(parsed).take_failure();
  auto named = delta_head_manifest_id(*parsed);
  if (!named) return failure(c.verify_failed(kStageHeadJson, manifest_id));
  // The hash check comes on top of the comparison: a manifest_id that is itself no hash would
  // otherwise match its own copy.
  if (*named != manifest_id || !history::is_valid_chunk_hash(*named))
    return failure(c.verify_failed(kStageHeadManifestId, manifest_id));
  return {};
}

// Replaces the file on the server by its pointer document and reads it back.
IoStatus store_pointer(const Commit& c, const std::string& remote_path, const DeltaPointer& pointer,
                       const std::optional<std::string>& expected_etag) {
  const std::string bytes = delta_pointer_json(pointer);
  // read_rebuild_pointer refuses a text over this limit, so a longer pointer would stand for a
  // file that cannot be rebuilt.
  if (bytes.size() > kDeltaSmallDocumentMaxBytes)
    return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_input"));
  // With an ETag the server replaces the file only while it is still the version the caller knew;
  // without one the PUT overwrites whatever is there.
  IoStatus put = expected_etag ? webdav_put_conditional(c.t.server_url, c.t.mount_point, remote_path, c.t.username,
                                                         c.t.password, bytes, *expected_etag, false)
                               : c.put(remote_path, bytes);
  if (!put.ok()) return put;
  auto got = c.get(remote_path, kDeltaSmallDocumentMaxBytes);
  if (!got.ok()) {
    if (too_large(got.error())) return failure(c.verify_failed(kStagePointerGetLen, pointer.manifest_id));
    return failure(std::move(got).error());
  }
  if (got->size() != bytes.size()) return failure(c.verify_failed(kStagePointerGetLen, pointer.manifest_id));
  auto parsed = json_deserialize_single_root(*got);
  if (!parsed.ok()) return std::move(parsed).take_failure();
  if (!delta_pointer_matches(*parsed, pointer)) return failure(c.verify_failed(kStagePointer, pointer.manifest_id));
  return {};
}

void report_choice(const AppState& state, const Drive& drive, std::string_view remote_path, std::string_view file_id,
                   const RemoteAutoChunkingChoice& choice) {
  nlohmann::json meta = {{"driveId", drive.id},
                         {"remotePath", std::string(remote_path)},
                         {"fileId", std::string(file_id)},
                         {"chosen", std::string(history::chunking_mode_report_text(choice.chosen))},
                         {"fixedNewBytes", or_null(choice.fixed_new_bytes)},
                         {"cdcNewBytes", or_null(choice.cdc_new_bytes)},
                         {"fileSize", choice.content_bytes},
                         {"evalMs", choice.evaluation_ms},
                         {"cdcEvalSkipped", choice.reason},
                         {"scope", "remote"}};
  activity_log_append_best_effort(state.root, "delta.chunking_mode.auto_selected", std::move(meta));
}

}  // namespace

// The false results come before the first collection is made on the server, so a file that is to
// be stored whole leaves no delta documents behind. The stamp taken at the start fixes size and
// mtime for the manifest and the pointer, and is compared with a second stamp once the chunks are
// up.
IoResult<bool> delta_drive_commit(const AppState& state, const DeltaDriveCommitRequest& request) {
  const Drive& drive = *request.drive;
  if (drive.type != "webdav") return false;
  auto target = webdav_target_for_drive(drive, request.password);
  if (!target.ok()) return std::move(target).take_failure();

  auto source = history::FileContentSource::open(request.local_path);
  if (!source.ok()) return std::move(source).take_failure();
  auto stamp = source->stamp();
  if (!stamp.ok()) return std::move(stamp).take_failure();
  const uint64_t size = stamp->size;
  // Whole seconds, rounded down: 1500000000999999999 ns gives 1500000000. A time before 1970 is
  // stored as 0.
  const int64_t mtime = stamp->mtime_ns < 0 ? 0 : stamp->mtime_ns / 1000000000;
  if (decide_delta_storage(request.policy, DeltaRoad::webdav_upload, size, request.local_path.string()) !=
      DeltaDecision::store_delta)
    return false;

  const std::string remote_path = trimmed_path(request.remote_path);
  if (remote_path.empty()) return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_path"));
  auto file_id = delta_file_id_for(state, delta_file_id_key(drive.id, remote_path));
  if (!file_id.ok()) return std::move(file_id).take_failure();
  if (!*file_id) return false;
  const std::string& id = **file_id;
  if (!is_uuid_v4(id)) return failure(IoError::with_message(IoErrorKind::invalid_data, "invalid_input"));

  Commit c{state, drive, *target, file_name_of(request.local_path)};
  RemoteCollections collections;
  // Parents come before their children, since WebDAV's MKCOL does not create missing parents. The
  // same collections object is handed on to the chunk upload below.
  for (const std::string& dir :
       {std::string("_delta"), std::string(kRemoteObjectsDir), std::string("_delta/manifests"), delta_manifest_dir(id),
        std::string("_delta/heads")}) {
    auto made = ensure_remote_collections(*target, dir, collections);
    if (!made.ok()) return std::move(made).take_failure();
  }

  auto selection = choose_chunking_mode_auto_remote(request.policy.chunking_mode, *source, size, id, *target,
                                          *state.services->clock);
  if (!selection.ok()) return std::move(selection).take_failure();
  if (selection->choice) report_choice(state, drive, remote_path, id, *selection->choice);

  // The chunks of the file's previous manifest, checked in full when a manifest of
  // the file first named them: found by their size instead of read back.
  std::unordered_map<std::string_view, uint64_t> known;
  if (selection->previous) {
    // The keys are views of the hashes held by selection->previous, so selection must stay alive
    // and unchanged until the upload is done. For a hash that occurs twice, emplace keeps the
    // first size.
    for (const history::ChunkEntry& e : selection->previous->chunks) known.emplace(e.hash, e.size);
  }
  // The context points at locals of this function and is also the way back for results: the
  // upload's counters are read from it for the activity record.
  RemoteChunkUploadContext ctx;
  ctx.target = &*target;
  ctx.state = &state;
  ctx.drive = &drive;
  ctx.file_name = c.file_name;
  ctx.collections = &collections;
  ctx.known = &known;
  auto chunks = stream_chunks_to_remote(*source, selection->plan, ctx, request.parallel_chunks);
  if (!chunks.ok()) return std::move(chunks).take_failure();
  // The objects were checked against the bytes read, named by the plan's hashes: the
  // file must be as it was planned, or the manifest would name other content.
  auto after = source->stamp();
  if (!after.ok()) return std::move(after).take_failure();
  if (!(*after == *stamp))
    return failure(IoError::with_message(IoErrorKind::invalid_data, "delta_write_verify_failed"));

  history::LocalDeltaManifest manifest;
  manifest.file_id = id;
  manifest.size = size;
  manifest.mtime = mtime;
  manifest.chunks = std::move(chunks).value();
  manifest.chunking_mode = selection->plan.mode;
  manifest.meta.original_name_hint = c.file_name;
  // Computed after the chunks were moved into the manifest, since it reads them there. The name
  // hint and the chunking mode are not passed in, so they do not affect the id.
  manifest.manifest_id = history::local_delta_manifest_id(id, size, mtime, manifest.chunks);
  // A file that changed while it was read gives a manifest that does not add up: it
  // is refused here, before anything names it.
  auto checked = history::verify_local_delta_manifest(manifest);
  if (!checked.ok()) return std::move(checked).take_failure();

  auto stored = store_manifest(c, manifest);
  if (!stored.ok()) return std::move(stored).take_failure();
  auto head = store_head(c, id, manifest.manifest_id);
  if (!head.ok()) return std::move(head).take_failure();
  const DeltaPointer pointer{id, manifest.manifest_id, size, mtime, c.file_name};
  // This step replaces the file's own content on the server. If it fails, the head already names
  // the new manifest, and nothing is rolled back.
  auto pointed = store_pointer(c, remote_path, pointer, request.expected_etag);
  if (!pointed.ok()) return std::move(pointed).take_failure();

  // ratioPct sets the bytes sent against the whole file: 250 of 1000 gives 25.
  nlohmann::json meta = {{"mode", "delta_drive"},
                         {"driveId", drive.id},
                         {"driveName", drive.name},
                         {"fileName", c.file_name},
                         {"fileSize", size},
                         {"chunksTotal", manifest.chunks.size()},
                         {"chunksUploaded", ctx.chunks_uploaded},
                         {"chunksConfirmed", ctx.chunks_confirmed},
                         {"bytesUploadedApprox", ctx.bytes_uploaded},
                         {"fullEquivalent", size},
                         {"ratioPct", ratio_pct(ctx.bytes_uploaded, size)},
                         {"manifestId", manifest.manifest_id}};
  activity_log_append_best_effort(state.root, "delta.drive.commit", std::move(meta));
  return true;
}

}  // namespace kelvo::webdav
