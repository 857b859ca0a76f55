// The week report over the local history documents, with its 45-second cache.
#include "desktop_shell/weekly_digest.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory_resource>
#include <mutex>
#include <string_view>
#include <system_error>

#include "base/malloc_reuse.h"
#include "base/record_kit/record_io.h"
#include "base/saturating.h"
#include "base/utf8.h"
#include "core/data_paths.h"
#include "history_commands/maintenance/safety_commands.h"
#include "desktop_shell/display_names.h"
#include "history/documents/document_load.h"
#include "history/index/history_index_file.h"

namespace kelvo::desktop_shell {
namespace {

constexpr auto kCacheLifetime = std::chrono::seconds(45);
// A scan reads every history document, 100 000 of them in a large protected folder:
// seconds of small blocks carved one after another out of the free chunks all through
// the heap, which makes the freed heap resident again. What it freed goes back after
// each run of this many documents and at the scan's end, as after other background work.
constexpr size_t kDocumentsBetweenGiveBacks = 2000;

struct DigestCache {
  std::mutex lock;  // held only to read or replace `report`, never during a scan
  std::optional<WeeklyDigest> report;
  std::chrono::steady_clock::time_point computed_at;
};

DigestCache& digest_cache() {
  static DigestCache cache;
  return cache;
}

void add_one(uint32_t& counter) {
  if (counter != UINT32_MAX) ++counter;
}

// The first `max_chars` characters of `text`, followed by "…" when it was longer.
std::string cut_chars(std::string_view text, size_t max_chars) {
  if (utf8_char_count(text) <= max_chars) return std::string(text);
  return std::string(utf8_first_chars(text, max_chars)) + "\xE2\x80\xA6";
}

// The last component of a name read as a path with "\" and "/" separators; the
// trimmed name itself when it has none; "파일" for a blank name.
std::string display_name_of(std::string_view name) {
  const std::string_view trimmed = trim_unicode_whitespace(name);
  if (trimmed.empty()) return "파일";
  const std::string_view last = last_name_component(trimmed);
  return std::string(last.empty() ? trimmed : last);
}

WeeklyDigestHighlight highlight_of(std::string kind, const std::string& file_name,
                                   std::optional<std::string> detail, uint64_t at_ms) {
  return WeeklyDigestHighlight{std::move(kind), file_name, std::move(detail), at_ms};
}

void sort_newest_first(std::vector<WeeklyDigestHighlight>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.at_ms != b.at_ms) return a.at_ms > b.at_ms;
    return a.file_name < b.file_name;
  });
}

