/*
 * Walks a parsed JSON tree with a stack of frames, one per open container, while cur_ points at
 * the value the next read takes. The begin calls push a frame; next_key and next_element advance
 * it and aim cur_ at a child. When the children run out, they pop the frame and put cur_ back on
 * the container. Reads check the type and leave cur_ in place; a mismatch or a value out of range
 * throws ReadError.
 */
#include "base/record_kit/value_source.h"

namespace kelvo::kit {

namespace {

std::string describe(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object: return "map";
    case T::array: return "sequence";
    case T::string: return describe_string(v.get_ref<const std::string&>());
    case T::boolean: return describe_bool(v.get<bool>());
    case T::number_unsigned: return describe_unsigned(v.get<uint64_t>());
    case T::number_integer: return describe_signed(v.get<int64_t>());
    case T::number_float: return describe_double(v.get<double>());
    default: return "null";
  }
}

}  // namespace

Kind ValueSource::peek() const {
  using T = nlohmann::json::value_t;
  switch (cur_->type()) {
    case T::object: return Kind::object;
    case T::array: return Kind::array;
    case T::string: return Kind::string;
    case T::boolean: return Kind::boolean;
    case T::number_unsigned:
    case T::number_integer:
    case T::number_float: return Kind::number;
    default: return Kind::null;
  }
}

void ValueSource::fail_type(std::string_view expected) const {
  fail(invalid_type(describe(*cur_), expected));
}

void ValueSource::begin_object() {
  // With 126 containers open the sum is 127 and one more fits; with 127 open it is 128 and fails.
  if (stack_.size() + 1 >= kMaxDepth) fail("recursion limit exceeded");
  stack_.push_back({cur_, cur_->begin(), false});
}

bool ValueSource::next_key(bool& first, std::string_view& key) {
  first = false;
  Frame& f = stack_.back();
  // The first call must deliver the element at begin(), so the iterator advances only from the
  // second call on.
  if (f.started) ++f.it;
  f.started = true;
  if (f.it == f.container->end()) {
    // f refers into stack_, so its container is taken before pop_back destroys the frame.
    cur_ = f.container;
    stack_.pop_back();
    return false;
  }
  key = f.it.key();
  cur_ = &f.it.value();
  return true;
}

void ValueSource::begin_array() { begin_object(); }

bool ValueSource::next_element(bool& first) {
  first = false;
  Frame& f = stack_.back();
  if (f.started) ++f.it;
  f.started = true;
  if (f.it == f.container->end()) {
    cur_ = f.container;
    stack_.pop_back();
    return false;
  }
  cur_ = &*f.it;
  return true;
}

// Needs the array's own frame on top, so it must not follow a next_element that returned false.
// After two reads of a three-element array, next stands on the third element and this fails with
// length 3; otherwise the last call pops the frame.
void ValueSource::finish_positional(bool& first, size_t /*fields*/) {
  Frame& f = stack_.back();
  auto next = f.it;
  if (f.started) ++next;
  if (next != f.container->end()) {
    fail(invalid_length(f.container->size(), "fewer elements in array"));
  }
  next_element(first);
}

void ValueSource::read_string(std::string& out, std::string_view expected) {
  if (!cur_->is_string()) fail_type(expected);
  out = cur_->get_ref<const std::string&>();
}

std::string_view ValueSource::read_string_view(std::string& /*scratch*/,
                                               std::string_view expected) {
  if (!cur_->is_string()) fail_type(expected);
  // The view points into the JSON tree and lasts only while that string is unchanged.
  return cur_->get_ref<const std::string&>();
}

bool ValueSource::read_bool(std::string_view expected) {
  if (!cur_->is_boolean()) fail_type(expected);
  return cur_->get<bool>();
}

uint64_t ValueSource::read_unsigned(uint64_t max, std::string_view expected) {
  // is_number_integer() also holds for unsigned values, so this test comes first; otherwise 2^63
  // would turn negative as int64_t and be refused under any max.
  if (cur_->is_number_unsigned()) {
    uint64_t u = cur_->get<uint64_t>();
    if (u > max) fail(invalid_value(describe_unsigned(u), expected));
    return u;
  }
  if (cur_->is_number_integer()) {
    int64_t i = cur_->get<int64_t>();
    if (i < 0 || static_cast<uint64_t>(i) > max) fail(invalid_value(describe_signed(i), expected));
    return static_cast<uint64_t>(i);
  }
  fail_type(expected);
}

int64_t ValueSource::read_signed(int64_t min, int64_t max, std::string_view expected) {
  if (cur_->is_number_unsigned()) {
    uint64_t u = cur_->get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) fail(invalid_value(describe_unsigned(u), expected));
    return static_cast<int64_t>(u);
  }
  if (cur_->is_number_integer()) {
    int64_t i = cur_->get<int64_t>();
    if (i < min || i > max) fail(invalid_value(describe_signed(i), expected));
    return i;
  }
  fail_type(expected);
}

double ValueSource::read_double(std::string_view expected) {
  if (!cur_->is_number()) fail_type(expected);
  return cur_->get<double>();
}

}  // namespace kelvo::kit
