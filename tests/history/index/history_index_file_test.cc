// The history index file on real disk: size guard, salvage, setting aside, defaults,
// the loader's limits and the protection summary.
#include "history/index/history_index_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "settings/app_preferences.h"
#include "base/clock.h"
#include "base/record_kit/record_io.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "history/index/history_index_parse_cache.h"
#include "history/index/recent_item_upkeep.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

// Items share the id ev_1 unless a test passes another, and they all have the same timestamp, so
// tests tell them apart by file name or by the id they give.
RecentFileItem item(std::string drive, std::string file, std::string reason, std::string id = "ev_1") {
  RecentFileItem i;
  i.id = std::move(id);
  i.drive_id = std::move(drive);
  i.file_name = std::move(file);
  i.reason = std::move(reason);
  i.timestamp_ms = 5;
  return i;
}

class HistoryIndexFile : public ::testing::Test {
 protected:
  fs::path index_path() const { return tmp_.path() / "History/history_index.json"; }
  // ASSERT_TRUE needs a function returning void and leaves only that function. If the write fails,
  // the test is marked failed but the caller carries on.
  void store(const HistoryIndex& index) { ASSERT_TRUE(history_index_json_write(tmp_.path(), index).ok()); }
  // The names in the History folder that begin with `prefix`.
  std::vector<fs::path> backups(const std::string& prefix) const {
    std::vector<fs::path> out;
    // The iterator throws when the History folder does not exist, so call this only after
    // something has been stored there.
    for (const auto& e : fs::directory_iterator(tmp_.path() / "History")) {
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    }
    return out;
  }

  testing::TempFolder tmp_;
};

TEST_F(HistoryIndexFile, EnsureCreatesTheDefaultAndLoadOfNothingIsNotFound) {
  auto missing = history_index_load(tmp_.path());
  ASSERT_FALSE(missing.ok());
  // A load does not create a missing index; it reports not_found, and making the default is left
  // to the ensure call.
  EXPECT_EQ(missing.error().kind, IoErrorKind::not_found);

  // Taken before the index is made, which gives a lower limit for its time without depending on
  // the exact clock value.
  const uint64_t before = now_ms();
  ASSERT_TRUE(history_index_ensure(tmp_.path()).ok());
  auto index = history_index_load(tmp_.path());
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->v, 1u);
  EXPECT_TRUE(index->recent.empty());
  EXPECT_EQ(index->safety.level, "safe");
  EXPECT_EQ(index->safety.subtitle, "드라이브를 추가하고 파일을 저장하면 보호가 시작돼요.");
  EXPECT_GE(index->safety.last_updated_ms, before);
  EXPECT_FALSE(index->live_guard.has_value());
}

TEST_F(HistoryIndexFile, EnsureDropsTheDemoDrivesItems) {
  HistoryIndex index = history_index_default(1);
  // The demo items stand on both sides of the real one, so the cleaning has to pick them out
  // wherever they are in the list.
  index.recent = {item("drive_local_demo", "a", "saved"), item("drive_local_1", "b", "saved"),
                  item("drive_webdav_demo", "c", "saved")};
  store(index);
  ASSERT_TRUE(history_index_ensure(tmp_.path()).ok());
  auto loaded = history_index_load(tmp_.path());
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->recent.size(), 1u);
  EXPECT_EQ(loaded->recent[0].file_name, "b");
}

TEST_F(HistoryIndexFile, SizeGuardMovesALargerFileAside) {
  // The limit itself is still allowed: the first pass loads a file of exactly that size, and the
  // second, one byte longer, has to be moved aside.
  for (const uint64_t size : {kHistoryIndexMaxBytes, kHistoryIndexMaxBytes + 1}) {
    HistoryIndex index = history_index_default(1);
    index.recent = {item("drive_local_1", "a", "saved")};
    std::string bytes = *history_index_write_json(index);
    // Newlines after the object are only whitespace in JSON, so both files still parse and the
    // size alone decides the outcome.
    bytes.resize(size, '\n');
    put(index_path(), bytes);

    auto loaded = history_index_load(tmp_.path());
    ASSERT_TRUE(loaded.ok());
    if (size == kHistoryIndexMaxBytes) {
      EXPECT_EQ(loaded->recent.size(), 1u);
      continue;
    }
    EXPECT_TRUE(loaded->recent.empty()) << "made again from no history document";
    EXPECT_TRUE(fs::exists(index_path())) << "the index made again takes the file's place";
    const auto aside = backups("history_index.json.oversized.");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::file_size(aside[0]), size);
  }
}

