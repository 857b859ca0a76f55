#include "analysis/line_diff.h"

#include <algorithm>
#include <functional>

namespace kelvo::analysis {

std::vector<std::string_view> split_lines_keeping_ends(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  const char* const begin = text.data();
  const size_t size = text.size();
  size_t start = 0;
  for (size_t i = 0; i < size; ++i) {
    const char c = begin[i];
    if (c != '\n' && c != '\r') continue;
    if (c == '\r' && i + 1 < size && begin[i + 1] == '\n') ++i;
    lines.push_back(text.substr(start, i + 1 - start));
    start = i + 1;
  }
  if (start < size) lines.push_back(text.substr(start));
  return lines;
}

namespace {

// Past this many steps of a search, a stretch is split at the furthest point reached.
constexpr int64_t kMaxExactCost = 4096;

// Collects the runs in order; a stretch between two unchanged runs lists its removed
// lines, then its added lines.
class RunSink {
 public:
  explicit RunSink(size_t limit) : limit_(limit) {}

  void unchanged(size_t before_first, size_t count) {
    if (count == 0) return;
    flush();
    if (!runs_.empty() && runs_.back().kind == LineRunKind::unchanged &&
        runs_.back().first + runs_.back().count == before_first) {
      runs_.back().count += count;
    } else {
      runs_.push_back({LineRunKind::unchanged, before_first, count});
    }
  }
  void removed(size_t first, size_t count) {
    if (count == 0) return;
    if (removed_count_ == 0) removed_first_ = first;
    removed_count_ += count;
  }
  void added(size_t first, size_t count) {
    if (count == 0) return;
    if (added_count_ == 0) added_first_ = first;
    added_count_ += count;
  }
  // True once the first `limit` changes can no longer move: later removals would
  // still come before the open stretch's additions, never before its removals.
  bool done() const { return settled_ + removed_count_ >= limit_; }

  std::vector<LineRun> finish() {
    flush();
    return std::move(runs_);
  }

 private:
  void flush() {
    if (removed_count_ > 0) runs_.push_back({LineRunKind::removed, removed_first_, removed_count_});
    if (added_count_ > 0) runs_.push_back({LineRunKind::added, added_first_, added_count_});
    settled_ += removed_count_ + added_count_;
    removed_count_ = added_count_ = 0;
  }

  size_t limit_;
  size_t settled_ = 0;
  size_t removed_first_ = 0, removed_count_ = 0;
  size_t added_first_ = 0, added_count_ = 0;
  std::vector<LineRun> runs_;
};

struct Split {
  bool found = false;
  size_t x = 0, y = 0;  // offsets into the stretch
};

// The diagonals k = x - y a d-step search can stand on inside an n by m box, with the
// parity of d.
struct DiagonalRange {
  int64_t lo, hi;
  bool holds(int64_t k) const { return k >= lo && k <= hi; }
};
DiagonalRange diagonals(int64_t d, int64_t n, int64_t m) {
  int64_t lo = std::max(-d, -m), hi = std::min(d, n);
  if (((lo + d) & 1) != 0) ++lo;
  if (((hi + d) & 1) != 0) --hi;
  return {lo, hi};
}

class MyersSearch {
 public:
  // `a` and `b` are the lines from index `base` on of each side.
  MyersSearch(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, RunSink& sink, size_t base)
      : a_(a), b_(b), sink_(sink), base_(base), offset_(static_cast<int64_t>(b.size()) + 1),
        forward_(a.size() + b.size() + 3), backward_(a.size() + b.size() + 3) {}

  void conquer(size_t a0, size_t a1, size_t b0, size_t b1) {
    if (sink_.done()) return;
    size_t prefix = 0;
    while (a0 + prefix < a1 && b0 + prefix < b1 && a_[a0 + prefix] == b_[b0 + prefix]) ++prefix;
    sink_.unchanged(base_ + a0, prefix);
    a0 += prefix;
    b0 += prefix;
    size_t suffix = 0;
    while (a1 - suffix > a0 && b1 - suffix > b0 && a_[a1 - 1 - suffix] == b_[b1 - 1 - suffix]) ++suffix;
    a1 -= suffix;
    b1 -= suffix;
    if (a0 == a1) {
      sink_.added(base_ + b0, b1 - b0);
    } else if (b0 == b1) {
      sink_.removed(base_ + a0, a1 - a0);
    } else {
      const Split split = middle_snake(a0, a1, b0, b1);
      if (split.found) {
        conquer(a0, a0 + split.x, b0, b0 + split.y);
        conquer(a0 + split.x, a1, b0 + split.y, b1);
      } else {
        sink_.removed(base_ + a0, a1 - a0);
        sink_.added(base_ + b0, b1 - b0);
      }
    }
    if (!sink_.done()) sink_.unchanged(base_ + a1, suffix);
  }

 private:
  int64_t& fwd(int64_t k) { return forward_[static_cast<size_t>(k + offset_)]; }
  int64_t& bwd(int64_t k) { return backward_[static_cast<size_t>(k + offset_)]; }

  // The furthest x on diagonal k after one more step from the previous step's values
  // in `v`, or -1 when no move stays inside the box.
  template <class V>
  static int64_t step_start(V v, int64_t k, int64_t d, const DiagonalRange& prev, int64_t n, int64_t m) {
    if (d == 0) return 0;
    int64_t x = -1;
    if (prev.holds(k + 1)) {  // a step down
      const int64_t c = v(k + 1);
      if (c >= 0 && c - k <= m) x = c;
    }
    if (prev.holds(k - 1)) {  // a step right
      const int64_t c = v(k - 1);
      if (c >= 0 && c + 1 <= n && c + 1 > x) x = c + 1;
    }
    return x;
  }

