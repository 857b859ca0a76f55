/*
 * Builds the paths and JSON texts of the delta store's small documents and reads such texts back.
 * One member writer feeds both the hashed and the stored form of a pointer, so the two cannot
 * drift apart. On the way back, bytes first go through json_deserialize_single_root, and the
 * parsed value then goes to delta_head_manifest_id or delta_pointer_matches, which check a
 * member's type before reading it. Nothing here touches the network or keeps state between calls.
 */
#include "webdav/delta/delta_documents.h"

#include <iostream>

#include "base/record_kit/json_writer.h"
#include "history/chunks/chunk_address.h"
#include "base/sha256.h"

namespace kelvo::webdav {
namespace {

constexpr int kMaxDepth = 128;

// Writes into an object the caller has already opened and leaves it open, so delta_pointer_json
// can add pointerSha256 after these members. Their order counts, since it decides the bytes that
// are hashed.
void write_pointer_members(kit::JsonWriter& w, const DeltaPointer& p) {
  w.key("schema");
  w.uint(1);
  w.key("kind");
  w.string(kDeltaPointerKind);
  w.key("fileId");
  w.string(p.file_id);
  w.key("manifestId");
  w.string(p.manifest_id);
  w.key("size");
  w.uint(p.size);
  w.key("mtime");
  w.integer(p.mtime);
  w.key("contentType");
  w.string("application/octet-stream");
  w.key("originalNameHint");
  w.string(p.original_name_hint);
}

}  // namespace

std::string delta_manifest_dir(std::string_view file_id) { return "_delta/manifests/" + std::string(file_id); }

std::string delta_manifest_path(std::string_view file_id, std::string_view manifest_id) {
  return delta_manifest_dir(file_id) + "/" + std::string(manifest_id) + ".json";
}

std::string delta_head_path(std::string_view file_id) { return "_delta/heads/" + std::string(file_id) + ".json"; }

std::string delta_head_json(std::string_view manifest_id) {
  std::string out;
  kit::JsonWriter w(out, kit::JsonStyle::compact);
  w.begin_object();
  w.key("manifestId");
  w.string(manifest_id);
  w.key("schema");
  w.uint(1);
  w.end_object();
  return out;
}

IoResult<nlohmann::json> json_deserialize_single_root(std::string_view bytes) {
  auto bad = [] { return failure(IoError::with_message(IoErrorKind::invalid_data, "invalid_json")); };
  int depth = 0;
  bool too_deep = false;
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(bytes.begin(), bytes.end(),
                                  [&](int d, nlohmann::json::parse_event_t event, nlohmann::json&) {
                                    if (event == nlohmann::json::parse_event_t::object_start ||
                                        event == nlohmann::json::parse_event_t::array_start) {
                                      // The parser passes 0 for the outermost container, so d + 1
                                      // counts levels from 1: d = 127 gives 128 and passes, d =
                                      // 128 gives 129 and is refused.
                                      depth = d + 1;
                                      if (depth > kMaxDepth) too_deep = true;
                                    }
                                    // Returning false drops the value but does not stop the parse,
                                    // hence the separate check of too_deep afterwards.
                                    return !too_deep;
                                  });
  } catch (const nlohmann::json::exception& e) {
    const std::string what = e.what();
    if (what.find("expected end of input") != std::string::npos) {
      std::cerr << "json_deserialize_single_root trailing: " << what << std::endl;
    } else {
      std::cerr << "json_deserialize_single_root parse: " << what << std::endl;
    }
    return bad();
  }
  if (too_deep) {
    std::cerr << "json_deserialize_single_root parse: nested deeper than 128" << std::endl;
    return bad();
  }
  return value;
}

std::optional<std::string> delta_head_manifest_id(const nlohmann::json& head) {
  if (!head.is_object()) return std::nullopt;
  auto it = head.find("manifestId");
  if (it == head.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string delta_pointer_json(const DeltaPointer& pointer) {
  std::string hashed;
  {
    kit::JsonWriter w(hashed, kit::JsonStyle::compact);
    w.begin_object();
    write_pointer_members(w, pointer);
    w.end_object();
  }
  std::string out;
  kit::JsonWriter w(out, kit::JsonStyle::pretty);
  w.begin_object();
  write_pointer_members(w, pointer);
  w.key("pointerSha256");
  w.string(sha256_hex(hashed));
  w.end_object();
  return out;
}

bool delta_pointer_matches(const nlohmann::json& doc, const DeltaPointer& expected) {
  if (!doc.is_object()) return false;
  auto text_is = [&](const char* key, std::string_view want) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  if (!text_is("kind", kDeltaPointerKind) || !text_is("fileId", expected.file_id) ||
      !text_is("manifestId", expected.manifest_id) || !history::is_valid_chunk_hash(expected.manifest_id))
    return false;
  auto size = doc.find("size");
  if (size == doc.end() || !size->is_number_unsigned() || size->get<uint64_t>() != expected.size) return false;
  auto mtime = doc.find("mtime");
  if (mtime == doc.end() || !mtime->is_number_integer()) return false;
  // The library stores a parsed integer without a minus sign as unsigned. The sign of the expected
  // time is tested before the cast, since -1 would turn into 18446744073709551615 and equal a
  // document holding that number.
  if (mtime->is_number_unsigned()) {
    return expected.mtime >= 0 && mtime->get<uint64_t>() == static_cast<uint64_t>(expected.mtime);
  }
  return mtime->get<int64_t>() == expected.mtime;
}

}  // namespace kelvo::webdav
