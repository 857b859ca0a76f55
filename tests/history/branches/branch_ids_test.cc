// Branch ids: normalisation, types, titles, heads, new ids and removal.
#include "history/branches/branch_ids.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace kelvo::history {
namespace {

TEST(NormalizeBranchId, FoldsMainAndTrims) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "main"}, {"", "main"}, {" \t\u3000", "main"}, {" MAIN ", "main"}, {"mAiN", "main"},
      {" dev ", "dev"}, {"Main2", "Main2"}, {"take/Logo ", "take/Logo"}, {"ｍａｉｎ", "ｍａｉｎ"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(normalize_branch_id(id), want) << id.value_or("(none)");
}

TEST(BranchTypeOf, TellsMainTakesAndExperiments) {
  // The id is trimmed first and the prefix must then be exactly "take/" in lower case: " take/logo
  // " is a take, while "take" without the slash and "Take/logo" are experiments.
  const std::pair<std::string, std::string> cases[] = {
      {"take/", "take"}, {" take/logo ", "take"}, {"take", "experiment"}, {"Take/logo", "experiment"},
      {" Main ", "main"}, {"", "main"}, {"experiment/x", "experiment"}, {"feature-x", "experiment"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(branch_type_of(id), want) << id;
}

TEST(BranchTitleForId, GivesKoreanTitles) {
  // Unlike normalize_branch_id, titles do not fold the case of main: " main " gets the main title
  // but "Main" is shown as it is. What follows a known prefix is trimmed, and when nothing is left
  // ("experiment/  ") the bare title is used.
  const std::pair<std::string, std::string> cases[] = {
      {"", "기본 흐름"}, {"main", "기본 흐름"}, {" main ", "기본 흐름"}, {"Main", "Main"},
      {"take/", "작업안"}, {"take/ logo final ", "작업안 logo final"}, {"experiment/", "실험 흐름"},
      {"experiment/  ", "실험 흐름"}, {"experiment/color", "실험 color"}, {"feature-x", "feature-x"},
      {" Take/x ", "Take/x"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(branch_title_for_id(id), want) << id;
}

// The branch is optional so that a test can build a version that names none, which counts as main.
LocalHistoryVersion version(std::string id, uint64_t timestamp_ms, std::optional<std::string> branch) {
  LocalHistoryVersion v;
  v.id = std::move(id);
  v.timestamp_ms = timestamp_ms;
  v.branch_id = std::move(branch);
  return v;
}

LocalHistoryBranch branch(std::string id, std::string type, std::optional<std::string> head,
                          std::optional<std::string> base) {
  LocalHistoryBranch b;
  b.branch_id = std::move(id);
  b.branch_type = std::move(type);
  b.head_version_id = std::move(head);
  b.base_version_id = std::move(base);
  return b;
}

TEST(BranchHeadVersionId, IsTheNewestVersionOrTheStoredHeadOrBase) {
  // For main the candidates are a at 5 and b and c at 9; b and c tie, and the later one in the
  // list wins, so "c". The time of "big" has its top bit set: compared as a signed number it would
  // be negative and "old" would win.
  LocalHistory doc = new_local_history("drive_local_1", "a.psd");
  doc.versions = {version("a", 5, "main"), version("b", 9, std::nullopt), version("c", 9, " MAIN "),
                  version("old", 1, "take/x"), version("big", 0xFFFFFFFF00000000ULL, "take/x")};
  // These rows matter only for a branch without versions: take/x has one, so "stored" is not used.
  // take/h is listed twice and its first row answers; its head goes before its base, and take/b
  // falls back to its base.
  doc.branches = {branch("take/x", "take", "stored", std::nullopt), branch("take/h", "take", "h1", "b1"),
                  branch("take/b", "take", std::nullopt, "b2"), branch("take/none", "take", std::nullopt, std::nullopt),
                  branch("take/h", "take", "second", std::nullopt)};
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"main", "c"}, {"", "c"}, {"take/x", "big"}, {"take/h", "h1"}, {"take/b", "b2"},
      {"take/none", std::nullopt}, {"take/unknown", std::nullopt},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(branch_head_version_id(doc, id), want) << id;
}

// Runs of versions naming one branch in one spelling, then another: the lookup that
// keeps the answer of the last spelling finds what normalising every version finds.
TEST(BranchHeadVersionId, MixedSpellingsGiveWhatNormalisingEachVersionGives) {
  // Five of these eight normalise to main and two to take/x, so neighbouring versions often differ
  // in spelling while they share a branch.
  const std::vector<std::optional<std::string>> spellings = {
      std::nullopt, std::string("main"), std::string(" main"), std::string("MAIN"), std::string("take/x"),
      std::string("take/x "), std::string("  "), std::string("dev")};
  for (uint32_t seed = 0; seed < 200; ++seed) {
    SCOPED_TRACE(seed);
    // Unsigned arithmetic wraps by definition, so each seed gives the same document on every run
    // and a failing seed from the trace can be replayed.
    uint32_t state = seed * 2654435761u + 1;
    const auto next = [&](uint32_t n) {
      state = state * 1664525u + 1013904223u;
      // The low bits of such a generator repeat with short periods, so they are shifted out before
      // the remainder is taken.
      return (state >> 8) % n;
    };
    LocalHistory doc = new_local_history("d", "f.psd");
    // The count may be 0, which also covers a document without versions.
    const size_t count = next(30);
    for (size_t i = 0; i < count; ++i) {
      LocalHistoryVersion v;
      v.id = "v" + std::to_string(i);
      // Only eight different times are possible, so ties within a branch are common and the tie
      // rule is really exercised.
      v.timestamp_ms = 1000 + next(8) * 100;
      v.branch_id = spellings[next(static_cast<uint32_t>(spellings.size()))];
      // The check of i comes first because back() on an empty vector is undefined. About two
      // versions in three copy the spelling before them.
      if (i > 0 && next(3) != 0) v.branch_id = doc.versions.back().branch_id;  // runs of one spelling
      doc.versions.push_back(std::move(v));
    }
    for (const std::string_view asked : {"main", "take/x", "dev", "other"}) {
      // The plain answer to compare with: normalise every version, keep the newest, and let a
      // later one replace an equal time. The document has no branch rows, so a branch without
      // versions has no head to fall back on.
      const LocalHistoryVersion* want = nullptr;
      for (const auto& v : doc.versions) {
        if (normalize_branch_id(v.branch_id) != normalize_branch_id(asked)) continue;
        if (!want || v.timestamp_ms >= want->timestamp_ms) want = &v;
      }
      const std::optional<std::string> got = branch_head_version_id(doc, asked);
      if (want) {
        EXPECT_EQ(got, want->id) << asked;
      } else {
        EXPECT_EQ(got, std::nullopt) << asked;
      }
    }
  }
}

TEST(BranchTypeOfVersion, LooksUpTheVersionsBranch) {
  LocalHistory doc = new_local_history("drive_local_1", "a.psd");
  // "dev" and " dev" are the same branch once normalised, with different types, so the order of
  // the rows decides. The type comes from the table alone: "take/x" has no row and gives nothing
  // despite its prefix.
  doc.branches = {branch("main", "main", std::nullopt, std::nullopt), branch("dev", "experiment", std::nullopt, std::nullopt),
                  branch(" dev", "take", std::nullopt, std::nullopt)};
  EXPECT_EQ(branch_type_of_version(doc, version("v", 1, std::nullopt)), "main");
  EXPECT_EQ(branch_type_of_version(doc, version("v", 1, " dev ")), "experiment");  // the first match
  EXPECT_EQ(branch_type_of_version(doc, version("v", 1, "take/x")), std::nullopt);
}

TEST(BranchIdFromRequest, KeepsSafeCharactersOrMakesATakeId) {
  // The expected ids fit dashes being stripped from the ends before slashes: "take/새 안" loses its
  // trailing dash and then its slash, while "/-a-/" loses only its slashes. The last literal is
  // split because "\xFFb" would be read as one escape.
  const std::pair<std::string, std::string> cases[] = {
      {"My Branch!", "My-Branch"}, {"take/새 안", "take"}, {" feature/x.1_b ", "feature/x.1_b"},
      {"/-a-/", "-a-"}, {"a\xFF" "b", "a-b"},
  };
  for (const auto& [requested, want] : cases) EXPECT_EQ(branch_id_from_request(requested), want) << requested;

  for (const std::optional<std::string>& requested : {std::optional<std::string>(), std::optional<std::string>("---"),
                                                     std::optional<std::string>("  "), std::optional<std::string>("//")}) {
    // The made id holds the current time, so it is checked against clock readings taken just
    // before and after the call.
    const uint64_t before = now_ms();
    const std::string id = branch_id_from_request(requested);
    const uint64_t after = now_ms();
    ASSERT_TRUE(id.starts_with("take/")) << id;
    const uint64_t stamp = std::stoull(id.substr(5));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // std::stoull ignores text after the digits and accepts leading zeros; turning the number back
    // into text rules out both.
    EXPECT_EQ(std::to_string(stamp), id.substr(5));
  }
}

TEST(BranchesRemoveId, RemovesEveryMatchAndKeepsTheOrder) {
  std::vector<LocalHistoryBranch> branches = {
      branch("main", "main", std::nullopt, std::nullopt), branch(" dev ", "experiment", std::nullopt, std::nullopt),
      branch("take/a", "take", std::nullopt, std::nullopt), branch("dev", "experiment", "h", std::nullopt),
      branch("Dev", "experiment", std::nullopt, std::nullopt)};
  // Both " dev " and "dev" go, since ids are compared normalised; "Dev" is another branch.
  branches_remove_id(branches, "dev");
  ASSERT_EQ(branches.size(), 3u);
  EXPECT_EQ(branches[0].branch_id, "main");
  EXPECT_EQ(branches[1].branch_id, "take/a");
  EXPECT_EQ(branches[2].branch_id, "Dev");
  // Main has no protection at this level; history_branch_delete_core is what refuses to delete it.
  branches_remove_id(branches, "main");
  EXPECT_EQ(branches.size(), 2u);
}

}  // namespace
}  // namespace kelvo::history