TEST_F(HistoryIndexFile, DamagedFilesAreSalvagedOrSetAside) {
  HistoryIndex index = history_index_default(1);
  index.recent = {item("drive_local_1", "a", "saved"), item("drive_local_1", "b", "saved")};
  // Kept as exact bytes, because the salvaged file is later compared with what the writer produces
  // for this index.
  const std::string first = *history_index_write_json(index);
  struct Case {
    std::string name, content;
    size_t want_recent;
    bool rewritten;  // the file now holds the salvaged first index
  };
  const Case cases[] = {
      {"valid index then other text", first + "\n{\"v\":1} trailing", 2, true},
      {"only an opening brace", "{", 0, false},
      {"not json at all", "garbage", 0, false},
  };
  for (const auto& c : cases) {
    // Each case has its own folder, so the count of damaged copies belongs to this case alone.
    testing::TempFolder tmp;
    const fs::path path = tmp.path() / "History/history_index.json";
    put(path, c.content);
    auto loaded = history_index_load(tmp.path());
    ASSERT_TRUE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded->recent.size(), c.want_recent) << c.name;
    if (c.rewritten) {
      // Salvage keeps the first complete index with both items, drops the second object and the
      // words after it, and leaves on disk just the bytes of the first.
      EXPECT_EQ(slurp(path), first) << c.name;
    } else {
      // This load reads what the first one left behind. If that were still damaged, it would be
      // set aside as well and the count below would be two.
      auto again = history_index_load(tmp.path());
      ASSERT_TRUE(again.ok()) << c.name << ": the index made again is written";
      EXPECT_TRUE(again->recent.empty()) << c.name;
    }
    // The damaged bytes are always kept beside the index.
    int kept = 0;
    for (const auto& e : fs::directory_iterator(path.parent_path())) {
      if (e.path().filename().string().starts_with("history_index.json.corrupt.")) {
        ++kept;
        EXPECT_EQ(slurp(e.path()), c.content) << c.name;
      }
    }
    EXPECT_EQ(kept, 1) << c.name;
  }
}

// An index that is not one is made again from the versions of the history documents
// (a readable document of each pool; one that does not read adds nothing), newest first.
TEST_F(HistoryIndexFile, AnIndexSetAsideIsMadeAgainFromTheHistoryDocuments) {
  LocalHistory doc = new_local_history("drive_local_1", "poster.psd");
  // The versions are listed out of order on purpose: 300, 200, 100 can only come out if the
  // rebuild sorts them. Reason and pin are set on different versions to show that each is carried
  // over to its own item.
  for (uint64_t at : {100u, 300u, 200u}) {
    LocalHistoryVersion v;
    v.id = "ev_" + std::to_string(at);
    v.timestamp_ms = at;
    v.reason = at == 300 ? "manual_backup" : "saved";
    // Size and time are the same number, so a byte length of 100 also confirms that the item came
    // from ev_100.
    v.size_bytes = at;
    v.pinned = at == 200;
    doc.versions.push_back(v);
  }
  put(tmp_.path() / "History/local/drive_local_1/poster.psd/history.json", kit::to_json_pretty(doc));
  // A damaged document next to a good one must neither stop the rebuild nor add items of its own.
  put(tmp_.path() / "History/local/drive_local_1/broken.psd/history.json", "{\"v\":");
  put(index_path(), "junk over the index");

  auto loaded = history_index_load(tmp_.path());
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->recent.size(), 3u);
  EXPECT_EQ(loaded->recent[0].id, "ev_300");
  EXPECT_EQ(loaded->recent[0].reason, "manual_backup");
  EXPECT_EQ(loaded->recent[1].id, "ev_200");
  EXPECT_TRUE(loaded->recent[1].pinned);
  EXPECT_EQ(loaded->recent[2].id, "ev_100");
  EXPECT_EQ(loaded->recent[2].byte_length, 100u);
  EXPECT_EQ(loaded->recent[2].file_name, "poster.psd");
  // This differs from the default index's subtitle: a rebuild that finds versions reports
  // protection as already under way.
  EXPECT_EQ(loaded->safety.subtitle, "보호 상태가 안정적이에요.");
  // The second load shows that the rebuilt index reached the disk. Only one damaged copy is found
  // afterwards, so the new file was accepted.
  auto written = history_index_load(tmp_.path());
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written->recent, loaded->recent) << "written in the damaged file's place";
  ASSERT_EQ(backups("history_index.json.corrupt.").size(), 1u);
  EXPECT_EQ(slurp(backups("history_index.json.corrupt.")[0]), "junk over the index");
}

