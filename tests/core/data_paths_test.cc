/*
 * Pins how a relative data path maps to a place on disk, which folders the data layout creates,
 * and how a path is shortened for log lines. The history root is shared state outside the base
 * folder: a guard moves it for a scope, and path resolution and layout creation both follow it.
 * Resolution is compared as text on made-up roots, while the layout tests create real folders in a
 * temporary one.
 */
#include "core/data_paths.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/history_root.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// Relocates the history root for one test and restores the default after.
class ScopedHistoryRoot {
 public:
  explicit ScopedHistoryRoot(fs::path root) {
    set_relocated_history_root(root);
  }
  ~ScopedHistoryRoot() { set_relocated_history_root(std::nullopt); }
};

struct ResolveCase {
  const char* rel;
  const char* expected;  // relative to the base, or to the history root after "H:"
};

TEST(ResolveDataPath, ResolvesUnderBaseOrHistoryRoot) {
  const fs::path base = "/data/KELVO";
  // Only the exact prefix "History/" leads to the history root; "History" alone, lower case or a
  // backslash stays under the base. Two dots matter only as a whole component, so "a..b/c" passes.
  const ResolveCase cases[] = {
      {"", ""},
      {"History/", "H:"},
      {"History/history_index.json", "H:history_index.json"},
      {"History/local/d1/f1/history.json", "H:local/d1/f1/history.json"},
      {"History//x", "H:x"},
      {"History", "History"},
      {"history/x", "history/x"},
      {"History\\x", "History\\x"},
      {"Metadata/app_preferences.json", "Metadata/app_preferences.json"},
      {"notes..old.json", "notes..old.json"},
      {"a..b/c", "a..b/c"},
      {".../x", ".../x"},
      {"./x", "./x"},
      {"Logs/", "Logs/"},
  };
  const std::pair<const char*, fs::path> roots[] = {
      {"default", base / "History"},
      {"moved", "/elsewhere/KelvoHistory"},
  };
  for (const auto& [label, history] : roots) {
    // The guard is made only for the moved root and ends with each pass of the loop, so the
    // default row runs without any relocation.
    std::optional<ScopedHistoryRoot> moved;
    if (std::string_view(label) == "moved") moved.emplace(history);
    for (const ResolveCase& c : cases) {
      SCOPED_TRACE(std::string(label) + " rel=" + c.rel);
      const std::string_view expected = c.expected;
      // "H:" alone stands for the root itself. Joining an empty part to it would add a trailing
      // slash, and the exact comparison below would fail.
      const fs::path want = expected.starts_with("H:")
                                ? (expected.size() == 2 ? history : history / expected.substr(2))
                                : (expected.empty() ? base : base / expected);
      IoResult<fs::path> got = resolve_data_path(base, c.rel);
      ASSERT_TRUE(got.ok()) << got.error().message;
      // Comparing native text is stricter than comparing paths, which would take "a//b" and "a/b"
      // as equal.
      EXPECT_EQ(got.value().native(), want.native());
    }
  }
}

TEST(ResolveDataPath, RefusesEscapes) {
  // The explicit lengths keep the zero byte inside the string. Code that stops at it would see
  // "x/..", while code that splits on slashes alone would see a component that is not quite "..".
  const std::string with_nul("x/..\0/y", 7);
  const std::string dots_nul("..\0", 3);
  // A backslash separates components when ".." is looked for, although "History\x" is accepted as
  // a plain name above. Control characters are refused too, including U+0090, which takes two
  // bytes in UTF-8.
  const std::string_view rels[] = {"..",         "../x", "a/../b", "a\\..\\b",  "History/../x",
                                   "History/..", "x/..", "/etc/passwd", "/", with_nul, dots_nul,
                                   "Logs/a\tb.json", "Logs/\x7f", "Logs/\u0090x", "\\etc", "C:x"};
  for (std::string_view rel : rels) {
    IoResult<fs::path> got = resolve_data_path("/data/KELVO", rel);
    ASSERT_FALSE(got.ok()) << rel;
    EXPECT_EQ(got.error().kind, IoErrorKind::invalid_input);
    EXPECT_EQ(got.error().message, "invalid_path");
  }
}

