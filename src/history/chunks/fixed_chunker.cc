/*
 * Cuts content into equal pieces, either as offsets computed from a length alone or by a reader
 * that hands out one piece per call. The reader slices contiguous content in place and otherwise
 * copies it through one buffer.
 */
#include "history/chunks/fixed_chunker.h"

#include <algorithm>

namespace kelvo::history {

namespace {

class FixedPieceReader final : public PieceReader {
 public:
  explicit FixedPieceReader(ContentSource& source) : source_(source), whole_(source.contiguous()) {}

  IoResult<bool> next(Piece& piece, std::string_view& bytes) override {
    if (whole_.has_value()) {
      if (offset_ >= whole_->size()) return false;
      const uint64_t length = std::min<uint64_t>(kFixedPieceBytes, whole_->size() - offset_);
      piece = {offset_, length};
      bytes = whole_->substr(offset_, length);
      offset_ += length;
      return true;
    }
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kFixedPieceBytes);
    // Each call refills the same buffer, so the bytes given for one piece last only until the next
    // call.
    auto n = read_fully(source_, offset_, buffer_.get(), kFixedPieceBytes);
    if (!n.ok()) return std::move(n).take_failure();
    // Nothing read at the offset means the end, so empty content yields no piece.
    if (*n == 0) return false;
    piece = {offset_, *n};
    bytes = std::string_view(buffer_.get(), *n);
    offset_ += *n;
    return true;
  }

 private:
  ContentSource& source_;
  std::optional<std::string_view> whole_;
  std::unique_ptr<char[]> buffer_;
  uint64_t offset_ = 0;
};

}  // namespace

std::vector<Piece> fixed_split(uint64_t length) {
  std::vector<Piece> out;
  // Rounds up: 4194305 bytes reserve 2 pieces, 0 bytes none.
  out.reserve(static_cast<size_t>((length + kFixedPieceBytes - 1) / kFixedPieceBytes));
  for (uint64_t at = 0; at < length; at += kFixedPieceBytes) {
    out.push_back({at, std::min<uint64_t>(kFixedPieceBytes, length - at)});
  }
  return out;
}

std::unique_ptr<PieceReader> make_fixed_piece_reader(ContentSource& source) {
  return std::make_unique<FixedPieceReader>(source);
}

}  // namespace kelvo::history
