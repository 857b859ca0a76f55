// Which files' versions can be compared as text: the office documents and the
// plain-text formats, decided by the file name's extension.
#pragma once

#include <string_view>

namespace kelvo::analysis {

// True for md, js, ts, rs, py, go, txt, mdx, xml, htm, css, mjs, cjs, tsx, jsx, yml,
// csv, log, sql, json, html, yaml, java, jsonc and swift: an extension given already
// lower-cased and without its dot.
bool is_text_file_extension(std::string_view extension);

// True when versions of the file can be compared as text: docx, xlsx, pptx and the
// text-file extensions. A name without an extension is not comparable.
bool is_text_comparable_file(std::string_view file_name);

}  // namespace kelvo::analysis