TEST_F(HistoryIndexFile, LoadAppliesTheLimits) {
  HistoryIndex index = history_index_default(1);
  // With 6000 items and a limit of 5000 the cut is made at the end, so f0 to f4999 stay and the
  // last one kept is f4999.
  for (int i = 0; i < 6000; ++i) index.recent.push_back(item("d", "f" + std::to_string(i), "saved"));
  index.recent[0].drive_name = "   ";
  index.recent[1].kind = "delta";
  // Despite the spaces and capitals, the item loses its manifest id, although that id is well
  // formed. Item 3, which has no kind, keeps its own, so it is the kind that makes the difference
  // here.
  index.recent[2].kind = " Full_Snapshot ";
  index.recent[2].manifest_id = std::string(64, 'a');
  // Spaces around an id are trimmed before it is judged, so this one is kept as 64 letters. The
  // capitals in the next one are not lowered, and that id is dropped.
  index.recent[3].manifest_id = " " + std::string(64, 'b') + " ";
  index.recent[4].manifest_id = std::string(64, 'B');
  LiveGuardSlot slot;
  slot.manifest_id = "   ";
  // 9000 characters are cut to 8192. Unlike the fields of a recent item, the blank manifest id in
  // the slot is left as it is.
  slot.event_id = std::string(9000, 'e');
  index.live_guard = slot;
  store(index);

  auto loaded = history_index_load(tmp_.path());
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->recent.size(), 5000u);
  EXPECT_EQ(loaded->recent.back().file_name, "f4999");
  EXPECT_FALSE(loaded->recent[0].drive_name.has_value());
  EXPECT_FALSE(loaded->recent[1].kind.has_value()) << "delta without a manifest";
  EXPECT_EQ(loaded->recent[2].kind, " Full_Snapshot ") << "kind is never rewritten";
  EXPECT_FALSE(loaded->recent[2].manifest_id.has_value());
  EXPECT_EQ(loaded->recent[3].manifest_id, std::string(64, 'b'));
  EXPECT_FALSE(loaded->recent[4].manifest_id.has_value());
  ASSERT_TRUE(loaded->live_guard.has_value());
  EXPECT_EQ(loaded->live_guard->manifest_id, "   ") << "slot values are only cut";
  EXPECT_EQ(loaded->live_guard->event_id.size(), 8192u);
}

