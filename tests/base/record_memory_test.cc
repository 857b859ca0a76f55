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
  EXPECT_LE(kit::owned_bytes(long_text), 1001u + long_text.capacity() - long_text.size() + kit::kHeapBlockOverhead);

  Outer empty;
  EXPECT_EQ(kit::memory_bytes(empty), sizeof(Outer)) << "an empty record owns nothing";

  Outer full;
  full.items.resize(10);
  for (auto& item : full.items) item.name = long_text;
  const size_t with_items = kit::memory_bytes(full);
  EXPECT_GE(with_items, sizeof(Outer) + 10 * sizeof(Inner) + 10 * 1001);

  full.items[0].note = long_text;
  EXPECT_GE(kit::memory_bytes(full), with_items + 1001) << "an optional's held value counts";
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

}  // namespace
}  // namespace kelvo
