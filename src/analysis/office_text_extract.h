// The texts of a document by container: the paragraphs of a Word document's body,
// headers and footers (docx), one line per cell of each sheet (xlsx), the text runs of
// each slide (pptx), and the lines of any other file read as UTF-8 text.
#pragma once

#include <optional>
#include <string_view>

#include "analysis/document_text.h"

namespace kelvo::analysis {

// Most containers one document gives.
inline constexpr size_t kMaxDocumentContainers = 48;

// The containers of `data`, a document whose format the extension of `file_name`
// selects (docx, xlsx and pptx are read as ZIP archives, anything else as plain UTF-8
// text). None when the document cannot be read: an office file that is not a readable
// archive or yields no container, a workbook without its workbook part, a plain file
// that is not valid UTF-8. Never fails.
std::optional<DocumentText> office_text_containers(std::string_view file_name, std::string_view data);

// The lines of a plain text: split at each "\n" (a "\r" right before it goes with
// it), no empty last line for a final line break, nothing else changed. An empty text
// has no lines.
std::vector<std::string> plain_text_lines(std::string_view text);

}  // namespace kelvo::analysis
