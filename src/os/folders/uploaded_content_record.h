// What a write-back last put on the server for an item of the placeholder drive: the
// ETag the server gave the bytes and their SHA-256, kept in the item's content-cache
// folder as "uploaded:content" (0600, written atomically by kelvon's queue, at most
// 4 KiB). No item name can take that name (the component rule refuses ":"), so it
// never meets a cache file or its companions. Read by the queue (a download may take
// the bytes from the local history through it) and by the provider (a reseed knows
// the ETag its own save produced, and keeps the bytes it already holds).
//
// A strong ETag names one content, so a record never turns false; a weak ETag
// ("W/...") is never recorded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

inline constexpr uint64_t kUploadedContentMaxBytes = 4096;

struct UploadedContent {
  std::string etag;
  std::string sha256;  // lower-case hex
  uint64_t size = 0;
};

// Cache/<domainId>/<itemId>/uploaded:content under `cloud_files_root`; none when a
// component breaks the component rule.
std::optional<std::filesystem::path> uploaded_content_path(const std::filesystem::path& cloud_files_root,
                                                           std::string_view domain_id, std::string_view item_id);

// Whether `content` may be recorded: a strong, non-empty ETag and 64 lower-case hex
// digits.
bool uploaded_content_usable(const UploadedContent& content);

// The record's compact JSON text.
std::string uploaded_content_text(const UploadedContent& content);

// The item's record, or none when there is none or it cannot be read.
std::optional<UploadedContent> uploaded_content_read(const std::filesystem::path& cloud_files_root,
                                                     std::string_view domain_id, std::string_view item_id);

// What the queue's last write-back of an item sent, whatever ETag answered it (a weak
// one included, or none when it could not be asked): Cache/<domainId>/<itemId>/
// sent:content beside "uploaded:content", the same record. Read only by the queue, to
// tell a server copy that is its own last upload (the SHA-256 of its bytes) from
// another writer's change; never a promise that the server still holds those bytes.
std::optional<std::filesystem::path> sent_content_path(const std::filesystem::path& cloud_files_root,
                                                       std::string_view domain_id, std::string_view item_id);

// Whether `content` may be kept as "sent:content": 64 lower-case hex digits (any ETag).
bool sent_content_usable(const UploadedContent& content);

// The item's "sent:content" record (its SHA-256 64 lower-case hex digits), or none.
std::optional<UploadedContent> sent_content_read(const std::filesystem::path& cloud_files_root,
                                                 std::string_view domain_id, std::string_view item_id);

}  // namespace kelvo
