// The delta policy: a drive override merged over the preferences with its clamps, the
// allow-list's normal form and match, and the decision for one content.
#include "settings/sections/delta_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

// The list is not empty on purpose: an empty allow-list accepts any extension, so the tests of
// inheritance and refusal need one real entry to work against.
DeltaPreferences policy_prefs_with_psd() {
  DeltaPreferences p;
  p.extension_allowlist = {"psd"};
  return p;
}

TEST(DeltaPolicy, WithoutAnOverrideThePreferencesAreTakenAsStored) {
  DeltaPreferences p;
  // The three values set here are ones an override would change: a minimum of 0 would rise to 1
  // MiB and " .PSD" would become "psd". Without an override they must come back untouched.
  p.min_file_bytes = 0;
  p.extension_allowlist = {" .PSD"};
  p.full_snapshot_every_n_versions = 0;
  const DeltaPreferences got = effective_delta_policy(p, std::nullopt);
  EXPECT_EQ(got, p);
  // The returned list still holds " .PSD", so this match passes only because the matcher brings
  // the list entries to normal form itself.
  EXPECT_TRUE(delta_extension_allowed(got.extension_allowlist, "a.psd"));
  // Zero bytes are stored as a delta because the minimum is 0 and the comparison lets an equal
  // size through.
  EXPECT_EQ(decide_delta_storage(got, DeltaRoad::local_history, 0, "a.psd"), DeltaDecision::store_delta);
}

