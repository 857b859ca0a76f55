// The store's own paths and stored Figma snapshots, as scanners see them.
#include "history/documents/internal_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::history {
namespace {

TEST(IsInternalHistoryPath, RecognisesTheStoresOwnFiles) {
  // Case is ignored and backslashes separate folders here. Inside a longer path the _kelvo folder
  // counts only with something after it, while a path that is nothing else counts by itself. A tmp
  // mark counts in the file's name, not in a folder's, as tmp.dir/ok.psd shows.
  const std::pair<std::string, bool> cases[] = {
      {"History/local/d/f/history.json", true},
      {"D:\\work\\history\\local\\d\\f\\history.json", true},
      {"_KeLvO", true},
      {"proj/_kelvo/x.bin", true},
      {"proj/_kelvo", false},
      {".kelvo/state", true},
      {"a/.kelvo__cache", true},
      {"History/history_index.json", true},
      {"a/b/history_index.json", true},
      {"Docs/report.psd", false},
      {"Docs/report.psd.tmp.1234.1700000000000", true},
      {"Docs/ev_1700_TMP.bin", true},
      {"Docs/ev_1700.bin", false},
      {"tmp.dir/ok.psd", false},
      {"  \\/_kelvo  ", false},  // the slash after the backslash stays: "/_kelvo"
      {"/\\_kelvo", true},
      {"", false},
      {"///", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(is_internal_history_path(path), want) << path;
}

TEST(IsFigmaSnapshotPath, RecognisesSnapshotsAndPreviews) {
  // A preview name needs its run of digits (seven are too few), a number after "preview" and
  // nothing behind it, though other bytes may come before the digits. The literal holding \x92 is
  // split in two because a hex escape would otherwise swallow the digits of 2024 that follow.
  const std::pair<std::string, bool> cases[] = {
      {"Figma/abc.png", true},
      {"team/Figma/f.png", true},
      {"team/figma", false},
      {"figmas/abc.png", false},
      {"exports/Key.FIG.JSON", true},
      {"a/previews", true},
      {"a/previews/x.png", false},
      {"20240101-1200-preview3", true},
      {"d/?\xC6\x92" "20240101-1200-PREVIEW12", true},
      {"1234567-preview3", false},
      {"12345678-preview", false},
      {"12345678-preview3.png", false},
      {"2024a101-preview3", false},
      {"", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(is_figma_snapshot_path(path), want) << path;
}

}  // namespace
}  // namespace kelvo::history
