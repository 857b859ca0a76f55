// Long history documents kept parsed between their saves: the store's own rules, and
// write handles on a real data root taking a kept document only while the file on disk
// is the one it stands for, and seeing exactly what a fresh load would.
#include "history/documents/kept_documents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/record_kit/record_io.h"
#include "base/record_kit/record_memory.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_history.h"
#include "history/stored_versions_fixture.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

LocalHistory doc_with(size_t versions, const std::string& note = "") {
  LocalHistory doc = new_local_history("d", "f.psd");
  for (size_t i = 0; i < versions; ++i) {
    LocalHistoryVersion v;
    v.id = "v" + std::to_string(i);
    v.timestamp_ms = 1000 + i;
    v.note = note;
    doc.versions.push_back(std::move(v));
  }
  return doc;
}

HistoryDocumentStamp stamp(uint64_t inode) { return {FileStamp{1, inode, 10, 5, 5}, std::nullopt}; }

TEST(KeptHistoryDocuments, KeepsWithinItsByteBound) {
  // Documents of long notes: the versions' limit is far off, the bytes' is what binds.
  const std::string note(4000, 'n');
  const size_t one = kit::memory_bytes(doc_with(10, note));
  ASSERT_GT(one, 10u * note.size());
  KeptHistoryDocuments kept({.min_versions = 2, .max_documents = 8, .max_versions = 1000,
                             .max_bytes = one * 5 / 2});
  for (const char* path : {"/a", "/b", "/c", "/d"}) {
    kept.give(path, stamp(1), doc_with(10, note));
    EXPECT_LE(kept.bytes(), one * 5 / 2);
  }
  EXPECT_EQ(kept.size(), 2u) << "two documents fit the bound, a third does not";
  EXPECT_FALSE(kept.take("/a", stamp(1)).has_value()) << "the least recently given went first";
  EXPECT_FALSE(kept.take("/b", stamp(1)).has_value());
  EXPECT_TRUE(kept.take("/d", stamp(1)).has_value());
  EXPECT_LE(kept.bytes(), one * 5 / 4);

  // One document over the whole bound is never kept, and drops the one kept for its path.
  kept.give("/big", stamp(1), doc_with(10, note));
  kept.give("/big", stamp(2), doc_with(30, note));
  EXPECT_FALSE(kept.take("/big", stamp(2)).has_value());
  EXPECT_FALSE(kept.take("/big", stamp(1)).has_value());
  kept.clear();
  EXPECT_EQ(kept.bytes(), 0u);
}

// A document that fills the loader's bound is read whole and kept; one past it, or
// one the loader read to its bound, is not (the clamp would cut what it holds).
TEST(KeptHistoryDocuments, KeepsADocumentThatOnlyFillsTheLoadersBound) {
  KeptHistoryDocuments kept({.min_versions = 2, .max_documents = 4, .max_versions = 200000});
  kept.give("/full", stamp(1), doc_with(kLocalHistoryMaxLoadedVersions));
  kept.give("/past", stamp(1), doc_with(kLocalHistoryMaxLoadedVersions + 1));
  LocalHistory read_to_bound = doc_with(kLocalHistoryMaxLoadedVersions);
  read_to_bound.loaded_at_bound = true;
  kept.give("/read", stamp(1), std::move(read_to_bound));
  const auto full = kept.take("/full", stamp(1));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->versions.size(), kLocalHistoryMaxLoadedVersions);
  EXPECT_FALSE(kept.take("/past", stamp(1)).has_value());
  EXPECT_FALSE(kept.take("/read", stamp(1)).has_value());
}

TEST(KeptHistoryDocuments, GivesBackOnlyForTheSameStampOnceAndWithinItsLimits) {
  KeptHistoryDocuments kept({.min_versions = 2, .max_documents = 2, .max_versions = 10});
  kept.give("/a", stamp(1), doc_with(3));
  EXPECT_FALSE(kept.take("/a", stamp(2)).has_value()) << "another stamp is another file";
  EXPECT_FALSE(kept.take("/a", stamp(1)).has_value()) << "a mismatch drops the kept copy";

  kept.give("/a", stamp(1), doc_with(3));
  auto taken = kept.take("/a", stamp(1));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->versions.size(), 3u);
  EXPECT_FALSE(kept.take("/a", stamp(1)).has_value()) << "a taken document is out of the store";

  kept.give("/small", stamp(1), doc_with(1));
  kept.give("/large", stamp(1), doc_with(11));
  EXPECT_EQ(kept.size(), 0u) << "too few and too many versions are not kept";

  // Past the documents' limit the least recently given goes; past the versions' too.
  kept.give("/a", stamp(1), doc_with(3));
  kept.give("/b", stamp(1), doc_with(3));
  kept.give("/c", stamp(1), doc_with(3));
  EXPECT_FALSE(kept.take("/a", stamp(1)).has_value());
  kept.give("/d", stamp(1), doc_with(6));
  EXPECT_FALSE(kept.take("/b", stamp(1)).has_value());
  EXPECT_TRUE(kept.take("/c", stamp(1)).has_value());
  EXPECT_TRUE(kept.take("/d", stamp(1)).has_value());

  // Given again for a path, the newer document replaces the older one.
  kept.give("/e", stamp(1), doc_with(3));
  kept.give("/e", stamp(2), doc_with(4));
  EXPECT_FALSE(kept.take("/e", stamp(1)).has_value());
  kept.give("/e", stamp(2), doc_with(4));
  ASSERT_EQ(kept.take("/e", stamp(2)).value().versions.size(), 4u);

  // Cleared (the window closed), nothing is given back; what is given later is kept.
  kept.give("/f", stamp(1), doc_with(3));
  kept.clear();
  EXPECT_EQ(kept.size(), 0u);
  EXPECT_FALSE(kept.take("/f", stamp(1)).has_value());
  kept.give("/f", stamp(1), doc_with(5));
  EXPECT_EQ(kept.take("/f", stamp(1)).value().versions.size(), 5u);
}

