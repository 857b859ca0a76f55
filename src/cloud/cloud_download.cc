/*
 * Downloads go in two stages: fetch_plan asks the service for a plan and checks its shape, then
 * the public functions follow its strategy, either one GET or a manifest and its chunks. The file
 * download streams through get_into into a TempBeside, renamed over the destination only after the
 * checks pass; the in-memory calls collect bodies under a cap, using get_chunk for delta versions.
 * Errors travel as code strings in Result, and callers turn "response_body_too_large" into the
 * code that fits what their cap stood for. Later steps dereference plan fields and look up chunk
 * targets without testing them, relying on the earlier checks.
 */
#include "cloud/cloud_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/url_encoding.h"
#include "cloud/cloud_errors.h"
#include "cloud/cloud_requests.h"
#include "cloud/upload_answers.h"
#include "history/chunks/delta_manifest.h"
#include "history/chunks/delta_materialise.h"
#include "base/sha256.h"

namespace kelvo::cloud {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Thrown by plan_string and by the field checks of download_plan_from_json, which catches it and
// answers "invalid_data"; it does not leave that function.
struct BadPlan {};

// An absent key and an explicit null both give none, while a value of another type throws BadPlan.
// An empty string counts as present here, so download_plan_check tests addresses with plan_blank.
std::optional<std::string> plan_string(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw BadPlan{};
  return it->get<std::string>();
}

bool plan_blank(const std::optional<std::string>& text) { return !text || is_blank(*text); }

// A fresh file beside `destination`, created exclusively with mode 0600, removed
// unless kept.
class TempBeside {
 public:
  // The name is the destination's plus pid, time and attempt, such as "a.bin.tmp.512.9000.0". It
  // stays in the same directory because rename does not work across file systems. A failure to
  // create the directories is not reported here: the open that follows fails and gives the code.
  static Result<TempBeside> create(const fs::path& destination) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    for (int attempt = 0; attempt < 8; ++attempt) {
      fs::path path = destination;
      path += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(now_ms()) + "." + std::to_string(attempt);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) return TempBeside(UniqueFd(fd), std::move(path));
      // Only a name clash is worth another attempt; other errors would most likely repeat, so they
      // are returned at once.
      if (errno != EEXIST) return failure(io_error_code(IoError::from_errno(errno)));
    }
    return failure("io_error");
  }
  // The moved-from object is marked kept, otherwise its destructor would unlink the file that the
  // new owner is still writing.
  TempBeside(TempBeside&& other) noexcept : fd_(std::move(other.fd_)), path_(std::move(other.path_)), kept_(other.kept_) {
    other.kept_ = true;
  }
  ~TempBeside() {
    if (!kept_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.get(); }
  // Syncs and renames over `destination`.
  Status commit(const fs::path& destination) {
    // The sync must come before the rename: after a crash the destination name could otherwise
    // point to a file whose data never reached the disk.
    if (::fsync(fd_.get()) != 0) return failure(io_error_code(IoError::from_errno(errno)));
    if (::rename(path_.c_str(), destination.c_str()) != 0) return failure(io_error_code(IoError::from_errno(errno)));
    // Set only once the rename has succeeded, so a failed sync or rename leaves the temporary file
    // for the destructor to remove.
    kept_ = true;
    return {};
  }

 private:
  TempBeside(UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  fs::path path_;
  bool kept_ = false;
};

// How many written bytes a download gathers before it starts their write-out.
constexpr off_t kWriteBehindBytes = off_t{8} << 20;

// GETs `url` into `fd` (at most `cap` bytes), hashing what it writes into each hasher
// given; the bytes.
Result<uint64_t> get_into(const CloudClient& client, std::string_view url, int fd, uint64_t cap,
                          std::string_view label, Sha256* hasher, Sha256* whole_hasher) {
  // The bytes are appended at the descriptor's current position, which lets a delta download call
  // this once per chunk on one file. The cap bounds the answer only from above, so the caller must
  // compare the returned count with the length it expects.
  if (!signed_url_valid(url)) return failure("invalid_data");
  Exchange e;
  e.method = "GET";
  e.url = trimmed(url);
  e.limits = client.object_limits(cap);
  e.cap = cap;
  std::string sink_error;
  // The written bytes are sent on to the disk as they come (a start of their write-out,
  // not waited for), so the one sync at the end finds little left to write.
  off_t written = ::lseek(fd, 0, SEEK_CUR);
  // Offsets are absolute in the file: when an earlier chunk has left 5 MiB in it, this call starts
  // counting at 5 MiB and does not send that range again.
  off_t sent_on = written < 0 ? 0 : written;
  e.sink = [&](std::string_view piece) {
    // A failed write ends the transfer by returning false; its code is kept in sink_error, which
    // send is also given.
    if (IoStatus w = write_all(fd, piece); !w.ok()) {
      sink_error = io_error_code(w.error());
      return false;
    }
    written += static_cast<off_t>(piece.size());
    // With 1 MiB pieces from offset 0, a 20 MiB body starts write-outs at 8 and 16 MiB, and the
    // last 4 MiB wait for the fsync in commit. The call's result is ignored because it only brings
    // work forward; durability rests on that fsync.
    if (written >= 0 && written - sent_on >= kWriteBehindBytes) {
      (void)::sync_file_range(fd, sent_on, written - sent_on, SYNC_FILE_RANGE_WRITE);
      sent_on = written;
    }
    // Hashing comes after the write succeeded, so a digest covers exactly the bytes handed to the
    // file.
    if (hasher) hasher->update(piece);
    if (whole_hasher) whole_hasher->update(piece);
    return true;
  };
  auto answer = send(e, &sink_error);
  if (!answer.ok()) return std::move(answer).take_failure();
  if (!answer->ok()) return failure(error_from_response(answer->status, answer->body, label));
  return answer->body_bytes;
}

}  // namespace

