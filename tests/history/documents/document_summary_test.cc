// The summary kept beside a long history document: every save of a write handle whose
// document is as saved leaves beside it the summary of what the loader reads (its
// fields, its newest versions, the true count, the delta chain), and a summary that no
// longer speaks for the document (another writer's save, a save killed before its
// summary, damage, a copy, none) is not trusted, until the next save writes it again.
// Real documents and files; "a process just started" is this process with its memory of
// swept folders emptied.
#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "base/record_kit/record_io.h"
#include "core/data_files.h"
#include "history/documents/document_file_name_peek.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_print.h"
#include "history/documents/document_summary.h"
#include "history/documents/file_key.h"
#include "history/documents/file_history.h"
#include "history/documents/orphan_files.h"
#include "history/documents/swept_folder_marker.h"
#include "history/stored_versions_fixture.h"
#include "history/versions/version_lookups.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kStep = 1000;

class DocumentSummaryTest : public testing::StoredVersionsTest {
 protected:
  DocumentSummaryTest() { history_journal_set_min_versions_for_testing(8); }
  ~DocumentSummaryTest() override {
    history_journal_set_min_versions_for_testing(0);
    history_summary_set_before_write_for_testing({});
    local_history_forget_swept_for_testing();
  }

  fs::path document() const { return in_root(primary(), local_history_rel_path(drive_, file_)); }

  // A history of `count` versions saved by the store, newest first, one second apart,
  // the newest `deltas` of them deltas and one on another branch.
  void make_history(size_t count, size_t deltas) {
    std::vector<LocalHistoryVersion> versions;
    for (size_t i = 0; i < count; ++i) {
      const std::string id = "v" + std::to_string(count - i);
      const uint64_t ts = (count - i) * kStep;
      versions.push_back(i < deltas ? delta_version(id, ts, "delta " + id) : full_version(id, ts, "content " + id));
      if (i == count / 2) versions.back().branch_id = "take/2";
    }
    save(doc_of(std::move(versions)));
  }

  // One version added through a write handle, as the first save of a process.
  void save_as_a_process(const std::string& id, uint64_t ts) {
    local_history_forget_swept_for_testing();
    auto handle = FileHistory::open_for_write(*state_, drive_, FileKey::of(file_));
    ASSERT_TRUE(handle.ok());
    handle->upsert_version_newest_first(full_version(id, ts, "content " + id));
    ASSERT_TRUE(handle->commit(config_).ok());
  }

  // A history of 40 versions and a 41st saved through a handle (which writes the summary),
  // then opened for writing its newest versions as a process just started opens it: from
  // the summary, partial. `before_open` runs after the save.
  void open_newest_after_a_save(std::optional<FileHistory>& handle, const std::function<void()>& before_open = {}) {
    make_history(40, 0);
    ASSERT_NO_FATAL_FAILURE(save_as_a_process("v41", 41 * kStep));
    if (before_open) {
      ASSERT_NO_FATAL_FAILURE(before_open());
    }
    local_history_forget_swept_for_testing();
    auto opened = FileHistory::open_for_write_newest(*state_, drive_, FileKey::of(file_));
    ASSERT_TRUE(opened.ok());
    handle.emplace(std::move(opened).value());
    ASSERT_TRUE(handle->partial());
  }

  // The summary read now equals what the loader reads of the document.
  void expect_summary_of_stored() {
    const std::optional<HistoryDocumentSummary> summary = history_summary_read(document());
    ASSERT_TRUE(summary.has_value());
    const LocalHistory doc = stored();
    EXPECT_EQ(summary->version_count, doc.versions.size());
    EXPECT_EQ(summary->delta_chain, delta_chain_length(doc.versions));
    EXPECT_EQ(kit::to_json_compact(local_history_head(summary->newest)), kit::to_json_compact(local_history_head(doc)));
    const LocalHistoryVersions& held = summary->newest.versions;
    ASSERT_FALSE(held.empty());
    ASSERT_LE(held.size(), doc.versions.size());
    for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(kit::to_json_compact(held[i]), kit::to_json_compact(doc.versions[i]));
    // Every version it does not hold is strictly older than each one it holds.
    if (held.size() < doc.versions.size()) EXPECT_GT(held.back().timestamp_ms, doc.versions[held.size()].timestamp_ms);
  }

