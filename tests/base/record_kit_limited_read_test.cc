// Reading and limiting in one go (read_json_text_into_limited) against reading, then
// limiting (apply_load_limits), over generated records whose lists hold records with
// lists of their own; and keys read in any order.
#include "base/record_kit/load_limits.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "base/record_kit/optional_box.h"
#include "base/record_kit/record_io.h"

namespace kelvo {
namespace {

// The innermost record. Its name is the single required field among these three records, so one
// leaf without it fails the whole read, however deep it stands.
struct Leaf {
  std::string name;
  std::optional<std::string> label;
  bool operator==(const Leaf&) const = default;
};

// Holds leaves in each kind of container used here (list, optional, box, map, list of lists, list
// of optionals), so that limiting during the read must reach exactly the leaves that the later
// pass over the finished record reaches.
struct Twig {
  std::string id;
  std::vector<Leaf> leaves;
  std::optional<Leaf> lead;
  kit::OptionalBox<std::vector<Leaf>> spare;
  std::map<std::string, std::vector<Leaf>> groups;
  std::vector<uint32_t> counts;
  std::vector<std::string> words;
  std::vector<std::vector<Leaf>> rows;             // records the limits never reach
  std::vector<std::optional<Leaf>> maybe_leaves;   // nor these
  bool operator==(const Twig&) const = default;
};

struct Tree {
  std::string title;
  std::vector<Twig> twigs;
  std::optional<Twig> trunk;
  std::vector<Leaf> leaves;
  uint64_t age = 0;
  bool operator==(const Tree&) const = default;
};

// Edits the list in place as the on_load hook of counts: {0, 1, 2} becomes {1, 2}.
void drop_zero_counts(std::vector<uint32_t>& v) { std::erase(v, 0u); }

}  // namespace
}  // namespace kelvo

namespace kelvo::kit {
// Cuts count bytes but never split a character: "a" followed by the three-byte piece is 4 bytes,
// so a name cut to 3 keeps just "a". The label is cut before it is tested for blank, so two spaces
// and a letter end up absent.
template <>
struct RecordSpec<Leaf> {
  static constexpr std::string_view name = "Leaf";
  static constexpr auto fields = std::tuple{
      field("name", &Leaf::name).required().cut_to(3),
      field("label", &Leaf::label).when_present().cut_to(2).blank_becomes_absent(),
  };
};
// With keep_first an entry's fate is known when it arrives. With keep_last it depends on how many
// follow: of five leaves, the first two go once the fourth and fifth have come.
template <>
struct RecordSpec<Twig> {
  static constexpr std::string_view name = "Twig";
  static constexpr auto fields = std::tuple{
      field("id", &Twig::id).cut_to(4),
      field("leaves", &Twig::leaves).keep_last(3),
      field("lead", &Twig::lead).when_present(),
      field("spare", &Twig::spare).when_present().keep_first(2),
      field("groups", &Twig::groups).when_not_empty().keep_first(1),
      field("counts", &Twig::counts).on_load(&drop_zero_counts),
      field("words", &Twig::words).keep_first(2).cut_to(2),
      field("rows", &Twig::rows).keep_first(2),
      field("maybeLeaves", &Twig::maybe_leaves),
  };
};
template <>
struct RecordSpec<Tree> {
  static constexpr std::string_view name = "Tree";
  static constexpr auto fields = std::tuple{
      field("title", &Tree::title).cut_to(4),
      field("twigs", &Tree::twigs).keep_first(3),
      field("trunk", &Tree::trunk).when_present(),
      field("leaves", &Tree::leaves).keep_last(2),
      field("age", &Tree::age).when_nonzero(),
  };
};
}  // namespace kelvo::kit

namespace kelvo {
namespace {

// Builds a tree that depends on the seed alone, so the seed printed by a failed comparison is
// enough to build the same tree again.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // List lengths fall on both sides of the limits: 0 to 5 twigs against keep_first(3), and 0 to 5
  // leaves against keep_last(2).
  Tree tree() {
    Tree t;
    t.title = text();
    for (size_t n = below(6); n > 0; --n) t.twigs.push_back(twig());
    if (coin()) t.trunk = twig();
    t.leaves = leaves();
    // Zero about one time in three, which leaves the key out of the text and makes the read rely
    // on the default.
    t.age = below(3) == 0 ? 0 : rng_();
    return t;
  }

