// The provider's log: each line "YYYY-MM-DD HH:MM:SS [TAG] message", at most 1023
// bytes, to standard error and appended to provider.log. A line reaches each sink in
// one write, so lines of different threads never mix; a sink that fails is skipped.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvo::cloud_files_provider {

inline constexpr size_t kLogLineMaxBytes = 1023;

// Sets the provider log file (empty: standard error only). Called once at start-up,
// before any other thread runs.
void set_provider_log_file(const std::filesystem::path& file);

// The formatted line, cut to 1023 bytes (the line feed is the 1024th byte when it fits).
std::string provider_log_format(std::string_view tag, std::string_view message);

// Writes one line to the sinks.
void provider_log(std::string_view tag, std::string_view message);

}  // namespace kelvo::cloud_files_provider