  // The start of the middle snake of the stretch's shortest edit script, as offsets
  // into the stretch; past kMaxExactCost steps, the furthest point the forward search
  // reached.
  Split middle_snake(size_t a0, size_t a1, size_t b0, size_t b1) {
    const int64_t n = static_cast<int64_t>(a1 - a0), m = static_cast<int64_t>(b1 - b0);
    const int64_t delta = n - m;
    const bool odd = (delta & 1) != 0;
    const uint32_t* a = a_.data() + a0;
    const uint32_t* b = b_.data() + b0;
    auto accept = [&](int64_t x, int64_t y) {
      if (x + y <= 0 || x + y >= n + m) return Split{};
      return Split{true, static_cast<size_t>(x), static_cast<size_t>(y)};
    };
    const int64_t last_step = (n + m + 1) / 2 + 1;
    for (int64_t d = 0; d <= last_step; ++d) {
      const DiagonalRange range = diagonals(d, n, m);
      const DiagonalRange prev = diagonals(d - 1, n, m);
      for (int64_t k = range.hi; k >= range.lo; k -= 2) {
        int64_t x = step_start([&](int64_t i) { return fwd(i); }, k, d, prev, n, m);
        if (x < 0) {
          fwd(k) = -1;
          continue;
        }
        int64_t y = x - k;
        const int64_t x0 = x, y0 = y;
        while (x < n && y < m && a[x] == b[y]) ++x, ++y;
        fwd(k) = x;
        if (odd && d >= 1) {
          const int64_t kb = delta - k;
          if (prev.holds(kb) && bwd(kb) >= 0 && x + bwd(kb) >= n) return accept(x0, y0);
        }
      }
      for (int64_t k = range.hi; k >= range.lo; k -= 2) {
        int64_t x = step_start([&](int64_t i) { return bwd(i); }, k, d, prev, n, m);
        if (x < 0) {
          bwd(k) = -1;
          continue;
        }
        int64_t y = x - k;
        while (x < n && y < m && a[n - 1 - x] == b[m - 1 - y]) ++x, ++y;
        bwd(k) = x;
        if (!odd) {
          const int64_t kf = delta - k;
          if (range.holds(kf) && fwd(kf) >= 0 && fwd(kf) + x >= n) return accept(n - x, m - y);
        }
      }
      if (d >= kMaxExactCost) {
        int64_t best_x = -1, best_y = -1;
        for (int64_t k = range.hi; k >= range.lo; k -= 2) {
          const int64_t x = fwd(k), y = x - k;
          if (x >= 0 && y >= 0 && y <= m && x + y < n + m && x + y > best_x + best_y) best_x = x, best_y = y;
        }
        return best_x < 0 ? Split{} : accept(best_x, best_y);
      }
    }
    return Split{};
  }

  const std::vector<uint32_t>& a_;
  const std::vector<uint32_t>& b_;
  RunSink& sink_;
  size_t base_;
  int64_t offset_;
  std::vector<int64_t> forward_, backward_;
};

}  // namespace

namespace {

// Numbers equal lines alike: an open-addressing table of the distinct lines.
class LineInterner {
 public:
  explicit LineInterner(size_t lines) {
    size_t capacity = 16;
    while (capacity < lines * 2) capacity *= 2;
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
    texts_.reserve(lines);
  }

  uint32_t id(std::string_view line) {
    const size_t hash = std::hash<std::string_view>{}(line);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const uint32_t slot = slots_[i];
      if (slot == 0) {
        texts_.push_back(line);
        slots_[i] = static_cast<uint32_t>(texts_.size());
        return slots_[i] - 1;
      }
      if (texts_[slot - 1] == line) return slot - 1;
    }
  }

 private:
  std::vector<uint32_t> slots_;  // id + 1, or 0 for a free slot
  size_t mask_ = 0;
  std::vector<std::string_view> texts_;
};

}  // namespace

LineDiff line_diff(std::string_view before, std::string_view after, size_t change_limit) {
  LineDiff out;
  out.before_lines = split_lines_keeping_ends(before);
  out.after_lines = split_lines_keeping_ends(after);
  const std::vector<std::string_view>& left = out.before_lines;
  const std::vector<std::string_view>& right = out.after_lines;
  // The common ends are compared as text; only the lines between them are numbered.
  size_t prefix = 0;
  while (prefix < left.size() && prefix < right.size() && left[prefix] == right[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < left.size() - prefix && suffix < right.size() - prefix &&
         left[left.size() - 1 - suffix] == right[right.size() - 1 - suffix]) {
    ++suffix;
  }
  const size_t left_middle = left.size() - prefix - suffix, right_middle = right.size() - prefix - suffix;
  LineInterner interner(left_middle + right_middle);
  std::vector<uint32_t> a, b;
  a.reserve(left_middle);
  b.reserve(right_middle);
  for (size_t i = prefix; i < prefix + left_middle; ++i) a.push_back(interner.id(left[i]));
  for (size_t i = prefix; i < prefix + right_middle; ++i) b.push_back(interner.id(right[i]));

  RunSink sink(change_limit);
  sink.unchanged(0, prefix);
  MyersSearch search(a, b, sink, prefix);
  search.conquer(0, a.size(), 0, b.size());
  if (!sink.done()) sink.unchanged(prefix + left_middle, suffix);
  out.runs = sink.finish();
  return out;
}

}  // namespace kelvo::analysis