 private:
  // Gives 0 to n - 1. n must be at least 1, since n - 1 would wrap round for 0.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }
  // Pieces that the cuts meet on and beside character boundaries, and blanks.
  std::string text() {
    static const std::string_view pieces[] = {"a", "bc", " ", "\t", "\xEA\xB0\x80", "\xC3\xA9", "x\"y", "\\"};
    std::string out;
    for (size_t n = below(7); n > 0; --n) out += pieces[below(std::size(pieces))];
    return out;
  }
  Leaf leaf() {
    Leaf l;
    l.name = text();
    if (coin()) l.label = text();
    return l;
  }
  std::vector<Leaf> leaves() {
    std::vector<Leaf> out;
    for (size_t n = below(6); n > 0; --n) out.push_back(leaf());
    return out;
  }
  Twig twig() {
    Twig w;
    w.id = text();
    w.leaves = leaves();
    if (coin()) w.lead = leaf();
    if (coin()) w.spare = leaves();
    // Keys can repeat or be empty, so the map may end up with fewer entries than were drawn. The
    // assignment evaluates its right side first: the leaves are drawn before their key.
    for (size_t n = below(3); n > 0; --n) w.groups[text()] = leaves();
    for (size_t n = below(5); n > 0; --n) w.counts.push_back(static_cast<uint32_t>(below(3)));
    for (size_t n = below(4); n > 0; --n) w.words.push_back(text());
    for (size_t n = below(4); n > 0; --n) w.rows.push_back(leaves());
    for (size_t n = below(3); n > 0; --n) w.maybe_leaves.push_back(coin() ? std::optional<Leaf>(leaf()) : std::nullopt);
    return w;
  }

  // Every draw comes from this one engine, so adding or reordering a draw changes all that follows
  // it for the same seed.
  std::mt19937 rng_;
};

// The plain read is compared with the generated tree before the limits touch it. A mismatch there
// is a fault of writing or reading, while one further down concerns the limits.
TEST(RecordKitLimitedRead, LimitsAsReadGiveWhatLimitsAfterTheReadGive) {
  for (uint32_t seed = 0; seed < 400; ++seed) {
    const Tree generated = Generator(seed).tree();
    for (const std::string& text : {kit::to_json_pretty(generated), kit::to_json_compact(generated)}) {
      auto plain = kit::read_json_text<Tree>(text);
      ASSERT_TRUE(plain.ok()) << plain.error();
      ASSERT_EQ(*plain, generated) << text;
      kit::apply_load_limits(*plain);

      Tree limited;
      auto read = kit::read_json_text_into_limited(text, limited);
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(limited, *plain) << "seed " << seed << ": " << text;
      EXPECT_EQ(kit::to_json_compact(limited), kit::to_json_compact(*plain)) << "seed " << seed;
    }
  }
}

// Reading with limits must give the very same error text, position included, whether the fault is
// a missing field, a repeated key, a trailing comma or text after the record.
TEST(RecordKitLimitedRead, FailsAsTheReadFails) {
  const std::string_view texts[] = {
      R"({"twigs":[{"leaves":[{"label":"x"}]}]})",  // a leaf without its name
      R"({"twigs":[{"id":"a","id":"b"}]})",
      R"({"twigs":[{"leaves":[{"name":"n"},]}]})",
      R"({"title":"t"} x)",
  };
  for (const std::string_view text : texts) {
    auto plain = kit::read_json_text<Tree>(text);
    Tree limited;
    auto read = kit::read_json_text_into_limited(text, limited);
    ASSERT_FALSE(plain.ok()) << text;
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error(), plain.error());
  }
}

// Keys in another order than the fields' (here a parsed value's own: by name), with
// fields left out between them, read the same record.
TEST(RecordKitLimitedRead, KeysReadInAnyOrder) {
  // Parsing into nlohmann::json sorts the keys, so a tree written as title, twigs, trunk, leaves,
  // age comes back as age, leaves, title, trunk, twigs. Limits play no part here.
  for (uint32_t seed = 0; seed < 200; ++seed) {
    const Tree generated = Generator(seed).tree();
    const std::string by_name = nlohmann::json::parse(kit::to_json_compact(generated)).dump();
    auto read = kit::read_json_text<Tree>(by_name);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, generated) << by_name;
  }
}

}  // namespace
}  // namespace kelvo