// Only types and presence are judged here; whether the fields fit the strategy is left to
// download_plan_check. Keys that are not looked up are ignored, but a repeated key fails in
// parse_single_root.
Result<DownloadPlan> download_plan_from_json(std::string_view body) {
  auto parsed = parse_single_root(body);
  if (!parsed.ok() || !parsed->is_object()) return failure("invalid_data");
  try {
    DownloadPlan plan;
    auto strategy = parsed->find("strategy");
    if (strategy == parsed->end() || !strategy->is_string()) throw BadPlan{};
    plan.strategy = strategy->get<std::string>();
    plan.get_url = plan_string(*parsed, "getUrl");
    plan.manifest_get_url = plan_string(*parsed, "manifestGetUrl");
    plan.manifest_id = plan_string(*parsed, "manifestId");
    if (auto n = parsed->find("expectedByteLength"); n != parsed->end() && !n->is_null()) {
      // 12 is accepted, while -1, 12.0 and "12" are refused, so the length never passes through a
      // signed or rounded value.
      if (!n->is_number_unsigned()) throw BadPlan{};
      plan.expected_byte_length = n->get<uint64_t>();
    }
    if (auto chunks = parsed->find("chunks"); chunks != parsed->end()) {
      // Unlike the other optional fields, an explicit null is refused here: "chunks" is either
      // absent or an array.
      if (!chunks->is_array()) throw BadPlan{};
      for (const Json& c : *chunks) {
        if (!c.is_object()) throw BadPlan{};
        auto hash = plan_string(c, "hash");
        auto url = plan_string(c, "getUrl");
        if (!hash || !url) throw BadPlan{};
        plan.chunks.push_back({*hash, *url});
      }
    }
    return plan;
  } catch (const BadPlan&) {
    return failure("invalid_data");
  }
}

// The strategy is trimmed but compared with its case. Each address is tested for blankness before
// it is dereferenced, so the order of the conditions matters.
Status download_plan_check(const DownloadPlan& plan) {
  const std::string strategy = trimmed(plan.strategy);
  if (strategy == "multipart") return failure("cloud_download_strategy_unsupported");
  if (strategy == "single_get") {
    if (plan_blank(plan.get_url) || !signed_url_valid(*plan.get_url) || !plan_blank(plan.manifest_get_url) ||
        !plan.chunks.empty() || !plan_blank(plan.manifest_id))
      return failure("invalid_data");
    return {};
  }
  if (strategy == "delta_get") {
    if (plan_blank(plan.manifest_get_url) || !signed_url_valid(*plan.manifest_get_url) || !plan_blank(plan.get_url))
      return failure("invalid_data");
    // A present manifest id must be well formed, so an empty string is refused here although
    // "single_get" accepts a blank one.
    if (plan.manifest_id && !is_lower_hex64(*plan.manifest_id)) return failure("invalid_data");
    std::set<std::string> seen;
    for (const auto& c : plan.chunks) {
      // The insert stands last and reports a repeated hash through its second member. An empty
      // chunk list passes; the manifest step later compares the list with the chunks the manifest
      // names.
      if (!is_lower_hex64(c.hash) || !signed_url_valid(c.get_url) || !seen.insert(c.hash).second)
        return failure("invalid_data");
    }
    return {};
  }
  return failure("invalid_data");
}

