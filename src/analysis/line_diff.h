// Line comparison of two texts (Myers' algorithm, linear space): which lines of the
// before text were removed and which lines of the after text were added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kelvo::analysis {

// The lines of `text`, split after every "\n", "\r\n" or lone "\r", each keeping its
// terminator (the last line has none unless the text ends with a line break). An
// empty text has no lines. The views point into `text`.
std::vector<std::string_view> split_lines_keeping_ends(std::string_view text);

enum class LineRunKind : uint8_t { unchanged, removed, added };

// A run of consecutive lines of one kind: `first` is the index of its first line in
// the before lines (unchanged, removed) or in the after lines (added).
struct LineRun {
  LineRunKind kind;
  size_t first;
  size_t count;

  bool operator==(const LineRun&) const = default;
};

struct LineDiff {
  std::vector<std::string_view> before_lines;
  std::vector<std::string_view> after_lines;
  std::vector<LineRun> runs;  // in text order; every replaced stretch lists its removals first
};

// Compares the lines of `before` and `after`. The runs cover both texts in order
// until at least `change_limit` removed or added lines are settled; past that point
// the comparison may stop (the runs then end early). A shortest edit script is found
// while no stretch of the texts differs by more than about 8192 lines; beyond that a
// stretch is split at the furthest point its search reached, which keeps the work
// bounded for texts that share little. Never fails.
LineDiff line_diff(std::string_view before, std::string_view after, size_t change_limit = SIZE_MAX);

}  // namespace kelvo::analysis
