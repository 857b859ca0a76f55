// The archive activity catalogue's file: its JSON form with NUL-holding keys, the
// snapshot kept while the file is unchanged, and bad files moved aside, never lost.
#include "history/index/archive_catalog_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/record_kit/record_io.h"
#include "base/record_kit/record_memory.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

// Each test has its own folder, but the cache of kept snapshots belongs to the process: its drop
// and byte count take no folder. A test that measures the cache must empty it first.
class ArchiveCatalogFileTest : public ::testing::Test {
 protected:
  fs::path file() const { return tmp_.path() / kArchiveActivityCatalogRel; }
  testing::TempFolder tmp_;
};

ArchiveActivityCatalog sample_catalog() {
  ArchiveActivityCatalog c;
  c.updated_at_ms = 1700000000000;
  c.years["2024"] = {3, 1, 10, 30};
  c.hours["2024-05-01T09"] = {1, 0, 10, 10};
  c.day_files["2024-05-01"] = {{"drive_1", "dir/a.txt"}};
  c.annotated.push_back({"drive_1", "dir/a.txt", "ev_1", 10, "note", {"t"}, true, false});
  // The file's key joins drive id and name with a NUL byte, so this entry exercises the escaping.
  // ev_1 is marked annotated, matching its entry in the annotated list, and ev_2 is not.
  c.file_versions[archive_catalog_file_key("drive_1", "dir/a.txt")] = {{"ev_1", 10, true}, {"ev_2", 20, false}};
  return c;
}

TEST_F(ArchiveCatalogFileTest, TheFileKeepsNulKeysAndReadsBackWhole) {
  auto saved = save_archive_catalog_file(tmp_.path(), kArchiveActivityCatalogRel,
                                         std::make_shared<const ArchiveActivityCatalog>(sample_catalog()));
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  const std::string text = testing::slurp(file());
  EXPECT_NE(text.find(R"("drive_1\u0000dir/a.txt": [)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("version_id": "ev_1")"), std::string::npos);
  // Parsing the text directly keeps the snapshot left by the save from standing in for what the
  // file holds.
  auto read = kit::read_json_text<ArchiveActivityCatalog>(text);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, sample_catalog());
}