  std::string summary_text() const {
    std::ifstream in(history_summary_path(document()));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write_summary_text(const std::string& text) const {
    // In place, as the summary is written: the folder's entries stay.
    std::ofstream(history_summary_path(document()), std::ios::in | std::ios::out | std::ios::trunc) << text;
  }
};

TEST_F(DocumentSummaryTest, EachSaveOfALongHistoryLeavesTheSummaryOfWhatTheLoaderReads) {
  make_history(50, 3);
  // The store's own save is no handle's: it leaves none.
  EXPECT_FALSE(history_summary_read(document()).has_value());
  // The first handle's save writes the document whole (it did not know it as saved),
  // the next ones append their lines to its journal.
  for (uint64_t i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    save_as_a_process("n" + std::to_string(i), (50 + i) * kStep);
    expect_summary_of_stored();
  }
  EXPECT_TRUE(fs::exists(history_journal_path(document())));
  const std::optional<HistoryDocumentSummary> summary = history_summary_read(document());
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->version_count, 54u);
  EXPECT_EQ(summary->newest.versions.size(), kHistorySummaryNewestVersions);
  EXPECT_EQ(summary->newest.versions.front().id, "n4");
  EXPECT_EQ(summary->delta_chain, 0u);  // the newest is a full snapshot now
}

TEST_F(DocumentSummaryTest, ItHoldsNoVersionThatSharesItsTimeWithOneLeftOut) {
  make_history(50, 0);
  {
    // Versions 29 to 33 of the list saved at one time.
    LocalHistory doc = stored();
    for (size_t i = 29; i <= 33; ++i) doc.versions[i].timestamp_ms = doc.versions[29].timestamp_ms;
    save(doc);
  }
  save_as_a_process("n1", 51 * kStep);  // at the front: the tie is at 30 to 34 now
  expect_summary_of_stored();
  const std::optional<HistoryDocumentSummary> summary = history_summary_read(document());
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->newest.versions.size(), 30u);
}

TEST_F(DocumentSummaryTest, VersionsWithLongNotesAreHeldFewerSoThatASaveRewritesLittle) {
  make_history(40, 0);
  LocalHistory doc = stored();
  for (LocalHistoryVersion& v : doc.versions) v.note = std::string(9000, 'n');
  save(doc);
  // Written as a commit writes it, for the document as the loader reads it.
  ASSERT_TRUE(history_summary_write(document(), stored()));
  expect_summary_of_stored();
  const std::optional<HistoryDocumentSummary> summary = history_summary_read(document());
  ASSERT_TRUE(summary.has_value());
  // Halved from 32 until it fits.
  const size_t held = summary->newest.versions.size();
  EXPECT_TRUE(held == 16 || held == 8 || held == 4) << held;
  EXPECT_LE(fs::file_size(history_summary_path(document())), size_t{256} << 10);
}

