// What the WebDAV delta tests share: seeded content, a WebDAV drive record, the policy
// that stores every file as a delta, the activity entries of a kind, and a file's
// content rebuilt from a manifest's objects as a server holds them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "activity/activity_log.h"
#include "base/json.h"
#include "drives/drive_records.h"
#include "history/chunks/delta_manifest.h"
#include "settings/sections/delta_store.h"

namespace kelvo::testing {

// `n` bytes of a seeded xorshift stream: the same seed gives the same bytes.
inline std::string seeded_bytes(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(x >> (8 * k));
  }
  return out;
}

// Writes `total` seeded bytes to `path` a few MiB at a time (a large file is never
// held in memory).
inline void write_seeded_file(const std::filesystem::path& path, uint64_t total, uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  constexpr uint64_t kBlock = 4u << 20;
  for (uint64_t done = 0, block = 0; done < total; done += kBlock, ++block) {
    const std::string bytes = seeded_bytes(static_cast<size_t>(std::min(kBlock, total - done)), seed + block);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

inline Drive webdav_drive(const std::string& server_url, const std::string& user) {
  Drive d;
  d.id = "drv_delta";
  d.name = "Delta drive";
  d.type = "webdav";
  d.server_url = server_url;
  d.username = user;
  d.mount_point = "/";
  return d;
}

inline DeltaPreferences delta_everything(std::string mode = "auto") {
  DeltaPreferences p;
  p.remote_upload_enabled = true;
  p.min_file_bytes = 1;
  p.chunking_mode = std::move(mode);
  return p;
}

// The metas of the activity entries of `kind`, oldest first.
inline std::vector<nlohmann::json> activity_metas(const std::filesystem::path& root, const std::string& kind) {
  std::vector<nlohmann::json> out;
  auto items = activity_log_list(root, 1000);
  if (!items.ok()) return out;
  for (auto it = items->rbegin(); it != items->rend(); ++it) {
    if (it->kind == kind) out.push_back(it->meta);
  }
  return out;
}

// The content a manifest names, its objects read through `object` (the bytes of
// "_delta/objects/<hh>/<hash>", or none when missing); none when one is missing.
inline std::optional<std::string> rebuilt_from_objects(
    const history::LocalDeltaManifest& manifest,
    const std::function<std::optional<std::string>(const std::string&)>& object) {
  std::string out;
  for (const history::ChunkEntry& c : manifest.chunks) {
    auto bytes = object("_delta/objects/" + c.hash.substr(0, 2) + "/" + c.hash);
    if (!bytes) return std::nullopt;
    out += *bytes;
  }
  return out;
}

}  // namespace kelvo::testing