TEST_F(HistoryIndexFile, ProtectedFileCountCountsRealSavesOfDistinctFiles) {
  EXPECT_EQ(history_index_protected_file_count(tmp_.path()), 0u) << "no index";
  HistoryIndex index = history_index_default(77);
  // Neither the level nor the time 77 is what a fresh index would have, so the status below has to
  // come from the stored one.
  index.safety.level = "risky";
  // Three files remain: a.psd once for its two saves, c.psd on the WebDAV drive, and A.psd, whose
  // capital makes it another file. The demo item, the Live Guard item and the hidden item for the
  // local c.psd do not count.
  index.recent = {
      item("drive_local_1", "a.psd", "saved", "ev_1"),
      item("drive_local_1", "a.psd", "auto_saved", "ev_2"),            // same file once
      item("drive_local_demo", "demo.psd", "saved"),                  // demo drive
      item("drive_local_1", "b.psd", "live_guard"),                   // Live Guard
      item("drive_local_1", "c.psd", "adobe_autorecover"),            // hidden on real local drives
      item("drive_webdav_3", "c.psd", "adobe_autorecover"),           // shown on WebDAV
      item("drive_local_1", "A.psd", "saved"),                        // compared exactly
  };
  store(index);
  EXPECT_EQ(history_index_protected_file_count(tmp_.path()), 3u);
  // The status is asked for one drive, but its count is the total over all drives, 3, and not the
  // single WebDAV file.
  auto status = history_index_safety_status(tmp_.path(), "drive_webdav_3");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->level, "risky");
  EXPECT_EQ(status->last_updated_ms, 77u);
  EXPECT_EQ(status->protected_file_count, 3u);
}

TEST_F(HistoryIndexFile, SlotFoldersAreRemovedOnlyInsideTheirRoots) {
  testing::TempFolder outside;
  const fs::path inside_slot = tmp_.path() / "History/slots/s1";
  const fs::path outside_slot = outside.path() / "s2";
  const fs::path staging = outside.path() / "staging";
  const fs::path staged_slot = staging / "s3";
  const fs::path guard_slot = tmp_.path() / "History/live_guard/slots/s4";
  for (const auto& p : {inside_slot, outside_slot, staged_slot}) put(p / "f", "x");
  // Puts something in the live_guard folder before the first case, so its removal is tested even
  // when the slot named by the index is refused.
  put(tmp_.path() / "History/live_guard/current.thumb.hq.png", "png");
  fs::create_directories(tmp_.path() / "History/links");
  fs::create_directory_symlink(outside_slot, tmp_.path() / "History/links/s2");
  // The link leads from the staging folder back to the folder around it, so staging/via/s2 is
  // really outside_slot. A check on the text of the path alone would take it for a slot inside
  // staging.
  fs::create_directory_symlink(outside.path(), staging / "via");

  struct Case {
    fs::path slot;
    bool removed;
  };
  // The rows share one set of folders and run in order, so whatever one row removes is gone for
  // those after it.
  const Case cases[] = {
      {tmp_.path() / "History/links/s2", false},  // a final link is not followed
      {outside_slot, false},
      {inside_slot, false},  // in the history root but not its live_guard folder
      {staged_slot, true},   // inside the configured staging folder
      {staging / "via/s2", false},  // through a link in the staging folder to outside
      {guard_slot, true},
      {tmp_.path() / "History", false},  // the root itself
      {tmp_.path() / "History/live_guard", true},  // removed as the live_guard folder
  };
  // The staging folder lies outside the history folder, and it is this preference that makes it a
  // second root where slots may be removed.
  ASSERT_TRUE(app_preferences_update(tmp_.path(), [&](AppPreferences& p) {
                p.live_guard.staging_root = staging.string();
                return true;
              }).ok());
  for (const auto& c : cases) {
    HistoryIndex index = history_index_default(1);
    index.live_guard = LiveGuardSlot{};
    index.live_guard->slot_root_abs = c.slot.string();
    store(index);
    // Every pass removes the whole live_guard folder, so this slot has to be made just before its
    // own row or there would be nothing to remove.
    if (c.slot == guard_slot) put(guard_slot / "f", "x");
    live_guard_slot_remove_dirs(tmp_.path());
    // The folder goes in every case, including those where the recorded slot path is refused.
    EXPECT_FALSE(fs::exists(tmp_.path() / "History/live_guard"));
    // The path must exist exactly when the row does not expect removal. exists follows links, so
    // for the link rows this asks about the folder they lead to.
    EXPECT_NE(fs::exists(c.slot / "f") || fs::exists(c.slot), c.removed) << c.slot;
  }
  EXPECT_TRUE(fs::exists(outside_slot / "f"));
  // Checked again after the loop, so a later row cannot have removed what an earlier one was right
  // to leave.
  EXPECT_TRUE(fs::exists(inside_slot / "f"));
}

