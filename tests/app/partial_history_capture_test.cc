// A save into a long history by a process that has not loaded its document (as
// kelvo-invoke's checkpoint is): opened from the history's summary, it adds its version
// without parsing the document or the catalogue part, and leaves exactly what the whole
// load would have left (the document as loaded, the archive's rows, the catalogue's
// entries); where the summary cannot answer, it loads the document whole first. Each
// save runs in a forked process of its own, on a real data root with the real archive.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/unpruned_history_fixture.h"
#include "archive/pending_ledger.h"
#include "archive/period_keys.h"
#include "capture/record_local_version.h"
#include "support/image_test_files.h"
#include "previews/version_thumb_files.h"
#include "support/scoped_time_zone.h"
#include "previews/version_thumb_job.h"
#include "cloud/cloud_upload_worker.h"
#include "history/index/cloud_upload_ledger.h"
#include "core/history_root.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/documents/document_summary.h"
#include "history/documents/file_history.h"
#include "history/documents/orphan_files.h"
#include "history/documents/swept_folder_marker.h"
#include "history/index/archive_catalog_file.h"
#include "history/opened_copies/open_context.h"
#include "core/history_root.h"
#include "history/location/storage_pools_config.h"
#include "settings/app_preferences.h"
#include "support/storage_pool_setup.h"

namespace kelvo::capture {
namespace {

namespace fs = std::filesystem;
using history::LocalHistory;
using history::LocalHistoryVersion;

constexpr std::string_view kDrive = "drive_1";
constexpr std::string_view kFast = "fast_board.dat";  // saved as a fresh process saves
constexpr std::string_view kWhole = "whole_board.dat";  // the same saves, by the whole load
constexpr int64_t kStartMs = kelvo::testing::kUnprunedHistoryStartMs;

// The parses and completions this thread had made when it was taken; `write_since`
// writes to `out` how many it has made since, as a child reports them.
struct ThreadCounts {
  uint64_t parses = history::local_history_parses_on_this_thread();
  uint64_t completions = history::history_partial_completions_on_this_thread();

  void write_since(const fs::path& out) const {
    std::ofstream(out) << (history::local_history_parses_on_this_thread() - parses) << ' '
                       << (history::history_partial_completions_on_this_thread() - completions);
  }
};

// What a save in a child process did: whether it recorded a new version, and the
// parses and completions it made on its thread.
struct ChildSave {
  bool recorded = false;
  bool killed = false;
  bool reported = false;  // the counts below were written (before a kill too)
  uint64_t parses = 0;
  uint64_t completions = 0;
};

class PartialHistoryCaptureTest : public kelvo::testing::UnprunedHistoryTest {
 protected:
  void advance(int64_t ms) {
    now_ms_ += ms;
    clock_->set_wall_ms(now_ms_);
  }
  int64_t now_ms_ = kStartMs;

  fs::path document(std::string_view file) const {
    return *resolve_data_path(root(), history::local_history_rel_path(kDrive, file));
  }
  LocalHistory loaded(std::string_view file) const {
    auto doc = history::local_history_load(root(), kDrive, file);
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? std::move(doc).value() : LocalHistory{};
  }

  // The capture of a save of `content` into `file`; a checkpoint ("manual_backup") asks
  // as the checkpoint command asks (kelvo-invoke's).
  static RecordVersionRequest save_request(std::string_view file, const std::string& content, std::string reason) {
    RecordVersionRequest request;
    request.drive_id = std::string(kDrive);
    request.file_name = std::string(file);
    request.finishes_semantic_merge = reason == "manual_backup";
    request.reason = std::move(reason);
    request.content = content;
    return request;
  }

  // One save of `content` into `file` in a forked process (nothing kept from this one);
  // `before` runs in the child first.
  ChildSave save_in_child(std::string_view file, const std::string& content, std::string reason = "saved",
                          const std::function<void()>& before = {}) {
    return in_child([&](const fs::path& out) {
      if (before) before();
      const ThreadCounts counts;
      auto recorded = record_local_version(*state_, save_request(file, content, std::move(reason)));
      counts.write_since(out);
      return recorded.ok() && recorded->is_new ? 0 : 1;
    });
  }

