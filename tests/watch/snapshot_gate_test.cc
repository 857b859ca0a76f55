/*
 * Checks the gate that decides whether a changed file gets a new version now or is held back, and
 * for which reason. Small builders make the preferences and the input, each changing a few fields
 * of a simpler one, and a table runs them through snapshot_gate_decide. A second table checks the
 * effective numbers that snapshot_gate_policy derives from a preset, the kind of drive and
 * explicit settings. The last test goes through snapshot_gate, which takes its preferences from a
 * data root on disk.
 */
#include "watch/snapshot_gate.h"

#include <gtest/gtest.h>

#include <string>

#include "settings/app_preferences.h"
#include "support/temp_folder.h"

namespace kelvo::watch {
namespace {

using GateVerdict = SnapshotGateVerdict;
// A fixed present moment: the gate gets its time through the input, so the boundary cases are
// exact to the millisecond and need no clock.
constexpr uint64_t kGateNow = 1'765'000'000'000;

// Sets the preset alone; the other fields keep their defaults, so the numbers in force are those
// of the preset.
AdaptiveSnapshotPreferences gate_prefs(std::string preset = "balanced") {
  AdaptiveSnapshotPreferences p;
  p.preset = std::move(preset);
  return p;
}

// A local save `elapsed_ms` after the last version, size `previous` -> `next`.
SnapshotGateInput gate_local(uint64_t elapsed_ms, std::optional<uint64_t> previous, uint64_t next,
                             std::optional<uint64_t> fingerprint = 1'764'999'000'000) {
  // The times are unsigned, so elapsed_ms must not exceed kGateNow. A last version later than now
  // has to be set by hand, as gate_clock_moved_back does.
  SnapshotGateInput in;
  in.now_ms = kGateNow;
  in.last_version_ms = kGateNow - elapsed_ms;
  in.previous_size_bytes = previous;
  in.new_size_bytes = next;
  in.fingerprint = fingerprint;
  return in;
}

SnapshotGateInput gate_webdav(uint64_t elapsed_ms, std::optional<uint64_t> previous, uint64_t next) {
  // Passing no fingerprint matters: the size rule is expected to judge saves that have none, and a
  // local save with one skips it.
  SnapshotGateInput in = gate_local(elapsed_ms, previous, next, std::nullopt);
  in.for_webdav = true;
  return in;
}

SnapshotGateInput gate_remembered(SnapshotGateInput in) {
  // Makes the input a duplicate of what is remembered, with the same fingerprint and the same
  // size. The input must carry a fingerprint, since it is dereferenced here; an input from
  // gate_webdav has none.
  in.memory = {true, *in.fingerprint, in.new_size_bytes};
  return in;
}

struct GateCase {
  const char* why;
  AdaptiveSnapshotPreferences prefs;
  SnapshotGateInput in;
  GateVerdict verdict;
};

AdaptiveSnapshotPreferences gate_disabled() {
  auto p = gate_prefs();
  p.enabled = false;
  return p;
}

AdaptiveSnapshotPreferences gate_size_percent(uint32_t percent) {
  auto p = gate_prefs();
  p.min_size_change_percent = percent;
  return p;
}

SnapshotGateInput gate_clock_moved_back() {
  SnapshotGateInput in = gate_local(0, 1000, 1010);
  // The last version lies 60 s in the future. A plain unsigned subtraction would wrap to a huge
  // elapsed time and let the save through; counted as 0 ms it stays under the interval.
  in.last_version_ms = kGateNow + 60'000;
  return in;
}

SnapshotGateInput gate_no_history(uint64_t next) {
  SnapshotGateInput in = gate_local(0, std::nullopt, next);
  in.last_version_ms = std::nullopt;
  return in;
}

TEST(SnapshotGate, DecidesTheEdgeCasesOfEachRule) {
  // The cases pin the order of the rules. Disabled passes first, then a large change, then the
  // interval, the duplicate window and the size rule. With sizes 1000 to 1800 the change is
  // 800/1000 = 0.8 and passes after 1 ms, while 1700 gives 0.7 and meets the interval. A duplicate
  // at 4000 ms is past the balanced 2000 ms interval but inside the 5000 ms window. A setting of
  // 250 % must act as 100, which turns the size rule off: taken literally, the 70 % change from
  // 1000 to 1700 would fall short of it.
  const GateCase cases[] = {
      {"disabled: a duplicate 1 ms later passes", gate_disabled(), gate_remembered(gate_local(1, 1000, 1000)),
       GateVerdict::pass},
      {"disabled: a tiny WebDAV change passes", gate_disabled(), gate_webdav(1, 1000, 1001), GateVerdict::pass},
      {"halved passes 1 ms later", gate_prefs(), gate_local(1, 1000, 500), GateVerdict::pass},
      {"emptied passes 1 ms later", gate_prefs(), gate_local(1, 1000, 0), GateVerdict::pass},
      {"change of 0.8 passes 1 ms later", gate_prefs(), gate_local(1, 1000, 1800), GateVerdict::pass},
      {"change of 0.7 goes on to the interval", gate_prefs(), gate_local(1, 1000, 1700), GateVerdict::min_interval},
      {"previous size 0: no large change", gate_prefs(), gate_local(1, 0, 5), GateVerdict::min_interval},
      {"previous size absent, no size rule", gate_prefs(), gate_webdav(20'000, std::nullopt, 1000), GateVerdict::pass},
      {"no history at all passes", gate_prefs(), gate_no_history(7), GateVerdict::pass},
      {"balanced local 1999 ms", gate_prefs(), gate_local(1999, 1000, 1010), GateVerdict::min_interval},
      {"balanced local 2000 ms", gate_prefs(), gate_local(2000, 1000, 1010), GateVerdict::pass},
      {"WebDAV balanced 14999 ms", gate_prefs(), gate_webdav(14'999, 1000, 1100), GateVerdict::min_interval},
      {"WebDAV balanced 15 s", gate_prefs(), gate_webdav(15'000, 1000, 1100), GateVerdict::pass},
      {"WebDAV aggressive 19999 ms", gate_prefs("aggressive_skip"), gate_webdav(19'999, 1000, 1100),
       GateVerdict::min_interval},
      {"WebDAV aggressive 20 s", gate_prefs("aggressive_skip"), gate_webdav(20'000, 1000, 1100), GateVerdict::pass},
      {"clock moved back counts as 0 ms", gate_prefs(), gate_clock_moved_back(), GateVerdict::min_interval},
      {"duplicate at 4 s", gate_prefs(), gate_remembered(gate_local(4000, 1000, 1000)),
       GateVerdict::duplicate_fingerprint},
      {"duplicate at 5 s passes", gate_prefs(), gate_remembered(gate_local(5000, 1000, 1000)), GateVerdict::pass},
      {"WebDAV 4 % below threshold", gate_prefs(), gate_webdav(20'000, 1000, 1040),
       GateVerdict::size_change_below_threshold},
      {"WebDAV 5 % passes", gate_prefs(), gate_webdav(20'000, 1000, 1050), GateVerdict::pass},
      {"WebDAV shrink by 4 %", gate_prefs(), gate_webdav(20'000, 1000, 960), GateVerdict::size_change_below_threshold},
      {"local with a fingerprint: small change passes", gate_prefs(), gate_local(20'000, 1000, 1001),
       GateVerdict::pass},
      {"local without a fingerprint: size rule", gate_prefs(), gate_local(20'000, 1000, 1001, std::nullopt),
       GateVerdict::size_change_below_threshold},
      {"preset with capitals and spaces", gate_prefs("  Aggressive_SKIP \t"), gate_local(19'999, 1000, 1100),
       GateVerdict::min_interval},
      {"unknown preset is balanced", gate_prefs("speedy"), gate_local(2000, 1000, 1100), GateVerdict::pass},
      {"size rule at 100 % off", gate_size_percent(100), gate_webdav(20'000, 1000, 1001), GateVerdict::pass},
      {"250 % acts as 100", gate_size_percent(250), gate_webdav(20'000, 1000, 1700), GateVerdict::pass},
      {"explicit 50 %", gate_size_percent(50), gate_webdav(20'000, 1000, 1490),
       GateVerdict::size_change_below_threshold},
  };
  for (const GateCase& c : cases) {
    EXPECT_EQ(snapshot_gate_reason_text(snapshot_gate_decide(c.prefs, c.in)), snapshot_gate_reason_text(c.verdict))
        << c.why;
  }
}

TEST(SnapshotGate, PresetsAndExplicitSettingsGiveTheEffectiveValues) {
  struct Row {
    const char* preset;
    bool webdav;
    uint32_t interval, percent, window;
  };
  // WebDAV raises a shorter preset interval to 15 s: 5000 and 2000 become 15000, while the
  // aggressive 20000 stays. Percent and window do not depend on the kind of drive. The last two
  // rows show that a preset name is trimmed and compared without regard to case, and that an empty
  // one means balanced.
  const Row rows[] = {
      {"aggressive_skip", false, 20'000, 8, 10'000}, {"aggressive_skip", true, 20'000, 8, 10'000},
      {"conservative", false, 5'000, 2, 3'000},      {"conservative", true, 15'000, 2, 3'000},
      {"balanced", false, 2'000, 5, 5'000},          {"balanced", true, 15'000, 5, 5'000},
      {" CONSERVATIVE\n", false, 5'000, 2, 3'000},   {"", false, 2'000, 5, 5'000},
  };
  for (const Row& row : rows) {
    const SnapshotGatePolicy p = snapshot_gate_policy(gate_prefs(row.preset), row.webdav);
    EXPECT_EQ(p.min_interval_ms, row.interval) << row.preset << row.webdav;
    EXPECT_EQ(p.min_size_change_percent, row.percent) << row.preset;
    EXPECT_EQ(p.duplicate_window_ms, row.window) << row.preset;
  }
  // Explicit settings replace the numbers of the preset, even where they are lower: 700 ms stands
  // in place of 20000. The percentage alone is capped, 250 becoming 100.
  auto prefs = gate_prefs("aggressive_skip");
  prefs.min_interval_ms_local = 700;
  prefs.min_interval_ms_webdav = 800;  // below the WebDAV floor: explicit wins
  prefs.min_size_change_percent = 250;
  prefs.duplicate_fingerprint_window_ms = 900;
  EXPECT_EQ(snapshot_gate_policy(prefs, false).min_interval_ms, 700u);
  EXPECT_EQ(snapshot_gate_policy(prefs, true).min_interval_ms, 800u);
  EXPECT_EQ(snapshot_gate_policy(prefs, true).min_size_change_percent, 100u);
  EXPECT_EQ(snapshot_gate_policy(prefs, false).duplicate_window_ms, 900u);
}

TEST(SnapshotGate, ReadsThePreferencesOfTheDataRootOnEveryCall) {
  testing::TempFolder root;
  // Three seconds lie between the balanced interval of 2 s and the conservative one of 5 s, so the
  // verdict tells which preset was read. The change is only 1 %, but a local save with a
  // fingerprint is not judged by size.
  const SnapshotGateInput at_3s = gate_local(3000, 1000, 1010);
  EXPECT_EQ(snapshot_gate(root.path(), at_3s), GateVerdict::pass);  // no preferences file: balanced
  ASSERT_TRUE(app_preferences_update(root.path(), [](AppPreferences& p) {
                p.adaptive_snapshot.preset = " Conservative ";
                return true;
              }).ok());
  EXPECT_EQ(snapshot_gate(root.path(), at_3s), GateVerdict::min_interval);
  ASSERT_TRUE(app_preferences_update(root.path(), [](AppPreferences& p) {
                p.adaptive_snapshot.enabled = false;
                return true;
              }).ok());
  // The conservative preset is still stored and would hold this save back; it passes because the
  // disabled switch is looked at before the interval.
  EXPECT_EQ(snapshot_gate(root.path(), at_3s), GateVerdict::pass);
}

}  // namespace
}  // namespace kelvo::watch