TEST_F(ArchiveCatalogFileTest, WhatAFileHoldsAndWhatMakesItUnreadable) {
  struct Case {
    const char* label;
    std::string text;
    bool readable;
  };
  // Leniency differs by level: the catalogue's own members may be absent or unknown, but a version
  // stub must say whether it is annotated. Repeated keys are refused both in the object and in a
  // map inside it, so no entry silently replaces another.
  const Case cases[] = {
      {"every member may be missing", "{}", true},
      {"unknown members are skipped", R"({"later":{"x":1},"fileVersions":{}})", true},
      {"a stub without annotated", R"({"fileVersions":{"d\u0000f":[{"version_id":"a","timestamp_ms":1}]}})", false},
      {"a key given twice in a map", R"({"years":{"2024":{},"2024":{}}})", false},
      {"a member given twice", R"({"v":1,"v":1})", false},
      {"a wrong type", R"({"dayFiles":{"2024-01-01":{"driveId":"d","fileName":"f"}}})", false},
      {"text after the object", "{} x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(kit::read_json_text<ArchiveActivityCatalog>(c.text).ok(), c.readable);
  }
}

TEST_F(ArchiveCatalogFileTest, ASnapshotIsSharedWhileTheFileIsUnchangedAndReloadedWhenItChanges) {
  auto none = load_archive_activity_catalog(tmp_.path());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(**none, ArchiveActivityCatalog{});  // no file: empty, v 1

  // The escape reaches the file as written here and becomes a NUL only when parsed. The version 0
  // in this text is read back as 1, while the 7 in the later text is kept.
  testing::put(file(), R"({"v":0,"fileVersions":{"d\u0000f":[{"version_id":"a","timestamp_ms":1,"annotated":false}]}})");
  auto first = load_archive_activity_catalog(tmp_.path());
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ((*first)->v, 1u);
  // The key is put together in pieces because a std::string made from the literal "d\0f" would end
  // at the NUL and hold only "d".
  ASSERT_EQ((*first)->file_versions.count(std::string("d") + '\0' + "f"), 1u);
  auto again = load_archive_activity_catalog(tmp_.path());
  ASSERT_TRUE(again.ok());
  // Comparing pointers rather than contents proves that the second load returned the same object.
  EXPECT_EQ(again->get(), first->get());

  // Replaced whole by another writer: a new file of the same size, maybe within the
  // same clock tick.
  ASSERT_TRUE(write_file_atomic_at(file(), R"({"v":7,"fileVersions":{"d\u0000f":[{"version_id":"b","timestamp_ms":1,"annotated":false}]}})").ok());
  auto changed = load_archive_activity_catalog(tmp_.path());
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ((*changed)->v, 7u);
  EXPECT_EQ((*changed)->file_versions.begin()->second[0].version_id, "b");
  // The caller's shared pointer keeps the first catalogue alive, and the reload makes a new object
  // instead of changing that one.
  EXPECT_EQ((*first)->file_versions.begin()->second[0].version_id, "a");  // the old snapshot stays as it was
}

// A catalogue of about `bytes` of memory: one file's versions with long ids.
ArchiveActivityCatalog catalog_of_about(size_t bytes) {
  ArchiveActivityCatalog c;
  auto& stubs = c.file_versions[archive_catalog_file_key("drive_1", "big.psd")];
  const std::string id(4000, 'v');
  // The loop ends once the catalogue is within 64 KiB of the target, so the result is never more
  // than 64 KiB short of it. Each stub adds an id of a little over 4000 bytes, and the appended
  // count keeps the ids distinct.
  while (kit::memory_bytes(c) + 64 * 1024 < bytes) {
    stubs.push_back({id + std::to_string(stubs.size()), stubs.size(), false});
  }
  return c;
}

TEST_F(ArchiveCatalogFileTest, TheKeptSnapshotsStayWithinTheirByteBound) {
  // Earlier tests in the same process may have left snapshots behind, which would upset the byte
  // counts below.
  archive_catalog_cache_drop();
  ASSERT_EQ(archive_catalog_cache_bytes(), 0u);
  // Three parts of 6 MiB each: two fit the bound, the least recently used goes.
  const std::vector<std::string> rels = {archive_catalog_part_rel("drive_1", "a.psd"),
                                         archive_catalog_part_rel("drive_1", "b.psd"),
                                         archive_catalog_part_rel("drive_1", "c.psd")};
  // One object is saved under three paths. Since the test holds it throughout, pointer equality
  // later tells a kept snapshot from a catalogue read again from disk.
  const auto part = std::make_shared<const ArchiveActivityCatalog>(catalog_of_about(6u << 20));
  for (const auto& rel : rels) {
    ASSERT_TRUE(save_archive_catalog_file(tmp_.path(), rel, part).ok());
    // Checked after each save, so room has to be made during the save itself and not at some later
    // load.
    EXPECT_LE(archive_catalog_cache_bytes(), kArchiveCatalogCacheMaxBytes);
  }
  // Strictly more than two catalogues' worth, so two snapshots are still held and the count
  // includes something beyond the catalogues themselves.
  EXPECT_GT(archive_catalog_cache_bytes(), 2 * kit::memory_bytes(*part));
  auto first = load_archive_catalog_file(tmp_.path(), rels[0]);
  ASSERT_TRUE(first.ok());
  EXPECT_NE(first->get(), part.get()) << "the oldest snapshot was dropped and the file read again";
  // After the saves, b and c are kept. Loading a again brings it back in and pushes out b, the
  // least recently used, so c is still the object that was saved.
  auto last = load_archive_catalog_file(tmp_.path(), rels[2]);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->get(), part.get()) << "the newest is still kept";
  EXPECT_LE(archive_catalog_cache_bytes(), kArchiveCatalogCacheMaxBytes);

  // A catalogue larger than the whole bound is never kept: each load reads the file.
  const std::string big_rel = archive_catalog_part_rel("drive_1", "big.psd");
  // The target is 1 MiB over the bound and the helper falls at most 64 KiB short, so the catalogue
  // is surely larger than the whole bound.
  ASSERT_TRUE(save_archive_catalog_file(tmp_.path(), big_rel,
                                        std::make_shared<const ArchiveActivityCatalog>(
                                            catalog_of_about(kArchiveCatalogCacheMaxBytes + (1u << 20))))
                  .ok());
  auto big1 = load_archive_catalog_file(tmp_.path(), big_rel);
  auto big2 = load_archive_catalog_file(tmp_.path(), big_rel);
  ASSERT_TRUE(big1.ok() && big2.ok());
  // Both results are alive here, so different addresses mean two separate objects and not one
  // address used twice.
  EXPECT_NE(big1->get(), big2->get());
  EXPECT_EQ(**big1, **big2);
  EXPECT_LE(archive_catalog_cache_bytes(), kArchiveCatalogCacheMaxBytes);

  archive_catalog_cache_drop();
  EXPECT_EQ(archive_catalog_cache_bytes(), 0u);
  auto reread = load_archive_catalog_file(tmp_.path(), rels[2]);
  ASSERT_TRUE(reread.ok());
  EXPECT_NE(reread->get(), part.get()) << "dropped: read from the file";
  EXPECT_EQ(**reread, *part);
}

