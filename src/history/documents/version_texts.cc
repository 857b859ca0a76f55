#include "history/documents/version_texts.h"

#include <bit>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/record_kit/record_io.h"
#include "history/documents/version_id_table.h"

namespace kelvo::history {
namespace {

// Whether two JSON values are the same value of the same types throughout (a float by
// its bits): such values are written as the same text. JSON's own == is not enough: it
// finds values of other number types equal (1 and 1.0, 0.0 and -0.0) that are written
// apart.
bool same_json(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::object: {
      const auto& mine = a.get_ref<const nlohmann::json::object_t&>();
      const auto& theirs = b.get_ref<const nlohmann::json::object_t&>();
      if (mine.size() != theirs.size()) return false;
      for (auto m = mine.begin(), t = theirs.begin(); m != mine.end(); ++m, ++t) {
        if (m->first != t->first || !same_json(m->second, t->second)) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::array: {
      const auto& mine = a.get_ref<const nlohmann::json::array_t&>();
      const auto& theirs = b.get_ref<const nlohmann::json::array_t&>();
      if (mine.size() != theirs.size()) return false;
      for (size_t i = 0; i < mine.size(); ++i) {
        if (!same_json(mine[i], theirs[i])) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::number_float:
      return std::bit_cast<uint64_t>(a.get<double>()) == std::bit_cast<uint64_t>(b.get<double>());
    default:
      return a == b;  // strings, integers of one type, booleans, null
  }
}

// Whether two lists of semantic operations are written as the same text: one list
// shared by both records (the same value, written once already), or lists the same by
// same_json throughout.
bool same_operations(const kit::OptionalBox<SemanticOperations>& a, const kit::OptionalBox<SemanticOperations>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  const SemanticOperations& mine = *a;
  const SemanticOperations& theirs = *b;
  if (&mine == &theirs) return true;
  if (mine.size() != theirs.size()) return false;
  for (size_t i = 0; i < mine.size(); ++i) {
    if (!same_json(mine[i], theirs[i])) return false;
  }
  return true;
}

// Whether `a` writes the text `b` was written as: every field the text is written
// from equal, the semantic operations by same_operations (a list both records share
// is not walked).
bool writes_as(const LocalHistoryVersion& a, const LocalHistoryVersion& b) {
  bool same = true;
  std::apply(
      [&](const auto&... fields) {
        const auto one = [&](const auto& fd) {
          if (!same) return;
          using Member = typename std::decay_t<decltype(fd)>::member_type;
          if constexpr (std::is_same_v<Member, kit::OptionalBox<SemanticOperations>>) {
            same = same_operations(a.*(fd.member), b.*(fd.member));
          } else {
            same = a.*(fd.member) == b.*(fd.member);
          }
        };
        (one(fields), ...);
      },
      kit::RecordSpec<LocalHistoryVersion>::fields);
  return same;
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

std::shared_ptr<const VersionTexts> VersionTexts::with_new_first(std::shared_ptr<const LocalHistory> view,
                                                                 const VersionTexts& rest) {
  const LocalHistoryVersions& versions = view->versions;
  if (versions.size() != rest.size() + 1) return make(std::move(view), nullptr);  // not such a view: all written
  auto texts = std::make_shared<VersionTexts>();
  texts->text_.reserve(rest.text_.size() + 4096);
  texts->ends_.reserve(versions.size());
  kit::JsonWriter w(texts->text_, kit::JsonStyle::compact);
  kit::write_value(w, versions.front());
  const size_t first = texts->text_.size();
  texts->ends_.push_back(first);
  texts->text_.append(rest.text_);
  for (const size_t end : rest.ends_) texts->ends_.push_back(first + end);
  texts->taken_ = rest.ends_.size();
  texts->view_ = std::move(view);
  return texts;
}

std::shared_ptr<const VersionTexts> VersionTexts::with_taken(std::shared_ptr<const LocalHistory> view,
                                                             const VersionTexts& rest, std::span<const size_t> from) {
  const LocalHistoryVersions& versions = view->versions;
  if (versions.size() != from.size()) return make(std::move(view), nullptr);  // not such a view: all written
  auto texts = std::make_shared<VersionTexts>();
  texts->text_.reserve(rest.text_.size() + 4096);
  texts->ends_.reserve(versions.size());
  kit::JsonWriter w(texts->text_, kit::JsonStyle::compact);
  for (size_t i = 0; i < versions.size();) {
    if (from[i] >= rest.size()) {
      kit::write_value(w, versions[i]);
      texts->ends_.push_back(texts->text_.size());
      ++i;
      continue;
    }
    // A run of texts that follow one another in `rest`, appended at once.
    size_t last = i;
    while (last + 1 < versions.size() && from[last + 1] == from[last] + 1) ++last;
    const size_t first_begin = from[i] == 0 ? 0 : rest.ends_[from[i] - 1];
    const size_t shift = texts->text_.size() - first_begin;
    texts->text_.append(rest.text_, first_begin, rest.ends_[from[last]] - first_begin);
    for (size_t k = from[i]; k <= from[last]; ++k) texts->ends_.push_back(rest.ends_[k] + shift);
    texts->taken_ += last - i + 1;
    i = last + 1;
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
