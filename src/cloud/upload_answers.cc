/*
 * Turns the service's upload answers into typed records and checks them against what the client
 * can do or has sent. Parsing and checking are separate steps: the parsers settle only the JSON
 * shape, and the check functions judge the values, so a parsed record still has to pass its check
 * before use. Inside the parsers a private exception carries any shape error out to a single
 * handler. The parent id list is independent of both and cleans data from a local version.
 */
#include "cloud/upload_answers.h"

#include <set>

#include "base/json.h"
#include "base/text.h"
#include "cloud/cloud_errors.h"

namespace kelvo::cloud {
namespace {

using Json = nlohmann::json;

// Thrown by the readers below and caught in both parsers, so it does not leave this file.
struct BadShape {};

// The reference points into the given object and is valid only while that object lives.
const Json& required(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw BadShape{};
  return *it;
}

// An explicit null is refused here, unlike in the optional readers.
std::string required_string(const Json& object, const char* key) {
  const Json& v = required(object, key);
  if (!v.is_string()) throw BadShape{};
  return v.get<std::string>();
}

// Missing and null both mean absent, but a value of another type rejects the whole answer instead
// of being dropped.
std::optional<std::string> optional_string(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw BadShape{};
  return it->get<std::string>();
}

// Only non-negative integers pass: 12 is accepted, while -1, 12.0 and "12" are refused.
std::optional<uint64_t> optional_u64(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_unsigned()) throw BadShape{};
  return it->get<uint64_t>();
}

bool blank(const std::optional<std::string>& text) { return !text || is_blank(*text); }

}  // namespace

Result<UploadPlan> upload_plan_from_json(std::string_view body) {
  auto parsed = parse_single_root(body);
  if (!parsed.ok() || !parsed->is_object()) return failure("invalid_data");
  try {
    UploadPlan plan;
    plan.version_id = required_string(*parsed, "versionId");
    const Json& upload = required(*parsed, "upload");
    if (!upload.is_object()) throw BadShape{};
    plan.strategy = required_string(upload, "strategy");
    plan.put_url = optional_string(upload, "putUrl");
    plan.manifest_put_url = optional_string(upload, "manifestPutUrl");
    // A missing list leaves the chunks empty, and one malformed entry rejects the whole plan.
    if (auto chunks = upload.find("chunks"); chunks != upload.end()) {
      if (!chunks->is_array()) throw BadShape{};
      for (const Json& c : *chunks) {
        if (!c.is_object()) throw BadShape{};
        plan.chunks.push_back({required_string(c, "hash"), required_string(c, "putUrl")});
      }
    }
    return plan;
  } catch (const BadShape&) {
    return failure("invalid_data");
  }
}

// Tests the scheme alone; the host and the rest of the address are not examined.
bool signed_url_valid(std::string_view url) {
  const std::string t = trimmed(url);
  if (t.empty()) return false;
  const std::string lower = ascii_lower(t);
  return lower.rfind("https://", 0) == 0 || lower.rfind("http://", 0) == 0;
}

Status upload_plan_check(const UploadPlan& plan) {
  if (is_blank(plan.version_id)) return failure("invalid_data");
  const std::string strategy = trimmed(plan.strategy);
  // Tested before any other strategy rule, so callers can tell an unsupported strategy from a
  // malformed plan.
  if (strategy == "multipart") return failure("cloud_upload_strategy_unsupported");
  if (strategy == "single_put") {
    // A blank manifest address counts as absent, so an empty string there does not spoil a single
    // upload. The blank test on putUrl also guards the dereference in the next check.
    if (!plan.chunks.empty() || !blank(plan.manifest_put_url) || blank(plan.put_url)) return failure("invalid_data");
    if (!signed_url_valid(*plan.put_url)) return failure("invalid_data");
    return {};
  }
  // An empty chunk list is accepted, leaving only the manifest to upload.
  if (strategy == "delta_manifest") {
    if (blank(plan.manifest_put_url) || !signed_url_valid(*plan.manifest_put_url) || !blank(plan.put_url))
      return failure("invalid_data");
    std::set<std::string> seen;
    for (const UploadChunkTarget& c : plan.chunks) {
      if (!is_lower_hex64(c.hash) || is_blank(c.put_url) || !signed_url_valid(c.put_url)) return failure("invalid_data");
      // insert reports false for a hash already seen. Comparing exact text is enough, because the
      // hex check has ruled out upper-case spellings of the same hash.
      if (!seen.insert(c.hash).second) return failure("invalid_data");
    }
    return {};
  }
  return failure("invalid_data");
}

Result<UploadCompleteRow> upload_complete_row_from_json(std::string_view body) {
  auto parsed = parse_single_root(body);
  if (!parsed.ok() || !parsed->is_object()) return failure("invalid_data");
  try {
    UploadCompleteRow row;
    row.version_id = required_string(*parsed, "versionId");
    row.stable_file_id = required_string(*parsed, "stableFileId");
    row.kind = optional_string(*parsed, "kind");
    row.byte_length = optional_u64(*parsed, "byteLength");
    row.manifest_id = optional_string(*parsed, "manifestId");
    return row;
  } catch (const BadShape&) {
    return failure("invalid_data");
  }
}

Status upload_complete_row_check(const UploadCompleteRow& row, std::string_view version_id,
                                 std::string_view stable_file_id, uint64_t byte_length,
                                 const std::optional<std::string>& manifest_id) {
  if (trimmed(row.version_id) != trimmed(version_id)) return failure("invalid_data");
  if (trimmed(row.stable_file_id) != trimmed(stable_file_id)) return failure("invalid_data");
  // A missing length reads as 0, so it matches an empty file and fails for one of 5 bytes.
  if (row.byte_length.value_or(0) != byte_length) return failure("invalid_data");
  // " Delta " becomes "delta"; a missing kind becomes empty text, which matches neither accepted
  // kind.
  const std::string kind = row.kind ? ascii_lower(trimmed(*row.kind)) : std::string();
  // The caller's manifest id decides which kind of upload is expected. It must match the row's
  // exactly, without the trimming given to the version and stable ids.
  if (manifest_id) {
    if (!is_lower_hex64(*manifest_id) || !row.manifest_id || *row.manifest_id != *manifest_id) return failure("invalid_data");
    if (kind != "delta") return failure("invalid_data");
  } else {
    if (!blank(row.manifest_id) || kind != "full_snapshot") return failure("invalid_data");
  }
  return {};
}

// Keeps the first occurrence of each id in its original order: for version "v3", the parents " v1
// ", "v2", "v1" and "v3" give "v1" and "v2".
std::vector<std::string> upload_parent_version_ids(const history::LocalHistoryVersion& version) {
  const std::string own = trimmed(version.id);
  std::vector<std::string> out;
  for (const std::string& parent : version.parent_ids) {
    std::string id = trimmed(parent);
    if (id.empty() || id == own || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace kelvo::cloud
