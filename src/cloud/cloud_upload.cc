/*
 * Carries one stored history version to the service in a fixed order: init, PUTs to the signed
 * addresses the plan names, complete, then a metadata patch when there is something to patch. One
 * long function drives this, while the helpers before it settle the stable file id, open the
 * stored file, fill in metadata defaults and do each PUT. Two kinds of content share the path,
 * told apart by the stored name's ending: a single file, or chunks listed by a manifest. A failed
 * step returns its error code at once, so no later request goes out.
 */
#include "cloud/cloud_upload.h"

#include "base/json_object_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "base/json.h"
#include "base/record_kit/record_io.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/url_encoding.h"
#include "base/atomic_file.h"
#include "cloud/cloud_errors.h"
#include "cloud/cloud_requests.h"
#include "cloud/device_identity.h"
#include "cloud/upload_answers.h"
#include "history/chunks/chunk_verify.h"
#include "base/sha256.h"
#include "history/chunks/version_content.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_history.h"
#include "history/documents/file_key.h"
#include "history/location/cloud_upload_content.h"
#include "history/location/stable_file_id_text.h"
#include "history/location/stable_file_ids.h"
#include "history/opened_copies/open_context.h"
#include "history/location/storage_pool_resolution.h"
#include "history/location/storage_pools_config.h"

