// The free and total space of the volume a folder lies on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace kelvo {

struct VolumeSpace {
  uint64_t available = 0;  // bytes the current user may still write
  uint64_t total = 0;      // the volume's size
};

// Measures the volume of a folder; none when it cannot be measured.
using VolumeSpaceProbe = std::function<std::optional<VolumeSpace>(const std::filesystem::path&)>;

// The space of the volume holding `path`: the path itself when it exists, else its
// parent when that exists (one step up only); none when neither exists, the query
// fails or the volume reports a total of 0.
std::optional<VolumeSpace> measure_volume_space(const std::filesystem::path& path);

}  // namespace kelvo
