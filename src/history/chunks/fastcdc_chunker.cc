#include "history/chunks/fastcdc_chunker.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "history/chunks/fastcdc_gear_table.h"

namespace kelvo::history {

namespace {

using detail::kFastCdcGear;

// One generation's sizes and masks.
struct FirstGeneration {
  static constexpr size_t min = kFastCdcMinBytes;
  static constexpr size_t avg = kFastCdcAvgBytes;
  static constexpr size_t max = kFastCdcMaxBytes;
  static constexpr uint64_t mask_small = detail::kFastCdcMaskSmall;
  static constexpr uint64_t mask_large = detail::kFastCdcMaskLarge;
};
struct SecondGeneration {
  static constexpr size_t min = kFastCdcV2MinBytes;
  static constexpr size_t avg = kFastCdcV2AvgBytes;
  static constexpr size_t max = kFastCdcV2MaxBytes;
  static constexpr uint64_t mask_small = detail::kFastCdcV2MaskSmall;
  static constexpr uint64_t mask_large = detail::kFastCdcV2MaskLarge;
};

// The table moved up one bit, for the first byte of each two-byte step.
constexpr std::array<uint64_t, 256> shifted_gear() {
  std::array<uint64_t, 256> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = kFastCdcGear[i] << 1;
  return out;
}
constexpr std::array<uint64_t, 256> kGearShifted = shifted_gear();

template <typename G>
size_t cut(const unsigned char* data, size_t length) {
  constexpr uint64_t kMaskSmallShifted = G::mask_small << 1;
  constexpr uint64_t kMaskLargeShifted = G::mask_large << 1;
  if (length <= G::min) return length;
  size_t remaining = std::min<size_t>(length, G::max);
  const size_t center = std::min<size_t>(remaining, G::avg);
  // Two bytes per step: `i` counts steps, the byte positions are 2i and 2i + 1.
  size_t i = G::min / 2;
  const size_t center_steps = center / 2;
  const size_t remaining_steps = remaining / 2;
  uint64_t hash = 0;
  // Per step: h1 = (hash << 2) + G'[x], then hash = h1 + G[y]. The second is formed
  // from (hash << 2) and the sum of both table values, so the chain from one step to
  // the next is a shift and one addition; h1 is only tested (same values, modulo 2^64).
  for (; i < center_steps; ++i) {
    const size_t a = 2 * i;
    const uint64_t base = hash << 2;
    const uint64_t first = kGearShifted[data[a]];
    if (((base + first) & kMaskSmallShifted) == 0) return a;
    hash = base + (first + kFastCdcGear[data[a + 1]]);
    if ((hash & G::mask_small) == 0) return a + 1;
  }
  for (; i < remaining_steps; ++i) {
    const size_t a = 2 * i;
    const uint64_t base = hash << 2;
    const uint64_t first = kGearShifted[data[a]];
    if (((base + first) & kMaskLargeShifted) == 0) return a;
    hash = base + (first + kFastCdcGear[data[a + 1]]);
    if ((hash & G::mask_large) == 0) return a + 1;
  }
  return remaining;
}

using CutFn = size_t (*)(const unsigned char*, size_t);

// Window of the streaming reader: 32 MiB, twice the first generation's longest piece.
// The reader has two windows and cuts in one of them; once the rest of that one could
// no longer hold a longest piece, the unread rest (less than one longest piece) is
// copied to the start of the other, which is then refilled. A window whose pieces are
// still held (hold_last) is waited for before it is reused, so held bytes never change.
constexpr size_t kWindowBytes = 2 * kFastCdcMaxBytes;

class FastCdcPieceReader final : public PieceReader {
 public:
  FastCdcPieceReader(ContentSource& source, CutFn cut_fn, size_t max_piece)
      : source_(source), whole_(source.contiguous()), cut_(cut_fn), max_piece_(max_piece),
        window_bytes_(kWindowBytes) {}

  // Holds handed out reference this reader: it outlives them.
  ~FastCdcPieceReader() override {
    std::unique_lock lock(mu_);
    released_.wait(lock, [this] { return holds_[0] == 0 && holds_[1] == 0; });
  }

