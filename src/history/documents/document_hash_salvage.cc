/*
 * Runs damaged JSON through an event parser instead of building a tree, so whatever was read
 * before a fault still counts. The collector keeps one frame for each open object and adds a pair
 * to the shared map as soon as a frame holds both strings. A text of lines gets a new collector
 * for each line but one map, so a fault ends only its own line and earlier lines win.
 */
#include "history/documents/document_hash_salvage.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "history/chunks/chunk_address.h"

namespace kelvo::history {
namespace {

// Follows the parse's events, keeping for each open object the two members wanted.
class HashCollector {
 public:
  using json = nlohmann::json;
  explicit HashCollector(std::map<std::string, std::string>& found) : found_(found) {}

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(json::number_integer_t) { return value(); }
  bool number_unsigned(json::number_unsigned_t) { return value(); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(); }
  bool binary(json::binary_t&) { return value(); }
  bool string(json::string_t& text) {
    // The string must be a direct member of the innermost object: in `"id": ["x"]` the array
    // pushes false onto open_, so "x" is passed over.
    if (!objects_.empty() && open_.back() && depth_of_key_ == open_.size()) {
      Frame& frame = objects_.back();
      if (key_ == "id") frame.id = text;
      if (key_ == "contentHash") frame.hash = text;
      // Checked at each string, not in end_object, so an object cut off before its closing brace
      // still gives its pair, in whichever order the two members came.
      if (frame.id && frame.hash) {
        std::string hash = ascii_lower(trim_unicode_whitespace(*frame.hash));
        // An invalid hash takes no place in the map, so a later object with the same id can still
        // supply a valid one.
        if (is_valid_chunk_hash(hash)) found_.emplace(*frame.id, std::move(hash));
      }
    }
    return value();
  }
  bool start_object(std::size_t) {
    objects_.emplace_back();
    open_.push_back(true);
    return true;
  }
  bool end_object() {
    if (!objects_.empty()) objects_.pop_back();
    if (!open_.empty()) open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(false);
    return true;
  }
  bool end_array() {
    if (!open_.empty()) open_.pop_back();
    return true;
  }
  bool key(json::string_t& name) {
    key_ = name;
    depth_of_key_ = open_.size();
    return true;
  }
  // Returning false ends the parse without an exception; found_ keeps its entries.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    std::optional<std::string> id;
    std::optional<std::string> hash;
  };
  // A member's value read: the key it was under no longer applies.
  bool value() {
    depth_of_key_ = SIZE_MAX;
    return true;
  }

  std::map<std::string, std::string>& found_;
  std::vector<Frame> objects_;
  // Its back tells whether objects_.back() is the innermost container or merely encloses an open
  // array.
  std::vector<bool> open_;  // for each open container: whether it is an object
  std::string key_;
  size_t depth_of_key_ = SIZE_MAX;
};

void collect(std::string_view text, std::map<std::string, std::string>& found) {
  if (text.empty()) return;
  HashCollector collector(found);
  try {
    (void)nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &collector,
                                    nlohmann::json::input_format_t::json, false);
  } catch (const std::exception&) {
    // What was read before the fault is kept.
  }
}

}  // namespace

std::map<std::string, std::string> content_hashes_in_text(std::string_view text, bool lines) {
  std::map<std::string, std::string> found;
  if (!lines) {
    collect(text, found);
    return found;
  }
  while (!text.empty()) {
    const size_t end = text.find('\n');
    collect(text.substr(0, end), found);
    // Must come before the remove_prefix: npos + 1 wraps to 0, and the last line would be read
    // forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return found;
}

}  // namespace kelvo::history
