// What a write-back last put on the server for an item: the ETag the server gave the
// bytes and their SHA-256, kept in the item's cache folder as "uploaded:content"
// (0600, written atomically, at most 4 KiB). No item name can take that name (the
// component rule refuses ":"), so it never meets a cache file or its companions.
//
// A download fills the cache from the local history only through this record: the
// newest local version is the server's current content only when the item store's
// ETag is the one recorded here and the version's content hash is the one recorded
// beside it. A strong ETag names one content, so a record never turns false; a weak
// ETag ("W/...") is never recorded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace kelvo::cloud_files {

struct UploadedContent {
  std::string etag;
  std::string sha256;  // lower-case hex
  uint64_t size = 0;
};

// Cache/<domainId>/<itemId>/uploaded:content under `cloud_files_root`; none when a
// component breaks the component rule.
std::optional<std::filesystem::path> uploaded_content_path(const std::filesystem::path& cloud_files_root,
                                                           std::string_view domain_id, std::string_view item_id);

// Records `content` for the item (its folder created); "invalid_input" for a weak or
// empty ETag or a hash that is not 64 hex digits.
IoStatus uploaded_content_write(const std::filesystem::path& cloud_files_root, std::string_view domain_id,
                                std::string_view item_id, const UploadedContent& content);

// The item's record, or none when there is none or it cannot be read.
std::optional<UploadedContent> uploaded_content_read(const std::filesystem::path& cloud_files_root,
                                                     std::string_view domain_id, std::string_view item_id);

}  // namespace kelvo::cloud_files
