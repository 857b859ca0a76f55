// What a record holds in memory, as the caches' byte bounds count it: the value itself,
// each heap block its fields own, and nothing for what lives inside the value.
#include "base/record_kit/record_memory.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {
namespace {

struct Inner {
  std::string name;
  std::optional<std::string> note;
};

// Has a field for each way of holding data: a plain number that owns no heap, then a vector, a
// map, a box and a JSON value, which the first test fills one after another.
struct Outer {
  uint64_t id = 0;
  std::vector<Inner> items;
  std::map<std::string, Inner> by_key;
  kit::OptionalBox<Inner> boxed;
  nlohmann::json extra;
};

}  // namespace
}  // namespace kelvo

namespace kelvo::kit {
// The specialisations stand in the template's own namespace and ahead of the tests, since each
// must be declared before a use that would instantiate the primary template.
template <>
struct RecordSpec<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{field("name", &Inner::name), field("note", &Inner::note)};
};
template <>
struct RecordSpec<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields = std::tuple{field("id", &Outer::id), field("items", &Outer::items),
                                            field("byKey", &Outer::by_key), field("boxed", &Outer::boxed),
                                            field("extra", &Outer::extra)};
};
}  // namespace kelvo::kit

namespace kelvo {
namespace {

TEST(RecordMemory, CountsWhatTheFieldsOwnOnTheHeap) {
  EXPECT_EQ(kit::owned_bytes(std::string("short")), 0u) << "within the small-string buffer";
  const std::string long_text(1000, 'x');
  EXPECT_GE(kit::owned_bytes(long_text), 1001u);
  // 1001 plus the spare room is capacity + 1, so the upper bound allows one buffer with its
  // terminator and one block overhead, and no second block.
  EXPECT_LE(kit::owned_bytes(long_text), 1001u + long_text.capacity() - long_text.size() + kit::kHeapBlockOverhead);

  Outer empty;
  EXPECT_EQ(kit::memory_bytes(empty), sizeof(Outer)) << "an empty record owns nothing";

  Outer full;
  full.items.resize(10);
  for (auto& item : full.items) item.name = long_text;
  const size_t with_items = kit::memory_bytes(full);
  // Ten Inner values in the vector's block, then ten separate buffers of 1000 characters and a
  // terminator, 10010 bytes. Overhead and spare capacity may come on top.
  EXPECT_GE(with_items, sizeof(Outer) + 10 * sizeof(Inner) + 10 * 1001);

  // The optional's string object already lies inside Inner and was counted with the vector's
  // block, so only its 1001-byte buffer is new.
  full.items[0].note = long_text;
  EXPECT_GE(kit::memory_bytes(full), with_items + 1001) << "an optional's held value counts";
  // Taken afresh before each step, so that growth from one field can't hide another that goes
  // uncounted.
  const size_t before_map = kit::memory_bytes(full);
  full.by_key[long_text] = Inner{long_text, std::nullopt};
  EXPECT_GE(kit::memory_bytes(full), before_map + 2 * 1001 + sizeof(Inner)) << "a map's key and value count";
  const size_t before_box = kit::memory_bytes(full);
  full.boxed = Inner{long_text, std::nullopt};
  EXPECT_GE(kit::memory_bytes(full), before_box + sizeof(Inner) + 1001) << "a box holds its value out of line";
  const size_t before_json = kit::memory_bytes(full);
  full.extra = nlohmann::json{{"k", long_text}, {"list", {1, 2, 3}}};
  EXPECT_GE(kit::memory_bytes(full), before_json + 1001 + 3 * sizeof(nlohmann::json));
}


// The walk as it was first written: every member through items(), each key copied and
// measured as the copy.
size_t json_bytes_by_copies(const nlohmann::json& j) {
  // A capacity up to 15 is taken as stored inside the string and costs 0; a capacity of 16 costs
  // 16 + 1 for the terminator, plus the block overhead.
  const auto text = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 + kit::kHeapBlockOverhead : 0; };
  size_t bytes = 0;
  if (j.is_string()) {
    // A json value holds its string by pointer, so the string object is a heap block too. Reading
    // by reference keeps the value's real capacity in the count.
    bytes += sizeof(std::string) + kit::kHeapBlockOverhead + text(j.get_ref<const std::string&>());
  } else if (j.is_array()) {
    bytes += sizeof(nlohmann::json::array_t) + 2 * kit::kHeapBlockOverhead;
    for (const auto& item : j) bytes += sizeof(nlohmann::json) + json_bytes_by_copies(item);
  } else if (j.is_object()) {
    bytes += sizeof(nlohmann::json::object_t) + kit::kHeapBlockOverhead;
    for (const auto& [key, item] : j.items()) {
      bytes += sizeof(std::string) + sizeof(nlohmann::json) + kit::kMapNodeOverhead + kit::kHeapBlockOverhead;
      // The copy sheds spare room: a key of 20 characters reserved to 200 counts as 20 + 1 plus
      // overhead, not 200 + 1.
      bytes += text(std::string(key)) + json_bytes_by_copies(item);
    }
  } else if (j.is_binary()) {
    bytes += sizeof(nlohmann::json::binary_t) + 2 * kit::kHeapBlockOverhead + j.get_binary().size();
  }
  // Null, numbers and booleans match no branch and yield 0: they live inside the json value, whose
  // size the container around it is charged for.
  return bytes;
}

TEST(RecordMemory, AJsonValueCountsAsItsMembersWereCountedThroughCopiesOfTheirKeys) {
  std::string roomy_key(20, 'k');
  roomy_key.reserve(200);  // a key with spare room counts as the key alone
  nlohmann::json roomy = nlohmann::json::object();
  roomy[std::move(roomy_key)] = "v";
  const std::string long_text(300, 'x');
  const struct {
    const char* what;
    nlohmann::json value;
  } cases[] = {
      {"null", nullptr},
      {"a number", 1.5},
      {"a short string", "abc"},
      {"a long string", long_text},
      {"an empty object", nlohmann::json::object()},
      {"an empty list", nlohmann::json::array()},
      {"keys within and beyond the small buffer (15, 16 bytes)",
       nlohmann::json{{std::string(15, 'a'), 1}, {std::string(16, 'b'), long_text}, {"", nullptr}}},
      {"a key given spare room", roomy},
      {"lists and objects inside each other",
       nlohmann::json{{"kind", "layered_document_hint"},
                      {"layers", {{{"name", long_text}, {"opacity", 0.5}}, {{"a very long layer key name", true}}}},
                      {"ids", {1, 2, 3, "four", nlohmann::json::array({nlohmann::json::object()})}}}},
      {"binary", nlohmann::json::binary({1, 2, 3, 4})},
  };
  for (const auto& c : cases) {
    // The two walks must agree to the byte, and neither counts the size of the outermost value
    // itself.
    EXPECT_EQ(kit::owned_bytes(c.value), json_bytes_by_copies(c.value)) << c.what;
  }
}
}  // namespace
}  // namespace kelvo
