/*
 * Finds elements by searching for literal opening and closing texts, moving a position forward
 * past each element it has dealt with. Both element functions rely on next_opening_tag to reject
 * longer tag names and to spot self-closing tags, then search for the closing text themselves.
 * Nesting is not tracked: an element ends at the first closing text found. Element texts and
 * attribute values are entity-decoded into new strings, while whole elements remain views.
 */
#include "analysis/office_xml_scan.h"

#include <array>

#include "base/utf8.h"

namespace kelvo::analysis {
namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The next opening tag at or after `from`: where it starts and the position of the
// ">" that ends it; none when there is no further complete opening tag.
struct OpeningTag {
  size_t start;
  size_t end;  // the index of its ">"
  bool self_closing;
};

std::optional<OpeningTag> next_opening_tag(std::string_view text, std::string_view opening, size_t from) {
  // back() below needs at least one character.
  if (opening.empty()) return std::nullopt;
  const char last = opening.back();
  const bool name_ends_in_opening = last == ' ' || last == '>';
  for (size_t at = text.find(opening, from); at != std::string_view::npos; at = text.find(opening, at + 1)) {
    const size_t after = at + opening.size();
    if (!name_ends_in_opening) {
      if (after >= text.size()) return std::nullopt;
      const char next = text[after];
      // In "<w:pPr>" the character after "<w:p" is "P", so the search goes on from the next
      // position.
      if (!is_xml_space(next) && next != '>' && next != '/') continue;
    }
    // An opening text such as "<v>" already contains the ">" that ends the tag; for the others it
    // is searched for behind the name and attributes.
    const size_t gt = last == '>' ? after - 1 : text.find('>', after);
    if (gt == std::string_view::npos) return std::nullopt;
    return OpeningTag{at, gt, gt > at && text[gt - 1] == '/'};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string_view> xml_elements(std::string_view text, std::string_view opening,
                                           std::string_view closing) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (auto tag = next_opening_tag(text, opening, pos)) {
    if (tag->self_closing) {
      out.push_back(text.substr(tag->start, tag->end + 1 - tag->start));
      pos = tag->end + 1;
      continue;
    }
    const size_t close = text.find(closing, tag->start);
    // Without a closing text the element is incomplete; the scan stops and keeps what it found
    // before.
    if (close == std::string_view::npos) break;
    const size_t end = close + closing.size();
    out.push_back(text.substr(tag->start, end - tag->start));
    pos = end;
  }
  return out;
}

std::vector<std::string> xml_element_texts(std::string_view text, std::string_view opening,
                                           std::string_view closing) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (auto tag = next_opening_tag(text, opening, pos)) {
    // A self-closing tag has to be stepped over, or it would pair with the closing text of a later
    // element: in "<t/><t>a</t>" the content would read "<t>a".
    if (tag->self_closing) {
      pos = tag->end + 1;
      continue;
    }
    const size_t content = tag->end + 1;
    const size_t close = text.find(closing, content);
    if (close == std::string_view::npos) break;
    std::string decoded = decode_xml_entities(trim_unicode_whitespace(text.substr(content, close - content)));
    if (!decoded.empty()) out.push_back(std::move(decoded));
    pos = close + closing.size();
  }
  return out;
}

std::optional<std::string> xml_attribute_value(std::string_view tag_text, std::string_view attribute) {
  // The opening quote is part of the search, so only values in double quotes are found.
  const std::string needle = std::string(attribute) + "=\"";
  const size_t at = tag_text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + needle.size();
  const size_t end = tag_text.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return decode_xml_entities(tag_text.substr(start, end - start));
}

std::string decode_xml_entities(std::string_view text) {
  struct Entity {
    std::string_view name;
    char value;
  };
  static constexpr std::array<Entity, 5> kEntities = {
      {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}}};
  std::string out;
  // Each entity shrinks to one character, so the result never outgrows the input.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const Entity& e : kEntities) {
        // substr clips at the end of the text, so a cut-off "&am" matches nothing and is copied as
        // it stands, as is an unknown entity.
        if (text.substr(i, e.name.size()) == e.name) {
          out += e.value;
          i += e.name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace kelvo::analysis