namespace {

// The plan of `cloud_version_id` read and checked.
Result<DownloadPlan> fetch_plan(const AppState& state, std::string_view cloud_version_id) {
  auto creds = cloud_history_credentials(state);
  if (!creds.ok()) return std::move(creds).take_failure();
  // Two cases are kept apart: a failed Result is an error in reading the credentials, while a
  // successful one without a value means cloud history is off.
  if (!creds->has_value()) return failure("cloud_history_disabled");
  const std::string id = trimmed(cloud_version_id);
  auto body = service_request(state, **creds,
                              {"GET", "versions/" + url_path_segment_encode(id) + "/download", {}, kPlanAnswerCap,
                               "cloud_history_download_init", true, {}});
  if (!body.ok()) return std::move(body).take_failure();
  auto plan = download_plan_from_json(*body);
  if (!plan.ok()) return std::move(plan).take_failure();
  // Callers receive only a checked plan, which is why they dereference get_url directly after
  // seeing "single_get".
  if (Status checked = download_plan_check(*plan); !checked.ok()) return std::move(checked).take_failure();
  return plan;
}

// For a plan from fetch_plan, false means "delta_get", as the check lets no third strategy
// through.
bool single_object(const DownloadPlan& plan) { return trimmed(plan.strategy) == "single_get"; }

// One chunk entry fetched whole into memory: its length and SHA-256 checked.
Result<std::string> get_chunk(const CloudClient& client, const std::map<std::string, std::string>& targets,
                              const history::ChunkEntry& entry) {
  auto target = targets.find(entry.hash);
  if (target == targets.end() || !is_lower_hex64(entry.hash)) return failure("invalid_data");
  if (!signed_url_valid(target->second)) return failure("invalid_data");
  Exchange e;
  e.method = "GET";
  e.url = trimmed(target->second);
  e.limits = client.object_limits(entry.size);
  // The entry's size is the cap, so an overlong body fails in send, and the exact comparison below
  // catches a short one.
  e.cap = entry.size;
  auto answer = send(e);
  if (!answer.ok()) {
    if (answer.error() == "response_body_too_large") return failure("invalid_data");
    return std::move(answer).take_failure();
  }
  if (!answer->ok())
    return failure(error_from_response(answer->status, answer->body, "cloud_history_download_chunk_get"));
  if (answer->body.size() != entry.size) return failure("invalid_data");
  // The manifest names each chunk by the SHA-256 of its content, so this catches a body of the
  // right length with the wrong bytes.
  if (sha256_hex(answer->body) != entry.hash) return failure("chunk_hash_mismatch");
  return std::move(answer->body);
}

}  // namespace

Result<CloudManifest> cloud_history_download_manifest_get(const CloudClient& client, const DownloadPlan& plan) {
  // The plan may come from a caller that did not run download_plan_check, so the strategy and
  // address are tested again before use.
  if (trimmed(plan.strategy) != "delta_get" || !plan.manifest_get_url) return failure("invalid_data");
  if (!signed_url_valid(*plan.manifest_get_url)) return failure("invalid_data");
  Exchange m;
  m.method = "GET";
  m.url = trimmed(*plan.manifest_get_url);
  // The manifest's size is not known beforehand, so the fixed service limits apply in place of the
  // size-scaled ones.
  m.limits = client.limits().service;
  m.cap = kManifestCap;
  auto answer = send(m);
  if (!answer.ok()) {
    if (answer.error() == "response_body_too_large") return failure("manifest_too_large");
    return std::move(answer).take_failure();
  }
  if (!answer->ok())
    return failure(error_from_response(answer->status, answer->body.substr(0, kStorageAnswerCap),
                                       "cloud_history_download_manifest_get"));
  auto manifest = history::parse_cloud_manifest_bytes(answer->body);
  if (!manifest.ok()) return failure(io_error_code(manifest.error()));
  if (plan.manifest_id && trimmed(*plan.manifest_id) != manifest->manifest_id) return failure("manifest_id_mismatch");
  CloudManifest out;
  for (const auto& c : plan.chunks) {
    if (!is_lower_hex64(c.hash) || is_blank(c.get_url)) return failure("invalid_data");
    if (!out.targets.emplace(c.hash, trimmed(c.get_url)).second) return failure("invalid_data");
  }
  // A manifest may use one chunk at several positions, so its hashes are reduced to a set: a
  // manifest listing A, B, A needs targets for exactly A and B. Equal counts plus the presence of
  // each wanted hash prove that the two sets are the same.
  std::set<std::string> wanted;
  for (const auto& c : manifest->chunks) wanted.insert(c.hash);
  if (wanted.size() != out.targets.size()) return failure("invalid_data");
  for (const auto& h : wanted)
    if (!out.targets.count(h)) return failure("invalid_data");
  if (plan.expected_byte_length && *plan.expected_byte_length != manifest->size)
    return failure("download_length_mismatch");
  out.manifest = std::move(*manifest);
  return out;
}

