// ItemRecord: one remote file or folder of a WebDAV drive as its item store keeps it,
// and the rules every stored record follows (canonical path form, field limits, the
// forms of the ids that become file names).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "base/record_kit/fields.h"

namespace kelvo::webdav {

// The id of a drive's root folder: the parent of the mount point's children and the
// key of the root's listing. It never has a record of its own.
inline constexpr std::string_view kRootContainerId = "NSFileProviderRootContainerItemIdentifier";

inline constexpr size_t kItemIdMaxBytes = 8192;
inline constexpr size_t kItemNameMaxBytes = 262144;
inline constexpr size_t kItemPathMaxBytes = 262144;
inline constexpr size_t kItemTagMaxBytes = 8192;

struct ItemRecord {
  std::string item_id;
  std::string parent_id;  // the folder's item id, kRootContainerId for the mount point's children
  std::optional<std::string> path;  // below the mount point, canonical (remote_path_normalize)
  std::string name;                 // the last path segment
  bool is_dir = false;
  std::optional<int64_t> size;
  std::optional<double> mtime;  // seconds since the Unix epoch
  std::optional<std::string> content_version;
  std::optional<std::string> etag;

  bool operator==(const ItemRecord&) const = default;
};

// A drive's item store in memory: item id -> record (stored under its own item_id).
using ItemMap = std::unordered_map<std::string, ItemRecord>;

// "/" + the text without its leading and trailing slashes, or "" when only slashes
// (or nothing) are left; inner runs of "/" stay. "a/b/" and "//a/b" give "/a/b".
std::string remote_path_normalize(std::string_view path);

// Cuts the ids and the etag/content version to 8192 bytes and the name and path to
// 262144 (on UTF-8 boundaries); an etag or content version left empty or only white
// space becomes absent (a kept one is not trimmed).
void item_record_clamp(ItemRecord& record);

// True for the ids this client generates for items: "item_" + 16 lower-case hex digits.
bool is_generated_item_id(std::string_view id);

// True for an id that may name a listing file: a generated item id or kRootContainerId.
bool is_listing_container_id(std::string_view id);

}  // namespace kelvo::webdav

namespace kelvo::kit {

template <>
struct RecordSpec<webdav::ItemRecord> {
  using R = webdav::ItemRecord;
  static constexpr std::string_view name = "ItemRecord";
  static constexpr auto fields = std::tuple{
      field("itemId", &R::item_id).required().cut_to(webdav::kItemIdMaxBytes),
      field("parentId", &R::parent_id).required().cut_to(webdav::kItemIdMaxBytes),
      field("path", &R::path).cut_to(webdav::kItemPathMaxBytes),
      field("name", &R::name).required().cut_to(webdav::kItemNameMaxBytes),
      field("isDir", &R::is_dir).required(),
      field("size", &R::size),
      field("mtime", &R::mtime),
      field("contentVersion", &R::content_version).cut_to(webdav::kItemTagMaxBytes).blank_becomes_absent(),
      field("etag", &R::etag).cut_to(webdav::kItemTagMaxBytes).blank_becomes_absent(),
  };
};

}  // namespace kelvo::kit
