#include "base/front_vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/record_kit/load_limits.h"
#include "base/record_kit/record_io.h"
#include "base/record_kit/record_memory.h"

namespace kelvo {
namespace {

// Counts the moves and copies made of its values.
struct Counted {
  static inline size_t moves = 0;
  std::string text;
  Counted() = default;
  explicit Counted(std::string t) : text(std::move(t)) {}
  Counted(const Counted& other) : text(other.text) { ++moves; }
  Counted(Counted&& other) noexcept : text(std::move(other.text)) { ++moves; }
  Counted& operator=(const Counted& other) {
    text = other.text;
    ++moves;
    return *this;
  }
  Counted& operator=(Counted&& other) noexcept {
    text = std::move(other.text);
    ++moves;
    return *this;
  }
  bool operator==(const Counted& other) const { return text == other.text; }
};

std::vector<std::string> texts(const FrontVector<std::string>& v) { return std::vector<std::string>(v.begin(), v.end()); }

// The same random edits on a FrontVector and a std::vector leave the same elements,
// whatever their place: front, middle, back, single or ranges.
TEST(FrontVectorTest, EveryEditLeavesWhatTheSameEditOnAVectorLeaves) {
  std::mt19937 random(92);
  FrontVector<std::string> front;
  std::vector<std::string> plain;
  for (int step = 0; step < 20000; ++step) {
    const std::string value = "v" + std::to_string(step);
    const size_t at = plain.empty() ? 0 : random() % (plain.size() + 1);
    switch (random() % 12) {
      case 0:
      case 1:
      case 2:
        front.insert(front.begin(), value);
        plain.insert(plain.begin(), value);
        break;
      case 3:
        front.push_back(value);
        plain.push_back(value);
        break;
      case 4:
        front.insert(front.begin() + static_cast<std::ptrdiff_t>(at), value);
        plain.insert(plain.begin() + static_cast<std::ptrdiff_t>(at), value);
        break;
      case 5: {
        const std::vector<std::string> run = {value + "a", value + "b", value + "c"};
        const size_t where = random() % 2 == 0 ? 0 : at;
        front.insert(front.begin() + static_cast<std::ptrdiff_t>(where), run.begin(), run.end());
        plain.insert(plain.begin() + static_cast<std::ptrdiff_t>(where), run.begin(), run.end());
        break;
      }
      case 6:
        if (!plain.empty()) {
          front.erase(front.begin());
          plain.erase(plain.begin());
        }
        break;
      case 7:
        if (at < plain.size()) {
          front.erase(front.begin() + static_cast<std::ptrdiff_t>(at));
          plain.erase(plain.begin() + static_cast<std::ptrdiff_t>(at));
        }
        break;
      case 8: {
        const size_t count = std::min<size_t>(plain.size(), random() % 5);
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(count));
        plain.erase(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(count));
        break;
      }
      case 9:
        if (!plain.empty()) {
          front.pop_back();
          plain.pop_back();
        }
        break;
      case 10: {
        // The element inserted is one of the list's own.
        if (!plain.empty()) {
          const size_t from = random() % plain.size();
          front.insert(front.begin(), front[from]);
          plain.insert(plain.begin(), plain[from]);
        }
        break;
      }
      default:
        if (random() % 50 == 0) {
          FrontVector<std::string> copy = front;
          front = std::move(copy);
        }
        break;
    }
    ASSERT_EQ(front.size(), plain.size()) << "step " << step;
    if (step % 500 == 0) {
      ASSERT_EQ(texts(front), plain) << "step " << step;
      if (!plain.empty()) {
        EXPECT_EQ(front.front(), plain.front());
        EXPECT_EQ(front.back(), plain.back());
        EXPECT_EQ(&front[0], front.data());
        const std::span<const std::string> view(front);
        EXPECT_EQ(view.size(), plain.size());
        EXPECT_EQ(view.back(), plain.back());
      }
    }
  }
  EXPECT_EQ(texts(front), plain);
  EXPECT_EQ(std::vector<std::string>(std::move(front)), plain);
}

// Inserting at the front of a long list moves a bounded number of elements a time, where a
// std::vector moves all of them each time.
TEST(FrontVectorTest, InsertsAtTheFrontDoNotMoveEveryElementEachTime) {
  constexpr size_t kLong = 40000;
  constexpr size_t kInserts = 200;
  FrontVector<Counted> list;
  list.reserve(kLong);
  for (size_t i = 0; i < kLong; ++i) list.emplace_back("old" + std::to_string(i));
  Counted::moves = 0;
  for (size_t i = 0; i < kInserts; ++i) list.insert(list.begin(), Counted("new" + std::to_string(i)));
  // One room made (the list once, spare room for a sixteenth), then a move a time.
  EXPECT_LE(Counted::moves, kLong + kLong / 16 + 3 * kInserts);
  ASSERT_EQ(list.size(), kLong + kInserts);
  EXPECT_EQ(list.front().text, "new199");
  EXPECT_EQ(list[kInserts].text, "old0");
  EXPECT_EQ(list.back().text, "old39999");
  Counted::moves = 0;
  for (size_t i = 0; i < 1000; ++i) list.insert(list.begin(), Counted("more" + std::to_string(i)));
  EXPECT_LE(Counted::moves, 3 * 1000u);  // the room made before is enough
}

// A list read into an exact block keeps near that block when it grows at either end: a
// new block holds what is asked and about a sixteenth more, never the double.
TEST(FrontVectorTest, ANewBlockHoldsWhatIsAskedNotTheDouble) {
  constexpr size_t kSize = 1000;
  constexpr size_t kNear = kSize + kSize / 16 + 8;
  struct Case {
    const char* what;
    void (*edit)(FrontVector<std::string>&);
  };
  const Case cases[] = {
      {"one inserted first", [](FrontVector<std::string>& v) { v.insert(v.begin(), "new"); }},
      {"a run inserted first",
       [](FrontVector<std::string>& v) {
         const std::vector<std::string> run(40, "run");
         v.insert(v.begin(), run.begin(), run.end());
       }},
      {"the last dropped, one inserted first",
       [](FrontVector<std::string>& v) {
         v.pop_back();
         v.insert(v.begin(), "new");
       }},
      {"the first dropped, room after the last made, one appended",
       [](FrontVector<std::string>& v) {
         v.erase(v.begin());
         v.make_back_room(1);
         v.push_back("new");
       }},
  };
  for (const Case& c : cases) {
    std::vector<std::string> exact(kSize, "v");
    exact.shrink_to_fit();
    FrontVector<std::string> v(std::move(exact));
    ASSERT_EQ(v.capacity(), kSize);
    c.edit(v);
    EXPECT_LE(v.capacity(), kNear + 40) << c.what;
    EXPECT_GE(v.capacity(), v.size() + v.front_room()) << c.what;
  }
  // Room made after the last, again and again: near the size each time, and the spare
  // room before the first given back with each new block.
  FrontVector<std::string> v(std::vector<std::string>(kSize, "v"));
  for (size_t save = 0; save < 3 * kSize; ++save) {
    v.erase(v.begin());
    v.make_back_room(1);
    v.push_back("s" + std::to_string(save));
    ASSERT_LE(v.capacity(), kNear + 1) << "save " << save;
  }
  EXPECT_EQ(v.size(), kSize);
  EXPECT_EQ(v.back(), "s" + std::to_string(3 * kSize - 1));
  // A reserve past the block takes a block of what it asks, without the spare room.
  v.erase(v.begin(), v.begin() + 10);
  v.reserve(2 * kSize);
  EXPECT_EQ(v.front_room(), 0u);
  EXPECT_EQ(v.capacity(), 2 * kSize);
  EXPECT_EQ(v.front(), "s" + std::to_string(2 * kSize + 10));
}

// An element erased at the front leaves nothing it owned in the spare slot it leaves:
// a long string's block is freed, not kept by the empty string assigned over it.
TEST(FrontVectorTest, ErasingAtTheFrontFreesWhatTheElementsOwned) {
  const size_t empty_capacity = std::string().capacity();
  FrontVector<std::string> v;
  for (int i = 0; i < 10; ++i) v.push_back(std::string(1000, static_cast<char>('a' + i)));
  v.erase(v.begin(), v.begin() + 3);
  v.erase(v.begin());
  ASSERT_EQ(v.front_room(), 4u);
  ASSERT_EQ(v.front(), std::string(1000, 'e'));
  // The spare slots lie right before the first element, in the list's block.
  for (size_t k = 1; k <= v.front_room(); ++k) {
    EXPECT_EQ((v.data() - k)->capacity(), empty_capacity) << "spare slot " << k;
    EXPECT_TRUE((v.data() - k)->empty()) << "spare slot " << k;
  }
}

struct Listed {
  std::string name;
  FrontVector<std::string> items;
  bool operator==(const Listed&) const = default;
};
struct ListedPlain {
  std::string name;
  std::vector<std::string> items;
};

}  // namespace
}  // namespace kelvo