TEST(KeptHistoryDocuments, AKeptDocumentIsClampedAsTheLoaderReadsIt) {
  KeptHistoryDocuments kept({.min_versions = 1, .max_documents = 2, .max_versions = 10});
  kept.give("/a", stamp(1), doc_with(2, std::string(70000, 'n')));
  LocalHistory expected = doc_with(2, std::string(70000, 'n'));
  local_history_clamp(expected);
  ASSERT_LT(expected.versions[0].note.size(), 70000u);
  EXPECT_EQ(kept.take("/a", stamp(1)).value(), expected);
}

class KeptDocumentsOnDisk : public testing::StoredVersionsTest {
 protected:
  KeptDocumentsOnDisk() {
    file_ = "art/poster.psd";
    state_->services->provide<KeptHistoryDocuments>(kept_);
  }

  fs::path doc_path() const { return in_root(primary(), local_history_rel_path(drive_, file_)); }
  FileHistory open_write() {
    auto opened = FileHistory::open_for_write(*state_, drive_, FileKey::of(file_));
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
    return std::move(opened).value();
  }
  // Opens a write handle and tells how many parses its load made.
  uint64_t parses_of_open_write(std::optional<FileHistory>& into) {
    const uint64_t before = local_history_parses_on_this_thread();
    into.emplace(open_write());
    return local_history_parses_on_this_thread() - before;
  }
  // Saves one more version through a write handle (which gives its document back).
  void add_version(const std::string& id, uint64_t ts) {
    FileHistory history = open_write();
    history.edit().versions.insert(history.edit().versions.begin(), bare_version(id, ts));
    ASSERT_TRUE(history.commit(config_).ok());
  }
  LocalHistory fresh_load() const {
    auto loaded = local_history_load(data_.path(), drive_, file_);
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? std::move(loaded).value() : LocalHistory{};
  }

  std::shared_ptr<KeptHistoryDocuments> kept_ = std::make_shared<KeptHistoryDocuments>(
      KeptHistoryDocuments::Limits{.min_versions = 1, .max_documents = 4, .max_versions = 1000});
};

TEST_F(KeptDocumentsOnDisk, TheNextWriterTakesTheSavedDocumentUnparsedAndSeesWhatTheFileHolds) {
  LocalHistoryVersion first = bare_version("v1", 1000);
  first.note = std::string(70000, 'n');  // written whole, read cut
  first.tags = {"blue", "  "};
  save(doc_of({first}));
  add_version("v2", 2000);  // parses, then gives its saved document back

  std::optional<FileHistory> next;
  EXPECT_EQ(parses_of_open_write(next), 0u);
  EXPECT_EQ(next->doc(), fresh_load());
  EXPECT_EQ(next->loaded_from(), doc_path());
  EXPECT_TRUE(next->existed());
  next.reset();

  // A handle only reading gives back what it took, unchanged.
  {
    FileHistory idle = open_write();
    (void)idle.doc();
  }
  EXPECT_EQ(parses_of_open_write(next), 0u);
  EXPECT_EQ(next->doc(), fresh_load());
}

TEST_F(KeptDocumentsOnDisk, AFileReplacedOrRewrittenInPlaceIsParsedAgain) {
  save(doc_of({bare_version("v1", 1000)}));
  add_version("v2", 2000);

  // Another writer (another process, an older build) replaces the file with a document
  // of the same length.
  LocalHistory other = fresh_load();
  other.versions[0].id = "w2";
  testing::put(doc_path(), kit::to_json_pretty(other));
  std::optional<FileHistory> next;
  EXPECT_EQ(parses_of_open_write(next), 1u);
  EXPECT_EQ(next->doc().versions.front().id, "w2");
  next.reset();

  // The same file written in place, its length unchanged (dated as a tool writing in
  // place dates it: the clock's tick may not have moved since the last stamp).
  std::string text = testing::slurp(doc_path());
  const size_t at = text.find("\"w2\"");
  ASSERT_NE(at, std::string::npos);
  text[at + 1] = 'x';
  const int fd = ::open(doc_path().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  const struct timespec dated[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::futimens(fd, dated), 0);
  ::close(fd);
  EXPECT_EQ(parses_of_open_write(next), 1u);
  EXPECT_EQ(next->doc().versions.front().id, "x2");
}

TEST_F(KeptDocumentsOnDisk, AnEditNotSavedATakenDocumentAndAMovedFromHandleGiveNothing) {
  save(doc_of({bare_version("v1", 1000)}));
  add_version("v2", 2000);
  {
    FileHistory edited = open_write();
    edited.edit().versions.pop_back();  // never committed
  }
  std::optional<FileHistory> next;
  EXPECT_EQ(parses_of_open_write(next), 1u) << "the unsaved edit must not stand for the file";
  EXPECT_EQ(next->doc().versions.size(), 2u);
  next.reset();  // gives the parsed document back

  {
    LocalHistory owned = std::move(*std::optional<FileHistory>(open_write())).take();
    EXPECT_EQ(owned.versions.size(), 2u);
  }
  EXPECT_EQ(parses_of_open_write(next), 1u) << "a document taken by its caller is not kept";
  next.reset();

  {
    FileHistory moved_from = open_write();
    FileHistory moved_to = std::move(moved_from);
  }
  EXPECT_EQ(parses_of_open_write(next), 0u);
  EXPECT_EQ(next->doc().versions.size(), 2u) << "the moved-from handle gave no empty document";
}

}  // namespace
}  // namespace kelvo::history
