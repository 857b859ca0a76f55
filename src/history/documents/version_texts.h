// The compact JSON of every version of one history view, kept with the view so that a
// reply that writes the whole history joins texts instead of writing tens of
// megabytes again.
//
// A save changes few versions: the texts of a view made after it are taken from the
// texts of the view before wherever a version equals (as a record, its semantic
// operations as text, since JSON numbers compare equal across types written apart) the one
// the earlier texts were written from, and only the others are written. A version's
// compact text depends on nothing but the version, so a text taken is the text written.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_kit/json_writer.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

class VersionTexts {
 public:
  // The texts of `view`'s versions, in order; a version equal to a version of
  // `base->view()` (an earlier view of the same history; may be null) takes its text.
  static std::shared_ptr<const VersionTexts> make(std::shared_ptr<const LocalHistory> view,
                                                  const VersionTexts* base);
  // The texts of `view` when its versions from the second on are exactly, in order,
  // those `rest` was written from (a view made from the one before and one new
  // version): the first is written, every other text is `rest`'s, joined without
  // comparing a version.
  static std::shared_ptr<const VersionTexts> with_new_first(std::shared_ptr<const LocalHistory> view,
                                                            const VersionTexts& rest);
  // The texts of `view` when each of its versions `i` is exactly the version
  // `from[i]` of the view `rest` was written from, or is written (`from[i]` past
  // rest's texts): runs of texts taken are joined without comparing a version.
  static std::shared_ptr<const VersionTexts> with_taken(std::shared_ptr<const LocalHistory> view,
                                                        const VersionTexts& rest, std::span<const size_t> from);

  // The view the texts are of (held by them).
  const std::shared_ptr<const LocalHistory>& view() const { return view_; }
  size_t size() const { return ends_.size(); }
  // The compact JSON of the view's version `i`.
  std::string_view at(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  // The memory the texts hold (not the view's).
  size_t bytes() const { return sizeof(*this) + text_.capacity() + ends_.capacity() * sizeof(size_t); }
  // The bytes of all texts together.
  size_t text_bytes() const { return text_.size(); }
  // How many texts were taken from the base (for tests and figures).
  size_t taken() const { return taken_; }

 private:
  std::shared_ptr<const LocalHistory> view_;
  std::string text_;          // every text, one after another
  std::vector<size_t> ends_;  // where each ends in `text_`
  size_t taken_ = 0;
};

// A history view as a reply writes it: the document, with its versions' texts when
// they are kept.
struct HistoryViewReply {
  std::shared_ptr<const LocalHistory> doc;
  std::shared_ptr<const VersionTexts> texts;  // none, or the texts of `doc`

  // Writes `doc` as the record kit writes a LocalHistory (null when none); a compact
  // writer joins the texts for the versions.
  void write_json(kit::JsonWriter& w) const;
};

}  // namespace kelvo::history