namespace kelvo::cloud {
namespace fs = std::filesystem;
using history::LocalHistoryVersion;
using OrderedJson = nlohmann::ordered_json;

namespace {

// A stored path with this ending marks a version kept as chunks plus a manifest; any other path is
// taken as a full snapshot.
constexpr std::string_view kManifestSuffix = ".manifest.json";

// Only the test ignores white space: a text that passes is returned with its outer spaces, so a
// caller that compares it must trim it first.
std::optional<std::string> non_blank(const std::string& text) {
  if (is_blank(text)) return std::nullopt;
  return text;
}
std::optional<std::string> non_blank(const kit::OptionalBox<std::string>& text) {
  if (!text.has_value() || is_blank(*text)) return std::nullopt;
  return *text;
}
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return *text;
}

// The code a quota refusal carries, by the answer's "code" or "errorCode".
bool refused_for_quota(std::string_view body) {
  // With exceptions off, a malformed or empty body parses to a discarded value, which is not an
  // object, so the answer is plainly false.
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return false;
  // Both keys are tried: a "code" that is no string or holds another value does not hide a
  // "quota_exceeded" under "errorCode".
  for (const char* key : {"code", "errorCode"}) {
    auto it = parsed.find(key);
    if (it != parsed.end() && it->is_string() && trimmed(it->get_ref<const std::string&>()) == "quota_exceeded")
      return true;
  }
  return false;
}

std::optional<std::string> etag_of(const Answer& answer) {
  auto tag = answer.printable_header("ETag");
  if (!tag) return std::nullopt;
  // The header's surrounding quotes are dropped: "abc" goes on as abc. A header of quotes alone
  // gives an empty text, which still counts as a tag.
  std::string t = *tag;
  while (!t.empty() && t.front() == '"') t.erase(t.begin());
  while (!t.empty() && t.back() == '"') t.pop_back();
  return t;
}

// One PUT to a signed address; the entity tag. Bytes in memory or a descriptor.
Result<std::optional<std::string>> put_object(const CloudClient& client, std::string_view url,
                                              std::string_view content_type, Exchange body, uint64_t size,
                                              std::string_view label) {
  if (!signed_url_valid(url)) return failure("invalid_data");
  body.method = "PUT";
  body.url = trimmed(url);
  // The signature in the address is the permission for this PUT, so the account's token must not
  // travel to the storage host with it.
  body.bearer.reset();
  // The size is the caller's count: the descriptor's size measured before the upload, or the
  // length of the bytes in memory. It sets both the declared length and the transfer's limits.
  body.headers = {{"Content-Type", std::string(content_type)}, {"Content-Length", std::to_string(size)}};
  body.limits = client.object_limits(size);
  body.cap = kStorageAnswerCap;
  auto answer = send(body);
  if (!answer.ok()) return std::move(answer).take_failure();
  if (!answer->ok()) return failure(error_from_response(answer->status, answer->body, label));
  // An accepted PUT without an ETag is still a success with an empty result; the caller then
  // leaves "etag" out of the completion.
  return etag_of(*answer);
}

// The descriptive part of the init body after defaults. The plain strings each have a fallback and
// are sent with every init; the two optional ones are left out of the body when none.
struct Metadata {
  std::optional<std::string> note;
  std::string branch;
  std::string commit_kind;
  std::string semantic_mode;
  std::string summary;
  std::optional<std::string> milestone_title;
};

// Fills blanks from the nearest field that says something. With a blank summary and the note
// "Draft 2" the summary becomes "Draft 2"; with no note either, it becomes the version's reason.
// The commit kind follows the storage form, "delta" or "snapshot", only when the version records
// none.
Metadata metadata_of(const LocalHistoryVersion& v, bool delta) {
  Metadata m;
  m.note = non_blank(v.note);
  m.branch = non_blank(v.branch_id).value_or("main");
  m.commit_kind = non_blank(v.commit_kind).value_or(delta ? "delta" : "snapshot");
  m.semantic_mode = non_blank(v.semantic_mode).value_or("none");
  m.summary = non_blank(v.summary).value_or(m.note.value_or(v.reason));
  m.milestone_title = non_blank(v.milestone_title);
  // The note stands in as a title only for a milestone; a milestone without a note still ends up
  // with no title, and none is sent.
  if (!m.milestone_title && v.is_milestone) m.milestone_title = m.note;
  return m;
}

// The stored file of a full snapshot, opened without following a final link.
IoResult<UniqueFd> open_snapshot(const fs::path& root, const history::HistoryStoragePoolsConfig& pools,
                                 const LocalHistoryVersion& v) {
  const std::string rel = trimmed(v.snapshot_rel);
  fs::path path;
  // Staged files lie under the data root itself, all others under the root of the version's
  // storage pool, so the same relative path must be resolved against the right one of the two.
  if (history::is_cloud_upload_staging_path(rel)) {
    // Checked like every other stored path: no "..", nothing outside the data root.
    auto abs = history::history_rel_to_abs(root, rel);
    if (!abs.ok()) return std::move(abs).take_failure();
    path = *abs;
  } else {
    auto abs = history::history_rel_to_abs(history::storage_pool_root(root, pools, v.storage_pool_id.has_value()
                                                                                ? std::optional<std::string>(*v.storage_pool_id)
                                                                                : std::nullopt),
                                           rel);
    if (!abs.ok()) return std::move(abs).take_failure();
    path = *abs;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW makes open fail with ELOOP when the last path part is a symbolic link. A link in
    // the file's place is thus reported just like a missing file, while other errors keep their
    // own kind.
    if (errno == ENOENT || errno == ELOOP) return failure(IoError::with_message(IoErrorKind::not_found, "snapshot_file_missing"));
    return failure(IoError::from_errno(errno));
  }
  // Ownership is taken before the checks, so the descriptor is closed on the failing return below
  // too.
  UniqueFd owned(fd);
  struct stat st {};
  // The check runs on the open descriptor and not on the path, so it speaks of the very file that
  // will be streamed even if the path is replaced meanwhile. A directory or a device is refused
  // here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return failure(IoError::with_message(IoErrorKind::not_found, "snapshot_file_missing"));
  return owned;
}

// The version's semantic operations as the service takes them: objects only, bounded;
// none when nothing is left.
std::optional<std::vector<nlohmann::json>> bounded_operations(const LocalHistoryVersion& v) {
  if (!v.semantic_operations.has_value() || v.semantic_operations->empty()) return std::nullopt;
  return json_object_list_bounded(*v.semantic_operations);
}

OrderedJson operations_json(const std::vector<nlohmann::json>& ops) {
  OrderedJson list = OrderedJson::array();
  // The two JSON types differ in how they hold object keys, so each operation crosses over as
  // text; its keys keep the order in which dump() wrote them.
  for (const auto& op : ops) list.push_back(OrderedJson::parse(op.dump()));
  return list;
}

// The stable id a fresh open-version context gives the file, when it names this file
// with a stable id: on this drive the id is recorded for the file (the map's id, the
// first recorded, is the one used); opened from the cloud-only drive it is used as it
// is and nothing is recorded. None when no fresh context names the file.
Result<std::optional<std::string>> stable_id_from_open_context(const AppState& state, std::string_view drive_id,
                                                               std::string_view file_name, std::string_view key) {
  // A context that cannot be loaded, or a missing clock to judge its age by, counts as no context:
  // the upload goes on with the id from the map.
  auto context = history::open_context_load(state);
  if (!context.ok() || !state.services || !state.services->clock) return std::optional<std::string>();
  if (!history::open_context_is_fresh_by(*context, *state.services->clock)) return std::optional<std::string>();
  const std::string context_file = trimmed(context->file_name);
  // The context may hold the name as given or already normalized, so it is compared with both
  // forms, first as plain text and then by path equality.
  const bool same_file = context_file == key || context_file == trimmed(file_name) ||
                         history::paths_equal_normalized(context->file_name, file_name) ||
                         history::paths_equal_normalized(context->file_name, key);
  if (!same_file || is_blank(context->stable_file_id)) return std::optional<std::string>();
  const std::string context_drive = trimmed(context->drive_id);
  const bool same_drive = context_drive == trimmed(drive_id);
  // A context from some other local drive says nothing about this file, even under the same name;
  // only this drive or the cloud-only one may supply the id.
  if (!same_drive && context_drive != history::kCloudHistoryServerDriveId) return std::optional<std::string>();
  auto id = history::normalize_stable_file_id(context->stable_file_id);
  // Once the context names this file, a malformed id is an error and not a reason to fall back: a
  // newly made id would file the upload under another identity.
  if (!id.ok()) return std::move(id).take_failure();
  if (!same_drive) return std::optional<std::string>(*id);
  auto recorded = history::set_stable_file_id(state.root, drive_id, key, *id);
  if (!recorded.ok()) return failure(io_error_code(recorded.error()));
  return std::optional<std::string>(*recorded);
}

// The file's stable id for an upload: the open-version context's, else the one the
// map holds or makes for it.
Result<std::string> upload_stable_file_id(const AppState& state, std::string_view drive_id,
                                          std::string_view file_name, std::string_view key) {
  auto from_context = stable_id_from_open_context(state, drive_id, file_name, key);
  // Only an empty answer leads on to the map; a failure ends the upload here, before anything has
  // been sent.
  if (!from_context.ok()) return std::move(from_context).take_failure();
  if (from_context->has_value()) return **from_context;
  auto stable = history::get_or_create_stable_file_id(state.root, drive_id, key);
  if (!stable.ok()) return failure(io_error_code(stable.error()));
  return *stable;
}

}  // namespace

