/*
 * Gives the document routes one shared reading of plug-in texts and of time. The text checks and
 * name functions are pure, while the freshness functions take their time from the state's clock
 * service. Loading the fresh context joins the two sides of storage and clock: it reads the
 * record, judges its opening stamp and removes it once expired, so it is not a pure read.
 */
#include "host_bridge/host_request_helpers.h"

#include <cctype>
#include <chrono>

#include "base/relative_path.h"
#include "base/text.h"
#include "base/utf8.h"
#include "history/opened_copies/open_context.h"

namespace kelvo {

namespace {

// The bytes of the UTF-8 character at the start of `text`: 1 for ASCII and for a byte
// that begins no valid sequence.
size_t utf8_sequence_length(std::string_view text) {
  const unsigned char lead = static_cast<unsigned char>(text[0]);
  size_t n = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 1;
  // A character cut short by the end of the text counts as one byte, which keeps the loop below
  // inside the view.
  if (n == 1 || text.size() < n) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

Status check_host_text(std::string_view text) {
  if (has_control_character(text)) return failure("invalid_input");
  return {};
}

Status check_host_file_name(std::string_view file_name) {
  // The control character test comes first, so a name failing both checks reports "invalid_input".
  if (has_control_character(file_name)) return failure("invalid_input");
  if (!relative_path_is_safe(file_name)) return failure("invalid_path");
  return {};
}

bool is_truthy_text(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

bool parse_truthy_text(const std::optional<std::string>& text) {
  if (!text) return false;
  const std::string_view trimmed = trim_unicode_whitespace(*text);
  return !trimmed.empty() && is_truthy_text(trimmed);
}

// Trimming happens after the cut, so a last piece made of blanks gives "" and not the piece before
// it: "a/ " gives "".
std::string host_path_base_name(std::string_view path) {
  size_t end = path.size();
  while (end > 0) {
    while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
    if (end == 0) break;
    size_t begin = end;
    while (begin > 0 && path[begin - 1] != '/' && path[begin - 1] != '\\') --begin;
    return std::string(trim_unicode_whitespace(path.substr(begin, end - begin)));
  }
  return {};
}

// For example "é poster (1).psd" first becomes "__poster__1_.psd", the two-byte "é" giving one
// "_", and then "poster__1_.psd" once the ends are stripped.
std::string file_name_token(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t width = 1;
    if (c >= 0x80) {
      // One "_" for a whole character of several bytes (an invalid byte alone).
      width = utf8_sequence_length(text.substr(i));
    }
    const bool kept = c < 0x80 && (std::isalnum(c) || c == '-' || c == '.' || c == '_');
    out.push_back(kept ? static_cast<char>(c) : '_');
    i += width;
  }
  const size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "_";
  const size_t last = out.find_last_not_of('_');
  out = out.substr(first, last - first + 1);
  // The text is pure ASCII by now, so cutting at 64 bytes splits no character.
  if (out.size() > 64) out.resize(64);
  return out;
}

std::optional<uint64_t> host_now_ms(const AppState& state) {
  const auto now = state.services->clock->wall_now();
  // A negative count cast to unsigned would turn into an enormous time.
  if (now < std::chrono::system_clock::time_point{}) return std::nullopt;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

bool host_record_fresh(const AppState& state, uint64_t stamp_ms) {
  const auto now = host_now_ms(state);
  if (!now) return true;
  // The subtraction is unsigned, so a stamp ahead of the clock would wrap to a huge age and look
  // expired without this test.
  const uint64_t age = *now > stamp_ms ? *now - stamp_ms : 0;
  return age <= history::kOpenContextFreshMs;
}

std::optional<history::OpenContext> open_context_load_fresh(const AppState& state) {
  auto loaded = history::open_context_load(state);
  // A load failure clears nothing; only a context that was read and found expired is removed.
  if (!loaded.ok()) return std::nullopt;
  if (!host_record_fresh(state, loaded->opened_at_ms)) {
    (void)history::open_context_clear(state);
    return std::nullopt;
  }
  return std::move(loaded).value();
}

bool context_names_document(const history::OpenContext& context) {
  return !trim_unicode_whitespace(context.drive_id).empty() && !trim_unicode_whitespace(context.file_name).empty();
}

}  // namespace kelvo
