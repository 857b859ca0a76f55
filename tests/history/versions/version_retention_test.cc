// Which versions retention keeps.
#include "history/versions/version_retention.h"
#include "history/versions/version_protection.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "settings/app_preferences.h"
#include "support/temp_folder.h"

namespace kelvo::history {
namespace {

// Builds small version lists around a fixed time and checks what the retention rules make of them,
// down to ids, order and parent links. The helpers make versions that differ in age or in a mark,
// and the lists then go to retention_apply or RetentionRoom together with settings and the time to
// count from. Because that time is an argument, ages here are plain subtractions and no result
// depends on when the test runs. The settings test at the end goes through a real preferences file
// in a temporary folder instead.
constexpr uint64_t kNow = 1'800'000'000'000;
constexpr uint64_t kMinute = 60'000;
constexpr uint64_t kHour = 60 * kMinute;

// The reason auto_saved earns no protection, so a version made here stays or goes by age and count
// until a test adds a mark.
LocalHistoryVersion at(std::string id, uint64_t ts) {
  LocalHistoryVersion v;
  v.id = std::move(id);
  v.timestamp_ms = ts;
  v.reason = "auto_saved";
  return v;
}

LocalHistoryVersion pinned(std::string id, uint64_t ts) {
  auto v = at(std::move(id), ts);
  v.pinned = true;
  return v;
}

// `n` unprotected versions "<prefix>0".. one `step` apart, newest first from `newest`.
std::vector<LocalHistoryVersion> series(const std::string& prefix, int n, uint64_t newest, uint64_t step) {
  std::vector<LocalHistoryVersion> out;
  // The index is widened first so that the product is unsigned 64-bit like the timestamps.
  // `newest` must be at least (n - 1) * step, or the subtraction wraps round to a time in the far
  // future.
  for (int i = 0; i < n; ++i) out.push_back(at(prefix + std::to_string(i), newest - uint64_t(i) * step));
  return out;
}

std::vector<std::string> ids(std::span<const LocalHistoryVersion> versions) {
  std::vector<std::string> out;
  for (const auto& v : versions) out.push_back(v.id);
  return out;
}

// Tier windows and limits keep the defaults of RetentionSettings, and the expected counts below
// rest on them: 24 versions within 15 minutes, then 48 up to 24 hours. A cap of 0 means no cap.
RetentionSettings builtin(uint32_t cap, bool tiered) {
  RetentionSettings s;
  s.cap = cap;
  s.tiered = tiered;
  return s;
}

TEST(VersionIsRetentionProtected, PinsMilestonesReasonsNotesAndTags) {
  struct Case {
    std::string name;
    LocalHistoryVersion v;
    bool want;
  };
  // Each change is applied to a fresh plain version, so a wrong answer points at that one mark.
  auto with = [](auto change) {
    auto v = at("e", 1);
    change(v);
    return v;
  };
  // Reasons must match exactly: a leading space or a capital letter loses the protection. Notes
  // and tags count once they hold more than blanks, and one real tag beside an empty one is
  // enough. Annotations alone protect nothing.
  const Case cases[] = {
      {"plain", at("e", 1), false},
      {"pinned", pinned("e", 1), true},
      {"milestone", with([](auto& v) { v.is_milestone = true; }), true},
      {"network_error_saved", with([](auto& v) { v.reason = "network_error_saved"; }), true},
      {"conflict_saved", with([](auto& v) { v.reason = "conflict_saved"; }), true},
      {"risk_checkpoint", with([](auto& v) { v.reason = "risk_checkpoint"; }), true},
      {"reason with a space", with([](auto& v) { v.reason = " conflict_saved"; }), false},
      {"reason in other letter case", with([](auto& v) { v.reason = "Conflict_Saved"; }), false},
      {"note of spaces", with([](auto& v) { v.note = "   "; }), false},
      {"note", with([](auto& v) { v.note = " x "; }), true},
      {"blank tags", with([](auto& v) { v.tags = {"", "  "}; }), false},
      {"a tag", with([](auto& v) { v.tags = {"", "t"}; }), true},
      {"annotations only", with([](auto& v) { v.annotations = {{"a", 1, "note", {"t"}}}; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_is_protected(c.v), c.want) << c.name;
}

// Retention asks the rule deleting and pruning ask: a milestone outlives the cap as
// a pin does, and every other mark too.
TEST(RetentionApply, KeepsEveryProtectedVersionBeyondTheCap) {
  auto marked = [](std::string id, uint64_t ts, auto change) {
    auto v = at(std::move(id), ts);
    change(v);
    return v;
  };
  std::vector<LocalHistoryVersion> versions = series("n", 12, kNow, kMinute);
  versions.push_back(marked("milestone", kNow - 20 * kHour, [](auto& v) { v.is_milestone = true; }));
  versions.push_back(marked("pinned", kNow - 21 * kHour, [](auto& v) { v.pinned = true; }));
  versions.push_back(marked("noted", kNow - 22 * kHour, [](auto& v) { v.note = "keep"; }));
  versions.push_back(marked("tagged", kNow - 23 * kHour, [](auto& v) { v.tags = {"final"}; }));
  versions.push_back(marked("conflict", kNow - 24 * kHour, [](auto& v) { v.reason = "conflict_saved"; }));
  versions.push_back(marked("risk", kNow - 25 * kHour, [](auto& v) { v.reason = "risk_checkpoint"; }));
  versions.push_back(marked("network", kNow - 26 * kHour, [](auto& v) { v.reason = "network_error_saved"; }));
  // Older than all the marked versions but unmarked, so its loss shows that the cap drops plain
  // versions by age.
  versions.push_back(at("plain_old", kNow - 27 * kHour));

  // With tiers off the cap alone decides. Twenty versions go in, the seven marked ones use seven
  // of the ten places and n0 to n2 take the other three, so n3 to n11 and plain_old go.
  const auto kept = ids(retention_apply(versions, builtin(10, false), kNow, ""));

  // The seven marked versions and the three newest fill the cap of ten.
  EXPECT_EQ(kept, (std::vector<std::string>{"n0", "n1", "n2", "milestone", "pinned", "noted", "tagged", "conflict",
                                            "risk", "network"}));
}

TEST(RetentionApply, Scenarios) {
  struct Case {
    std::string name;
    std::vector<LocalHistoryVersion> in;
    RetentionSettings settings;
    // Id of the version that must survive whatever the limits say; empty when there is none.
    std::string keep;
    size_t want_count;
    std::vector<std::string> want_first;  // the newest kept ids, in order
  };
  std::vector<LocalHistoryVersion> twelve_pinned;
  // The one-millisecond steps make p0 the newest and give the twelve a definite order.
  for (int i = 0; i < 12; ++i) twelve_pinned.push_back(pinned("p" + std::to_string(i), kNow - 10 * kHour - uint64_t(i)));
  auto with_new = twelve_pinned;
  with_new.push_back(at("new", kNow));
  auto with_old = twelve_pinned;
  // The oldest of the thirteen and unmarked, so being named in `keep` is what saves it from the
  // cap.
  with_old.push_back(at("edited", kNow - 30 * kHour));

  std::vector<LocalHistoryVersion> oldest_first = series("v", 5, kNow - 50 * kHour, kHour);
  // series() returns newest first, so without the reversal the row could not show that retention
  // sorts its input.
  std::reverse(oldest_first.begin(), oldest_first.end());

  // n27 is 270 seconds old, inside the first tier but behind the 24 that fill it. It is kept on
  // top of those, giving 25, whereas a kept n0 is already one of the 24 and adds nothing.
  auto tier1_edit = series("n", 30, kNow, 10'000);  // the 28th newest is being edited

  // The times put each row in one tier: the "h" versions are 61 to 90.5 minutes old, the "o"
  // versions 25 to nearly 26 hours. The "f" versions lie after now, where an unsigned now minus
  // timestamp would wrap to a huge age and escape the tiers; the count of 24 rules that out.
  const Case cases[] = {
      {"empty", {}, builtin(200, true), "", 0, {}},
      {"no cap, no tiers", series("v", 300, kNow, kMinute), builtin(0, false), "", 300, {"v0"}},
      {"30 within 15 minutes keep the 24 newest", series("n", 30, kNow, 10'000), builtin(200, true), "n0", 24,
       {"n0", "n1"}},
      {"60 between one and two hours keep 48", series("h", 60, kNow - kHour - kMinute, kMinute / 2),
       builtin(200, true), "", 48, {"h0"}},
      {"older than 24 hours not thinned by tiers", series("o", 60, kNow - 25 * kHour, kMinute),
       builtin(200, true), "", 60, {"o0"}},
      {"a version in the future counts as tier 1", series("f", 30, kNow + kHour, 1), builtin(200, true), "", 24,
       {"f0"}},
      {"cap 10 with 12 protected keeps exactly those", twelve_pinned, builtin(10, false), "", 12, {"p0"}},
      {"cap 10 with 12 protected keeps the new version too", with_new, builtin(10, false), "new", 13,
       {"new", "p0"}},
      {"the edited old version stays past the cap", with_old, builtin(10, true), "edited", 13, {"p0"}},
      {"edited version beyond a full tier stays", tier1_edit, builtin(200, true), "n27", 25, {"n0"}},
      {"oldest-first input comes back newest first", oldest_first, builtin(0, false), "", 5, {"v0", "v1"}},
  };
  for (const auto& c : cases) {
    const auto kept = retention_apply(c.in, c.settings, kNow, c.keep);
    EXPECT_EQ(kept.size(), c.want_count) << c.name;
    const auto got = ids(kept);
    // The bound on got.size() prevents reading past a short result; the count check above has
    // already reported it.
    for (size_t i = 0; i < c.want_first.size() && i < got.size(); ++i) EXPECT_EQ(got[i], c.want_first[i]) << c.name;
    // Equal timestamps are allowed. Starting at 1 also lets an empty result pass through.
    for (size_t i = 1; i < kept.size(); ++i) EXPECT_GE(kept[i - 1].timestamp_ms, kept[i].timestamp_ms) << c.name;
    if (!c.keep.empty()) {
      EXPECT_NE(std::find(got.begin(), got.end(), c.keep), got.end()) << c.name;
    }
  }
}

// A later copy of a kept id goes, also when the kept one is protected.
TEST(RetentionApply, DuplicateIdsKeepTheNewerCopy) {
  // Of the two "a" copies the one an hour old wins. For "p" the pinned copy from time 5 wins over
  // the plain one at now: had the plain one stayed, it would come first and kept[0] would carry
  // kNow.
  const auto kept = retention_apply({at("a", kNow - 2 * kHour), at("a", kNow - kHour), pinned("p", 5), at("p", kNow)},
                                    builtin(0, false), kNow, "");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].timestamp_ms, kNow - kHour);
  EXPECT_TRUE(kept[1].pinned);
}

TEST(RetentionApply, AKeptVersionNoLongerNamesAParentThatWent) {
  // 26 saves within the first tier, each the child of the one before: the oldest two go,
  // and the child of the second no longer names it (the save would refuse the graph).
  std::vector<LocalHistoryVersion> chain = series("s", 26, kNow, 1000);
  // The loop stops before s25, which has no older neighbour yet. The blank second entry is there
  // to show when a parent list is rewritten and when it is left alone.
  for (size_t i = 0; i + 1 < chain.size(); ++i) chain[i].parent_ids = {chain[i + 1].id, " "};
  chain.push_back(at("older", kNow - 2 * kHour));
  chain[25].parent_ids = {"older"};
  // s0 to s23 fill the first tier, s24 and s25 go, and "older" stays in the second tier, which
  // makes 25.
  const auto kept = retention_apply(chain, builtin(0, true), kNow, "s0");
  ASSERT_EQ(kept.size(), 25u);
  EXPECT_EQ(kept[23].id, "s23");
  EXPECT_EQ(kept[23].parent_ids, (std::vector<std::string>{})) << "s24 went (the blank entry with it)";
  EXPECT_EQ(kept[22].parent_ids, (std::vector<std::string>{"s23", " "}))
      << "a version whose parents all stay is left as it was";
  EXPECT_EQ(kept[24].id, "older");
  // Nothing dropped: nothing looked at.
  const auto all = retention_apply(chain, builtin(0, false), kNow, "s0");
  // With no cap and no tiers all versions stay, so even the blank parent entry survives.
  EXPECT_EQ(all[23].parent_ids, chain[23].parent_ids);
}

// The room answers as retention does: a version is taken exactly when retention_apply
// keeps the list with it whole.
TEST(RetentionRoom, TakesAVersionExactlyWhenRetentionKeepsEveryVersionWithIt) {
  struct Case {
    const char* name;
    RetentionSettings settings;
    std::vector<LocalHistoryVersion> versions;
    LocalHistoryVersion added;
  };
  // The rows carry no expected answer, because it is worked out from retention_apply below. Most
  // sit at a limit: nine versions plus one just fill a cap of ten, while ten plus one exceed it.
  // In "first tier full" the added version is 10 minutes old, inside the 15-minute window.
  const std::vector<Case> cases = {
      {"under the cap", builtin(10, false), series("a", 9, kNow, kHour), at("x", kNow + 1)},
      {"at the cap", builtin(10, false), series("a", 10, kNow, kHour), at("x", kNow + 1)},
      {"first tier full", builtin(0, true), series("a", 24, kNow, kMinute / 2), at("x", kNow - 20 * kMinute / 2)},
      {"first tier full, pinned", builtin(0, true), series("a", 24, kNow, kMinute / 2), pinned("x", kNow)},
      {"second tier has room", builtin(0, true), series("a", 24, kNow, kMinute / 2), at("x", kNow - 2 * kHour)},
      {"second tier full", builtin(0, true), series("a", 48, kNow - kHour, kMinute), at("x", kNow - 3 * kHour)},
      {"older than the tiers", builtin(0, true), series("a", 48, kNow - kHour, kMinute), at("x", kNow - 30 * kHour)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LocalHistoryVersion> with = c.versions;
    with.push_back(c.added);
    const bool keeps_all = retention_apply(with, c.settings, kNow, "").size() == with.size();
    // Taking a version changes the room, so each row gets a new one.
    RetentionRoom room(c.versions, c.settings, kNow);
    EXPECT_EQ(room.take(c.added), keeps_all);
  }
  // Eight versions under a cap of ten leave two places, so x and y fit and z does not.
  RetentionRoom room(series("a", 8, kNow, kHour), builtin(10, false), kNow);
  EXPECT_TRUE(room.take(at("x", kNow + 1)));
  EXPECT_TRUE(room.take(at("y", kNow + 2)));
  EXPECT_FALSE(room.take(at("z", kNow + 3))) << "each version taken counts";
}

TEST(RetentionSettingsLoad, ReadsThePreferencesFile) {
  testing::TempFolder tmp;
  EXPECT_EQ(retention_settings_load(tmp.path()).cap, 200u);  // no file: the defaults

  struct Case {
    uint32_t max_versions, tier1_window;
    uint32_t want_cap;
    uint64_t want_tier1_window;
  };
  // A cap of 3 is raised to 10 and 200000 is lowered to 100000, but 0 passes unchanged because it
  // means no cap. A first-tier window of 0 falls back to 900000 ms, which is 15 minutes, while
  // 5000 is taken as given.
  for (const Case c : {Case{3, 0, 10, 900000}, Case{0, 5000, 0, 5000}, Case{200000, 0, 100000, 900000}}) {
    // The rows share one folder, so each must write both values or it would inherit those of the
    // row before.
    ASSERT_TRUE(app_preferences_update(tmp.path(), [&](AppPreferences& p) {
                  p.max_versions_per_file = c.max_versions;
                  p.adaptive_snapshot.tier1_window_ms = c.tier1_window;
                  p.adaptive_snapshot.tier2_max_versions = 7;
                  return true;
                }).ok());
    const RetentionSettings s = retention_settings_load(tmp.path());
    EXPECT_EQ(s.cap, c.want_cap) << c.max_versions;
    EXPECT_EQ(s.tier1_window_ms, c.want_tier1_window);
    // The first-tier limit and the second window are not written above, so these are defaults; the
    // second limit of 7 comes from the file.
    EXPECT_EQ(s.tier1_max, 24u);
    EXPECT_EQ(s.tier2_window_ms, 86400000u);
    EXPECT_EQ(s.tier2_max, 7u);
    EXPECT_TRUE(s.tiered);
  }
}

}  // namespace
}  // namespace kelvo::history