// Decides whether a PATCH follows the completion. Any one item is enough, and semantic operations
// count only if some are left after bounding.
bool version_has_cloud_metadata(const LocalHistoryVersion& v) {
  // A semantic mode of "none" (what every capture records) says nothing to patch.
  const auto mode = non_blank(v.semantic_mode);
  return v.pinned || non_blank(v.note) || v.is_milestone || non_blank(v.milestone_title) || non_blank(v.summary) ||
         (mode && trimmed(*mode) != "none") || bounded_operations(v).has_value();
}

// Three fields are written whatever the version holds: pinned, isMilestone and reason, which
// becomes "saved" when blank. The note fills several places: with the note "Draft 2" and neither
// summary nor title, clientLabel, summary, milestoneTitle and note all read "Draft 2".
std::string version_meta_patch_json(const LocalHistoryVersion& v) {
  const std::optional<std::string> note = non_blank(v.note);
  OrderedJson body;
  body["pinned"] = v.pinned;
  const std::string reason = trimmed(v.reason);
  body["reason"] = reason.empty() ? std::string("saved") : reason;
  if (note) body["clientLabel"] = *note;
  if (auto summary = non_blank(v.summary)) body["summary"] = *summary;
  else if (note) body["summary"] = *note;
  // A pinned version is marked as a milestone here, whereas the init body sends is_milestone
  // alone; the patch can therefore turn the flag on after the upload.
  body["isMilestone"] = v.is_milestone || v.pinned;
  if (auto title = non_blank(v.milestone_title)) body["milestoneTitle"] = *title;
  else if (note) body["milestoneTitle"] = *note;
  if (auto mode = non_blank(v.semantic_mode)) body["semanticMode"] = *mode;
  if (auto ops = bounded_operations(v)) body["semanticOperations"] = operations_json(*ops);
  if (note) body["note"] = *note;
  if (!v.tags.empty()) body["tags"] = v.tags;
  if (!v.annotations.empty()) {
    OrderedJson list = OrderedJson::array();
    // The record's own writer produces the text, and parsing it into the ordered type keeps the
    // key order that writer chose.
    for (const auto& a : v.annotations) list.push_back(OrderedJson::parse(kit::to_json_compact(a)));
    body["annotations"] = std::move(list);
  }
  return body.dump();
}

