// The timeline's listing around a few changed times is the whole listing's, cut to the
// runs those times can reach: for lists newest first (walked only around the times) and
// in any other order, whatever the reasons, contents, pins and gaps.
#include "history/documents/near_duplicate_versions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace kelvo::history {
namespace {

constexpr uint64_t kMorning = 1741503600000;  // 2025-03-09T07:00:00Z

LocalHistoryVersion version(const std::string& id, uint64_t second, const char* reason, const char* content) {
  LocalHistoryVersion v;
  v.id = id;
  v.timestamp_ms = kMorning + second * 1000;
  v.reason = reason;
  v.content_hash = std::string(content);
  return v;
}

// The whole listing's places whose state a change at `times` may turn: those within the
// longest folding window of a time, with every place linked to them one after the other.
TimelineListing whole_listing_cut(const std::vector<LocalHistoryVersion>& versions, std::string_view drive_id,
                                  const std::vector<uint64_t>& times) {
  const TimelineListing whole = timeline_listing(versions, drive_id);
  const size_t n = whole.newest_first.size();
  const auto at = [&](size_t k) -> const LocalHistoryVersion& { return versions[whole.newest_first[k]]; };
  std::vector<bool> look(n, false);
  for (size_t k = 0; k < n; ++k) {
    for (uint64_t t : times) {
      const uint64_t ts = at(k).timestamp_ms;
      if ((ts >= t ? ts - t : t - ts) <= kLongestFoldWindowMs) look[k] = true;
    }
  }
  // Spread along the links until nothing changes.
  for (bool spread = true; spread;) {
    spread = false;
    for (size_t k = 0; k + 1 < n; ++k) {
      if (look[k] != look[k + 1] && versions_may_fold(at(k), at(k + 1))) {
        look[k] = look[k + 1] = true;
        spread = true;
      }
    }
  }
  TimelineListing cut;
  for (size_t k = 0; k < n; ++k) {
    if (!look[k]) continue;
    cut.newest_first.push_back(whole.newest_first[k]);
    cut.listed.push_back(whole.listed[k]);
  }
  return cut;
}

void expect_same(const TimelineListing& near, const TimelineListing& cut) {
  EXPECT_EQ(near.newest_first, cut.newest_first);
  EXPECT_EQ(near.listed, cut.listed);
}

TEST(TimelineListingNear, IsTheWholeListingCutToTheRunsTheTimesReach) {
  struct Case {
    const char* what;
    const char* drive;
    std::vector<LocalHistoryVersion> versions;  // newest first
    std::vector<uint64_t> seconds;              // the changed times
    std::vector<std::string> ids;               // the places expected, newest first
    std::vector<bool> listed;
  };
  const Case cases[] = {
      {"a run of equal saves 30 s apart is taken whole from its newest",
       "d1",
       {version("r5", 150, "auto_saved", "h1"), version("r4", 120, "auto_saved", "h1"),
        version("r3", 90, "auto_saved", "h1"), version("r2", 60, "auto_saved", "h1"),
        version("r1", 30, "auto_saved", "h1"), version("x0", 0, "saved", "h2")},
       {150},
       {"r5", "r4", "r3", "r2", "r1"},
       {true, false, true, false, true}},
      {"versions of other content beyond the window are left out",
       "d1",
       {version("a3", 300, "saved", "h3"), version("a2", 100, "saved", "h2"), version("a1", 0, "saved", "h1")},
       {100},
       {"a2"},
       {true}},
      {"a version the drive does not show neither counts nor breaks a run",
       "drive_local_x",
       {version("b3", 60, "auto_saved", "h1"), version("b2", 40, "live_guard", "h9"),
        version("b1", 30, "auto_saved", "h1"), version("b0", 0, "auto_saved", "h1")},
       {60},
       {"b3", "b1", "b0"},
       {true, false, true}},
      {"a time far from every version reaches none", "d1",
       {version("c2", 60, "saved", "h1"), version("c1", 0, "saved", "h2")}, {4000}, {}, {}},
      {"two times reaching one run give it once", "d1",
       {version("e3", 60, "auto_saved", "h1"), version("e2", 30, "auto_saved", "h1"),
        version("e1", 0, "auto_saved", "h1")},
       {60, 0},
       {"e3", "e2", "e1"},
       {true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint64_t> times;
    for (uint64_t s : c.seconds) times.push_back(kMorning + s * 1000);
    const TimelineListing near = timeline_listing_near(c.versions, c.drive, times);
    std::vector<std::string> ids;
    for (size_t place : near.newest_first) ids.push_back(c.versions[place].id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(near.listed, c.listed);
    expect_same(near, whole_listing_cut(c.versions, c.drive, times));
  }
}

// `count` made-up versions newest first: bursts seconds apart among saves minutes apart, a few
// contents, every kind of reason, some pinned, some at equal times.
std::vector<LocalHistoryVersion> random_history(std::mt19937& random, size_t count) {
  const char* reasons[] = {"auto_saved", "saved", "manual_backup", "risk_checkpoint", "live_guard", "restored"};
  const char* contents[] = {"h1", "h2", "h3", ""};
  std::vector<LocalHistoryVersion> versions;
  uint64_t second = 100000;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t gap_kind = random() % 4;
    second -= gap_kind == 0 ? 0 : gap_kind == 1 ? random() % 5 : gap_kind == 2 ? 10 + random() % 40 : 60 + random() % 600;
    auto v = version("v" + std::to_string(i), second, reasons[random() % 6], contents[random() % 4]);
    v.pinned = random() % 9 == 0;
    versions.push_back(std::move(v));
  }
  return versions;
}

// Many made-up histories: bursts of saves seconds apart among saves minutes apart, a few
// contents, every kind of reason, pins, equal times; changed times at versions and
// between them; each list newest first and shuffled.
TEST(TimelineListingNear, AgreesWithTheWholeListingOnManyHistories) {
  std::mt19937 random(45);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const size_t count = 1 + random() % 60;
    std::vector<LocalHistoryVersion> versions = random_history(random, count);
    std::vector<uint64_t> times;
    const size_t changed = 1 + random() % 3;
    for (size_t k = 0; k < changed; ++k) {
      const uint64_t at = versions[random() % versions.size()].timestamp_ms;
      times.push_back(random() % 2 == 0 ? at : at - 20000 + random() % 40000);
    }
    const char* drive = random() % 2 == 0 ? "d1" : "drive_local_x";
    expect_same(timeline_listing_near(versions, drive, times), whole_listing_cut(versions, drive, times));
    std::shuffle(versions.begin(), versions.end(), random);
    expect_same(timeline_listing_near(versions, drive, times), whole_listing_cut(versions, drive, times));
  }
}

// The newest versions of a history alone, each strictly newer than every version left
// out (as a long history's summary holds them): where the listing near the changed
// times does not reach their last version, it is the whole history's listing there;
// where it would, it says so.
TEST(TimelineListingNear, OnTheNewestVersionsAloneSaysWhenItIsTheWholeHistorysListing) {
  std::mt19937 random(92);
  size_t answered = 0;
  size_t reached = 0;
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE(round);
    const size_t count = 2 + random() % 80;
    std::vector<LocalHistoryVersion> versions = random_history(random, count);
    // Held: the first `held`, cut where the next version is strictly older.
    size_t held = 1 + random() % (count - 1);
    while (held < count && versions[held].timestamp_ms == versions[held - 1].timestamp_ms) ++held;
    if (held == count) continue;
    const std::span<const LocalHistoryVersion> newest(versions.data(), held);
    std::vector<uint64_t> times;
    const size_t changed = 1 + random() % 2;
    for (size_t k = 0; k < changed; ++k) {
      const uint64_t at = newest[random() % held].timestamp_ms;
      times.push_back(random() % 2 == 0 ? at : at - 20000 + random() % 40000);
    }
    const char* drive = random() % 2 == 0 ? "d1" : "drive_local_x";
    const TimelineListing near = timeline_listing_near(newest, drive, times);
    if (near.reaches_last) {
      ++reached;
      continue;
    }
    ++answered;
    expect_same(near, timeline_listing_near(versions, drive, times));
    // The same is true of the whole listing, which knows nothing of the cut.
    expect_same(near, whole_listing_cut(versions, drive, times));
  }
  EXPECT_GT(answered, 100u);
  EXPECT_GT(reached, 100u);
  // A run of equal saves that goes on past the newest versions held, far beyond the
  // changed time's window.
  const std::vector<LocalHistoryVersion> run = {
      version("r5", 300, "auto_saved", "h1"), version("r4", 270, "auto_saved", "h1"),
      version("r3", 240, "auto_saved", "h1"), version("r2", 210, "auto_saved", "h1"),
      version("r1", 180, "auto_saved", "h1"), version("r0", 150, "auto_saved", "h1")};
  EXPECT_TRUE(timeline_listing_near(std::span(run).first(5), "d1", {kMorning + 300000}).reaches_last);
  EXPECT_FALSE(timeline_listing_near(std::span(run).first(5), "d1", {kMorning + 600000}).reaches_last);
  // A list not newest first is never answered for a longer history.
  const std::vector<LocalHistoryVersion> mixed = {version("a", 0, "saved", "h1"), version("b", 900, "saved", "h2"),
                                                  version("c", 100, "saved", "h3")};
  EXPECT_TRUE(timeline_listing_near(mixed, "d1", {kMorning + 900000}).reaches_last);
}

}  // namespace
}  // namespace kelvo::history
