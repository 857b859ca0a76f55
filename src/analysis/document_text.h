// A document's texts by container (body, header, footer, sheet, slide or the whole of
// a plain file), as the text comparison pairs and compares them.
#pragma once

#include <string>
#include <vector>

namespace kelvo::analysis {

// One container of a document's texts.
struct DocumentTextContainer {
  std::string id;     // pairs the containers of two versions: "body:0", "sheet:2", "plain:0", ...
  std::string label;  // shown to the user: "본문", "머리글 1", a sheet's name, "슬라이드 3 · Title"
  std::string kind;   // "body", "header", "footer", "sheet", "slide" or "plain"
  std::vector<std::string> lines;  // in order; may be empty

  bool operator==(const DocumentTextContainer&) const = default;
};

// The texts of one document.
struct DocumentText {
  std::string format;       // "docx", "xlsx", "pptx" or "plain"
  std::string granularity;  // "paragraph", "cell", "slide" or "line"
  std::vector<DocumentTextContainer> containers;  // in document order, at most 48

  bool operator==(const DocumentText&) const = default;
};

}  // namespace kelvo::analysis
