#include "history/documents/drive_folder_temp_names.h"

#include <algorithm>

#include <charconv>
#include <climits>

namespace kelvo::history {
namespace {

constexpr std::string_view kRestoreWord = ".restore-tmp.";
constexpr std::string_view kOpenPrefix = ".kelvo-open-";
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kRebuildWord = ".tmp.";
constexpr size_t kLongestNumber = 20;
constexpr int kLastAttempt = 64;

bool all_digits(std::string_view text, size_t longest) {
  if (text.empty() || text.size() > longest) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A pid as a writer's name carries it: 1 to INT_MAX, no leading zero.
std::optional<int> pid_text(std::string_view text) {
  if (!all_digits(text, 10) || text.front() == '0') return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

// The part a string begins with up to `separator` (all of it when absent), and the rest
// after the separator.
std::pair<std::string_view, std::optional<std::string_view>> split_first(std::string_view text, char separator) {
  const size_t at = text.find(separator);
  if (at == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, at), text.substr(at + 1)};
}

// "<pid2>.<ms>[.<k>]": the rebuild's pid.
std::optional<int> rebuild_tail(std::string_view tail) {
  auto [pid, after_pid] = split_first(tail, '.');
  auto writer = pid_text(pid);
  if (!writer || !after_pid) return std::nullopt;
  auto [ms, after_ms] = split_first(*after_pid, '.');
  if (!all_digits(ms, kLongestNumber)) return std::nullopt;
  if (after_ms) {
    const std::string_view attempt = *after_ms;
    if (!all_digits(attempt, 2) || attempt.front() == '0') return std::nullopt;
    const int k = std::stoi(std::string(attempt));
    if (k < 1 || k > kLastAttempt) return std::nullopt;
  }
  return writer;
}

// What follows ".restore-tmp.": "<pid>.<ms>" or "<pid>.tmp.<pid2>.<ms>[.<k>]".
std::optional<DriveFolderTempName> restore_tail(std::string_view tail) {
  auto [pid, rest] = split_first(tail, '.');
  auto writer = pid_text(pid);
  if (!writer || !rest) return std::nullopt;
  if (all_digits(*rest, kLongestNumber)) return DriveFolderTempName{{*writer}};
  constexpr std::string_view kTmp = "tmp.";
  if (!rest->starts_with(kTmp)) return std::nullopt;
  auto rebuilt = rebuild_tail(rest->substr(kTmp.size()));
  if (!rebuilt) return std::nullopt;
  return DriveFolderTempName{{*writer, *rebuilt}};
}

// What follows ".kelvo-open-": "<pid>-<n>.part" or "<pid>-<n>.tmp.<pid2>.<ms>[.<k>]".
std::optional<DriveFolderTempName> open_tail(std::string_view tail) {
  auto [pid, rest] = split_first(tail, '-');
  auto writer = pid_text(pid);
  if (!writer || !rest) return std::nullopt;
  const size_t dot = rest->find('.');
  if (dot == std::string_view::npos || !all_digits(rest->substr(0, dot), kLongestNumber)) return std::nullopt;
  const std::string_view after = rest->substr(dot);
  if (after == kPartSuffix) return DriveFolderTempName{{*writer}};
  if (!after.starts_with(kRebuildWord)) return std::nullopt;
  auto rebuilt = rebuild_tail(after.substr(kRebuildWord.size()));
  if (!rebuilt) return std::nullopt;
  return DriveFolderTempName{{*writer, *rebuilt}};
}

}  // namespace

std::string restore_temp_name(std::string_view stem, int pid, uint64_t ms) {
  // A long stem is cut (never inside a UTF-8 sequence) so that the name, and the name
  // of the content rebuilt into it, stay within a file name's 255 bytes.
  size_t cut = std::min(stem.size(), kRestoreStemMaxBytes);
  while (cut > 0 && cut < stem.size() && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  if (cut == 0) cut = std::min<size_t>(stem.size(), 1);
  return std::string(stem.substr(0, cut)) + std::string(kRestoreWord) + std::to_string(pid) + "." + std::to_string(ms);
}

std::string open_staging_name(int pid, uint64_t n) {
  return std::string(kOpenPrefix) + std::to_string(pid) + "-" + std::to_string(n) + std::string(kPartSuffix);
}

std::optional<DriveFolderTempName> parse_drive_folder_temp_name(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  if (name.starts_with(kOpenPrefix)) {
    if (auto open = open_tail(name.substr(kOpenPrefix.size()))) return open;
  }
  // The last ".restore-tmp.": a stem may hold the word itself.
  const size_t word = name.rfind(kRestoreWord);
  if (word == std::string_view::npos || word == 0) return std::nullopt;
  return restore_tail(name.substr(word + kRestoreWord.size()));
}

}  // namespace kelvo::history