TEST_F(DocumentSummaryTest, ASummaryThatDoesNotSpeakForTheDocumentIsNotTrustedUntilTheNextSave) {
  struct Case {
    std::string what;
    std::function<void()> then;
  };
  const std::vector<Case> cases = {
      {"the document written whole by another writer",
       [&] {
         LocalHistory doc = stored();
         doc.versions.front().note = "다른 프로그램";
         ASSERT_TRUE(write_file_atomic(state_->root, local_history_rel_path(drive_, file_), kit::to_json_pretty(doc)).ok());
       }},
      {"a journal line saved by a handle that wrote no summary (its marker not claimed)",
       [&] {
         fs::remove(history_swept_marker_path(document()));
         save_as_a_process("other", 60 * kStep);
       }},
      {"a damaged summary", [&] { write_summary_text(summary_text().substr(0, 40)); }},
      {"no summary", [&] { fs::remove(history_summary_path(document())); }},
      {"a summary that counts fewer versions than it holds",
       [&] {
         std::string text = summary_text();
         const size_t at = text.find("\"versionCount\":");
         ASSERT_NE(at, std::string::npos);
         const size_t end = text.find(',', at);
         text.replace(at, end - at, "\"versionCount\":3");
         write_summary_text(text);
       }},
      {"another file's summary copied beside it",
       [&] {
         const std::string kept_file = file_;
         file_ = "notes/other.md";
         make_history(20, 0);
         save_as_a_process("o1", 21 * kStep);
         const fs::path other = history_summary_path(document());
         file_ = kept_file;
         fs::copy_file(other, history_summary_path(document()), fs::copy_options::overwrite_existing);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(document().parent_path());
    make_history(40, 0);
    save_as_a_process("n1", 41 * kStep);
    save_as_a_process("n2", 42 * kStep);
    ASSERT_TRUE(history_summary_read(document()).has_value());
    c.then();
    EXPECT_FALSE(history_summary_read(document()).has_value());
    // The next save that leaves the document as saved writes it again (the first after
    // another writer finds it not as saved and writes it whole; the next one does).
    save_as_a_process("n3", 70 * kStep);
    save_as_a_process("n4", 71 * kStep);
    expect_summary_of_stored();
  }
}

// The relink's question "does the stored document show a version?", asked beneath the
// history folder's descriptor: a summary that speaks for the document answers from its
// name and true count, without the journal's lines (so a version removed by a journal
// line is no reason to load the document); one that does not leaves the printed fields'
// answer. Each answer is the loaded document's, or false where the peek cannot tell.
TEST_F(DocumentSummaryTest, ItTellsTheRelinkWhetherTheDocumentShowsAVersionAsTheDocumentDoes) {
  const auto remove_versions = [&](const std::function<void(LocalHistoryVersions&)>& change) {
    local_history_forget_swept_for_testing();
    auto handle = FileHistory::open_for_write(*state_, drive_, FileKey::of(file_));
    ASSERT_TRUE(handle.ok());
    change(handle->edit().versions);
    ASSERT_TRUE(handle->commit(config_).ok());
  };
  // An older version removed by a journal line, then a save that writes the summary
  // again (the removal's own save leaves none: it released files).
  const auto remove_older_then_save = [&] {
    remove_versions([](LocalHistoryVersions& vs) { vs.erase(vs.begin() + 3); });
    save_as_a_process("n3", 43 * kStep);
    ASSERT_NE(kelvo::testing::slurp(history_journal_path(document())).find("\"drop\":"), std::string::npos);
  };
  struct Case {
    std::string what;
    std::function<void()> then;
    bool summary_trusted;
    bool answer;
  };
  const std::vector<Case> cases = {
      {"versions saved through handles", [] {}, true, true},
      {"an older version removed by a journal line", remove_older_then_save, true, true},
      {"every version removed (no summary is kept of so short a document)",
       [&] { remove_versions([](LocalHistoryVersions& vs) { vs.clear(); }); }, false, false},
      {"a stale summary (the document written whole by another writer)",
       [&] {
         LocalHistory doc = stored();
         doc.versions.front().note = "다른 프로그램";
         ASSERT_TRUE(write_file_atomic(state_->root, local_history_rel_path(drive_, file_), kit::to_json_pretty(doc)).ok());
       },
       false, true},
      {"a damaged summary", [&] { write_summary_text(summary_text().substr(0, 40)); }, false, true},
      {"a damaged summary, an older version removed by a journal line",
       [&] {
         remove_older_then_save();
         write_summary_text(summary_text().substr(0, 40));
       },
       false, false},
      {"a summary that is a link to a summary that speaks for the document",
       [&] {
         const fs::path summary = history_summary_path(document());
         fs::rename(summary, document().parent_path().parent_path() / "kept.summary");
         fs::create_symlink(document().parent_path().parent_path() / "kept.summary", summary);
       },
       false, true},
  };
  const std::string key = normalize_file_key(file_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(document().parent_path());
    fs::remove(document().parent_path().parent_path() / "kept.summary");
    make_history(40, 0);
    save_as_a_process("n1", 41 * kStep);
    save_as_a_process("n2", 42 * kStep);
    c.then();
    const UniqueFd folder(::open(document().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    EXPECT_EQ(history_summary_read_in(folder.get()).has_value(), c.summary_trusted);
    // Beneath the descriptor as at the path.
    EXPECT_EQ(history_summary_read_in(folder.get()).has_value(), history_summary_read(document()).has_value());
    EXPECT_EQ(history_document_shows_versions(folder.get(), key), c.answer);
    EXPECT_EQ(history_document_shows_versions(folder.get(), "another/file.md"), false);
    // Never "a version" where the loaded document has none.
    if (c.answer) {
      EXPECT_FALSE(stored().versions.empty());
    }
    // The printed fields alone, where the summary is set aside: the same answer, or
    // "cannot tell" (false) where a journal line removed versions.
    const fs::path summary = history_summary_path(document());
    const fs::path aside = document().parent_path().parent_path() / "aside.summary";
    if (fs::exists(fs::symlink_status(summary))) fs::rename(summary, aside);
    EXPECT_EQ(history_document_shows_versions(folder.get(), key),
              c.answer && c.what.find("removed by a journal line") == std::string::npos);
    if (fs::exists(fs::symlink_status(aside))) fs::rename(aside, summary);
  }
}

// A held version's change that changes nothing, committed (nothing to save), is not
// one the handle's next commit must make: a version then added is saved from the
// summary, the handle not completed.
TEST_F(DocumentSummaryTest, AHeldChangeThatChangedNothingDoesNotRefuseTheNextSaveFromTheSummary) {
  std::optional<FileHistory> handle;
  ASSERT_NO_FATAL_FAILURE(open_newest_after_a_save(handle));
  const std::string thumb = handle->newest().versions.front().thumb_rel;
  ASSERT_TRUE(handle->edit_held_version("v41", [thumb](LocalHistoryVersion& v) { v.thumb_rel = thumb; }));
  ASSERT_TRUE(handle->commit(config_).ok());
  const uint64_t completions = history_partial_completions_on_this_thread();
  handle->upsert_version_newest_first(full_version("v42", 42 * kStep, "content v42"));
  ASSERT_TRUE(handle->commit(config_).ok());
  EXPECT_EQ(history_partial_completions_on_this_thread() - completions, 0u);
  EXPECT_TRUE(handle->partial());
  handle->release();
  expect_summary_of_stored();
  EXPECT_EQ(stored().versions.size(), 42u);
}

// A partial handle whose stripe was released does not load whole without it; taken for
// writing again it loads the whole document and counts its versions once.
TEST_F(DocumentSummaryTest, AReleasedPartialHandleCompletesOnlyUnderTheStripeTakenAgain) {
  std::optional<FileHistory> handle;
  ASSERT_NO_FATAL_FAILURE(open_newest_after_a_save(handle));
  EXPECT_EQ(handle->version_count(), 41u);
  handle->release();
  EXPECT_FALSE(handle->complete().ok());
  EXPECT_TRUE(handle->partial());
  auto upgraded = handle->upgrade_to_write();
  ASSERT_TRUE(upgraded.ok());
  EXPECT_FALSE(handle->partial());
  EXPECT_EQ(handle->version_count(), 41u);
  EXPECT_EQ(handle->doc().versions.size(), 41u);
}

// A released partial handle asked for its whole document (doc(), edit(), take()) loads
// it under the stripe taken again for that, never giving only the newest versions; a
// save made after the release is in what it loads. The folder's marker, claimed for
// that load, is given back with the stripe: the next process's first save need not
// list the folder.
class ReleasedPartialHandleTest : public DocumentSummaryTest, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string marker() const {
    std::ifstream in(history_swept_marker_path(document()));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_P(ReleasedPartialHandleTest, GivesTheWholeDocument) {
  const std::string use = GetParam();
  std::optional<FileHistory> handle;
  ASSERT_NO_FATAL_FAILURE(
      open_newest_after_a_save(handle, [&] { ASSERT_NE(marker().find("clean"), std::string::npos) << marker(); }));
  ASSERT_EQ(handle->version_count(), 41u);
  handle->release();
  size_t expected = 41;
  if (use == "doc after a save") {
    save_as_a_process("v42", 42 * kStep);
    expected = 42;
  }
  size_t seen = 0;
  std::string front;
  if (use == "edit") {
    seen = handle->edit().versions.size();
  } else if (use == "take") {
    const LocalHistory taken = std::move(*handle).take();
    seen = taken.versions.size();
    front = taken.versions.front().id;
  } else {
    seen = handle->doc().versions.size();
    front = handle->doc().versions.front().id;
  }
  EXPECT_EQ(seen, expected);
  if (use != "edit") EXPECT_EQ(front, "v" + std::to_string(expected));
  if (use != "take") EXPECT_FALSE(handle->partial());
  EXPECT_EQ(marker().find("dirty"), std::string::npos) << marker();
}

INSTANTIATE_TEST_SUITE_P(DocumentSummary, ReleasedPartialHandleTest,
                         ::testing::Values("doc", "edit", "take", "doc after a save"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

TEST_F(DocumentSummaryTest, AProcessKilledAfterItsJournalLineBeforeItsSummaryLosesNothing) {
  make_history(40, 0);
  save_as_a_process("n1", 41 * kStep);
  save_as_a_process("n2", 42 * kStep);
  ASSERT_TRUE(history_summary_read(document()).has_value());
  const uintmax_t journal_before = fs::file_size(history_journal_path(document()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    history_summary_set_before_write_for_testing([] { ::kill(::getpid(), SIGKILL); });
    local_history_forget_swept_for_testing();
    auto handle = FileHistory::open_for_write(*state_, drive_, FileKey::of(file_));
    if (!handle.ok()) ::_exit(2);
    handle->upsert_version_newest_first(full_version("killed", 43 * kStep, "content killed"));
    (void)handle->commit(config_);
    ::_exit(3);  // not reached: the summary's write kills it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with " << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // Its line is in the journal, its summary not written: the old one is not trusted.
  EXPECT_GT(fs::file_size(history_journal_path(document())), journal_before);
  EXPECT_EQ(stored().versions.front().id, "killed");
  EXPECT_FALSE(history_summary_read(document()).has_value());
  // The next process saves right and leaves the summary of what it saved.
  save_as_a_process("n3", 44 * kStep);
  const LocalHistory doc = stored();
  ASSERT_EQ(doc.versions.size(), 44u);
  EXPECT_EQ(doc.versions[0].id, "n3");
  EXPECT_EQ(doc.versions[1].id, "killed");
  save_as_a_process("n4", 45 * kStep);
  expect_summary_of_stored();
}

TEST_F(DocumentSummaryTest, VersionsWithNotesLongerThanTheLoaderKeepsAreSavedAsItReadsThem) {
  // One note longer than a summary keeps, one longer than a note keeps.
  make_history(40, 0);
  LocalHistory doc = stored();
  for (LocalHistoryVersion& v : doc.versions) v.note = std::string(3000, 'n');
  doc.versions[5].note = std::string(kVersionNoteMaxBytes + 10, 'm');
  save(doc);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    local_history_forget_swept_for_testing();
    auto handle = FileHistory::open_for_write(*state_, drive_, FileKey::of(file_));
    ASSERT_TRUE(handle.ok());
    const std::string id = "k" + std::to_string(k);
    handle->upsert_version_newest_first(full_version(id, (60 + k) * kStep, "content " + id));
    auto committed = handle->commit(config_);
    ASSERT_TRUE(committed.ok());
    // Only the new version is written: every other one is read back as it was saved.
    EXPECT_EQ(committed->written_version_ids, std::vector<std::string>{id});
  }
  // So the document comes to be known as saved, and its summary is kept.
  expect_summary_of_stored();
  const LocalHistory after = stored();
  EXPECT_EQ(version(after, "v35").note.size(), kVersionNoteMaxBytes);
  ASSERT_TRUE(version(after, "v35").summary.has_value());
  EXPECT_EQ(version(after, "v35").summary->size(), kVersionSummaryMaxBytes);
  EXPECT_EQ(version(after, "v1").note.size(), 3000u);
}

}  // namespace
}  // namespace kelvo::history