  // Runs `body` in a forked process of its own and waits for it: `body` writes its
  // counts to the file it is given and gives the child's exit status, 0 where it
  // recorded (or drew). What the child did, read back here.
  ChildSave in_child(const std::function<int(const fs::path& out)>& body) {
    const fs::path out = root() / "child_save.txt";
    std::error_code ignored;
    fs::remove(out, ignored);
    const pid_t child = ::fork();
    if (child == 0) {
      // A process of its own: no file known swept (the seed's writes swept here).
      history::local_history_forget_swept_for_testing();
      ::_exit(body(out));
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    ChildSave saved;
    saved.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    saved.recorded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    saved.reported = static_cast<bool>(std::ifstream(out) >> saved.parses >> saved.completions);
    return saved;
  }

  // The same save into both files (`fast_file` and `whole_file`), at the same time: the
  // whole one with its summary taken away first, so that it loads the document whole.
  void save_both(const std::string& content, ChildSave& fast, const std::string& reason = "saved",
                 std::string_view fast_file = kFast, std::string_view whole_file = kWhole) {
    fast = save_in_child(fast_file, content, reason);
    ASSERT_TRUE(fast.recorded);
    std::error_code ignored;
    fs::remove(history::history_summary_path(document(whole_file)), ignored);
    ASSERT_TRUE(save_in_child(whole_file, content, reason).recorded);
  }

  // A document as a list of what its versions are, their ids as places in it.
  static std::vector<std::string> shape(const LocalHistory& doc) {
    std::vector<std::string> out;
    const auto place = [&](std::string_view id) {
      for (size_t i = 0; i < doc.versions.size(); ++i)
        if (doc.versions[i].id == id) return std::to_string(i);
      return std::string("?") + std::string(id);
    };
    out.push_back("active " + doc.active_branch_id.value_or("") + " branches " + std::to_string(doc.branches.size()));
    for (const history::LocalHistoryBranch& b : doc.branches)
      out.push_back("branch " + b.branch_id + " head " + (b.head_version_id ? place(*b.head_version_id) : "-"));
    for (const LocalHistoryVersion& v : doc.versions) {
      std::string line = std::to_string(v.timestamp_ms) + " " + v.reason + " " + std::to_string(v.size_bytes) + " " +
                         v.content_hash.value_or("-") + " " + v.branch_id.value_or("-") + " " +
                         v.commit_kind.value_or("-") + " " + v.reason_label + " parents";
      for (const std::string& p : v.parent_ids) line += " " + place(p);
      out.push_back(std::move(line));
    }
    return out;
  }
  // The archive's rows of a file, as times and reasons, newest first.
  std::vector<std::string> rows(std::string_view file) const {
    return strings(
        "SELECT v.ts_ms || ' ' || v.reason || ' ' || v.size_bytes || ' ' || coalesce(v.content_hash, '-') FROM "
        "timeline_versions v JOIN timeline_files f ON f.file_id = v.file_id WHERE f.drive_id = ?1 AND "
        "f.file_name = ?2 ORDER BY v.ts_ms DESC",
        {std::string(kDrive), std::string(file)});
  }
  // The catalogue part of a file: its stubs' times and hashes, and its rollups.
  std::vector<std::string> entries(std::string_view file) const {
    const history::ArchiveActivityCatalog part = catalog_part(kDrive, file);
    std::vector<std::string> out;
    for (const auto& [key, stubs] : part.file_versions) {
      (void)key;
      for (const history::CatalogVersionStub& s : stubs)
        out.push_back(std::to_string(s.timestamp_ms) + " " + s.content_hash + (s.annotated ? " noted" : ""));
    }
    for (const auto* level : {&part.years, &part.months, &part.days, &part.hours})
      for (const auto& [key, rollup] : *level)
        out.push_back(key + " " + kit::to_json_pretty(rollup));
    // The files of each day and the annotated rows, the file named as "self".
    const auto named = [&](const std::string& drive, const std::string& name) {
      return drive == kDrive && name == file ? std::string("self") : drive + "/" + name;
    };
    for (const auto& [day, refs] : part.day_files)
      for (const history::DayFileRef& ref : refs) out.push_back("day " + day + " " + named(ref.drive_id, ref.file_name));
    for (const history::AnnotatedRow& row : part.annotated) {
      std::string line = "noted " + named(row.drive_id, row.file_name) + " " + std::to_string(row.timestamp_ms) + " " +
                         row.note_preview + (row.pinned ? " pinned" : "") + (row.has_thumb ? " thumb" : "");
      for (const std::string& tag : row.tags) line += " #" + tag;
      out.push_back(std::move(line));
    }
    return out;
  }

  // Both files seeded alike: a long history written through the store (the archive and
  // the catalogue then hold it, its part long enough for a journal), then `count` saves
  // a minute apart, each in a process of its own.
  void seed(size_t count, std::string_view fast = kFast, std::string_view whole = kWhole) {
    for (const std::string_view file : {fast, whole}) {
      LocalHistory doc = history::new_local_history(std::string(kDrive), std::string(file));
      for (size_t i = 0; i < history::kArchiveCatalogJournalMinStubs; ++i) {
        LocalHistoryVersion v;
        v.id = std::string(file.substr(0, 1)) + "_seed_" + std::to_string(100000 + i);
        v.timestamp_ms = static_cast<uint64_t>(kStartMs) - 1'000 * 60'000 + i * 60'000;
        v.reason = i % 5 == 0 ? "manual_backup" : "auto_saved";
        v.size_bytes = 100 + i;
        // The oldest ten on a take the active branch may come back to.
        v.branch_id = std::string(i < 10 ? "take/old" : "main");
        v.commit_kind = std::string("snapshot");
        doc.versions.push_back(std::move(v));
      }
      std::reverse(doc.versions.begin(), doc.versions.end());
      history::LocalHistoryBranch take;
      take.branch_id = "take/old";
      take.branch_type = "take";
      doc.branches.push_back(take);
      ASSERT_TRUE(history::local_history_persist(*state_, history::local_history_rel_path(kDrive, file), doc,
                                                 history::load_history_storage_pools_config(root()))
                      .ok());
    }
    for (size_t i = 0; i < count; ++i) {
      advance(60'000);
      const std::string content = "seed " + std::to_string(i) + std::string(200, 'x');
      ASSERT_TRUE(save_in_child(fast, content).recorded);
      ASSERT_TRUE(save_in_child(whole, content).recorded);
    }
  }

  // The summary of `file` with the value after `key` (a number or a string) changed by
  // `edit`, written in place as the summary is (the folder's entries stay); still read.
  void edit_summary(std::string_view file, const std::string& key, const std::function<void(std::string&)>& edit) {
    const fs::path summary = history::history_summary_path(document(file));
    std::string text;
    {
      std::ifstream in(summary);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos);
    const size_t from = at + key.size();
    const size_t end = text[from] == '"' ? text.find('"', from + 1) + 1 : text.find_first_not_of("0123456789", from);
    std::string value = text.substr(from, end - from);
    edit(value);
    text.replace(from, end - from, value);
    std::ofstream(summary, std::ios::in | std::ios::out | std::ios::trunc) << text;
    ASSERT_TRUE(history::history_summary_read(document(file)).has_value());
  }

  // In a child: its counts from now on written where save_in_child reads them, and
  // the process killed, when `set_hook` is called with the hook to install.
  void kill_with_counts(const std::function<void(std::function<void()>)>& set_hook) {
    const fs::path out = root() / "child_save.txt";
    const ThreadCounts counts;
    set_hook([out, counts] {
      counts.write_since(out);
      ::kill(::getpid(), SIGKILL);
    });
  }
  void kill_before_summary() {
    kill_with_counts([](std::function<void()> hook) { history::history_summary_set_before_write_for_testing(std::move(hook)); });
  }

  void expect_alike() {
    EXPECT_EQ(shape(loaded(kFast)), shape(loaded(kWhole)));
    EXPECT_EQ(rows(kFast), rows(kWhole));
    EXPECT_EQ(entries(kFast), entries(kWhole));
  }
};

// N saves from the summary give what N saves by the whole load give; each parses
// nothing where the summary settles it, the first save of each new hour too.
TEST_F(PartialHistoryCaptureTest, SavesFromTheSummaryLeaveWhatTheWholeLoadLeaves) {
  struct Case {
    const char* name;
    int64_t step_ms;  // between saves
    std::string reason;
  };
  const Case cases[] = {{"a minute apart", 60'000, "saved"},
                        {"seconds apart", 3'000, "saved"},
                        {"checkpoints, as kelvo-invoke makes them", 60'000, "manual_backup"},
                        {"across hours", 25 * 60'000, "saved"}};
  seed(2);
  expect_alike();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t parse_free = 0;
    for (int i = 0; i < 5; ++i) {
      advance(c.step_ms);
      ChildSave fast;
      save_both(std::string(c.name) + std::to_string(i) + std::string(300, 'y'), fast, c.reason);
      if (::testing::Test::HasFatalFailure()) return;
      EXPECT_EQ(fast.parses, 0u) << "save " << i;
      EXPECT_EQ(fast.completions, 0u) << "save " << i;
      if (fast.parses == 0) ++parse_free;
      expect_alike();
    }
    EXPECT_GT(parse_free, 0u);
  }
  const std::optional<history::HistoryDocumentSummary> summary = history::history_summary_read(document(kFast));
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->version_count, loaded(kFast).versions.size());
}

// The first save of a new local hour, day, month or year files its catalogue entries
// from the part's summary (its new periods have none yet) and parses nothing, and
// leaves what the whole load leaves: the document, the archive's rows and the period
// roll-ups, the catalogue's stubs and roll-ups; the saves after it too.
TEST_F(PartialHistoryCaptureTest, TheFirstSaveOfANewPeriodIsFiledFromTheSummary) {
  seed(2);
  expect_alike();
  const char* const kinds[] = {"hour", "day", "month", "year"};
  int n = 0;
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    // A save within the period first, then the first of the next one, then one more.
    advance(60'000);
    ChildSave fast;
    save_both(std::string("within ") + kind + std::string(300, 'w'), fast);
    if (::testing::Test::HasFatalFailure()) return;
    const std::optional<archive::PeriodKeys> keys = archive::timeline_period_keys(now_ms_);
    ASSERT_TRUE(keys.has_value());
    const std::string key = std::string(kind) == "hour"  ? keys->hour
                            : std::string(kind) == "day" ? keys->day
                            : std::string(kind) == "month" ? keys->month
                                                           : keys->year;
    const std::optional<archive::TimeRangeMs> period = archive::period_key_range(std::string(kind) + ":" + key);
    ASSERT_TRUE(period.has_value());
    advance(period->end_ms + 1 + 30'000 - now_ms_);
    const std::optional<archive::PeriodKeys> next = archive::timeline_period_keys(now_ms_);
    ASSERT_TRUE(next.has_value());
    ASSERT_NE(next->hour, keys->hour);
    for (const char* step : {"first", "second"}) {
      SCOPED_TRACE(step);
      save_both(std::string(step) + " of the new " + kind + std::to_string(++n) + std::string(300, 'n'), fast);
      if (::testing::Test::HasFatalFailure()) return;
      EXPECT_EQ(fast.parses, 0u);
      EXPECT_EQ(fast.completions, 0u);
      expect_alike();
      advance(60'000);
    }
    // The archive's roll-up of the new hour counts both files' two saves.
    EXPECT_EQ(strings("SELECT version_count FROM timeline_period_rollups WHERE period_kind = 'hour' AND "
                      "period_key = ?1",
                      {next->hour}),
              std::vector<std::string>{"4"});
  }
  const std::optional<history::HistoryDocumentSummary> summary = history::history_summary_read(document(kFast));
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->version_count, loaded(kFast).versions.size());
}

// After a change of zone a save may fall under an hour key that is not the front's
// and that older versions of the part already fill: it is filed from the whole part,
// and leaves what the whole load leaves. A key past every one of the part is filed
// from the summary.
TEST_F(PartialHistoryCaptureTest, AnHourThatOlderVersionsMayFillAfterAZoneChangeTakesTheWholePart) {
  seed(2);
  advance(60'000);
  ChildSave fast;
  save_both("in UTC" + std::string(300, 'u'), fast);
  if (::testing::Test::HasFatalFailure()) return;
  {
    // Nine hours ahead: every key of the save is past the part's.
    const kelvo::testing::ScopedTimeZone ahead("KST-9");
    advance(60'000);
    save_both("nine hours ahead" + std::string(300, 'k'), fast);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(fast.parses, 0u);
    EXPECT_EQ(fast.completions, 0u);
    expect_alike();
  }
  // Back in UTC: the save's hour is the one the save before the change filled.
  advance(60'000);
  save_both("back in UTC" + std::string(300, 'b'), fast);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_GE(fast.parses, 1u);
  expect_alike();
}

// A key past the front's but not past every key the part holds is one older versions
// may fill: after a save nine hours ahead (KST) and one back in UTC (its whole sync
// leaves the front's hour the UTC one, the part's greatest the KST one), a UTC save
// nine hours on falls under the KST save's hour, which the part already counts. It is
// filed from the whole part (adding to that hour's entry), and leaves what the whole
// load leaves.
TEST_F(PartialHistoryCaptureTest, AnHourPastTheFrontsThatThePartAlreadyHoldsTakesTheWholePart) {
  seed(2);
  ChildSave fast;
  {
    const kelvo::testing::ScopedTimeZone ahead("KST-9");
    advance(60'000);
    save_both("nine hours ahead" + std::string(300, 'k'), fast);
    if (::testing::Test::HasFatalFailure()) return;
    expect_alike();
  }
  const std::optional<archive::PeriodKeys> ahead_keys = [&] {
    const kelvo::testing::ScopedTimeZone ahead("KST-9");
    return archive::timeline_period_keys(now_ms_);
  }();
  ASSERT_TRUE(ahead_keys.has_value());
  advance(60'000);
  save_both("back in UTC" + std::string(300, 'b'), fast);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_GE(fast.parses, 1u);
  expect_alike();
  advance(9 * 3'600'000);
  const std::optional<archive::PeriodKeys> later = archive::timeline_period_keys(now_ms_);
  ASSERT_TRUE(later.has_value());
  ASSERT_EQ(later->hour, ahead_keys->hour) << "the UTC save falls under the KST save's hour";
  save_both("nine hours on" + std::string(300, 'n'), fast);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_GE(fast.parses, 1u);
  expect_alike();
  // The catalogue's entry of that hour counts the KST save and this one.
  const history::ArchiveActivityCatalog part = catalog_part(kDrive, kFast);
  ASSERT_TRUE(part.hours.contains(later->hour));
  EXPECT_EQ(part.hours.at(later->hour).version_count, 2u);
}

// A writer's text file saved every few minutes: the prior content its save compares
// with (for the version's text operations) comes from the newest version held, so the
// save parses nothing, and leaves what the whole load leaves, the text operations too.
TEST_F(PartialHistoryCaptureTest, ATextFileSavedFromTheSummaryComparesWithTheNewestVersionHeld) {
  constexpr std::string_view kFastText = "fast_chapter.md";
  constexpr std::string_view kWholeText = "whole_chapter.md";
  seed(2, kFastText, kWholeText);
  const auto operations = [&](std::string_view file) {
    std::vector<std::string> out;
    for (const LocalHistoryVersion& v : loaded(file).versions)
      out.push_back(v.semantic_operations ? kit::to_json_compact(*v.semantic_operations) : "-");
    return out;
  };
  std::string text = "# 1장\n\n첫 문단.\n";
  size_t compared = 0;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    advance(4 * 60'000);
    text += "문단 " + std::to_string(i) + ": 새로 쓴 문장이 하나 더 있다.\n";
    ChildSave fast;
    ASSERT_NO_FATAL_FAILURE(save_both(text, fast, "saved", kFastText, kWholeText));
    EXPECT_EQ(fast.parses, 0u);
    EXPECT_EQ(fast.completions, 0u);
    EXPECT_EQ(shape(loaded(kFastText)), shape(loaded(kWholeText)));
    EXPECT_EQ(rows(kFastText), rows(kWholeText));
    EXPECT_EQ(entries(kFastText), entries(kWholeText));
    EXPECT_EQ(operations(kFastText), operations(kWholeText));
    if (loaded(kFastText).versions.front().semantic_operations) ++compared;
  }
  // The saves were compared with their prior content (not saved as if it had none).
  EXPECT_GT(compared, 0u);
}

// Where the newest version held cannot give the prior content (its stored bytes
// damaged in place, so they no longer match its hash), an older version may: the
// handle completes, and the save still leaves what the whole load leaves.
TEST_F(PartialHistoryCaptureTest, ATextFileWhoseNewestVersionHeldGivesNoPriorTakesTheWholeDocument) {
  constexpr std::string_view kFastText = "fast_notes.txt";
  constexpr std::string_view kWholeText = "whole_notes.txt";
  seed(3, kFastText, kWholeText);
  for (const std::string_view file : {kFastText, kWholeText}) {
    const LocalHistoryVersion newest = loaded(file).versions.front();
    ASSERT_FALSE(newest.snapshot_rel.empty());
    const fs::path stored = *history::history_rel_to_abs(history_root(root()), newest.snapshot_rel);
    const auto size = static_cast<std::streamsize>(fs::file_size(stored));
    std::fstream(stored, std::ios::in | std::ios::out | std::ios::binary) << std::string(size, '#');
  }
  advance(4 * 60'000);
  const std::string text = "seed 1" + std::string(200, 'x') + "\nand one line more\n";
  ChildSave fast;
  ASSERT_NO_FATAL_FAILURE(save_both(text, fast, "saved", kFastText, kWholeText));
  EXPECT_EQ(fast.completions, 1u);
  EXPECT_GE(fast.parses, 1u);
  EXPECT_EQ(shape(loaded(kFastText)), shape(loaded(kWholeText)));
  const auto operations = [&](std::string_view file) {
    const LocalHistoryVersion v = loaded(file).versions.front();
    return v.semantic_operations ? kit::to_json_compact(*v.semantic_operations) : std::string("-");
  };
  EXPECT_EQ(operations(kFastText), operations(kWholeText));
  // Compared with the version before the newest (its content is "seed 1"...).
  EXPECT_NE(operations(kFastText), "-");
}

// What the summary cannot answer is answered by the whole document: the handle
// completes (or the open loads whole), and the save is still what the whole load
// saves.
TEST_F(PartialHistoryCaptureTest, WhatTheSummaryCannotAnswerTakesTheWholeDocument) {
  seed(2);
  struct Case {
    const char* name;
    std::string reason;
    std::function<void(std::string_view)> set_up;  // in the parent, before the save of each file
    bool completes;  // the partial handle completes (else it opens whole)
  };
  const Case cases[] = {
      {"an automatic save (the late duplicate check reads every version)", "auto_saved", nullptr, true},
      {"a fresh open context (it may name a branch or a parent)", "saved",
       [this](std::string_view file) {
         const LocalHistory doc = loaded(file);
         ASSERT_TRUE(history::open_context_begin(*state_, kDrive, file, doc.versions.back().id, "/tmp/o").ok());
       },
       true},
      {"the folder's marker gone (the document is not known as saved)", "saved",
       [this](std::string_view file) {
         std::error_code ignored;
         fs::remove(history::history_swept_marker_path(document(file)), ignored);
       },
       false},
      {"the summary damaged", "saved",
       [this](std::string_view file) {
         std::ofstream(history::history_summary_path(document(file))) << "{\"v\":";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    advance(60'000);
    if (c.set_up) c.set_up(kFast);
    const std::string content = std::string(c.name) + std::string(100, 'z');
    const ChildSave fast = save_in_child(kFast, content, c.reason);
    ASSERT_TRUE(fast.recorded);
    EXPECT_EQ(fast.completions, c.completes ? 1u : 0u);
    EXPECT_GE(fast.parses, 1u);
    std::error_code ignored;
    if (c.set_up) c.set_up(kWhole);
    fs::remove(history::history_summary_path(document(kWhole)), ignored);
    ASSERT_TRUE(save_in_child(kWhole, content, c.reason).recorded);
    (void)history::open_context_clear(*state_);
    expect_alike();
    // A plain save is from the summary again once a whole save has written it anew
    // (the first after a marker that did not say "as saved" writes none).
    ChildSave again;
    for (int i = 0; i < 3; ++i) {
      advance(60'000);
      save_both(std::string(c.name) + " again " + std::to_string(i), again);
      expect_alike();
    }
    EXPECT_EQ(again.parses, 0u);
  }
}

// The active branch turned to one whose versions are all older than those the summary
// holds (by a whole save that adds no version): its head is not among them, so the
// save loads the document whole (its parent is that head), and is still what the whole
// load saves; the save after it, on that branch, is from the summary again.
TEST_F(PartialHistoryCaptureTest, AnActiveBranchWithNoVersionHeldTakesTheWholeDocument) {
  seed(2);
  for (const std::string_view file : {kFast, kWhole}) {
    const pid_t child = ::fork();
    if (child == 0) {
      history::local_history_forget_swept_for_testing();
      auto h = history::FileHistory::open_for_write(*state_, std::string(kDrive), history::FileKey::of(file));
      if (!h.ok()) ::_exit(1);
      h->edit_fields([](LocalHistory& fields) { fields.active_branch_id = std::string("take/old"); });
      ::_exit(h->commit(history::load_history_storage_pools_config(root())).ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_TRUE(history::history_summary_read(document(kFast)).has_value());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    advance(60'000);
    ChildSave fast;
    save_both("on the old take " + std::to_string(i), fast);
    if (::testing::Test::HasFatalFailure()) return;
    if (i == 0) EXPECT_EQ(fast.completions, 1u);
    if (i == 2) EXPECT_EQ(fast.parses, 0u);
    expect_alike();
  }
  const LocalHistory doc = loaded(kFast);
  EXPECT_EQ(doc.versions.front().branch_id.value_or(""), "take/old");
  ASSERT_EQ(doc.versions.front().parent_ids.size(), 1u);
  EXPECT_EQ(doc.versions[1].branch_id.value_or(""), "take/old");
}

// Another writer's whole write (it claims nothing) leaves the summary's stamps behind:
// the next save loads the document whole, and keeps what that writer wrote.
TEST_F(PartialHistoryCaptureTest, AStaleSummaryTakesTheWholeLoad) {
  seed(2);
  LocalHistory doc = loaded(kFast);
  LocalHistoryVersion other = doc.versions.front();
  other.id = "v_other_writer";
  other.timestamp_ms += 30'000;
  doc.versions.insert(doc.versions.begin(), other);
  ASSERT_TRUE(history::local_history_persist(*state_, history::local_history_rel_path(kDrive, kFast), doc,
                                             history::load_history_storage_pools_config(root()))
                  .ok());
  EXPECT_FALSE(history::history_summary_read(document(kFast)).has_value());
  advance(60'000);
  const ChildSave fast = save_in_child(kFast, "after the other writer");
  ASSERT_TRUE(fast.recorded);
  EXPECT_GE(fast.parses, 1u);
  const LocalHistory after = loaded(kFast);
  ASSERT_EQ(after.versions.size(), doc.versions.size() + 1);
  EXPECT_EQ(after.versions[1].id, "v_other_writer");
}

// A summary whose count is at the loader's bound does not open partial: the save would
// pass the bound, and the loader reads no more versions than it.
TEST_F(PartialHistoryCaptureTest, ASummaryAtTheLoadersBoundTakesTheWholeLoad) {
  seed(2);
  edit_summary(kFast, "\"versionCount\":", [](std::string& value) {
    value = std::to_string(history::kLocalHistoryMaxLoadedVersions);
  });
  advance(60'000);
  const ChildSave fast = save_in_child(kFast, "at the bound");
  ASSERT_TRUE(fast.recorded);
  EXPECT_GE(fast.parses, 1u);
  EXPECT_EQ(history::history_summary_read(document(kFast))->version_count, loaded(kFast).versions.size());
}

// A save from the summary whose journal line is refused (the document's fields too
// long for a line: a branch's long note) takes back the note it made before the line,
// and the whole write that follows notes and syncs on its own: no note of the file is
// left on the archive's ledger, and the archive holds the version.
TEST_F(PartialHistoryCaptureTest, ARefusedJournalLineTakesItsNoteBack) {
  seed(2);
  {
    auto handle = history::FileHistory::open_for_write(*state_, kDrive, history::FileKey::of(kFast));
    ASSERT_TRUE(handle.ok());
    for (history::LocalHistoryBranch& b : handle->edit().branches)
      if (b.branch_id == "take/old") b.note = std::string(65536, 'n');
    ASSERT_TRUE(handle->commit(history::load_history_storage_pools_config(root())).ok());
  }
  ASSERT_TRUE(history::history_summary_read(document(kFast)).has_value());
  ASSERT_TRUE(archive::timeline_archive_pending_read(root()).empty());
  advance(60'000);
  const size_t before = loaded(kFast).versions.size();
  const ChildSave fast = save_in_child(kFast, "past a refused line");
  ASSERT_TRUE(fast.recorded);
  EXPECT_EQ(fast.completions, 1u) << "opened from the summary, then loaded whole for the whole write";
  EXPECT_EQ(loaded(kFast).versions.size(), before + 1);
  EXPECT_TRUE(archive::timeline_archive_pending_read(root()).empty());
  EXPECT_EQ(rows(kFast).size(), before + 1);
}

// A summary whose head names another file (its folder shared, or copied) is not taken
// for this file's: the save loads the document whole, which checks it as the loader does.
TEST_F(PartialHistoryCaptureTest, ASummaryNamingAnotherFileTakesTheWholeLoad) {
  seed(2);
  edit_summary(kFast, "\"fileName\":", [](std::string& value) { value = "\"other_board.dat\""; });
  advance(60'000);
  const ChildSave fast = save_in_child(kFast, "named another");
  ASSERT_TRUE(fast.recorded);
  EXPECT_GE(fast.parses, 1u);
  EXPECT_EQ(loaded(kFast).file_name, kFast);
}

// A save killed after its journal line, as its summary is written, loses nothing: the
// loader reads its version, the summary is not trusted, and the next saves (the first
// by the whole load) leave what the whole load leaves, the archive included.
TEST_F(PartialHistoryCaptureTest, ASaveKilledBeforeItsSummaryLosesNothing) {
  seed(2);
  advance(60'000);
  const size_t count = loaded(kFast).versions.size();
  const ChildSave killed = save_in_child(kFast, "killed", "saved", [this] { kill_before_summary(); });
  ASSERT_TRUE(killed.killed);
  // It saved from the summary: no parse, no completion before the kill.
  ASSERT_TRUE(killed.reported);
  EXPECT_EQ(killed.parses, 0u);
  EXPECT_EQ(killed.completions, 0u);
  std::error_code ignored;
  fs::remove(history::history_summary_path(document(kWhole)), ignored);
  ASSERT_TRUE(save_in_child(kWhole, "killed").recorded);
  EXPECT_EQ(loaded(kFast).versions.size(), count + 1);
  EXPECT_FALSE(history::history_summary_read(document(kFast)).has_value());
  EXPECT_EQ(shape(loaded(kFast)), shape(loaded(kWhole)));
  // The first save after it finds the marker as the killed save claimed it and loads
  // whole; the summary is written again by the next, and the one after is from it.
  for (int i = 0; i < 3; ++i) {
    advance(60'000);
    ChildSave fast;
    save_both("after the kill " + std::to_string(i), fast);
    if (i == 0) EXPECT_GE(fast.parses, 1u);
    if (i == 2) EXPECT_EQ(fast.parses, 0u);
  }
  EXPECT_EQ(shape(loaded(kFast)), shape(loaded(kWhole)));
  EXPECT_EQ(entries(kFast), entries(kWhole));
  EXPECT_EQ(rows(kFast), rows(kWhole));
}

// After a checkpoint a process of its own makes while the cloud history is off, the
// upload worker's look at the version just recorded (is it stored as waiting?) is
// answered by the summary: the document is not parsed, and the version's ledger entry
// goes as before.
TEST_F(PartialHistoryCaptureTest, TheCloudLookAtAVersionJustSavedParsesNothing) {
  seed(2);
  advance(60'000);
  ASSERT_TRUE(save_in_child(kFast, "checked " + std::string(300, 'z'), "manual_backup").recorded);
  const std::optional<history::HistoryDocumentSummary> summary = history::history_summary_read(document(kFast));
  ASSERT_TRUE(summary.has_value());
  ASSERT_FALSE(summary->newest.versions.empty());
  const std::string id = summary->newest.versions.front().id;
  ASSERT_TRUE(history::cloud_upload_ledger_add(root(), {std::string(kDrive), std::string(kFast), id}));
  const fs::path out = root() / "child_sync.txt";
  const pid_t child = ::fork();
  if (child == 0) {
    const uint64_t parses = history::local_history_parses_on_this_thread();
    cloud::cloud_history_sync_version(*state_, nullptr, {std::string(kDrive), std::string(kFast), id},
                                      cloud::SyncRecord::quiet);
    { std::ofstream(out) << (history::local_history_parses_on_this_thread() - parses); }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  uint64_t parses = 99;
  std::ifstream(out) >> parses;
  EXPECT_EQ(parses, 0u);
  for (const history::PendingCloudUpload& e : history::cloud_upload_ledger_entries(root())) EXPECT_NE(e.version_id, id);
}

// A picture saved by a process of its own, its thumbnail then drawn by the job that
// process runs (as kelvo-invoke's checkpoint does), in a child: the counts of the save
// and of the job apart. `whole`: the summary taken away before each, so both load the
// document whole. `kill_in_job`: the job killed as its summary write begins.
struct PictureSave {
  ChildSave save;
  ChildSave job;
  bool drawn = false;
};

class PartialHistoryPictureTest : public PartialHistoryCaptureTest {
 protected:
  static constexpr std::string_view kFastPicture = "fast_board.png";
  static constexpr std::string_view kWholePicture = "whole_board.png";

  // In a child: the thumbnail job alone on version `id` of `file`, the parses and
  // completions it made written to `out`: whether it drew.
  bool thumb_job(std::string_view file, const std::string& id, const fs::path& out) {
    const ThreadCounts counts;
    const bool drawn = previews::run_version_thumb_job(
        *state_, previews::VersionThumbJob{root(), std::string(kDrive), std::string(file), id, std::nullopt,
                                           std::nullopt, nullptr});
    counts.write_since(out);
    return drawn;
  }

  PictureSave save_picture_in_child(std::string_view file, const std::string& png, bool whole, bool kill_in_job) {
    const fs::path save_out = root() / "child_picture_save.txt";
    const fs::path job_out = root() / "child_save.txt";
    std::error_code ignored;
    fs::remove(save_out, ignored);
    fs::remove(job_out, ignored);
    const pid_t child = ::fork();
    if (child == 0) {
      history::local_history_forget_swept_for_testing();
      const auto no_summary = [&] {
        std::error_code gone;
        if (whole) fs::remove(history::history_summary_path(document(file)), gone);
      };
      no_summary();
      const ThreadCounts counts;
      auto recorded = record_local_version(*state_, save_request(file, png, "manual_backup"));
      counts.write_since(save_out);
      if (!recorded.ok() || !recorded->is_new) ::_exit(1);
      no_summary();
      if (kill_in_job) kill_before_summary();
      ::_exit(thumb_job(file, recorded->item.id, job_out) ? 0 : 2);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    PictureSave out;
    out.save.recorded = !(WIFEXITED(status) && WEXITSTATUS(status) == 1) && fs::exists(save_out);
    out.save.reported = static_cast<bool>(std::ifstream(save_out) >> out.save.parses >> out.save.completions);
    out.job.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    out.drawn = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    out.job.reported = static_cast<bool>(std::ifstream(job_out) >> out.job.parses >> out.job.completions);
    return out;
  }

  // What the thumbnails left: the document's frame and, newest first, which versions
  // have a thumbnail; the same of the archive's rows and its file facts.
  std::vector<std::string> thumbs(std::string_view file) const {
    const LocalHistory doc = loaded(file);
    std::vector<std::string> out{"frame " + std::to_string(doc.thumb_frame_w.value_or(0)) + "x" +
                                 std::to_string(doc.thumb_frame_h.value_or(0))};
    for (const LocalHistoryVersion& v : doc.versions)
      out.push_back(std::to_string(v.timestamp_ms) + (v.thumb_rel.empty() ? "" : " thumb"));
    for (const std::string& row :
         strings("SELECT v.ts_ms || CASE WHEN v.thumb_rel = '' THEN '' ELSE ' row thumb' END FROM timeline_versions v "
                 "JOIN timeline_files f ON f.file_id = v.file_id WHERE f.drive_id = ?1 AND f.file_name = ?2 "
                 "ORDER BY v.ts_ms DESC",
                 {std::string(kDrive), std::string(file)}))
      out.push_back(row);
    for (const std::string& facts :
         strings("SELECT coalesce(ff.thumb_frame_w, 0) || 'x' || coalesce(ff.thumb_frame_h, 0) FROM "
                 "timeline_file_facts ff JOIN timeline_files f ON f.file_id = ff.file_id WHERE f.drive_id = ?1 AND "
                 "f.file_name = ?2",
                 {std::string(kDrive), std::string(file)}))
      out.push_back("facts " + facts);
    return out;
  }

  void expect_pictures_alike() {
    EXPECT_EQ(shape(loaded(kFastPicture)), shape(loaded(kWholePicture)));
    EXPECT_EQ(rows(kFastPicture), rows(kWholePicture));
    EXPECT_EQ(entries(kFastPicture), entries(kWholePicture));
    EXPECT_EQ(thumbs(kFastPicture), thumbs(kWholePicture));
  }

  // The i-th picture: its own colours, so each save is new content.
  static std::string picture(int i) {
    return kelvo::testing::make_test_png(256, 256, [i](uint32_t x, uint32_t y) {
      return std::array<uint8_t, 3>{uint8_t(x + 17 * i), uint8_t(y), uint8_t(40 * i)};
    });
  }

  // The job alone on the version at `place` of `file`'s document (its id read here), in
  // a child: its counts, and whether it drew (`recorded`). `whole`: the summary taken
  // away first, so the job loads the document whole.
  ChildSave thumb_job_in_child(std::string_view file, size_t place, bool whole) {
    const LocalHistory doc = loaded(file);
    EXPECT_LT(place, doc.versions.size());
    const std::string id = place < doc.versions.size() ? doc.versions[place].id : std::string();
    return in_child([&](const fs::path& out) {
      std::error_code gone;
      if (whole) fs::remove(history::history_summary_path(document(file)), gone);
      return thumb_job(file, id, out) ? 0 : 2;
    });
  }

  // A picture saved into both files without its thumbnail, a minute later (the whole
  // one with its summary taken away first).
  void save_pictures_undrawn(int i) {
    advance(60'000);
    const std::string png = picture(i);
    ASSERT_TRUE(save_in_child(kFastPicture, png, "manual_backup").recorded);
    std::error_code ignored;
    fs::remove(history::history_summary_path(document(kWholePicture)), ignored);
    ASSERT_TRUE(save_in_child(kWholePicture, png, "manual_backup").recorded);
  }

  // The summary, when it is trusted, speaks for the document as loaded: its count, and
  // its held versions with their thumbnails.
  void expect_summary_true(std::string_view file) {
    const std::optional<history::HistoryDocumentSummary> summary = history::history_summary_read(document(file));
    if (!summary) return;
    const LocalHistory doc = loaded(file);
    EXPECT_EQ(summary->version_count, doc.versions.size());
    ASSERT_LE(summary->newest.versions.size(), doc.versions.size());
    for (size_t i = 0; i < summary->newest.versions.size(); ++i) {
      EXPECT_EQ(summary->newest.versions[i].id, doc.versions[i].id);
      EXPECT_EQ(summary->newest.versions[i].thumb_rel, doc.versions[i].thumb_rel);
      EXPECT_EQ(summary->newest.versions[i].pinned, doc.versions[i].pinned);
    }
    EXPECT_EQ(summary->newest.thumb_frame_w, doc.thumb_frame_w);
    EXPECT_EQ(summary->newest.thumb_frame_h, doc.thumb_frame_h);
  }

  // One picture saved into both files, a minute later.
  void save_pictures(int i, PictureSave& fast) {
    advance(60'000);
    const std::string png = picture(i);
    fast = save_picture_in_child(kFastPicture, png, false, false);
    ASSERT_TRUE(fast.save.recorded);
    const PictureSave whole = save_picture_in_child(kWholePicture, png, true, false);
    ASSERT_TRUE(whole.save.recorded);
    ASSERT_TRUE(whole.drawn);
  }

  // Picture `i` saved into both files (save_pictures): the one from the summary draws its
  // thumbnail, and leaves what the whole load leaves, its summary still trusted.
  void expect_next_save_alike(int i) {
    PictureSave next_fast;
    save_pictures(i, next_fast);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(next_fast.drawn);
    expect_pictures_alike();
    expect_summary_true(kFastPicture);
  }
};

// Pictures saved N times by processes of their own, each drawing its thumbnail, from
// the summary: the same document, rows, catalogue and thumbnails as the whole load
// gives; neither the save nor the job parses the document, and the summary the job
// leaves is trusted by the next process (its newest version with its thumbnail).
TEST_F(PartialHistoryPictureTest, PicturesSavedFromTheSummaryDrawTheirThumbnailsWithoutAParse) {
  seed(2, kFastPicture, kWholePicture);
  if (::testing::Test::HasFatalFailure()) return;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    PictureSave fast;
    save_pictures(i, fast);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(fast.drawn);
    EXPECT_EQ(fast.save.parses, 0u);
    EXPECT_EQ(fast.save.completions, 0u);
    ASSERT_TRUE(fast.job.reported);
    EXPECT_EQ(fast.job.parses, 0u);
    EXPECT_EQ(fast.job.completions, 0u);
    const std::optional<history::HistoryDocumentSummary> summary =
        history::history_summary_read(document(kFastPicture));
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->version_count, loaded(kFastPicture).versions.size());
    ASSERT_FALSE(summary->newest.versions.empty());
    EXPECT_FALSE(summary->newest.versions.front().thumb_rel.empty());
    EXPECT_NE(summary->newest.thumb_frame_w.value_or(0), 0u);
    expect_pictures_alike();
  }
  EXPECT_FALSE(loaded(kFastPicture).versions.front().thumb_rel.empty());
}

// A job killed after its journal line, as its summary is written, loses nothing: the
// thumbnail is in the document, the summary is not trusted, and the next pictures
// (the first loading whole) leave what the whole load leaves.
TEST_F(PartialHistoryPictureTest, AThumbnailKilledBeforeItsSummaryLosesNothing) {
  seed(2, kFastPicture, kWholePicture);
  if (::testing::Test::HasFatalFailure()) return;
  PictureSave fast;
  save_pictures(0, fast);
  if (::testing::Test::HasFatalFailure()) return;
  advance(60'000);
  const std::string png = picture(1);
  const PictureSave killed = save_picture_in_child(kFastPicture, png, false, true);
  ASSERT_TRUE(killed.save.recorded);
  ASSERT_TRUE(killed.job.killed);
  ASSERT_TRUE(killed.job.reported);
  EXPECT_EQ(killed.job.parses, 0u);
  EXPECT_EQ(killed.job.completions, 0u);
  ASSERT_TRUE(save_picture_in_child(kWholePicture, png, true, false).drawn);
  EXPECT_FALSE(loaded(kFastPicture).versions.front().thumb_rel.empty());
  EXPECT_FALSE(history::history_summary_read(document(kFastPicture)).has_value());
  EXPECT_EQ(thumbs(kFastPicture), thumbs(kWholePicture));
  for (int i = 2; i < 5; ++i) {
    SCOPED_TRACE(i);
    save_pictures(i, fast);
    if (::testing::Test::HasFatalFailure()) return;
    if (i == 2) {
      EXPECT_GE(fast.save.parses, 1u);
    }
    if (i == 4) {
      EXPECT_EQ(fast.save.parses, 0u);
      EXPECT_EQ(fast.job.parses, 0u);
    }
  }
  expect_pictures_alike();
}

// A thumbnail drawn on the partial handle where the one-thumbnail commit is not plainly
// the case gives what the whole path gives, or refuses and takes the whole path: a
// version not at the front, an annotated one (its catalogue entries hold the thumbnail,
// so the catalogue step refuses), one whose thumbnail is already set.
TEST_F(PartialHistoryPictureTest, AThumbnailOffTheFrontOrOnANotedVersionGivesWhatTheWholePathGives) {
  seed(2, kFastPicture, kWholePicture);
  if (::testing::Test::HasFatalFailure()) return;
  struct Case {
    const char* name;
    size_t place;  // of the version drawn, newest first
    bool pin;      // the version pinned first, by the whole load
    bool drawn_before;  // its thumbnail drawn first
    uint64_t completions;  // of the job on the partial handle: 1 where it refuses
  };
  const Case cases[] = {
      {"a version not at the front", 1, false, false, 0},
      {"an annotated version", 0, true, false, 1},
      {"an annotated version not at the front", 1, true, false, 1},
      {"a version whose thumbnail is set", 0, false, true, 0},  // nothing to draw
      {"a version not at the front whose thumbnail is set", 1, false, true, 0},
  };
  int next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    save_pictures_undrawn(next++);
    save_pictures_undrawn(next++);
    if (::testing::Test::HasFatalFailure()) return;
    for (const std::string_view file : {kFastPicture, kWholePicture}) {
      if (c.pin) {
        auto history = history::FileHistory::open_for_write(*state_, kDrive, history::FileKey::of(file));
        ASSERT_TRUE(history.ok());
        history->edit().versions[c.place].pinned = true;
        ASSERT_TRUE(history->commit(history::load_history_storage_pools_config(root())).ok());
      }
    }
    if (c.drawn_before) {
      ASSERT_TRUE(thumb_job_in_child(kFastPicture, c.place, false).recorded);
      ASSERT_TRUE(thumb_job_in_child(kWholePicture, c.place, true).recorded);
      expect_pictures_alike();
    }
    const ChildSave fast = thumb_job_in_child(kFastPicture, c.place, false);
    const ChildSave whole = thumb_job_in_child(kWholePicture, c.place, true);
    ASSERT_TRUE(fast.reported);
    ASSERT_TRUE(whole.reported);
    EXPECT_EQ(fast.recorded, whole.recorded);
    EXPECT_EQ(fast.completions, c.completions);
    EXPECT_EQ(fast.parses, c.completions);
    EXPECT_TRUE(c.drawn_before || fast.recorded);
    EXPECT_FALSE(loaded(kFastPicture).versions[c.place].thumb_rel.empty());
    expect_pictures_alike();
    expect_summary_true(kFastPicture);
    // The next save from the summary still leaves what the whole load leaves.
    ASSERT_NO_FATAL_FAILURE(expect_next_save_alike(next++));
  }
}

// A held version's thumbnail where the one-thumbnail commit must not take it (one
// replaced rather than set where there was none, on an annotated version too; one of a
// version in a storage pool, drawn or replaced): the partial handle completes (or the
// document is read whole), and the document, rows, catalogue and thumbnails are what
// the whole handle's same change gives; the next save from the summary still is.
TEST_F(PartialHistoryPictureTest, AThumbnailTheOneThumbnailCommitRefusesCompletesAndGivesWhatTheWholePathGives) {
  seed(2, kFastPicture, kWholePicture);
  if (::testing::Test::HasFatalFailure()) return;
  struct Case {
    const char* name;
    bool pin;       // the version pinned first, by the whole load
    bool pooled;    // the version's files moved into a storage pool first, by the whole load
    bool replace;   // its thumbnail drawn, then replaced by another of its pictures; else drawn
    // Of the partial handle: 1 where the commit refuses; none where the handle may
    // also be read whole at its open (completions 0 or 1, the document read once).
    std::optional<uint64_t> completions;
  };
  const Case cases[] = {
      {"a thumbnail replaced", false, false, true, 1},
      {"an annotated version's thumbnail replaced", true, false, true, 1},
      // Today a document with a version in a pool is read whole at its open (its
      // folder's files are not known as saved while a version lies elsewhere): the
      // count shows 0 completions. Either way the result is the whole path's.
      // Last: a pool once set up stays for the cases after.
      {"a pooled version's thumbnail drawn where it had none", false, true, false, std::nullopt},
      {"a pooled version's thumbnail replaced", false, true, true, std::nullopt},
  };
  // The change of version `id` of `file` in a child: through the partial handle (the
  // summary's), or the whole one (the summary taken away first).
  const auto change_in_child = [&](std::string_view file, const std::string& id, bool whole,
                                   const std::function<void(LocalHistoryVersion&)>& change) {
    return in_child([&](const fs::path& out) {
      std::error_code gone;
      if (whole) fs::remove(history::history_summary_path(document(file)), gone);
      const ThreadCounts counts;
      auto history = whole ? history::FileHistory::open_for_write(*state_, kDrive, history::FileKey::of(file))
                           : history::FileHistory::open_for_write_newest(*state_, kDrive, history::FileKey::of(file));
      if (!history.ok() || (whole && history->partial())) return 3;
      if (!history->edit_held_version(id, change)) return 4;
      auto committed = history->commit(history::load_history_storage_pools_config(root()));
      counts.write_since(out);
      return committed.ok() && committed->written_version_ids == std::vector<std::string>{id} ? 0 : 5;
    });
  };
  const fs::path pool_root = root() / "pool_b_root";
  // The other picture of the front version of `file`, given in place of its thumbnail.
  const auto other_picture = [&](std::string_view file) {
    const LocalHistoryVersion front = loaded(file).versions.front();
    return previews::version_thumb_hq_rel_path_for(kDrive, file, front.id, front.snapshot_rel);
  };
  int next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pooled) {
      fs::create_directories(pool_root);
      (void)kelvo::testing::save_one_secondary_pool(root(), pool_root);
    }
    save_pictures_undrawn(next++);
    save_pictures_undrawn(next++);
    if (::testing::Test::HasFatalFailure()) return;
    if (c.replace) {
      ASSERT_TRUE(thumb_job_in_child(kFastPicture, 0, false).recorded);
      ASSERT_TRUE(thumb_job_in_child(kWholePicture, 0, true).recorded);
      expect_pictures_alike();
    }
    for (const std::string_view file : {kFastPicture, kWholePicture}) {
      if (!c.pin && !c.pooled) continue;
      const std::string hq = other_picture(file);
      auto history = history::FileHistory::open_for_write(*state_, kDrive, history::FileKey::of(file));
      ASSERT_TRUE(history.ok());
      LocalHistoryVersion& front = history->edit().versions.front();
      if (c.pin) front.pinned = true;
      if (c.pooled) {
        // Its files moved into the pool, as an eviction moves them.
        ASSERT_EQ(front.commit_kind.value_or(""), "snapshot");
        for (const std::string& rel : {front.snapshot_rel, front.thumb_rel, hq}) {
          if (rel.empty()) continue;
          const fs::path from = *history::history_rel_to_abs(history_root(root()), rel);
          // The snapshot is always there; a picture only once drawn.
          if (rel == front.snapshot_rel) {
            ASSERT_TRUE(fs::exists(from)) << from;
          }
          if (!fs::exists(from)) continue;
          const fs::path to = *history::history_rel_to_abs(pool_root, rel);
          fs::create_directories(to.parent_path());
          fs::rename(from, to);
        }
        front.storage_pool_id = std::string("pool_b");
      }
      ASSERT_TRUE(history->commit(history::load_history_storage_pools_config(root())).ok());
    }
    ChildSave fast;
    ChildSave whole;
    if (c.replace) {
      const auto replace_in_child = [&](std::string_view file, bool whole_load) {
        const LocalHistoryVersion front = loaded(file).versions.front();
        EXPECT_FALSE(front.thumb_rel.empty());
        const std::string other = other_picture(file);
        EXPECT_NE(other, front.thumb_rel);
        return change_in_child(file, front.id, whole_load, [other](LocalHistoryVersion& v) { v.thumb_rel = other; });
      };
      fast = replace_in_child(kFastPicture, false);
      whole = replace_in_child(kWholePicture, true);
    } else {
      fast = thumb_job_in_child(kFastPicture, 0, false);
      whole = thumb_job_in_child(kWholePicture, 0, true);
    }
    ASSERT_TRUE(fast.reported);
    ASSERT_TRUE(whole.reported);
    EXPECT_TRUE(fast.recorded);
    EXPECT_TRUE(whole.recorded);
    // Refused, and completed once, or read whole: the whole document read once.
    if (c.completions) {
      EXPECT_EQ(fast.completions, *c.completions);
    }
    EXPECT_LE(fast.completions, 1u);
    EXPECT_EQ(fast.parses, 1u);
    const LocalHistoryVersion fast_changed = loaded(kFastPicture).versions.front();
    const LocalHistoryVersion whole_changed = loaded(kWholePicture).versions.front();
    EXPECT_FALSE(fast_changed.thumb_rel.empty());
    if (c.replace) {
      EXPECT_EQ(fast_changed.thumb_rel, other_picture(kFastPicture));
      EXPECT_EQ(whole_changed.thumb_rel, other_picture(kWholePicture));
    }
    EXPECT_EQ(fast_changed.storage_pool_id, c.pooled ? std::optional<std::string>("pool_b") : std::nullopt);
    EXPECT_EQ(whole_changed.storage_pool_id, fast_changed.storage_pool_id);
    EXPECT_EQ(fast_changed.pinned, c.pin);
    expect_pictures_alike();
    expect_summary_true(kFastPicture);
    ASSERT_NO_FATAL_FAILURE(expect_next_save_alike(next++));
  }
}

}  // namespace
}  // namespace kelvo::capture
