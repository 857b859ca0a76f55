#include "cloud_files/queue_entry.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/record_kit/load_limits.h"
#include "base/record_kit/record_io.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kelvo::cloud_files {

namespace {

constexpr std::array<std::string_view, 5> kKnownTypes = {"download", "warmup", "create", "modify", "delete"};

// The shortest decimal text without exponent that reads back as `value`.
std::string decimal_text(double value) {
  std::array<char, 400> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return kit::format_double(value);
  return std::string(buf.data(), end);
}

void append_member(std::string& key, const std::optional<std::string>& member) {
  key.push_back('|');
  if (member) key.append(*member);
}

}  // namespace

Result<QueueEntry, std::string> queue_entry_parse(std::string_view text) {
  return kit::read_json_text<QueueEntry>(text);
}

Result<QueueListParse, std::string> queue_list_parse(std::string_view bytes) {
  QueueListParse out;
  try {
    kit::TextSource src(bytes);
    if (src.peek() != kit::Kind::array) src.fail_type("a sequence");
    src.begin_array();
    bool first = true;
    size_t index = 0;
    while (src.next_element(first)) {
      const kit::TextSource::Mark at = src.mark();
      QueueEntry entry;
      try {
        kit::read_value(src, entry);
        out.entries.push_back(std::move(entry));
      } catch (kit::ReadError& e) {
        // Only this element is refused: read past it again, checking its grammar (a
        // fault there is a fault of the whole text).
        src.rewind(at);
        src.skip_value();
        out.dropped.push_back("element " + std::to_string(index) + ": " + e.message);
      }
      ++index;
    }
    src.finish();
  } catch (kit::ReadError& e) {
    return failure(std::move(e.message));
  }
  return out;
}

void queue_list_serialize(const std::vector<QueueEntry>& entries, std::string& out) {
  kit::append_json(out, entries, kit::JsonStyle::pretty);
}

void queue_entry_bound(QueueEntry& entry) {
  kit::apply_load_limits(entry);
  if (entry.attempts > kEntryMaxAttempts) entry.attempts = kEntryMaxAttempts;
}

void queue_sort_by_sequence(std::vector<QueueEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const QueueEntry& a, const QueueEntry& b) { return entry_order(a) < entry_order(b); });
}

bool is_known_entry_type(std::string_view type) {
  for (std::string_view known : kKnownTypes) {
    if (type == known) return true;
  }
  return false;
}

std::string queue_work_key(const QueueEntry& entry) {
  std::string key = entry.type;
  key.push_back('\0');
  key.append(entry.domain_id);
  key.push_back('\0');
  key.append(entry.item_id);
  if (entry.type == "modify") {
    const bool has_contents = entry.contents_path && !is_blank(*entry.contents_path);
    if (has_contents) {
      key.append("\0write-back\0", 12);
      key.append(entry.target_path.value_or(""));
      key.push_back('\0');
      key.append(*entry.contents_path);
    } else {
      key.append("\0rename\0", 8);
      key.append(entry.target_path.value_or(""));
      key.push_back('\0');
      key.append(entry.previous_path.value_or(""));
    }
  }
  // A change made again later (a file renamed back and then the same way once more, an
  // item deleted at another place) is other work than the one still waiting: the
  // moment it was made tells them apart. Only a record taken twice is the same change.
  // Fetches of one item stay one, whenever they were asked for.
  if (entry.sequence && entry.type != "download" && entry.type != "warmup") {
    key.append("\0seq\0", 5);
    key.append(std::to_string(*entry.sequence));
  }
  return key;
}

std::string queue_entry_key(const QueueEntry& entry) {
  std::string key = entry.type;
  key.push_back('|');
  key.append(entry.domain_id);
  key.push_back('|');
  key.append(entry.item_id);
  key.push_back('|');
  key.append(decimal_text(entry.timestamp));
  append_member(key, entry.target_path);
  append_member(key, entry.previous_path);
  append_member(key, entry.contents_path);
  append_member(key, entry.parent_item_id);
  key.push_back('|');
  if (entry.sequence) key.append(std::to_string(*entry.sequence));
  return key;
}

}  // namespace kelvo::cloud_files