namespace kelvo::kit {
template <>
struct RecordSpec<Listed> {
  using R = Listed;
  static constexpr std::string_view name = "Listed";
  static constexpr auto fields = std::tuple{
      field("name", &R::name).required(),
      field("items", &R::items).required().keep_last(3).cut_to(4),
  };
};
template <>
struct RecordSpec<ListedPlain> {
  using R = ListedPlain;
  static constexpr std::string_view name = "ListedPlain";
  static constexpr auto fields = std::tuple{
      field("name", &R::name).required(),
      field("items", &R::items).required().keep_last(3).cut_to(4),
  };
};
}  // namespace kelvo::kit

namespace kelvo {
namespace {

// The record kit reads, writes and limits a FrontVector field as it does a std::vector one,
// also after inserts at the front left spare room.
TEST(FrontVectorTest, TheRecordKitTreatsItAsTheListItHolds) {
  Listed listed{"n", {"bb", "cc"}};
  listed.items.insert(listed.items.begin(), "aa");
  listed.items.insert(listed.items.begin(), "zz");
  ListedPlain plain{"n", {"zz", "aa", "bb", "cc"}};
  EXPECT_EQ(kit::to_json_compact(listed), kit::to_json_compact(plain));
  EXPECT_EQ(kit::to_json_pretty(listed), kit::to_json_pretty(plain));

  const std::string stored = R"({"name":"n","items":["one","twotwo","three","four"]})";
  auto front = kit::read_json_text<Listed>(stored);
  auto vector = kit::read_json_text<ListedPlain>(stored);
  ASSERT_TRUE(front.ok());
  ASSERT_TRUE(vector.ok());
  EXPECT_EQ(kit::to_json_compact(*front), kit::to_json_compact(*vector));
  EXPECT_EQ(texts(front->items), vector->items);
  EXPECT_GE(kit::owned_bytes(listed), listed.items.capacity() * sizeof(std::string));
}

}  // namespace
}  // namespace kelvo
