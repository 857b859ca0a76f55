// This process's mount table read afresh, and waiting for a mount to come or go at one
// mount point: poll on /proc/self/mountinfo reports each change of the table, so the
// wait looks again only when something was mounted or unmounted, never on a clock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "os/volumes/mount_table.h"

namespace kelvo {

// The mount whose mount point is `path` (normalised, not resolved), the last one made
// there; none when nothing is mounted there or the table cannot be read.
std::optional<MountEntry> mount_at_point(const std::filesystem::path& path);

// Waits until something is (`mounted`) or is no longer mounted at `path`. False when
// `limit` passes first or the table cannot be read.
bool wait_for_mount_point(const std::filesystem::path& path, bool mounted, std::chrono::milliseconds limit);

// Waits until the mount at `path` (none when nothing is mounted there) satisfies
// `done`, asked again after each change of the table: a new mount in the place of an
// old one, for instance, by its mount id.
bool wait_for_mount_at(const std::filesystem::path& path,
                       const std::function<bool(const std::optional<MountEntry>&)>& done,
                       std::chrono::milliseconds limit);

}  // namespace kelvo
