// ValueSource: reads records out of an already parsed JSON value (command arguments).
//
// It offers the same calls as TextSource, so every record reader works on both.
// Object members are visited in ascending byte order of their keys (the order the
// parsed value keeps), failure messages carry no position, and a positional record
// with too many elements fails as "invalid length N, expected fewer elements in array".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

#include "base/record_kit/read_error.h"
#include "base/record_kit/text_source.h"  // Kind

namespace kelvo::kit {

struct FieldFaults;

class ValueSource {
 public:
  explicit ValueSource(const nlohmann::json& root) : cur_(&root) {}

  Kind peek() const;
  bool try_null() { return cur_->is_null(); }

  void begin_object();
  bool next_key(bool& first, std::string_view& key);
  void enter_value() {}

  void begin_array();
  bool next_element(bool& first);
  void finish_positional(bool& first, size_t fields);

  void read_string(std::string& out, std::string_view expected);
  std::string_view read_string_view(std::string& scratch, std::string_view expected);
  bool read_bool(std::string_view expected);
  uint64_t read_unsigned(uint64_t max, std::string_view expected);
  int64_t read_signed(int64_t min, int64_t max, std::string_view expected);
  double read_double(std::string_view expected);
  void read_free(nlohmann::json& out) { out = *cur_; }
  void skip_value() {}
  void finish() {}

  // Tolerant reading, as TextSource's.
  void collect_field_faults(FieldFaults* faults) { faults_ = faults; }
  FieldFaults* field_faults() const { return faults_; }
  struct Mark {
    const nlohmann::json* at;
    size_t depth;
  };
  Mark mark() const { return {cur_, stack_.size()}; }
  void rewind(const Mark& m) {
    cur_ = m.at;
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(m.depth), stack_.end());
  }

  [[noreturn]] void fail(const std::string& message) const { throw ReadError{message}; }
  [[noreturn]] void fail_at_next(const std::string& message) const { throw ReadError{message}; }
  [[noreturn]] void fail_type(std::string_view expected) const;
  static constexpr bool kHasPositions = false;

 private:
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator it;
    bool started;
  };
  static constexpr size_t kMaxDepth = 128;
  const nlohmann::json* cur_;
  std::vector<Frame> stack_;
  FieldFaults* faults_ = nullptr;
};

}  // namespace kelvo::kit