  IoResult<bool> next(Piece& piece, std::string_view& bytes) override {
    if (whole_.has_value()) {
      if (offset_ >= whole_->size()) return false;
      const size_t rest = whole_->size() - offset_;
      const size_t length = cut_(reinterpret_cast<const unsigned char*>(whole_->data()) + offset_, rest);
      piece = {offset_, length};
      bytes = whole_->substr(offset_, length);
      offset_ += length;
      return true;
    }
    if (IoStatus filled = fill(); !filled.ok()) return std::move(filled).take_failure();
    const size_t available = end_ - begin_;
    if (available == 0) return false;
    char* window = windows_[current_].get();
    const size_t length = cut_(reinterpret_cast<const unsigned char*>(window) + begin_, available);
    piece = {offset_, length};
    bytes = std::string_view(window + begin_, length);
    last_ = current_;
    begin_ += length;
    offset_ += length;
    return true;
  }

  std::shared_ptr<const void> hold_last() override {
    if (whole_.has_value() || last_ > 1) return nullptr;
    const size_t held = last_;
    {
      std::lock_guard lock(mu_);
      ++holds_[held];
    }
    return std::shared_ptr<const void>(windows_[held].get(), [this, held](const void*) {
      {
        std::lock_guard lock(mu_);
        --holds_[held];
      }
      released_.notify_all();
    });
  }

 private:
  // Makes sure the window holds one longest piece past its start, or the rest of the
  // content.
  IoStatus fill() {
    if (eof_ || end_ - begin_ >= max_piece_) return {};
    if (!windows_[current_]) windows_[current_] = std::make_unique_for_overwrite<char[]>(window_bytes_);
    if (begin_ + max_piece_ > window_bytes_) {
      const size_t other = 1 - current_;
      if (!windows_[other]) windows_[other] = std::make_unique_for_overwrite<char[]>(window_bytes_);
      {
        std::unique_lock lock(mu_);
        released_.wait(lock, [this, other] { return holds_[other] == 0; });
      }
      std::memcpy(windows_[other].get(), windows_[current_].get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      current_ = other;
    }
    char* window = windows_[current_].get();
    while (!eof_ && end_ < window_bytes_) {
      auto n = source_.read_at(read_offset_, window + end_, window_bytes_ - end_);
      if (!n.ok()) return std::move(n).take_failure();
      if (*n == 0) eof_ = true;
      end_ += *n;
      read_offset_ += *n;
    }
    return {};
  }

  ContentSource& source_;
  std::optional<std::string_view> whole_;
  const CutFn cut_;
  const size_t max_piece_;
  const size_t window_bytes_;
  std::array<std::unique_ptr<char[]>, 2> windows_;
  size_t current_ = 0;  // the window being cut
  size_t last_ = 2;     // the window of the piece last given (2: none yet)
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t offset_ = 0;       // content offset of begin_
  uint64_t read_offset_ = 0;  // content offset of end_
  bool eof_ = false;
  std::mutex mu_;
  std::condition_variable released_;
  std::array<size_t, 2> holds_{};  // handles held per window
};

}  // namespace

size_t fastcdc_cut(const unsigned char* data, size_t length) { return cut<FirstGeneration>(data, length); }

size_t fastcdc_v2_cut(const unsigned char* data, size_t length) { return cut<SecondGeneration>(data, length); }

std::vector<Piece> fastcdc_split(std::string_view content, ChunkingMode mode) {
  const CutFn cut_fn = mode == ChunkingMode::fastcdc_v2 ? &fastcdc_v2_cut : &fastcdc_cut;
  std::vector<Piece> out;
  const auto* data = reinterpret_cast<const unsigned char*>(content.data());
  uint64_t at = 0;
  while (at < content.size()) {
    const size_t length = cut_fn(data + at, content.size() - at);
    out.push_back({at, length});
    at += length;
  }
  return out;
}

std::vector<Piece> fastcdc_split(std::string_view content) { return fastcdc_split(content, ChunkingMode::fastcdc_v1); }

std::unique_ptr<PieceReader> make_fastcdc_piece_reader(ContentSource& source, ChunkingMode mode) {
  if (mode == ChunkingMode::fastcdc_v2) {
    return std::make_unique<FastCdcPieceReader>(source, &fastcdc_v2_cut, kFastCdcV2MaxBytes);
  }
  return std::make_unique<FastCdcPieceReader>(source, &fastcdc_cut, kFastCdcMaxBytes);
}

}  // namespace kelvo::history
