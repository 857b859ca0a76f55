/*
 * Keeps the drive-to-workspace bindings in one JSON file that is loaded whole for each lookup and
 * rewritten whole for each change. The list runs from the least to the most recently recorded
 * drive, and trimming relies on that order. Lookup and recording both load through read_bindings
 * but differ in how they take its failure.
 */
#include "drives/portable_workspace_bindings.h"

#include <algorithm>
#include <cstdio>

#include "core/json_file.h"
#include "base/move_aside.h"
#include "base/record_kit/record_io.h"

namespace kelvo {

namespace {

constexpr uint64_t kBindingsMaxBytes = 1048576;

IoResult<PortableWorkspaceBindings> read_bindings(const std::filesystem::path& data_root) {
  auto bytes = read_file_capped(data_root, kPortableWorkspacesRel, kBindingsMaxBytes);
  if (!bytes.ok()) return std::move(bytes).take_failure();
  auto parsed = kit::read_json_text<PortableWorkspaceBindings>(*bytes);
  if (!parsed.ok()) return failure(json_parse_failure(kPortableWorkspacesRel, parsed.error()));
  return std::move(parsed).value();
}

}  // namespace

std::optional<std::string> recorded_workspace_id(const std::filesystem::path& data_root,
                                                 std::string_view drive_id) {
  auto file = read_bindings(data_root);
  if (!file.ok()) return std::nullopt;
  for (const auto& binding : file->bindings) {
    if (binding.drive_id == drive_id) return binding.workspace_id;
  }
  return std::nullopt;
}

IoStatus record_workspace_binding(const std::filesystem::path& data_root, std::string_view drive_id,
                                  std::string_view workspace_id) {
  PortableWorkspaceBindings file;
  // A missing file leaves the list empty, with nothing to move aside.
  if (auto read = read_bindings(data_root); read.ok()) {
    file = std::move(read).value();
  } else if (read.error().kind != IoErrorKind::not_found) {
    (void)move_aside(data_root / kPortableWorkspacesRel,
                     read.error().message == "file_too_large" ? "oversized" : "corrupt");
    std::fprintf(stderr, "[drives] portable_workspaces.json could not be read; moved aside\n");
  }
  // Erasing before appending leaves one entry per drive and moves a drive recorded again to the
  // newest end, away from the trimming.
  std::erase_if(file.bindings, [&](const PortableWorkspaceBinding& b) { return b.drive_id == drive_id; });
  file.bindings.push_back({std::string(drive_id), std::string(workspace_id)});
  if (file.bindings.size() > kMaxWorkspaceBindings) {
    // With 1025 bindings the range ends at begin + 1, so just the oldest goes.
    file.bindings.erase(file.bindings.begin(),
                        file.bindings.end() - static_cast<std::ptrdiff_t>(kMaxWorkspaceBindings));
  }
  return write_json_atomic(data_root, kPortableWorkspacesRel, file);
}

}  // namespace kelvo
