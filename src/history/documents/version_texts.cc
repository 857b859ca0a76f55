#include "history/documents/version_texts.h"

#include <utility>

#include "base/record_kit/record_io.h"
#include "history/documents/version_id_table.h"

namespace kelvo::history {
namespace {

// Whether `a` writes the text `b` was written as. Equal records write equal texts but for
// their semantic operations: JSON values compare equal across number types (1 and 1.0,
// 0.0 and -0.0) that are written apart.
bool writes_as(const LocalHistoryVersion& a, const LocalHistoryVersion& b) {
  if (!(a == b)) return false;
  if (!a.semantic_operations) return true;
  return kit::to_json_compact(*a.semantic_operations) == kit::to_json_compact(*b.semantic_operations);
}

}  // namespace

std::shared_ptr<const VersionTexts> VersionTexts::make(std::shared_ptr<const LocalHistory> view,
                                                       const VersionTexts* base) {
  auto texts = std::make_shared<VersionTexts>();
  const LocalHistoryVersions& versions = view->versions;
  const LocalHistoryVersions* earlier = base != nullptr ? &base->view()->versions : nullptr;
  texts->text_.reserve(base != nullptr ? base->text_.size() + base->text_.size() / 64 : 0);
  texts->ends_.reserve(versions.size());
  // The earlier version of the same id: looked for where the last one was found (a
  // save shifts the versions after it by as many places), else in a table of the
  // earlier ids made at the first miss.
  std::unique_ptr<VersionIdTable> ids;
  ptrdiff_t shift = 0;
  auto earlier_of = [&](size_t i) -> size_t {
    const std::string_view id = versions[i].id;
    const ptrdiff_t guess = static_cast<ptrdiff_t>(i) + shift;
    if (guess >= 0 && static_cast<size_t>(guess) < earlier->size() && (*earlier)[guess].id == id) return guess;
    if (!ids) {
      ids = std::make_unique<VersionIdTable>(*earlier);
      for (size_t j = 0; j < earlier->size(); ++j) ids->add(j);
    }
    const size_t found = ids->find(id);
    if (found != VersionIdTable::kNone) shift = static_cast<ptrdiff_t>(found) - static_cast<ptrdiff_t>(i);
    return found;
  };
  kit::JsonWriter w(texts->text_, kit::JsonStyle::compact);
  for (size_t i = 0; i < versions.size(); ++i) {
    const size_t j = earlier != nullptr && !earlier->empty() ? earlier_of(i) : VersionIdTable::kNone;
    if (j != VersionIdTable::kNone && writes_as(versions[i], (*earlier)[j])) {
      texts->text_.append(base->at(j));
      ++texts->taken_;
    } else {
      kit::write_value(w, versions[i]);
    }
    texts->ends_.push_back(texts->text_.size());
  }
  texts->view_ = std::move(view);
  return texts;
}

void HistoryViewReply::write_json(kit::JsonWriter& w) const {
  if (!doc) return w.null();
  if (!texts || texts->view() != doc || w.pretty()) return kit::write_value(w, *doc);
  w.reserve_more(texts->text_bytes() + texts->size() + 4096);
  kit::write_record_with(w, *doc, &LocalHistory::versions, [&](kit::JsonWriter& out) {
    out.begin_array();
    for (size_t i = 0; i < texts->size(); ++i) out.raw(texts->at(i));
    out.end_array();
  });
}

}  // namespace kelvo::history