Result<uint64_t> cloud_history_download_version(const AppState& state, std::string_view cloud_version_id,
                                                const fs::path& destination, std::string* content_sha256) {
  auto plan = fetch_plan(state, cloud_version_id);
  if (!plan.ok()) return std::move(plan).take_failure();
  CloudClient* client = find_cloud_client(state);

  if (single_object(*plan)) {
    auto temp = TempBeside::create(destination);
    if (!temp.ok()) return std::move(temp).take_failure();
    // Without a stated length the body is capped at 1 TiB, and the time limits are computed from
    // that cap as well.
    const uint64_t cap = plan->expected_byte_length.value_or(uint64_t{1} << 40);
    Sha256 whole;
    // The plan carries no hash for a single object, so the digest is computed only for a caller
    // that asks and is compared with nothing here.
    auto got = get_into(*client, *plan->get_url, temp->fd(), cap, "cloud_history_download_get",
                        content_sha256 ? &whole : nullptr, nullptr);
    if (!got.ok()) {
      if (got.error() == "response_body_too_large") return failure("download_length_mismatch");
      return std::move(got).take_failure();
    }
    if (plan->expected_byte_length && *got != *plan->expected_byte_length) return failure("download_length_mismatch");
    // The caller's digest string is written only after the commit, so a failed download leaves it
    // as it was.
    if (Status done = temp->commit(destination); !done.ok()) return std::move(done).take_failure();
    if (content_sha256) *content_sha256 = whole.final_hex();
    return *got;
  }

  // delta_get: the manifest, then each chunk in manifest order, streamed into the file.
  auto delta = cloud_history_download_manifest_get(*client, *plan);
  if (!delta.ok()) return std::move(delta).take_failure();
  auto temp = TempBeside::create(destination);
  if (!temp.ok()) return std::move(temp).take_failure();
  uint64_t total = 0;
  Sha256 whole;
  // Writing is sequential, so a repeated chunk is fetched again at each position: A, B, A makes
  // three GETs. Each chunk gets its own hasher, while the whole-file one runs across all of them.
  for (const auto& entry : delta->manifest.chunks) {
    Sha256 hasher;
    // The lookup with at() does not throw, because the manifest step has proved that each of the
    // manifest's hashes has a target.
    auto got = get_into(*client, delta->targets.at(entry.hash), temp->fd(), entry.size,
                        "cloud_history_download_chunk_get", &hasher, content_sha256 ? &whole : nullptr);
    if (!got.ok()) {
      if (got.error() == "response_body_too_large") return failure("invalid_data");
      return std::move(got).take_failure();
    }
    if (*got != entry.size) return failure("invalid_data");
    if (hasher.final_hex() != entry.hash) return failure("chunk_hash_mismatch");
    total += *got;
  }
  // Each entry matched its own size, but their sum could still differ from the size the manifest
  // states for the version.
  if (total != delta->manifest.size) return failure("materialized_size_mismatch");
  if (Status done = temp->commit(destination); !done.ok()) return std::move(done).take_failure();
  if (content_sha256) *content_sha256 = whole.final_hex();
  return total;
}

Result<std::string> cloud_history_download_version_bytes(const AppState& state, std::string_view cloud_version_id,
                                                         uint64_t cap) {
  auto plan = fetch_plan(state, cloud_version_id);
  if (!plan.ok()) return std::move(plan).take_failure();
  CloudClient* client = find_cloud_client(state);

  if (single_object(*plan)) {
    // With a stated length an oversized version is refused before any content request; without
    // one, the cap on the exchange decides.
    if (plan->expected_byte_length && *plan->expected_byte_length > cap) return failure("preview_too_large");
    Exchange e;
    e.method = "GET";
    e.url = trimmed(*plan->get_url);
    e.limits = client->object_limits(plan->expected_byte_length.value_or(cap));
    e.cap = cap;
    auto answer = send(e);
    if (!answer.ok()) {
      if (answer.error() == "response_body_too_large") return failure("preview_too_large");
      return std::move(answer).take_failure();
    }
    if (!answer->ok())
      return failure(error_from_response(answer->status, answer->body, "cloud_history_download_get"));
    if (plan->expected_byte_length && answer->body.size() != *plan->expected_byte_length)
      return failure("download_length_mismatch");
    return std::move(answer->body);
  }

  auto delta = cloud_history_download_manifest_get(*client, *plan);
  if (!delta.ok()) return std::move(delta).take_failure();
  // This must precede the reserve below, which would otherwise allocate whatever size the manifest
  // states.
  if (delta->manifest.size > cap) return failure("preview_too_large");
  std::string out;
  try {
    out.reserve(delta->manifest.size);
  } catch (const std::exception&) {
    return failure("invalid_data");
  }
  for (const auto& entry : delta->manifest.chunks) {
    // Tested before the fetch, and it keeps out.size() at or below the manifest's size, so the
    // subtraction cannot wrap. With size 10 and 6 bytes held, an entry of 5 exceeds the remaining
    // 4 and is refused.
    if (entry.size > delta->manifest.size - out.size()) return failure("materialized_size_mismatch");
    auto chunk = get_chunk(*client, delta->targets, entry);
    if (!chunk.ok()) return std::move(chunk).take_failure();
    out += *chunk;
  }
  if (out.size() != delta->manifest.size) return failure("materialized_size_mismatch");
  return out;
}

