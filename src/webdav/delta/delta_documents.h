// The small documents of a WebDAV drive's delta store: a file's head
// (_delta/heads/<fileId>.json, naming its newest manifest) and the pointer document
// that stands in the file's own place on the server, and the paths of the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/json.h"

namespace kelvo::webdav {

inline constexpr std::string_view kDeltaPointerKind = "ZOLTDRIVE_DELTA_POINTER";
// The largest head or pointer document written or read back: both are a few hundred
// bytes (a pointer that would be larger, its name hint being long, is never sent).
inline constexpr uint64_t kDeltaSmallDocumentMaxBytes = 65536;
// The largest manifest read back.
inline constexpr uint64_t kDeltaManifestMaxBytes = 16777216;

// "_delta/manifests/<fileId>", "_delta/manifests/<fileId>/<manifestId>.json",
// "_delta/heads/<fileId>.json". The ids are checked by the caller (a UUID v4, a hash).
std::string delta_manifest_dir(std::string_view file_id);
std::string delta_manifest_path(std::string_view file_id, std::string_view manifest_id);
std::string delta_head_path(std::string_view file_id);

// The head's bytes: {"manifestId":"<id>","schema":1}, no white space.
std::string delta_head_json(std::string_view manifest_id);

// One JSON value from `bytes`, only spaces, tabs, line feeds and carriage returns after
// it, nested at most 128 deep; else "invalid_json" (kind invalid_data) with a line on
// standard error.
IoResult<nlohmann::json> json_deserialize_single_root(std::string_view bytes);

// The "manifestId" text of a head parsed as above; none when it is not an object with
// such a text (the commit's "head_json" stage). The caller compares the text.
std::optional<std::string> delta_head_manifest_id(const nlohmann::json& head);

struct DeltaPointer {
  std::string file_id;
  std::string manifest_id;
  uint64_t size = 0;
  int64_t mtime = 0;
  std::string original_name_hint;
};

// The pointer's stored bytes: pretty JSON of schema 1, kind, fileId, manifestId, size,
// mtime, contentType "application/octet-stream", originalNameHint and pointerSha256,
// the sha256_hex of the same members but the last in compact form.
std::string delta_pointer_json(const DeltaPointer& pointer);

// Whether a pointer read back names `expected`: kind, fileId, manifestId (a hash),
// size (an unsigned integer) and mtime (an integer, not a float) equal; the other
// members play no part.
bool delta_pointer_matches(const nlohmann::json& read_back, const DeltaPointer& expected);

}  // namespace kelvo::webdav