// The names of the directories among the entries of `folder`, sorted (links are not
// followed), held in `arena`: a scan lists every file's history folder, 100 000 of them
// in a large protected folder, and names packed in a few large blocks leave no pieces
// spread through the heap when they are freed.
std::pmr::vector<std::pmr::string> sub_directory_names(const std::filesystem::path& folder,
                                                       std::pmr::memory_resource* arena) {
  std::pmr::vector<std::pmr::string> out(arena);
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code status_ec;
    const auto status = it->symlink_status(status_ec);
    if (status_ec || !std::filesystem::is_directory(status)) continue;
    const std::string& path = it->path().native();
    const size_t slash = path.find_last_of('/');
    out.emplace_back(slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct DigestScan {
  WeeklyDigest& report;
  std::pmr::map<std::pmr::string, uint32_t, std::less<>> file_counts;  // by display name, in the scan's arena
  std::vector<WeeklyDigestHighlight> risk;
  std::vector<WeeklyDigestHighlight> milestones_and_notes;
  std::vector<WeeklyDigestHighlight> manual;

  void count_version(const std::string& display_name, const history::LocalHistoryVersion& version) {
    auto counted = file_counts.find(std::string_view(display_name));
    if (counted == file_counts.end()) counted = file_counts.emplace(display_name, 0).first;
    add_one(counted->second);
    add_one(report.versions_added);
    report.bytes_added_approx = add_saturating(report.bytes_added_approx, version.size_bytes);
    const std::string_view reason = trim_unicode_whitespace(version.reason);
    const uint64_t at = version.timestamp_ms;
    if (reason == "auto_saved") {
      add_one(report.auto_saved_count);
    } else if (reason == "manual_backup") {
      add_one(report.manual_backups);
      manual.push_back(highlight_of("manual", display_name, std::nullopt, at));
    } else if (reason == "conflict_saved") {
      add_one(report.risk_events);
      add_one(report.conflict_saved);
      risk.push_back(highlight_of("conflict", display_name, std::nullopt, at));
    } else if (reason == "risk_checkpoint") {
      add_one(report.risk_events);
      add_one(report.risk_checkpoint);
      const std::string_view detail = trim_unicode_whitespace(version.risk_detail);
      risk.push_back(highlight_of("risk", display_name,
                                  detail.empty() ? std::nullopt : std::optional(cut_chars(detail, 64)), at));
    } else if (reason == "network_error_saved") {
      add_one(report.risk_events);
      add_one(report.network_error_saved);
      risk.push_back(highlight_of("network", display_name, std::nullopt, at));
    }
    if (version.is_milestone) {
      add_one(report.milestones_added);
      std::optional<std::string> title;
      if (version.milestone_title) {
        const std::string_view trimmed = trim_unicode_whitespace(*version.milestone_title);
        if (!trimmed.empty()) title = std::string(trimmed);
      }
      milestones_and_notes.push_back(highlight_of("milestone", display_name, std::move(title), at));
    }
    const std::string_view note = trim_unicode_whitespace(version.note);
    if (!note.empty()) {
      add_one(report.notes_added);
      if (!version.is_milestone) {
        milestones_and_notes.push_back(highlight_of("note", display_name, cut_chars(note, 48), at));
      }
    }
    if (std::any_of(version.tags.begin(), version.tags.end(),
                    [](const std::string& tag) { return !trim_unicode_whitespace(tag).empty(); })) {
      add_one(report.tags_added);
    }
  }
};

void scan_history_tree(const std::filesystem::path& data_root, DigestScan& scan, std::pmr::memory_resource* arena) {
  auto local = resolve_data_path(data_root, "History/local");
  if (!local) return;
  std::error_code ec;
  if (!std::filesystem::is_directory(*local, ec)) return;
  const WeeklyDigest& report = scan.report;
  size_t documents = 0;
  for (const std::pmr::string& drive_entry : sub_directory_names(*local, arena)) {
    const std::string drive_name = utf8_lossy(drive_entry);
    for (const std::pmr::string& file_entry : sub_directory_names(*local / drive_entry, arena)) {
      const std::string folder_name = utf8_lossy(file_entry);
      if (++documents % kDocumentsBetweenGiveBacks == 0) (void)give_back_after_background_work(0);
      auto document = history::local_history_load_rel(
          data_root, "History/local/" + drive_name + "/" + folder_name + "/history.json");
      if (!document) continue;
      const std::string& name =
          trim_unicode_whitespace(document->file_name).empty() ? folder_name : document->file_name;
      const std::string display_name = display_name_of(name);
      for (const auto& version : document->versions) {
        if (version.timestamp_ms < report.window_start_ms || version.timestamp_ms >= report.window_end_ms) {
          continue;
        }
        scan.count_version(display_name, version);
      }
    }
  }
}

WeeklyDigest compute_uncached(const std::filesystem::path& data_root, uint64_t now_ms, std::string week_id) {
  WeeklyDigest report;
  report.week_id = std::move(week_id);
  report.window_start_ms = now_ms < kWeekMs ? 0 : now_ms - kWeekMs;
  report.window_end_ms = now_ms;
  report.protected_file_count = static_cast<uint32_t>(
      std::min<uint64_t>(history::history_index_protected_file_count(data_root), UINT32_MAX));
  // What the scan holds for every file (the folder names, the count of each file's
  // versions) lives in blocks of 1 MiB and more, each a mapping of its own that goes
  // back to the system as the scan ends.
  std::pmr::monotonic_buffer_resource arena(size_t{1} << 20);
  DigestScan scan{report, std::pmr::map<std::pmr::string, uint32_t, std::less<>>(&arena), {}, {}, {}};
  scan_history_tree(data_root, scan, &arena);
  (void)give_back_after_background_work(0);

  // The most active files: the most versions first, ties by name.
  std::vector<std::pair<std::string_view, uint32_t>> active;
  for (const auto& [name, count] : scan.file_counts) {
    const std::pair<std::string_view, uint32_t> entry{name, count};
    const auto after = std::upper_bound(active.begin(), active.end(), entry,
                                        [](const auto& a, const auto& b) { return a.second > b.second; });
    if (after - active.begin() < static_cast<std::ptrdiff_t>(kDigestTopFileLimit)) active.insert(after, entry);
    if (active.size() > kDigestTopFileLimit) active.pop_back();
  }
  for (const auto& [name, count] : active) report.top_file_names.emplace_back(name);

  sort_newest_first(scan.risk);
  sort_newest_first(scan.milestones_and_notes);
  sort_newest_first(scan.manual);
  report.risk_highlights.assign(scan.risk.begin(),
                                scan.risk.begin() + std::min(scan.risk.size(), kDigestRiskHighlightLimit));
  for (size_t i = 0; i < std::min<size_t>(scan.risk.size(), 2); ++i) {
    weekly_digest_add_highlight(report.highlights, scan.risk[i]);
  }
  if (!scan.milestones_and_notes.empty()) weekly_digest_add_highlight(report.highlights, scan.milestones_and_notes[0]);
  if (!scan.manual.empty()) weekly_digest_add_highlight(report.highlights, scan.manual[0]);
  for (const auto& [name, count] : active) {
    if (report.highlights.size() >= kDigestHighlightLimit) break;
    if (count < 2) continue;
    weekly_digest_add_highlight(report.highlights, highlight_of("active_file", std::string(name), std::to_string(count),
                                                                now_ms == 0 ? 0 : now_ms - 1));
  }
  return report;
}

}  // namespace

void weekly_digest_add_highlight(std::vector<WeeklyDigestHighlight>& highlights, WeeklyDigestHighlight highlight) {
  if (highlights.size() >= kDigestHighlightLimit) return;
  for (const auto& held : highlights) {
    if (held.kind == highlight.kind && held.file_name == highlight.file_name && held.at_ms == highlight.at_ms) return;
  }
  highlights.push_back(std::move(highlight));
}

WeeklyDigest weekly_digest_compute(const std::filesystem::path& data_root, uint64_t now_ms) {
  std::string week_id = weekly_digest_week_id(now_ms);
  DigestCache& cache = digest_cache();
  {
    std::lock_guard guard(cache.lock);
    if (cache.report && cache.report->week_id == week_id &&
        std::chrono::steady_clock::now() - cache.computed_at < kCacheLifetime) {
      return *cache.report;
    }
  }
  WeeklyDigest report = compute_uncached(data_root, now_ms, std::move(week_id));
  {
    std::lock_guard guard(cache.lock);
    cache.report = report;
    cache.computed_at = std::chrono::steady_clock::now();
  }
  return report;
}

WeeklyDigest weekly_digest_compute(const AppState& state, uint64_t now_ms) {
  WeeklyDigest report = weekly_digest_compute(state.root, now_ms);
  report.protected_file_count = std::max(report.protected_file_count, history_commands::protected_file_count_now(state));
  return report;
}

void weekly_digest_cache_clear() {
  DigestCache& cache = digest_cache();
  std::lock_guard guard(cache.lock);
  cache.report.reset();
}

std::string weekly_digest_to_json(const WeeklyDigest& digest) { return kit::to_json_compact(digest); }

}  // namespace kelvo::desktop_shell
