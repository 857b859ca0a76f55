// What a save changed against the document as loaded: the versions written (new or
// changed, in the written document's order), the ids removed (in the loaded order),
// and whether a stored file may have lost its last reference.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "history/hooks/archive_hooks.h"

namespace kelvo::history {
namespace {

// Both paths come from the id alone, so two versions made from one id are equal and versions with
// different ids share no file. The cases below rely on this when they say whether a stored file
// was released.
LocalHistoryVersion version(const std::string& id) {
  LocalHistoryVersion v;
  v.id = id;
  v.timestamp_ms = 1000;
  v.snapshot_rel = "History/local/d/f/" + id + ".bin";
  v.thumb_rel = "History/local/d/f/" + id + ".thumb.png";
  return v;
}

LocalHistory doc_of(const std::vector<std::string>& ids) {
  LocalHistory doc;
  for (const std::string& id : ids) doc.versions.push_back(version(id));
  return doc;
}

TEST(HistoryDocumentChangesTest, NamesWhatASaveWroteRemovedAndReleased) {
  struct Case {
    std::string what;
    std::vector<std::string> before;
    std::function<void(LocalHistory&)> edit;
    std::vector<std::string> written;
    std::vector<std::string> removed;
    bool released;
  };
  const std::vector<Case> cases = {
      {"nothing", {"b", "a"}, [](LocalHistory&) {}, {}, {}, false},
      {"two added in front", {"b", "a"},
       [](LocalHistory& d) {
         // Each insert goes to the front, so the one added last leads: the document becomes d, c,
         // b, a and the written ids are d, c.
         d.versions.insert(d.versions.begin(), version("c"));
         d.versions.insert(d.versions.begin(), version("d"));
       },
       {"d", "c"}, {}, false},
      {"a note and a pin", {"b", "a"},
       [](LocalHistory& d) {
         // The edit touches a before b, yet the expected order is b, a, because it follows the
         // document. Neither edit changes a path, so nothing is released.
         d.versions[1].note = "시안";
         d.versions[0].pinned = true;
       },
       {"b", "a"}, {}, false},
      {"the oldest pruned while one is added", {"c", "b", "a"},
       [](LocalHistory& d) {
         // No other version names the files of a, so dropping it may free them. b and c stay as
         // they were and are not reported as written.
         d.versions.pop_back();
         d.versions.insert(d.versions.begin(), version("d"));
       },
       {"d"}, {"a"}, true},
      {"a thumbnail replaced", {"b", "a"}, [](LocalHistory& d) { d.versions[1].thumb_rel += ".2"; }, {"a"}, {}, true},
      {"a snapshot moved to a pool", {"b", "a"},
       [](LocalHistory& d) { d.versions[0].storage_pool_id = std::string("pool_2"); }, {"b"}, {}, true},
      {"a kept id listed twice", {"b", "a"}, [](LocalHistory& d) { d.versions.push_back(version("b")); }, {}, {},
       true},
      {"a new id listed twice", {"a"},
       [](LocalHistory& d) {
         // The doubled id is reported as written once. A repeat in the saved document sets the
         // released flag even though no version was removed.
         d.versions.insert(d.versions.begin(), version("c"));
         d.versions.insert(d.versions.begin(), version("c"));
       },
       {"c"}, {}, true},
      {"the loaded document listed an id twice, the save once", {"b", "a", "b"},
       [](LocalHistory& d) { d.versions.pop_back(); }, {}, {}, false},
      {"all removed, in the loaded order", {"c", "b", "a"}, [](LocalHistory& d) { d.versions.clear(); }, {},
       {"c", "b", "a"}, true},
      {"reordered only", {"b", "a"}, [](LocalHistory& d) { std::swap(d.versions[0], d.versions[1]); }, {}, {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LocalHistory before = doc_of(c.before);
    // The edit works on a copy, so the loaded document stays intact as the other side of the
    // comparison.
    LocalHistory after = before;
    c.edit(after);
    const HistoryDocumentChanges changes = history_document_changes(before, after);
    // Comparing whole vectors checks order and repeats as well as which ids are present.
    EXPECT_EQ(changes.written_version_ids, c.written);
    EXPECT_EQ(changes.removed_version_ids, c.removed);
    EXPECT_EQ(changes.stored_files_released, c.released);
  }
}

}  // namespace
}  // namespace kelvo::history