Result<std::string> cloud_history_download_delta_prefix(const CloudClient& client, const CloudManifest& delta,
                                                        uint64_t length) {
  // The manifest arrives from the caller as a plain struct, so it is verified before ranges are
  // planned from it.
  if (IoStatus verified = history::verify_local_delta_manifest(delta.manifest); !verified.ok())
    return failure(io_error_code(verified.error()));
  const uint64_t wanted = std::min(delta.manifest.size, length);
  auto pieces = history::plan_manifest_range(delta.manifest, 0, wanted);
  if (!pieces.ok()) return failure(io_error_code(pieces.error()));
  std::string out;
  try {
    out.reserve(wanted);
  } catch (const std::exception&) {
    return failure("invalid_data");
  }
  // Each chunk position is fetched at most once in this call.
  std::map<uint64_t, std::string> fetched;
  for (const auto& piece : *pieces) {
    if (piece.chunk_index >= delta.manifest.chunks.size()) return failure("invalid_data");
    // Chunks are kept by position, not by hash, so equal chunks at two positions are fetched
    // separately. Each is held whole until the call returns.
    auto held = fetched.find(piece.chunk_index);
    if (held == fetched.end()) {
      auto chunk = get_chunk(client, delta.targets, delta.manifest.chunks[piece.chunk_index]);
      if (!chunk.ok()) return std::move(chunk).take_failure();
      held = fetched.emplace(piece.chunk_index, std::move(*chunk)).first;
    }
    // The offset is compared first so that the subtraction cannot wrap: in a chunk of 100 bytes,
    // offset 90 with length 20 fails because only 10 bytes remain.
    if (piece.offset_in_chunk > held->second.size() || piece.length > held->second.size() - piece.offset_in_chunk)
      return failure("invalid_data");
    out.append(held->second, piece.offset_in_chunk, piece.length);
  }
  return out;
}

Result<std::string> cloud_history_download_version_prefix(const AppState& state, std::string_view cloud_version_id,
                                                          uint64_t length) {
  // This must come first: further down, length - 1 would wrap to the largest 64-bit value and ask
  // for the whole object.
  if (length == 0) return std::string();
  auto plan = fetch_plan(state, cloud_version_id);
  if (!plan.ok()) return std::move(plan).take_failure();
  CloudClient* client = find_cloud_client(state);
  if (!single_object(*plan)) {
    auto delta = cloud_history_download_manifest_get(*client, *plan);
    if (!delta.ok()) return std::move(delta).take_failure();
    return cloud_history_download_delta_prefix(*client, *delta, length);
  }
  Exchange e;
  e.method = "GET";
  e.url = trimmed(*plan->get_url);
  // Range ends are inclusive, so a length of 100 asks for "bytes=0-99".
  e.headers = {{"Range", "bytes=0-" + std::to_string(length - 1)}};
  e.limits = client->object_limits(length);
  e.cap = length;
  auto answer = send(e);
  if (!answer.ok()) {
    if (answer.error() == "response_body_too_large") return failure("preview_too_large");
    return std::move(answer).take_failure();
  }
  if (!answer->ok()) return failure(error_from_response(answer->status, answer->body, "cloud_history_download_get"));
  return std::move(answer->body);
}

Result<uint64_t> cloud_history_download_info(const AppState& state, std::string_view cloud_version_id) {
  auto plan = fetch_plan(state, cloud_version_id);
  if (!plan.ok()) return std::move(plan).take_failure();
  // Only an absent length fails; a stated length of 0 is a valid answer.
  if (!plan->expected_byte_length) return failure("invalid_data");
  return *plan->expected_byte_length;
}

}  // namespace kelvo::cloud