TEST_F(HistoryIndexFile, ALinkInTheLiveGuardFolderIsRemovedNotFollowed) {
  testing::TempFolder outside;
  put(outside.path() / "slot/f", "x");
  fs::create_directories(tmp_.path() / "History/live_guard");
  fs::create_directory_symlink(outside.path() / "slot", tmp_.path() / "History/live_guard/slot");
  HistoryIndex index = history_index_default(1);
  index.live_guard = LiveGuardSlot{};
  // By its text this path is inside live_guard, but the folder it names is elsewhere. Only the
  // link may be deleted, never what it leads to.
  index.live_guard->slot_root_abs = (tmp_.path() / "History/live_guard/slot").string();
  store(index);

  live_guard_slot_remove_dirs(tmp_.path());

  // symlink_status looks at the entry itself, so a link left in the folder's place would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_.path() / "History/live_guard")));
  EXPECT_TRUE(fs::exists(outside.path() / "slot/f"));
}

TEST(RecentItemUpkeep, CleansSummariesAndRemovesOneVersionsItems) {
  // The text is trimmed first and a blank result becomes no summary. auto_saved is dropped even
  // with spaces around it, while client_share_sent, which looks much the same, is kept.
  const std::pair<std::optional<std::string>, std::optional<std::string>> summaries[] = {
      {"  auto_saved ", std::nullopt}, {"   ", std::nullopt}, {" 새 표지 ", "새 표지"},
      {" client_share_sent ", "client_share_sent"}, {std::nullopt, std::nullopt}};
  for (const auto& [in, want] : summaries) {
    RecentFileItem i = item("d", "f", "saved");
    i.summary = in;
    recent_item_clean_summary(i);
    EXPECT_EQ(i.summary, want) << in.value_or("<none>");
  }

  HistoryIndex index = history_index_default(1);
  // Only the items at 0 and 3 match in drive, file and id. Item 1 differs in its id and item 2 in
  // its file, so all parts of the match are needed.
  index.recent = {item("d", "f", "saved", "ev_1"), item("d", "f", "saved", "ev_2"), item("d", "g", "saved", "ev_1"),
                  item("d", "f", "saved", "ev_1")};
  const std::vector<RecentFileItem> before = index.recent;
  RecentItemsTaken taken = recent_items_take_version(index, "d", "f", "ev_1");
  ASSERT_EQ(index.recent.size(), 2u);
  EXPECT_EQ(index.recent[0].id, "ev_2");
  EXPECT_EQ(index.recent[1].file_name, "g");
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].first, 0u);
  // Positions refer to the list before anything was taken, hence 3 and not 2. Putting back in
  // rising order works: inserting at 0 gives ev_1, ev_2, g, and inserting at 3 then adds the last
  // item at the end.
  EXPECT_EQ(taken[1].first, 3u);
  // Put back, the list reads as before, in its order.
  recent_items_put_back(index, std::move(taken));
  ASSERT_EQ(index.recent.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(index.recent[i].id, before[i].id) << i;
    EXPECT_EQ(index.recent[i].file_name, before[i].file_name) << i;
  }
}

// A load after the file changed sees the change, even when the new text has the old
// one's length and the file keeps its inode and modification time (rewritten in place
// within one clock tick); an index a caller changed does not leak into the next load.
TEST_F(HistoryIndexFile, EveryLoadSeesTheFileAsItIsNow) {
  HistoryIndex index = history_index_default(1);
  index.recent = {item("drive_local_1", "a.psd", "saved", "ev_1")};
  store(index);
  auto first = history_index_load(tmp_.path());
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->recent.size(), 1u);
  // Changes the returned index without storing it. The next load has to equal what is on disk, so
  // the caller's object cannot be the one a cache hands out.
  first->recent.clear();
  first->live_guard_layer_migrated = true;
  auto again = history_index_load(tmp_.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, index);

  struct stat before {};
  ASSERT_EQ(::stat(index_path().c_str(), &before), 0);
  std::string text = slurp(index_path());
  const size_t at = text.find("a.psd");
  ASSERT_NE(at, std::string::npos);
  // Both names are five bytes long, so the file size does not change.
  text.replace(at, 5, "b.psd");
  {
    // Opening for both reading and writing does not truncate, and the bytes go into the same
    // inode. The block closes the stream, which flushes it, before the times are put back; a later
    // flush would move the modification time again.
    std::fstream in_place(index_path(), std::ios::in | std::ios::out | std::ios::binary);
    in_place.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, index_path().c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(index_path().c_str(), &after), 0);
  // These checks confirm the setup: without the same inode and size, a change could be noticed by
  // simpler means and the test would prove less.
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);

  auto changed = history_index_load(tmp_.path());
  ASSERT_TRUE(changed.ok());
  ASSERT_EQ(changed->recent.size(), 1u);
  EXPECT_EQ(changed->recent[0].file_name, "b.psd");
}

