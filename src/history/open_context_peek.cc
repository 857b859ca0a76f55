/*
 * Reads the saved open context and hands it back only when it is still fresh and fits the given
 * document by drive and file name. A missing, oversized or unparsable file and a failed match all
 * give none, and the file is left untouched.
 */
#include "history/open_context_peek.h"

#include "core/data_files.h"
#include "base/clock.h"
#include "base/record_kit/load_limits.h"
#include "base/record_kit/record_io.h"
#include "base/utf8.h"

namespace kelvo::history {
namespace {

// "a/b.tar.gz" gives "b.tar", ".env" stays whole, and a path ending in a slash gives an empty
// stem. Without its own test, ".." would be cut to ".".
std::string_view stem_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return name;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

bool file_stems_equal(std::string_view a, std::string_view b) {
  const std::string_view sa = stem_of(a);
  const std::string_view sb = stem_of(b);
  // Empty or invalid UTF-8 stems never match, not even themselves.
  return !sa.empty() && is_valid_utf8(sa) && is_valid_utf8(sb) && sa == sb;
}

std::optional<OpenContext> open_context_for_document(const std::filesystem::path& data_root,
                                                     const LocalHistory& doc) {
  auto bytes = read_file_capped(data_root, kOpenContextRel, kOpenContextMaxBytes);
  if (!bytes.ok()) return std::nullopt;
  auto context = kit::read_json_text<OpenContext>(*bytes);
  if (!context.ok()) return std::nullopt;
  kit::apply_load_limits(*context);
  if (!open_context_is_fresh(*context, now_ms())) return std::nullopt;
  if (trim_unicode_whitespace(context->drive_id) != trim_unicode_whitespace(doc.drive_id)) return std::nullopt;
  const std::string_view ctx_name = trim_unicode_whitespace(context->file_name);
  const std::string_view doc_name = trim_unicode_whitespace(doc.file_name);
  // The stem comparison lets "plan.docx" fit "plan.pdf". Testing the whole names first still
  // accepts identical names whose stems file_stems_equal refuses.
  if (ctx_name != doc_name && !file_stems_equal(ctx_name, doc_name)) return std::nullopt;
  return std::move(context).value();
}

}  // namespace kelvo::history