TEST_F(ArchiveCatalogFileTest, ABadFileIsMovedAsideAndGivesAnEmptyCatalogue) {
  struct Case {
    const char* label;
    const char* reason;
  };
  const std::string part = archive_catalog_part_rel("drive_1", "dir/a.txt");
  for (const std::string& rel : {std::string(kArchiveActivityCatalogRel), part})
  for (const Case c : {Case{"unparsable", "corrupt"}, Case{"over the guard", "oversized"}, Case{"a FIFO", "corrupt"}}) {
    SCOPED_TRACE(c.label + (" at " + rel));
    // A new folder for each of the six runs lets the check below expect exactly one file in the
    // directory.
    testing::TempFolder tmp;
    const fs::path path = tmp.path() / rel;
    fs::create_directories(path.parent_path());
    const std::string label = c.label;
    if (label == "unparsable") testing::put(path, R"({"years":[)");
    if (label == "over the guard") {
      int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
      ASSERT_GE(fd, 0);
      // One byte over the limit is the smallest size the guard has to refuse.
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kArchiveActivityCatalogMaxBytes + 1)), 0);  // sparse
      ::close(fd);
    }
    if (label == "a FIFO") {
      // Opening a FIFO for reading normally waits for a writer, and there is none here, so a load
      // that opened it that way would hang instead of failing.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    auto loaded = load_archive_catalog_file(tmp.path(), rel);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(**loaded, ArchiveActivityCatalog{});
    // symlink_status does not follow links, so a dangling link left at the path would also count
    // as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(path.parent_path())) aside.push_back(e.path().filename().string());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].starts_with(path.filename().string() + "." + c.reason + ".")) << aside[0];
    if (label == "over the guard") {
      // The full size shows that the file was moved as it was, not cut down or written anew.
      EXPECT_EQ(fs::file_size(path.parent_path() / aside[0]), kArchiveActivityCatalogMaxBytes + 1);
    }
  }
}

TEST_F(ArchiveCatalogFileTest, EverySpellingOfAFileNameHasOnePartAndOtherFilesOthers) {
  const std::string part = archive_catalog_part_rel("drive_1", "dir/caf\xC3\xA9.txt");
  EXPECT_TRUE(part.starts_with(std::string(kArchiveActivityCatalogPartsRel) + "/")) << part;
  // <two hex digits>/<sixteen hex digits>.json, the folder the name's first two.
  const std::string tail = part.substr(kArchiveActivityCatalogPartsRel.size() + 1);
  // Two digits, a slash, sixteen digits and the five characters of ".json" make 24.
  ASSERT_EQ(tail.size(), 2 + 1 + 16 + 5) << tail;
  // Offset 3 skips the two folder digits and the slash, landing on the first digits of the file
  // name.
  EXPECT_EQ(tail.substr(0, 2), tail.substr(3, 2));
  EXPECT_EQ(tail.substr(3, 16).find_first_not_of("0123456789abcdef"), std::string::npos) << tail;
  EXPECT_TRUE(tail.ends_with(".json")) << tail;
  // Slashes at either end do not count, so this spelling leads to the same part.
  EXPECT_EQ(archive_catalog_part_rel("drive_1", "/dir/caf\xC3\xA9.txt/"), part);
  // A decomposed twin and a backslashed name are other files.
  for (const char* other : {"dir/cafe\xCC\x81.txt", "dir\\caf\xC3\xA9.txt"})
    EXPECT_NE(archive_catalog_part_rel("drive_1", other), part) << other;
  EXPECT_NE(archive_catalog_part_rel("drive_1", "dir/other.txt"), part);
  EXPECT_NE(archive_catalog_part_rel("drive_2", "dir/caf\xC3\xA9.txt"), part);
}

TEST_F(ArchiveCatalogFileTest, APartIsWrittenReadBackAndRemovedWithItsSnapshot) {
  const std::string rel = archive_catalog_part_rel("drive_1", "dir/a.txt");
  ASSERT_TRUE(save_archive_catalog_file(tmp_.path(), rel, std::make_shared<const ArchiveActivityCatalog>(sample_catalog())).ok());
  // The save leaves its snapshot in memory, so this load may be answered without reading the file.
  // Removal therefore has to forget the snapshot too, or the load after it would bring the old
  // contents back.
  auto read = load_archive_catalog_file(tmp_.path(), rel);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(**read, sample_catalog());
  EXPECT_FALSE(archive_catalog_whole_file_present(tmp_.path())) << "a part is not the whole file";
  ASSERT_TRUE(remove_archive_catalog_file(tmp_.path(), rel).ok());
  EXPECT_FALSE(fs::exists(tmp_.path() / rel));
  auto gone = load_archive_catalog_file(tmp_.path(), rel);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(**gone, ArchiveActivityCatalog{}) << "not the snapshot of the removed file";
  EXPECT_TRUE(remove_archive_catalog_file(tmp_.path(), rel).ok()) << "nothing there is fine";
}

TEST_F(ArchiveCatalogFileTest, AFileThatCannotBeExaminedFailsTheLoad) {
  // With a plain file in the folder's place, looking up the path fails in a way that differs from
  // the file being absent. Absence gives an empty catalogue; this must be an error, so that a
  // caller does not take unreadable history for none.
  testing::put(tmp_.path() / "Metadata", "a file where the folder belongs");
  EXPECT_FALSE(load_archive_activity_catalog(tmp_.path()).ok());
}

}  // namespace
}  // namespace kelvo::history
