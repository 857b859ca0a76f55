// The metadata update of a stored version on real history documents under a
// temporary data root: one table of edits, each on a freshly written document.
#include "history/versions/version_meta_update.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "history/versions/version_edits_fixture.h"

namespace kelvo::history {
namespace {

using testing::slurp;

// Runs a table of metadata edits through history_apply_version_meta and checks what each edit sets
// and what follows from it. A row holds a version as stored, an update and the expected outcome;
// the builders start from shared defaults, so a row states just what differs. For each row the
// loop writes a fresh document, applies the update, then compares both the returned version and
// the one read back from disk. A row that expects an error checks instead that the document kept
// its bytes. A separate test covers a file that has no document at all.
constexpr uint64_t kMetaEditTs = 1'700'000'000'000;
// Later than kMetaEditTs, so the time of an expected annotation shows its source: the version's
// own time or the clock.
constexpr uint64_t kMetaEditNow = 1'765'000'000'000;  // the fixture clock's reading

// The shape may be left out: an empty std::function tests false and is not called. The version has
// no branch id, which lets expect_outcome see that defaults were filled.
LocalHistoryVersion meta_edit_version(const std::function<void(LocalHistoryVersion&)>& shape = {}) {
  LocalHistoryVersion v;
  v.id = "v1";
  v.timestamp_ms = kMetaEditTs;
  v.reason = "saved";
  v.reason_label = "파일 저장";
  if (shape) shape(v);
  return v;
}

// Unlike the other builders this one calls shape unchecked, so it needs a real callable; an empty
// std::function would throw.
VersionMetaUpdate meta_edit(const std::function<void(VersionMetaUpdate&)>& shape) {
  VersionMetaUpdate u;
  shape(u);
  return u;
}

// The fields the update decides.
struct MetaOutcome {
  bool pinned = false;
  bool is_milestone = false;
  std::optional<std::string> title;
  std::string note;
  std::vector<std::string> tags;
  std::optional<std::string> summary;
  std::vector<VersionAnnotationEntry> annotations;
  // The two reason defaults repeat those of meta_edit_version, so a row that does not touch the
  // reason also proves that it stayed.
  std::string reason = "saved";
  std::string reason_label = "파일 저장";
};

MetaOutcome outcome(const std::function<void(MetaOutcome&)>& shape = {}) {
  MetaOutcome o;
  if (shape) shape(o);
  return o;
}

// Compares the whole outcome, not just the edited field, so a side effect that a row does not list
// makes it fail.
void expect_outcome(const LocalHistoryVersion& v, const MetaOutcome& o) {
  EXPECT_EQ(v.pinned, o.pinned);
  EXPECT_EQ(v.is_milestone, o.is_milestone);
  EXPECT_EQ(v.milestone_title, o.title);
  EXPECT_EQ(v.note, o.note);
  EXPECT_EQ(v.tags, o.tags);
  EXPECT_EQ(v.summary, o.summary);
  EXPECT_EQ(v.annotations, o.annotations);
  EXPECT_EQ(v.reason, o.reason);
  EXPECT_EQ(v.reason_label, o.reason_label);
  EXPECT_EQ(v.branch_id, "main");  // defaults filled: none of the stored versions has one
}

VersionAnnotationEntry entry(std::string id, uint64_t at, std::string note, std::vector<std::string> tags = {}) {
  return {std::move(id), at, std::move(note), std::move(tags)};
}

struct MetaEditCase {
  const char* name;
  LocalHistoryVersion before;
  VersionMetaUpdate update;
  MetaOutcome after;
  // The document of a row holds v1 and v0, so a row that expects an unknown version has to name
  // another target.
  std::string target = "v1";
  // When this is set, the row's after value is not compared.
  std::optional<std::string> error;
};

std::vector<MetaEditCase> meta_edit_cases() {
  // Builds a titled milestone; the pin is a parameter because ending a milestone depends on it.
  const auto milestone = [](const char* title, bool pinned) {
    return meta_edit_version([=](LocalHistoryVersion& v) {
      v.is_milestone = true;
      v.milestone_title = title;
      v.pinned = pinned;
    });
  };
  return {
      {"pin alone makes a milestone and keeps the title",
       meta_edit_version([](auto& v) { v.milestone_title = "Final cut"; }),
       meta_edit([](auto& u) { u.pinned = true; }),
       outcome([](auto& o) { o.pinned = o.is_milestone = true, o.title = "Final cut"; })},
      {"unpin alone ends the milestone and its title", milestone("Final cut", true),
       meta_edit([](auto& u) { u.pinned = false; }), outcome()},
      {"isMilestone false wins over a pin", milestone("Final cut", false),
       meta_edit([](auto& u) { u.pinned = true, u.is_milestone = false; }),
       outcome([](auto& o) { o.pinned = true; })},
      {"a blank title is removed and the flag stays", milestone("Final cut", false),
       meta_edit([](auto& u) { u.milestone_title = "   "; }), outcome([](auto& o) { o.is_milestone = true; })},
      {"a title is trimmed and makes a milestone", meta_edit_version(),
       meta_edit([](auto& u) { u.milestone_title = " Launch "; }),
       outcome([](auto& o) { o.is_milestone = true, o.title = "Launch"; })},
      {"a note equal to the title of an unpinned version ends the milestone", milestone("Launch", false),
       meta_edit([](auto& u) { u.note = " Launch "; }), outcome([](auto& o) {
         // The note is trimmed first, so " Launch " equals the title. The title goes, and with no
         // pin to hold it the milestone goes too. The note also becomes the summary and an
         // annotation whose id is ann_legacy_ followed by the version id.
         o.note = "Launch", o.summary = "Launch", o.annotations = {entry("ann_legacy_v1", kMetaEditTs, "Launch")};
       })},
      {"a note equal to the title of a pinned version removes only the title", milestone("Launch", true),
       meta_edit([](auto& u) { u.note = "Launch"; }), outcome([](auto& o) {
         // The same edit on a pinned version: the pin keeps the milestone flag, and just the title
         // that repeats the note is dropped.
         o.pinned = o.is_milestone = true, o.note = "Launch", o.summary = "Launch",
         o.annotations = {entry("ann_legacy_v1", kMetaEditTs, "Launch")};
       })},
      {"blank tags and no note leave no annotation",
       meta_edit_version([](auto& v) {
         // Both given tags are blank, so the new list is empty. That takes "old" from ann_1, which
         // then has neither note nor tags and is dropped.
         v.tags = {"old"};
         v.annotations = {entry("ann_1", 10, "", {"old"})};
       }),
       meta_edit([](auto& u) { u.tags = std::vector<std::string>{" ", ""}; }), outcome()},
      {"a first note becomes the legacy annotation at the version's time", meta_edit_version(),
       meta_edit([](auto& u) { u.note = " first ", u.tags = std::vector<std::string>{" x ", "", "y"}; }),
       outcome([](auto& o) {
         // Tags are trimmed and blanks left out: " x ", "", "y" becomes x, y.
         o.note = "first", o.summary = "first", o.tags = {"x", "y"};
         o.annotations = {entry("ann_legacy_v1", kMetaEditTs, "first", {"x", "y"})};
       })},
      {"a version at time 0 dates its legacy annotation now",
       meta_edit_version([](auto& v) { v.timestamp_ms = 0; }), meta_edit([](auto& u) { u.note = "first"; }),
       outcome([](auto& o) {
         // Time 0 counts as no time, so the clock's reading takes its place.
         o.note = "first", o.summary = "first", o.annotations = {entry("ann_legacy_v1", kMetaEditNow, "first")};
       })},
      {"an appended annotation stays beside the note annotation",
       meta_edit_version([](auto& v) {
         // The annotation repeats the old note but has its own id, so it counts as appended and an
         // edit of the note must not rewrite it.
         v.note = "was";
         v.annotations = {entry("ann_kept", 42, "was", {"t"})};
       }),
       meta_edit([](auto& u) { u.note = "is"; }), outcome([](auto& o) {
         // The version's tags are gathered from its annotations, so t stays although the new note
         // annotation has none.
         o.note = "is", o.summary = "is", o.tags = {"t"};
         o.annotations = {entry("ann_kept", 42, "was", {"t"}), entry("ann_legacy_v1", kMetaEditTs, "is")};
       })},
      {"three appended annotations stay; the note goes into the note annotation",
       meta_edit_version([](auto& v) {
         // Stored out of time order on purpose: 10, 30, 20.
         v.annotations = {entry("ann_1", 10, "one", {"x"}), entry("ann_3", 30, "three", {"z"}),
                          entry("ann_2", 20, "two", {"y", "x"})};
       }),
       meta_edit([](auto& u) { u.note = "new"; }), outcome([](auto& o) {
         // The tag x occurs twice and is listed once. Gathering in the stored order would have
         // given x, z, y.
         o.note = "new", o.summary = "new", o.tags = {"x", "y", "z"};
         // The annotations come back sorted by time, oldest first, with the note annotation last
         // because its time is the latest.
         o.annotations = {entry("ann_1", 10, "one", {"x"}), entry("ann_2", 20, "two", {"y", "x"}),
                          entry("ann_3", 30, "three", {"z"}), entry("ann_legacy_v1", kMetaEditTs, "new")};
       })},
      {"the note annotation is made the newest when an annotation is newer",
       meta_edit_version([](auto& v) {
         // The note annotation is five milliseconds older than ann_1, so changing its text alone
         // would leave "later" as the newest note.
         v.annotations = {entry("ann_legacy_v1", kMetaEditTs, "mine"), entry("ann_1", kMetaEditTs + 5, "later")};
       }),
       meta_edit([](auto& u) { u.note = "mine again"; }), outcome([](auto& o) {
         o.note = "mine again", o.summary = "mine again";
         // It therefore takes the clock's time in place of its own and moves behind ann_1; the
         // version's note is then again the newest annotation's.
         o.annotations = {entry("ann_1", kMetaEditTs + 5, "later"), entry("ann_legacy_v1", kMetaEditNow, "mine again")};
       })},
      {"an empty note leaves the appended annotations as they are",
       meta_edit_version([](auto& v) {
         // Neither annotation has the note annotation's id, so an empty note finds nothing to
         // remove and the newest appended note goes on showing.
         v.note = "newer";
         v.annotations = {entry("ann_1", 10, "older"), entry("ann_2", 20, "newer")};
       }),
       meta_edit([](auto& u) { u.note = ""; }), outcome([](auto& o) {
         o.note = "newer", o.summary = "newer";
         o.annotations = {entry("ann_1", 10, "older"), entry("ann_2", 20, "newer")};
       })},
      {"an empty note removes the note annotation; the appended note shows",
       meta_edit_version([](auto& v) {
         // The shown note comes from the note annotation. Once that is removed, the note and
         // summary fall back to ann_1.
         v.note = "mine";
         v.annotations = {entry("ann_1", 10, "older"), entry("ann_legacy_v1", 20, "mine")};
       }),
       meta_edit([](auto& u) { u.note = " "; }), outcome([](auto& o) {
         o.note = "older", o.summary = "older", o.annotations = {entry("ann_1", 10, "older")};
       })},
      {"given tags are the whole list: a tag left out goes, a new one joins the note annotation",
       meta_edit_version([](auto& v) { v.annotations = {entry("ann_1", 10, "one", {"x", "y"})}; }),
       meta_edit([](auto& u) { u.tags = std::vector<std::string>{"y", " z "}; }), outcome([](auto& o) {
         // The note stays "one" although the new annotation is newer, because an annotation with
         // an empty note does not supply the version's note.
         o.note = "one", o.summary = "one", o.tags = {"y", "z"};
         // x was left out of the given list and is taken from ann_1, y stays where it was, and z,
         // which no annotation had, goes into a new note annotation.
         o.annotations = {entry("ann_1", 10, "one", {"y"}), entry("ann_legacy_v1", kMetaEditTs, "", {"z"})};
       })},
      {"a client share sets its reason, Korean label and milestone", meta_edit_version(),
       meta_edit([](auto& u) {
         // The update gives no label; the expected one has to be derived from the trimmed reason.
         u.reason = " client_share_sent ", u.is_milestone = true, u.milestone_title = "For the client";
       }),
       outcome([](auto& o) {
         o.reason = "client_share_sent", o.reason_label = "클라이언트 공유", o.is_milestone = true,
         o.title = "For the client";
       })},
      {"a blank reason changes nothing", meta_edit_version(), meta_edit([](auto& u) { u.reason = "  "; }), outcome()},
      {"with nothing given the summary follows the note and the document is saved",
       meta_edit_version([](auto& v) {
         // Even an empty update normalises: the note is trimmed, the stale summary is replaced and
         // the missing annotation is made.
         v.note = " kept ";
         v.summary = "stale";
       }),
       VersionMetaUpdate{}, outcome([](auto& o) {
         o.note = "kept", o.summary = "kept", o.annotations = {entry("ann_legacy_v1", kMetaEditTs, "kept")};
       })},
      {"an id no version bears", meta_edit_version(), meta_edit([](auto& u) { u.pinned = true; }), outcome(), "v9",
       "version_not_found"},
  };
}

class MetaEditTable : public testing::VersionEditsTest {};

TEST_F(MetaEditTable, EachEditSetsItsFieldsAndDerivesTheRest) {
  for (const MetaEditCase& c : meta_edit_cases()) {
    SCOPED_TRACE(c.name);
    // Overwrites the document of the row before. The second version, one millisecond older, is
    // there to show that an edit reaches no version but its target.
    store_raw({c.before, meta_edit_version([](auto& v) { v.id = "v0", v.timestamp_ms = kMetaEditTs - 1; })});
    // Kept as raw bytes, because reading through the loader could hide whether the file itself
    // changed.
    const std::string before = slurp(doc_path());

    auto result = history_apply_version_meta(*state_, drive_, file_, c.target, c.update, std::nullopt);
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, *c.error);
      // A refused edit must not rewrite the document, not even with equal content in another
      // layout.
      EXPECT_EQ(slurp(doc_path()), before);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().message;
    expect_outcome(*result, c.after);
    {
      SCOPED_TRACE("as stored");
      // Reads the version back through the document loader, so a result that was returned but not
      // saved fails here.
      expect_outcome(stored_version("v1"), c.after);
    }
    // Holds for the empty update and the blank reason too: an accepted edit writes the document.
    EXPECT_NE(slurp(doc_path()), before);
    const LocalHistoryVersion other = stored_version("v0");
    EXPECT_FALSE(other.pinned);
    EXPECT_EQ(other.note, "");
  }
}

TEST_F(MetaEditTable, AFileWithoutHistoryIsPathNotFound) {
  VersionMetaUpdate u;
  u.pinned = true;
  // No document was stored, which is a different error from a document that lacks the version.
  auto result = history_apply_version_meta(*state_, drive_, file_, "v1", u, std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "path_not_found");
  // The failed edit must not leave a new document behind.
  EXPECT_FALSE(std::filesystem::exists(doc_path()));
}

}  // namespace
}  // namespace kelvo::history
