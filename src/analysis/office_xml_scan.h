// Reading the XML parts of office documents by plain text searches for known tags
// (no XML parser): whole elements, element texts, attribute values and the five
// predefined entities.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::analysis {

// The whole elements (tags included) of `text` that start with an `opening` tag and
// end at the next `closing` text. An occurrence of `opening` counts only where the
// element's name ends there (`opening` itself ends with " " or ">", or white space,
// ">" or "/" follows it), so "<w:p" passes over "<w:pPr>". An opening tag ending in
// "/>" is an element by itself. The views point into `text`.
std::vector<std::string_view> xml_elements(std::string_view text, std::string_view opening,
                                           std::string_view closing);

// The contents of such elements, trimmed of white space and then entity-decoded;
// empty ones and self-closing elements are left out.
std::vector<std::string> xml_element_texts(std::string_view text, std::string_view opening,
                                           std::string_view closing);

// The decoded (not trimmed) value of the first `attribute="..."` in `tag_text` (a
// plain, case-sensitive substring search), or none when it is not there or not closed.
std::optional<std::string> xml_attribute_value(std::string_view tag_text, std::string_view attribute);

// `text` with &amp; &lt; &gt; &quot; &apos; replaced in one pass ("&amp;lt;" gives
// "&lt;"); numeric references stay as they are.
std::string decode_xml_entities(std::string_view text);

}  // namespace kelvo::analysis
