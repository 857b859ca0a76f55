/*
 * Writes and reads the line at the head of a manifest that carries the queue's progress: a fixed
 * head, the seen number, a tab and an optional first waiting number. A line that breaks this form
 * yields no mark at all, not a partial one.
 */
#include "os/folders/queue_progress_mark.h"

#include <charconv>

namespace kelvo {

namespace {

constexpr std::string_view kHead = "#queue\t";

std::optional<uint64_t> number_of(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars() stops at the first character that is not a digit, so the end is compared too:
  // "12x" is refused, as is a number beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string queue_progress_line(const QueueProgressMark& mark) {
  std::string line(kHead);
  line += std::to_string(mark.seen);
  line += '\t';
  // With 7 seen and 5 waiting the line is "#queue\t7\t5\n"; with none waiting it is
  // "#queue\t7\t\n", keeping the tab the parser insists on.
  if (mark.first_waiting) line += std::to_string(*mark.first_waiting);
  line += '\n';
  return line;
}

std::optional<QueueProgressMark> queue_progress_of_manifest(std::string_view text) {
  if (!text.starts_with(kHead)) return std::nullopt;
  text.remove_prefix(kHead.size());
  const size_t end = text.find('\n');
  // Without a newline, end is npos and the whole rest is taken as the line.
  std::string_view line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const auto seen = number_of(line.substr(0, tab));
  if (!seen) return std::nullopt;
  QueueProgressMark mark{*seen, std::nullopt};
  const std::string_view waiting = line.substr(tab + 1);
  if (!waiting.empty()) {
    mark.first_waiting = number_of(waiting);
    if (!mark.first_waiting) return std::nullopt;
  }
  return mark;
}

}  // namespace kelvo
