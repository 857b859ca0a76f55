// Completing each version's stored references from the storage pools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "history/location/folder_name_watches.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

// For every version: blank snapshotRel / thumbRel looked up in the pools
// (locate_version_content_pool), the cloud version id and pool id filled when found.
// Non-blank references stay. The pools setting is read once per call, and beyond a few
// versions to look up each pool's folder of the file is listed once
// (PoolFileListing) instead of asking for each file, and a version none of whose
// files the listings name is passed over (the look-up would find nothing). Never fails.
// With `thumbnails` false, only the content references (snapshotRel) are looked up:
// for a reader that shows no picture.
//
// With `read`, what the look-ups read of the pools' folders goes there, so that a
// caller keeping the result can tell later whether a folder changed in a way that
// could change it (PoolRefsRead).
//
// With `watches` too, each folder listed is watched from just before its listing
// (folder_name_watches.h), so that a later change of its names is told without
// listing it again.
struct PoolRefsRead;
class FolderNameWatches;
void local_history_resolve_pool_refs(const AppState& state, LocalHistory& doc, bool thumbnails = true,
                                     PoolRefsRead* read = nullptr, FolderNameWatches* watches = nullptr);

// The names of a folder's regular files as a multiset, told by their count and two
// sums of keyed hashes (the same names in any order give the same value).
struct FolderNamesHash {
  uint64_t count = 0;
  uint64_t sum_a = 0;
  uint64_t sum_b = 0;
  void add(std::string_view name);
  bool operator==(const FolderNamesHash&) const = default;
};

// The key a folder's version segments are kept by (FolderSegments).
uint64_t folder_segment_key(std::string_view segment);
// The version segments some name of a folder is of (VersionFileRelPathMaker::file_named),
// by their keys, sorted: whether a folder held a file of a segment, told without the
// names (two segments of one key both count as held).
struct FolderSegments {
  std::vector<uint64_t> keys;
  bool holds(std::string_view segment) const;
  void add(std::string_view segment);
  bool operator==(const FolderSegments&) const = default;
};

// Whether the look-ups above would look `v` up (a blank reference to complete).
bool local_history_version_needs_pool_lookup(const LocalHistoryVersion& v, bool thumbnails);

// Beyond this many versions to look up, the look-ups list each pool's folder once.
inline constexpr size_t kPoolLookupsAskedOneByOne = 16;

struct PoolRefsRead {
  // How many versions needed a look-up (none: nothing was read, no folder can change
  // the result).
  size_t lookups = 0;
  // When every pool's folder of the file was listed (more than a few look-ups), each
  // folder's names as listed, in the look-up order; empty when the files were asked
  // one by one (nothing here tells what they found).
  struct Folder {
    std::optional<std::string> pool;
    FolderNamesHash names;
    // With a watch of the folder from before its listing (none: no watch was given or
    // could be made), the segments its names were of.
    std::shared_ptr<FolderNameWatch> watch;
    FolderSegments segments;
    bool operator==(const Folder&) const = default;
  };
  std::vector<Folder> folders;
};

}  // namespace kelvo::history