TEST(ResolveDataPath, FollowsTheResolverAtEachCall) {
  const fs::path base = "/data/KELVO";
  const fs::path before = resolve_data_path(base, "History/a.json").value();
  {
    ScopedHistoryRoot moved("/mnt/h");
    EXPECT_EQ(resolve_data_path(base, "History/a.json").value(), fs::path("/mnt/h/a.json"));
  }
  // A path resolved earlier is a plain value and does not move with the root; only new calls see a
  // change.
  EXPECT_EQ(before, base / "History/a.json");
  EXPECT_EQ(resolve_data_path(base, "History/a.json").value(), before);
}

const char* const kLayout[] = {
    "Cache",          "Queue",          "Queue/Staging",     "Logs",
    "Metadata/Policies", "Metadata/Projects", "Metadata/Items", "Metadata/Listings",
    "History",        "History/local",  "History/tmp",
};

TEST(EnsureDataLayout, CreatesEveryFolderAndIsIdempotent) {
  testing::TempFolder tmp;
  const fs::path base = tmp.path() / "new" / "KELVO";
  ASSERT_TRUE(ensure_data_layout(base).ok());
  for (const char* folder : kLayout) EXPECT_TRUE(fs::is_directory(base / folder)) << folder;
  std::ofstream(base / "Logs" / "activity.json") << "{}";

  const auto count_entries = [&] {
    // The empty braces become a default iterator, which marks the end. The walk counts files and
    // folders at every depth, so an equal count means that the second run added nothing.
    return std::distance(fs::recursive_directory_iterator(base), {});
  };
  const auto before = count_entries();
  ASSERT_TRUE(ensure_data_layout(base).ok());
  EXPECT_EQ(count_entries(), before);
  EXPECT_TRUE(fs::exists(base / "Logs" / "activity.json"));
}

TEST(EnsureDataLayout, AFileNamedCacheStopsAtTheFirstStep) {
  testing::TempFolder tmp;
  std::ofstream(tmp.path() / "Cache") << "not a folder";
  IoStatus made = ensure_data_layout(tmp.path());
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().kind, IoErrorKind::already_exists);
  // "Cache" is still the only entry, so the failure ended the work before another folder was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), {}), 1);
}

TEST(EnsureDataLayout, UnreachableHistoryRootAfterTheDataFolders) {
  testing::TempFolder tmp;
  const fs::path base = tmp.path() / "KELVO";
  std::ofstream(tmp.path() / "volume") << "a file, so nothing can be created under it";
  // The history root lies below a regular file, so creating it fails at a parent that is no
  // folder. That has to be reported as "path_not_found", like a volume that is gone.
  ScopedHistoryRoot moved(tmp.path() / "volume" / "History");

  IoStatus made = ensure_data_layout(base);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(io_error_code(made.error()), "path_not_found");
  for (const char* folder : kLayout) {
    // One check covers both halves: data folders must exist and history folders must not, which
    // shows that the data folders are made before the history root is tried.
    EXPECT_EQ(fs::is_directory(base / folder), !std::string_view(folder).starts_with("History"))
        << folder;
  }
}

TEST(LogPathLabel, ShortForms) {
  // Both kinds of slash separate, trailing ones are dropped, and dots stand for whatever came
  // before the last component. Blanks are trimmed only at the outer ends, so "  a / b  " keeps the
  // one before "b". The bytes E3 80 80 are U+3000, a wide space.
  const std::pair<std::string, std::string> cases[] = {
      {"drives.json", "drives.json"},
      {"Metadata/app_preferences.json", ".../app_preferences.json"},
      {"History\\local\\d1\\report.psd\\history.json", ".../history.json"},
      {"/", "(root)"},
      {"/\\//\\", "(root)"},
      {"Logs/", "Logs"},
      {"", "(empty)"},
      {" \t\n\xE3\x80\x80", "(empty)"},
      {"  a / b  ", ".../ b"},
      {"Metadata/Projects/projects.json", ".../projects.json"},
  };
  for (const auto& [rel, label] : cases) EXPECT_EQ(log_path_label(rel), label) << rel;
}

}  // namespace
}  // namespace kelvo