// Each row sets one override member and the loop checks all the merged values, so a clamp that
// disturbs a neighbouring member fails too.
TEST(DeltaPolicy, OverrideMembersAreClampedOneByOne) {
  struct Case {
    const char* label;
    DeltaDriveOverride o;
    uint64_t min_bytes;
    uint32_t every;
    std::string mode;
  };
  const auto with_min = [](uint64_t b) { DeltaDriveOverride o; o.min_file_bytes = b; return o; };
  const auto with_every = [](uint32_t n) { DeltaDriveOverride o; o.full_snapshot_every_n_versions = n; return o; };
  const auto with_mode = [](std::string m) { DeltaDriveOverride o; o.chunking_mode = std::move(m); return o; };
  const DeltaPreferences base;  // 10 MiB, every 8, "auto"
  // The minimum is held between 1048576 and 1073741824 bytes. The snapshot interval has only an
  // upper bound of 64, and 0 passes through as a value of its own. A mode that is not recognised,
  // the empty one included, becomes "fixed_4m" and does not fall back to the preference "auto".
  const Case cases[] = {
      {"min 0 rises to 1 MiB", with_min(0), 1048576, 8, "auto"},
      {"min just above 1 MiB stays", with_min(1048577), 1048577, 8, "auto"},
      {"min 5 GiB falls to 1 GiB", with_min(5368709120ull), 1073741824, 8, "auto"},
      {"every 0 stays 0", with_every(0), 10485760, 0, "auto"},
      {"every 64 stays", with_every(64), 10485760, 64, "auto"},
      {"every 65 falls to 64", with_every(65), 10485760, 64, "auto"},
      {"every max falls to 64", with_every(4294967295u), 10485760, 64, "auto"},
      {"mode ' Auto '", with_mode(" Auto "), 10485760, 8, "auto"},
      {"mode CDC", with_mode("CDC"), 10485760, 8, "fastcdc_v1"},
      {"mode FastCDC", with_mode("FastCDC"), 10485760, 8, "fastcdc_v1"},
      {"mode fastcdc_v2 names the same setting", with_mode(" FastCDC_v2 "), 10485760, 8, "fastcdc_v1"},
      {"mode fastcdc_v3 is not one", with_mode("fastcdc_v3"), 10485760, 8, "fixed_4m"},
      {"mode empty", with_mode(""), 10485760, 8, "fixed_4m"},
      {"mode fixed", with_mode("fixed"), 10485760, 8, "fixed_4m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const DeltaPreferences got = effective_delta_policy(base, c.o);
    EXPECT_EQ(got.min_file_bytes, c.min_bytes);
    EXPECT_EQ(got.full_snapshot_every_n_versions, c.every);
    EXPECT_EQ(got.chunking_mode, c.mode);
    EXPECT_EQ(got.extension_allowlist, base.extension_allowlist);
  }
}

TEST(DeltaPolicy, UnsetOverrideMembersInheritThePreferences) {
  DeltaPreferences p = policy_prefs_with_psd();
  p.min_file_bytes = 123;  // unclamped: the preference is used as stored
  DeltaDriveOverride only_local;
  // False is a set value and must win over the preference; only a member without a value inherits.
  only_local.local_history_enabled = false;
  DeltaPreferences want = p;
  want.local_history_enabled = false;
  EXPECT_EQ(effective_delta_policy(p, only_local), want);
  // An override with no member set acts like no override at all: 123 stays, although a set minimum
  // of 123 would rise to 1048576.
  EXPECT_EQ(effective_delta_policy(p, DeltaDriveOverride{}), p);

  DeltaDriveOverride empty_list;
  // A set but empty list is different from an unset one. It replaces {"psd"} and so opens the
  // policy to any extension, which is why "notes.txt" passes below.
  empty_list.extension_allowlist = std::vector<std::string>{};
  const DeltaPreferences open = effective_delta_policy(p, empty_list);
  EXPECT_TRUE(open.extension_allowlist.empty());
  EXPECT_TRUE(delta_extension_allowed(open.extension_allowlist, "notes.txt"));

  DeltaDriveOverride messy_list;
  // "..TIFF" loses its dots and case and then equals "tiff", so three entries become two, sorted
  // by bytes.
  messy_list.extension_allowlist = std::vector<std::string>{"..TIFF", " ai", "tiff"};
  EXPECT_EQ(effective_delta_policy(p, messy_list).extension_allowlist, (std::vector<std::string>{"ai", "tiff"}));
}

TEST(DeltaPolicy, AllowlistNormalForm) {
  const struct {
    const char* label;
    std::vector<std::string> in, want;
  } cases[] = {
      {"six entries", {".PSD", "psd", " ai ", "", "..", "Tiff"}, {"ai", "psd", "tiff"}},
      {"forty letters cut to 32", {std::string(40, 'x')}, {std::string(32, 'x')}},
      // Unicode letters are lower-cased too: "ÉPS" and "éps" are one entry.
      {"full Unicode lower-casing", {"\xc3\x89PS", "\xc3\xa9ps"}, {"\xc3\xa9ps"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(normalize_extension_allowlist(c.in), c.want);
  }
  std::vector<std::string> seventy;
  // Numbering from 100 keeps the names at three digits, x100 to x169, so the order of insertion is
  // also byte order and the expected list needs no sort.
  for (int i = 0; i < 70; ++i) seventy.push_back("x" + std::to_string(100 + i));
  seventy.push_back("x100");  // a repeat after the 64th distinct entry changes nothing
  std::vector<std::string> first64(seventy.begin(), seventy.begin() + 64);
  EXPECT_EQ(normalize_extension_allowlist(seventy), first64);  // already in byte order
}

// The extension is what follows the last dot of the last path component, with both slash kinds as
// separators. A leading dot alone starts no extension. The list {"", " "} refuses "a.psd" although
// nothing usable is left in it, while a list that is empty as given accepts even "README".
TEST(DeltaPolicy, ExtensionMatch) {
  const struct {
    std::vector<std::string> list;
    std::string path;
    bool want;
  } cases[] = {
      {{"psd"}, "art/Poster.PSD", true},
      {{"psd"}, "art\\poster.psd", true},
      {{"tar.gz"}, "archive.tar.gz", false},
      {{"gz"}, "archive.tar.gz", true},
      {{"psd"}, ".psd", false},
      {{"psd"}, "README", false},
      {{"psd"}, "notes.", false},
      {{"psd"}, "..", false},
      {{"psd"}, "dir.psd/file", false},
      {{"psd"}, "a.psd ", false},  // the extension is not trimmed
      {{"psd"}, "a.\xff", false},  // not UTF-8
      {{"\xc3\xa9ps"}, "x.\xc3\x89PS", true},
      {{}, "README", true},
      {{"", " "}, "a.psd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(delta_extension_allowed(c.list, c.path), c.want);
  }
}

// The checks run in the order road, size, extension, and the first refusal is the answer. The
// fourth row fails all three, with its road off, 1 byte against 1000 and "png" against "psd", and
// must report the road.
TEST(DeltaPolicy, DecisionTable) {
  DeltaPreferences p = policy_prefs_with_psd();
  p.min_file_bytes = 1000;
  p.local_history_enabled = true;
  p.remote_upload_enabled = false;
  const struct {
    const char* label;
    DeltaRoad road;
    uint64_t bytes;
    std::string path;
    DeltaDecision want;
  } cases[] = {
      {"exactly the minimum", DeltaRoad::local_history, 1000, "a.psd", DeltaDecision::store_delta},
      {"one byte short", DeltaRoad::local_history, 999, "a.psd", DeltaDecision::below_min_size},
      {"extension refused", DeltaRoad::local_history, 5000, "a.png", DeltaDecision::extension_not_allowed},
      {"road off wins over size", DeltaRoad::webdav_upload, 1, "a.png", DeltaDecision::road_disabled},
      {"size before extension", DeltaRoad::local_history, 1, "a.png", DeltaDecision::below_min_size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(decide_delta_storage(p, c.road, c.bytes, c.path), c.want);
  }
  // Swapping the two switches shows that each road reads its own: the same 1000 bytes of "a.psd"
  // are stored on one and refused on the other.
  p.remote_upload_enabled = true;
  p.local_history_enabled = false;
  EXPECT_EQ(decide_delta_storage(p, DeltaRoad::webdav_upload, 1000, "a.psd"), DeltaDecision::store_delta);
  EXPECT_EQ(decide_delta_storage(p, DeltaRoad::local_history, 1000, "a.psd"), DeltaDecision::road_disabled);
  EXPECT_EQ(delta_decision_name(DeltaDecision::below_min_size), "below_min_size");
}

}  // namespace
}  // namespace kelvo