// A reader that only looks at the index shares the one parse: loads of the same text
// give the same object, a rewritten file a new one, and what it holds is what the
// copying load gives.
TEST_F(HistoryIndexFile, ASharedLoadIsTheParseOfTheFileAsItIsNowWithoutACopy) {
  HistoryIndex index = history_index_default(1);
  index.recent = {item("drive_local_1", "a.psd", "saved", "ev_1"), item("drive_local_1", "b.psd", "saved", "ev_2")};
  store(index);
  auto first = history_index_load_shared(tmp_.path());
  ASSERT_TRUE(first.ok());
  ASSERT_NE(*first, nullptr);
  auto again = history_index_load_shared(tmp_.path());
  ASSERT_TRUE(again.ok());
  // Equal addresses mean one shared object; equal contents would also be true of a second parse.
  EXPECT_EQ(again->get(), first->get()) << "the same text is not parsed or copied again";
  auto copied = history_index_load(tmp_.path());
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*copied, **first);
  // Asked before and after the rewrite, so a count held over from the old parse would show up as 2
  // where 1 is expected.
  EXPECT_EQ(history_index_protected_file_count(tmp_.path()), 2u);

  index.recent.pop_back();
  store(index);
  auto rewritten = history_index_load_shared(tmp_.path());
  ASSERT_TRUE(rewritten.ok());
  // The first parse is still held, so its address cannot be given to the new one and the
  // comparison is sound.
  EXPECT_NE(rewritten->get(), first->get());
  ASSERT_EQ((*rewritten)->recent.size(), 1u);
  EXPECT_EQ((*first)->recent.size(), 2u) << "a reader holding the old parse keeps it whole";
  EXPECT_EQ(history_index_protected_file_count(tmp_.path()), 1u);
}

// A load for editing parses a text the cache does not hold for itself and keeps
// nothing (the caller writes the file anew); a text the cache holds is copied from it,
// and the cache's parse stays for the readers that share it.
TEST_F(HistoryIndexFile, ALoadForEditingKeepsNoParseOfItsOwn) {
  HistoryIndex index = history_index_default(1);
  index.recent = {item("drive_local_1", "a.psd", "saved", "ev_1"), item("drive_local_1", "b.psd", "saved", "ev_2")};
  store(index);
  // The cache belongs to the process, so it is emptied here to be sure that the next load finds no
  // parse of this text.
  history_index_parse_cache_drop();
  auto edited = history_index_load(tmp_.path());
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ(*edited, index);
  EXPECT_EQ(history_index_parse_cache_bytes(), 0u) << "the editor's parse is not kept";

  auto shared = history_index_load_shared(tmp_.path());
  ASSERT_TRUE(shared.ok());
  // The shared load does keep its parse, which sets up the other half of the test: a load for
  // editing that finds the text in the cache.
  EXPECT_GT(history_index_parse_cache_bytes(), 0u);
  auto copied = history_index_load(tmp_.path());
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*copied, **shared);
  auto again = history_index_load_shared(tmp_.path());
  ASSERT_TRUE(again.ok());
  // Had the editing load taken over or replaced the cached parse, this would be a new object.
  EXPECT_EQ(again->get(), shared->get()) << "the shared parse outlives a load for editing";
}

}  // namespace

}  // namespace kelvo::history