// Every local check that can fail cheaply comes before the init request: the version's existence,
// its stored path, the ids and the opened content. After init, any failure leaves the service's
// plan uncompleted or its version unpatched, and the caller gets an error instead of an outcome.
Result<std::optional<CloudUploadOutcome>> cloud_history_upload_version(const AppState& state, std::string_view drive_id,
                                                                       std::string_view file_name,
                                                                       std::string_view version_id) {
  auto creds = cloud_history_credentials(state);
  if (!creds.ok()) return std::move(creds).take_failure();
  if (!creds->has_value()) return std::optional<CloudUploadOutcome>();
  const Credentials& credentials = **creds;
  // Used below without a null test: the credentials call has already failed with
  // "cloud_history_unavailable" when no client is installed.
  CloudClient* client = find_cloud_client(state);

  LocalHistoryVersion version;
  {
    auto history = history::FileHistory::open_for_read(state, drive_id, history::FileKey::of(file_name));
    if (!history.ok()) return failure(io_error_code(history.error()));
    const auto& versions = history->doc().versions;
    auto it = std::find_if(versions.begin(), versions.end(), [&](const auto& v) { return v.id == version_id; });
    if (it == versions.end()) return failure("history_version_not_found");
    // The version is copied because the handle and its document end with this block; an iterator
    // or reference into it would dangle during the requests.
    version = *it;
  }
  if (is_blank(version.snapshot_rel)) return failure("snapshot_not_available");
  const auto pools = history::load_history_storage_pools_config(state.root);
  const std::string key = history::normalize_file_key(file_name);
  auto stable = upload_stable_file_id(state, drive_id, file_name, key);
  if (!stable.ok()) return std::move(stable).take_failure();
  // The length is tested first because the subtraction is unsigned: for a path shorter than the 14
  // characters of the ending it would wrap to a huge position and compare() would throw.
  const bool delta = version.snapshot_rel.size() >= kManifestSuffix.size() &&
                     version.snapshot_rel.compare(version.snapshot_rel.size() - kManifestSuffix.size(),
                                                  kManifestSuffix.size(), kManifestSuffix) == 0;
  auto device = cloud_history_device_id(state.root);
  if (!device.ok()) return std::move(device).take_failure();
  // The last path part serves as display name: "docs/report.txt" gives "report.txt". For "docs/"
  // nothing follows the slash, so the whole name is used instead.
  std::string display = trimmed(std::string_view(file_name).substr(file_name.rfind('/') == std::string_view::npos
                                                                       ? 0
                                                                       : file_name.rfind('/') + 1));
  if (display.empty()) display = std::string(file_name);
  const Metadata meta = metadata_of(version, delta);

  // Just one of these two is filled: prepared for a delta, snapshot for a full file. Later steps
  // test prepared or delta, which agree from here on.
  std::optional<history::PreparedDeltaUpload> prepared;
  UniqueFd snapshot;
  uint64_t expected_total = 0;
  if (delta) {
    auto ready = history::prepare_cloud_upload_content(state.root, version.snapshot_rel,
                                                       version.storage_pool_id.has_value()
                                                           ? std::optional<std::string>(*version.storage_pool_id)
                                                           : std::nullopt,
                                                       drive_id, file_name);
    if (!ready.ok()) return failure(io_error_code(ready.error()));
    prepared = std::move(*ready);
    // This is the size of the content the manifest describes, not of the manifest file, whose own
    // length is sent apart as manifestByteLength.
    expected_total = prepared->manifest.size;
  } else {
    auto opened = open_snapshot(state.root, pools, version);
    if (!opened.ok()) return failure(io_error_code(opened.error()));
    snapshot = std::move(*opened);
    struct stat st {};
    // Measured on the descriptor that will be streamed; the same number is declared to the
    // service, limits the PUT and is compared again afterwards.
    if (::fstat(snapshot.get(), &st) != 0) return failure(io_error_code(IoError::from_errno(errno)));
    expected_total = static_cast<uint64_t>(st.st_size);
  }

  OrderedJson init;
  init["stableFileId"] = *stable;
  init["kind"] = delta ? "delta_manifest" : "full_snapshot";
  init["reason"] = version.reason;
  if (auto parents = upload_parent_version_ids(version); !parents.empty()) init["parentVersionIds"] = parents;
  init["branchId"] = meta.branch;
  init["commitKind"] = meta.commit_kind;
  init["semanticMode"] = meta.semantic_mode;
  init["summary"] = meta.summary;
  init["isMilestone"] = version.is_milestone;
  if (meta.milestone_title) init["milestoneTitle"] = *meta.milestone_title;
  if (meta.note) init["clientVersionLabel"] = *meta.note;
  std::vector<std::string> distinct;
  if (prepared) {
    init["manifestId"] = prepared->manifest.manifest_id;
    std::set<std::string> seen;
    for (const auto& c : prepared->manifest.chunks)
      if (seen.insert(c.hash).second) distinct.push_back(c.hash);
  }
  init["expectedTotalBytes"] = expected_total;
  if (prepared) init["chunkHashes"] = distinct;
  init["relativePath"] = key;
  init["displayName"] = display;
  init["deviceId"] = *device;
  if (auto ops = bounded_operations(version)) init["semanticOperations"] = operations_json(*ops);
  std::string init_body;
  // dump() throws on a string that is not valid UTF-8, which a file name on disk may be; that
  // becomes an error code here.
  try {
    init_body = init.dump();
  } catch (const std::exception&) {
    return failure("invalid_data");
  }
  // The chunk list grows with the file, so a very large delta can exceed the 4 MiB limit; it is
  // stopped before sending.
  if (init_body.size() > kUploadInitBodyMax) return failure("cloud_upload_init_body_too_large");

  // Makes the error mapper for one request. The refusal is recognized by its body whatever the
  // status, and each request gets its own code, so the caller can tell a quota refusal before the
  // transfer from one after it.
  auto quota_code = [](const char* code) {
    return [code](int, std::string_view body) -> std::optional<std::string> {
      if (refused_for_quota(body)) return std::string(code);
      return std::nullopt;
    };
  };
  auto planned = service_request(state, credentials,
                                 {"POST", "uploads/init", init_body, kPlanAnswerCap, "cloud_history_init", false,
                                  quota_code("quota_exceeded")});
  if (!planned.ok()) return std::move(planned).take_failure();
  auto plan = upload_plan_from_json(*planned);
  if (!plan.ok()) return std::move(plan).take_failure();
  if (Status checked = upload_plan_check(*plan); !checked.ok()) return std::move(checked).take_failure();
  const std::string strategy = trimmed(plan->strategy);
  // The plan must match the kind announced in init. Further down, put_url and manifest_put_url are
  // dereferenced without another test, so the plan check and this comparison have to stay ahead of
  // them.
  if (delta ? strategy != "delta_manifest" : strategy != "single_put") return failure("invalid_data");

  OrderedJson complete;
  // From here on the service's own version id is used; the local version_id plays no part in the
  // later requests.
  complete["versionId"] = plan->version_id;
  uint64_t byte_length = 0;
  std::optional<std::string> manifest_id;
  if (!delta) {
    Sha256 hasher;
    Exchange body;
    // The descriptor is only lent to the exchange: snapshot still owns it, and the size check
    // after the PUT needs it open.
    body.body_fd = snapshot.get();
    body.body_size = expected_total;
    // Hashing the pieces as they are read ties the digest to the bytes sent, without reading the
    // file a second time.
    body.body_read = [&](std::string_view piece) { hasher.update(piece); };
    auto tag = put_object(*client, *plan->put_url, "application/octet-stream", std::move(body), expected_total,
                          "cloud_history_put_r2");
    if (!tag.ok()) return std::move(tag).take_failure();
    struct stat after {};
    const std::string sent_hash = hasher.final_hex();
    const auto expected = history::expected_content_sha256({version.snapshot_rel, std::nullopt, version.content_hash});
    // These tests can only run once the file has been streamed. A file of 1000 bytes that has
    // grown to 1200 fails on size, one rewritten at equal length fails on the hash. When the
    // version gives no expected hash, the size alone decides. On a mismatch the object has been
    // stored but the completion is withheld.
    if (::fstat(snapshot.get(), &after) != 0 || static_cast<uint64_t>(after.st_size) != expected_total ||
        (expected && *expected != sent_hash))
      return failure("snapshot_hash_mismatch");
    byte_length = expected_total;
    if (*tag) complete["etag"] = **tag;
    complete["byteLength"] = byte_length;
  } else {
    std::map<std::string, std::string> targets;
    for (const auto& c : plan->chunks) targets.emplace(c.hash, trimmed(c.put_url));
    const std::set<std::string> wanted(distinct.begin(), distinct.end());
    // Equal counts plus every target being wanted means the two sets are the same. If A and B are
    // wanted, a plan for A alone fails on the count and a plan for A and C fails on C. This is
    // also what lets targets.at() below find every hash.
    if (targets.size() != wanted.size()) return failure("invalid_data");
    for (const auto& [hash, url] : targets)
      if (!wanted.count(hash)) return failure("invalid_data");
    std::set<std::string> sent;
    for (const auto& entry : prepared->manifest.chunks) {
      // The manifest may name a chunk several times; for A, B, A the third entry is skipped.
      if (!sent.insert(entry.hash).second) continue;
      // Chunks are read inside the loop, one at a time, so the whole file is never gathered in
      // memory.
      auto bytes = history::read_verified_chunk(prepared->content_root, prepared->chunk_dir_rel, entry);
      if (!bytes.ok()) return failure(io_error_code(bytes.error()));
      Exchange body;
      body.body = *bytes;
      auto put = put_object(*client, targets.at(entry.hash), "application/octet-stream", std::move(body),
                            bytes->size(), "cloud_history_put_r2_chunk");
      if (!put.ok()) return std::move(put).take_failure();
    }
    // The manifest goes last, after every chunk it names has been accepted. It is read from disk
    // again, so size and digest are compared to make sure that the chunks just sent belong to it.
    auto manifest_bytes = read_file_capped_at(prepared->manifest_path, history::kCloudUploadManifestMaxBytes);
    if (!manifest_bytes.ok()) return failure(io_error_code(manifest_bytes.error()));
    if (manifest_bytes->size() != prepared->manifest_bytes ||
        sha256_hex(*manifest_bytes) != prepared->manifest_sha256)
      return failure("invalid_data");
    Exchange body;
    body.body = *manifest_bytes;
    auto tag = put_object(*client, *plan->manifest_put_url, "application/json", std::move(body),
                          manifest_bytes->size(), "cloud_history_put_r2_manifest");
    if (!tag.ok()) return std::move(tag).take_failure();
    byte_length = prepared->manifest.size;
    manifest_id = prepared->manifest.manifest_id;
    if (*tag) complete["etag"] = **tag;
    complete["byteLength"] = byte_length;
    complete["manifestByteLength"] = prepared->manifest_bytes;
    complete["manifestJsonSha256"] = prepared->manifest_sha256;
  }
  const std::string complete_body = complete.dump();
  // A quota refusal at this point means that the content has already been transferred, hence the
  // separate code.
  auto completed = service_request(state, credentials,
                                   {"POST", "uploads/complete", complete_body, kCompleteAnswerCap,
                                    "cloud_history_complete", false, quota_code("quota_exceeded_after_upload")});
  if (!completed.ok()) return std::move(completed).take_failure();
  auto row = upload_complete_row_from_json(*completed);
  if (!row.ok()) return std::move(row).take_failure();
  // Compares the service's row with this upload: version id, stable id, content length and
  // manifest id, the last being none for a full snapshot.
  if (Status ok = upload_complete_row_check(*row, plan->version_id, *stable, byte_length, manifest_id); !ok.ok())
    return std::move(ok).take_failure();
  if (version_has_cloud_metadata(version)) {
    const std::string patch = version_meta_patch_json(version);
    // The id comes from the service and is encoded so that a slash or similar character in it
    // cannot change the request path. The outcome is returned only once this patch is accepted
    // too; a refusal is reported like that of any other step.
    auto patched = service_request(state, credentials,
                                   {"PATCH", "versions/" + url_path_segment_encode(plan->version_id), patch,
                                    kCompleteAnswerCap, "cloud_history_patch_version", false, {}});
    if (!patched.ok()) return std::move(patched).take_failure();
  }
  return std::optional<CloudUploadOutcome>(CloudUploadOutcome{plan->version_id, *stable, byte_length});
}

}  // namespace kelvo::cloud
