/*
 * Formats a message into one timestamped line and hands it to standard error, then, when a path is
 * set, to a log file opened anew for each line. The path is shared without a lock, which relies on
 * it being set before other threads start.
 */
#include "cloud_files_provider/provider_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace kelvo::cloud_files_provider {

namespace {
std::filesystem::path& log_file() {
  static std::filesystem::path file;
  return file;
}
}  // namespace

void set_provider_log_file(const std::filesystem::path& file) { log_file() = file; }

std::string provider_log_format(std::string_view tag, std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as 2025-01.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = std::string(stamp) + " [" + std::string(tag) + "] " + std::string(message) + "\n";
  if (line.size() > kLogLineMaxBytes) line.resize(kLogLineMaxBytes);
  return line;
}

void provider_log(std::string_view tag, std::string_view message) {
  const std::string line = provider_log_format(tag, message);
  (void)!::write(2, line.data(), line.size());
  const std::filesystem::path& file = log_file();
  if (file.empty()) return;
  // O_APPEND places each write at the file's current end, and O_NOFOLLOW makes the open fail when
  // the log's name is a symbolic link.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace kelvo::cloud_files_provider
