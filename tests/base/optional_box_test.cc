#include "base/record_kit/optional_box.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/record_kit/load_limits.h"
#include "base/record_kit/record_io.h"
#include "base/record_kit/record_memory.h"

namespace kelvo {
namespace {

using kit::OptionalBox;

// One record shape with its optional members held two ways.
template <template <class> class Opt>
struct BoxProbe {
  std::string id;
  Opt<std::string> title;
  Opt<std::vector<std::string>> words;
  Opt<uint64_t> size;
  std::string tail;
};

template <class T>
using StdOptional = std::optional<T>;
using ProbeStd = BoxProbe<StdOptional>;
using ProbeBox = BoxProbe<OptionalBox>;

}  // namespace
}  // namespace kelvo

namespace kelvo::kit {

template <template <class> class Opt>
struct RecordSpec<BoxProbe<Opt>> {
  using R = BoxProbe<Opt>;
  static constexpr std::string_view name = "BoxProbe";
  static constexpr auto fields = std::tuple{
      field("id", &R::id).required(),
      field("title", &R::title).when_present().cut_to(4).blank_becomes_absent(),
      field("words", &R::words).when_not_empty().keep_last(2).cut_to(3),
      field("size", &R::size),
      field("tail", &R::tail).when_not_empty(),
  };
};

}  // namespace kelvo::kit

namespace kelvo {
namespace {

// What each reading gives, written back in both forms, with the load limits applied.
template <class R>
std::string box_probe_outcome(std::string_view text, bool tolerant) {
  std::string out;
  R rec;
  if (tolerant) {
    auto read = kit::read_json_text_tolerant<R>(text);
    if (!read.ok()) return "fails: " + read.error();
    rec = std::move(read->value);
    for (const auto& key : read->skipped) out += "skipped " + key + "; ";
  } else {
    auto read = kit::read_json_text<R>(text);
    if (!read.ok()) return "fails: " + read.error();
    rec = std::move(*read);
  }
  out += kit::to_json_compact(rec) + " | " + kit::to_json_pretty(rec);
  kit::apply_load_limits(rec);
  out += " | limited " + kit::to_json_compact(rec);
  return out;
}

TEST(OptionalBoxRecordKit, ReadsWritesAndLimitsExactlyAsStdOptional) {
  const std::vector<std::string_view> inputs = {
      R"({"id":"a"})",
      R"({"id":"a","title":null,"words":null,"size":null})",
      R"({"id":"a","title":"  제목입니다 ","words":["abcdef","x","yz12"],"size":7,"tail":"t"})",
      R"({"id":"a","title":"    x","words":[]})",
      R"({"id":"a","title":5})",
      R"({"id":"a","title":"x","title":"y"})",
      R"({"id":"a","size":-1,"words":["a",1]})",
      R"(["a","t",["w"],3,"z"])",
      R"(["a",null,null,null])",
      R"({"title":"x"})",
  };
  for (std::string_view text : inputs) {
    for (bool tolerant : {false, true}) {
      EXPECT_EQ(box_probe_outcome<ProbeBox>(text, tolerant), box_probe_outcome<ProbeStd>(text, tolerant))
          << text << (tolerant ? " (tolerant)" : "");
    }
  }
}

// A value read into a box is shared by the record's copies (a copy of a parsed
// document allocates nothing for it); limiting a copy takes its value for changing,
// and so apart from the original, only where a limit cuts something.
TEST(OptionalBoxRecordKit, AValueReadIsSharedByCopiesAndLimitedApartOnlyWhereALimitCuts) {
  struct Case {
    std::string_view text;
    bool title_cut;
    bool words_cut;
  };
  const std::vector<Case> cases = {
      {R"({"id":"a","title":"abcd","words":["abc","x"]})", false, false},
      {R"({"id":"a","title":"abcde","words":["abc"]})", true, false},
      {R"({"id":"a","title":"   ","words":["abcd"]})", true, true},
      {R"({"id":"a","title":"ab","words":["a","b","c"]})", false, true},
      {R"({"id":"a","title":"제","words":[]})", false, false},
  };
  for (const Case& c : cases) {
    auto read = kit::read_json_text<ProbeBox>(c.text);
    ASSERT_TRUE(read.ok()) << c.text;
    const ProbeBox& original = *read;
    const std::string before = kit::to_json_compact(original);
    ProbeBox copy = original;
    ASSERT_EQ(&std::as_const(copy.title).value(), &original.title.value()) << c.text;
    ASSERT_EQ(&std::as_const(copy.words).value(), &original.words.value()) << c.text;
    kit::apply_load_limits(copy);
    EXPECT_EQ(copy.title.has_value() && &std::as_const(copy.title).value() == &original.title.value(), !c.title_cut)
        << c.text;
    EXPECT_EQ(&std::as_const(copy.words).value() == &original.words.value(), !c.words_cut) << c.text;
    EXPECT_EQ(kit::to_json_compact(original), before) << c.text;
    ProbeStd as_optional = *kit::read_json_text<ProbeStd>(c.text);
    kit::apply_load_limits(as_optional);
    EXPECT_EQ(kit::to_json_compact(copy), kit::to_json_compact(as_optional)) << c.text;
  }
}

TEST(OptionalBoxValue, BehavesAsStdOptional) {
  OptionalBox<std::string> box;
  std::optional<std::string> opt;
  EXPECT_FALSE(box.has_value());
  EXPECT_TRUE(box == std::nullopt);
  EXPECT_TRUE(box == opt);
  EXPECT_FALSE(box == std::string());
  EXPECT_EQ(box.value_or("none"), "none");
  EXPECT_THROW((void)box.value(), std::bad_optional_access);

  box = "abc";
  opt = "abc";
  EXPECT_TRUE(box);
  EXPECT_EQ(*box, "abc");
  EXPECT_EQ(box->size(), 3u);
  EXPECT_TRUE(box == opt);
  EXPECT_TRUE("abc" == box);
  EXPECT_TRUE(box != std::string("abd"));
  EXPECT_TRUE(box != std::nullopt);
  std::optional<std::string> back = box;
  EXPECT_EQ(back, opt);

  box.emplace(3, 'z');
  EXPECT_EQ(*box, "zzz");
  box = std::optional<std::string>();
  EXPECT_FALSE(box);
  box = std::optional<std::string>("q");
  EXPECT_EQ(box, OptionalBox<std::string>("q"));
  box = std::nullopt;
  EXPECT_EQ(box, OptionalBox<std::string>());
  EXPECT_NE(box, OptionalBox<std::string>(""));
}

// A copy shares the value until one side changes; each way of changing a copy leaves
// the other side as it was.
TEST(OptionalBoxValue, CopiesAreIndependentValues) {
  using Change = void (*)(OptionalBox<std::vector<std::string>>&);
  const std::vector<std::pair<const char*, Change>> changes = {
      {"operator->", [](auto& b) { b->push_back("added"); }},
      {"operator*", [](auto& b) { (*b)[0] = "changed"; }},
      {"value()", [](auto& b) { b.value().clear(); }},
      {"emplace", [](auto& b) { b.emplace(); }},
      {"assign a value", [](auto& b) { b = std::vector<std::string>{"other"}; }},
      {"assign an optional", [](auto& b) { b = std::optional<std::vector<std::string>>(); }},
      {"reset", [](auto& b) { b.reset(); }},
      {"move out", [](auto& b) { std::vector<std::string> taken = *std::move(b); }},
  };
  const std::vector<std::string> original = {"one", "two"};
  for (const auto& [name, change] : changes) {
    OptionalBox<std::vector<std::string>> a;
    a = kit::OptionalBox<std::vector<std::string>>(original);  // a fresh, shareable value
    OptionalBox<std::vector<std::string>> copied(a);
    OptionalBox<std::vector<std::string>> assigned;
    assigned = a;
    change(copied);
    change(assigned);
    EXPECT_EQ(a, original) << name;
    OptionalBox<std::vector<std::string>> third(a);
    change(a);
    EXPECT_EQ(third, original) << name;
  }
}

TEST(OptionalBoxValue, AReferenceTakenForChangingNeverReachesLaterCopies) {
  OptionalBox<std::string> a = std::string("before");
  std::string& ref = *a;
  OptionalBox<std::string> copy = a;
  OptionalBox<std::string> assigned;
  assigned = a;
  ref = "after";
  EXPECT_EQ(*a, "after");
  EXPECT_EQ(*copy, "before");
  EXPECT_EQ(*assigned, "before");

  // Assigning to a box that holds its value alone changes it in place, as
  // std::optional does: references into it see the new value.
  OptionalBox<std::string> b = std::string("x");
  const std::string& seen = *b;
  b = std::string("y");
  b = OptionalBox<std::string>(std::string("z"));
  EXPECT_EQ(seen, "z");
}

using Words = std::vector<std::string>;
using BoxChange = void (*)(OptionalBox<Words>&);

// Each way of changing a box: copied first when shared, in place when held alone.
std::vector<std::pair<const char*, BoxChange>> box_changes() {
  return {
      {"operator-> (copied first)", [](auto& b) { b->push_back("a word long enough to own its block"); }},
      {"assign a value in place", [](auto& b) { b = Words{"one", "a word long enough to own its block", "x"}; }},
      {"assign a box in place", [](auto& b) { b = OptionalBox<Words>(Words(7, "a word long enough to own its block")); }},
      {"move a box in place",
       [](auto& b) {
         OptionalBox<Words> other = Words{"a word long enough to own its block"};
         b = std::move(other);
       }},
      {"copy a box in place",
       [](auto& b) {
         const OptionalBox<Words> other = Words(3, "a word long enough to own its block");
         b = other;
       }},
      {"emplace", [](auto& b) { b.emplace(Words(5, "a word long enough to own its block")); }},
  };
}

// The memory count of a value shared unchanged is walked once and given to every copy;
// each way of changing a box counts its value again, and the other copies keep theirs.
TEST(OptionalBoxValue, AValueSharedUnchangedIsCountedOnceAndEachChangeCountedAgain) {
  const Words original = {"one", "two", "a word long enough to own its block"};
  for (const auto& [name, change] : box_changes()) {
    int walks = 0;
    const auto count = [&walks](const Words& words) {
      ++walks;
      return kit::memory_bytes(words);
    };
    const OptionalBox<Words> read = OptionalBox<Words>(original);  // a fresh, shareable value
    const OptionalBox<Words> copy(read);
    EXPECT_EQ(read.held_bytes(count), kit::memory_bytes(original)) << name;
    EXPECT_EQ(copy.held_bytes(count), kit::memory_bytes(original)) << name;
    EXPECT_EQ(walks, 1) << name;

    // Changed while it holds its value alone (in place) or while shared (copied first).
    OptionalBox<Words> alone = OptionalBox<Words>(original);
    (void)std::as_const(alone).held_bytes(count);
    OptionalBox<Words> shared(read);
    change(alone);
    change(shared);
    walks = 0;
    EXPECT_EQ(std::as_const(alone).held_bytes(count), kit::memory_bytes(*std::as_const(alone))) << name;
    EXPECT_EQ(std::as_const(shared).held_bytes(count), kit::memory_bytes(*std::as_const(shared))) << name;
    EXPECT_EQ(walks, 2) << name;
    EXPECT_EQ(read.held_bytes(count), kit::memory_bytes(original)) << name;
    EXPECT_EQ(walks, 2) << name;
  }

  // A value handed out for changing is counted at every call: the reference may change it.
  OptionalBox<Words> handed = Words{"one"};
  Words& words = *handed;
  int walks = 0;
  const auto count = [&walks](const Words& w) {
    ++walks;
    return kit::memory_bytes(w);
  };
  (void)std::as_const(handed).held_bytes(count);
  words.assign(9, "a word long enough to own its block");
  EXPECT_EQ(std::as_const(handed).held_bytes(count), kit::memory_bytes(words));
  EXPECT_EQ(walks, 2);
}

// A fact found to hold of a value shared unchanged is tested once for every copy and
// kept beside its count; each way of changing a box tests its value again, one the test
// did not hold of is tested at every call, and a value handed out at every call.
TEST(OptionalBoxValue, AFactOfAValueSharedUnchangedIsTestedOnceAndEachChangeTestedAgain) {
  constexpr kit::HeldFact kFact = kit::HeldFact::json_object_list_bounded;
  const Words original = {"one", "two", "a word long enough to own its block"};
  int tests = 0;
  const auto is_original = [&tests, &original](const Words& words) {
    ++tests;
    return words == original;
  };
  int walks = 0;
  const auto count = [&walks](const Words& words) {
    ++walks;
    return kit::memory_bytes(words);
  };
  for (const auto& [name, change] : box_changes()) {
    tests = 0;
    walks = 0;
    const OptionalBox<Words> read = OptionalBox<Words>(original);
    const OptionalBox<Words> copy(read);
    EXPECT_TRUE(read.held_meets(kFact, is_original)) << name;
    EXPECT_EQ(copy.held_bytes(count), kit::memory_bytes(original)) << name;
    EXPECT_TRUE(copy.held_meets(kFact, is_original)) << name;
    EXPECT_EQ(read.held_bytes(count), kit::memory_bytes(original)) << name;
    EXPECT_EQ(tests, 1) << name;
    EXPECT_EQ(walks, 1) << name;

    OptionalBox<Words> alone = OptionalBox<Words>(original);
    EXPECT_TRUE(std::as_const(alone).held_meets(kFact, is_original)) << name;
    OptionalBox<Words> shared(read);
    change(alone);
    change(shared);
    tests = 0;
    // Every change gives another value: the fact is asked again, and does not hold.
    EXPECT_FALSE(std::as_const(alone).held_meets(kFact, is_original)) << name;
    EXPECT_FALSE(std::as_const(shared).held_meets(kFact, is_original)) << name;
    EXPECT_FALSE(std::as_const(shared).held_meets(kFact, is_original)) << name;
    EXPECT_EQ(tests, 3) << name;
    EXPECT_TRUE(read.held_meets(kFact, is_original)) << name;
    EXPECT_EQ(tests, 3) << name;
  }

  // A value handed out for changing is tested at every call: the reference may change it.
  OptionalBox<Words> handed = original;
  Words& words = *handed;
  tests = 0;
  EXPECT_TRUE(std::as_const(handed).held_meets(kFact, is_original));
  words.push_back("four");
  EXPECT_FALSE(std::as_const(handed).held_meets(kFact, is_original));
  EXPECT_EQ(tests, 2);
}

// A value whose assignment changes its first part, then throws when the value it
// takes says so (as a std::vector's copy can run out of memory halfway).
struct HalfAssigned {
  int first = 0;
  int second = 0;
  bool throws = false;

  HalfAssigned(int f, int s, bool t) : first(f), second(s), throws(t) {}
  HalfAssigned(const HalfAssigned&) = default;
  HalfAssigned(HalfAssigned&&) = default;
  HalfAssigned& operator=(const HalfAssigned& other) {
    first = other.first;
    if (other.throws) throw std::runtime_error("halfway");
    second = other.second;
    throws = other.throws;
    return *this;
  }
  HalfAssigned& operator=(HalfAssigned&& other) { return *this = std::as_const(other); }
  bool operator==(const HalfAssigned&) const = default;
};

// An assignment in place that throws halfway leaves a changed value: what was
// remembered of the value before is not given for it.
TEST(OptionalBoxValue, AnAssignmentThatThrowsHalfwayLeavesNothingRememberedOfTheOldValue) {
  constexpr kit::HeldFact kFact = kit::HeldFact::without_summary_labels;
  using Assign = void (*)(OptionalBox<HalfAssigned>&);
  const std::pair<const char*, Assign> assignments[] = {
      {"a box copied", [](OptionalBox<HalfAssigned>& box) {
         const OptionalBox<HalfAssigned> other = HalfAssigned(2, 2, true);
         box = other;
       }},
      {"a box moved", [](OptionalBox<HalfAssigned>& box) {
         OptionalBox<HalfAssigned> other = HalfAssigned(2, 2, true);
         box = std::move(other);
       }},
      {"a value copied", [](OptionalBox<HalfAssigned>& box) {
         const HalfAssigned value(2, 2, true);
         box = value;
       }},
      {"a value moved", [](OptionalBox<HalfAssigned>& box) { box = HalfAssigned(2, 2, true); }},
      {"an optional", [](OptionalBox<HalfAssigned>& box) { box = std::optional<HalfAssigned>(HalfAssigned(2, 2, true)); }},
  };
  int tests = 0;
  const auto first_is_one = [&tests](const HalfAssigned& v) {
    ++tests;
    return v.first == 1;
  };
  const auto count = [](const HalfAssigned& v) { return static_cast<size_t>(v.first) * 10; };
  for (const auto& [name, assign] : assignments) {
    OptionalBox<HalfAssigned> box = HalfAssigned(1, 1, false);  // held alone: assigned in place
    EXPECT_TRUE(std::as_const(box).held_meets(kFact, first_is_one)) << name;
    EXPECT_EQ(std::as_const(box).held_bytes(count), 10u) << name;
    EXPECT_THROW(assign(box), std::runtime_error) << name;
    ASSERT_TRUE(box.has_value()) << name;
    EXPECT_EQ(*std::as_const(box), HalfAssigned(2, 1, false)) << name;
    tests = 0;
    EXPECT_FALSE(std::as_const(box).held_meets(kFact, first_is_one)) << name;
    EXPECT_EQ(tests, 1) << name;
    EXPECT_EQ(std::as_const(box).held_bytes(count), 20u) << name;
  }
}

TEST(OptionalBoxValue, CopiesOnManyThreadsChangeOnlyTheirOwn) {
  const OptionalBox<std::vector<std::string>> shared = std::vector<std::string>{"base"};
  const OptionalBox<std::vector<std::string>> source(shared);  // a shareable copy
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        OptionalBox<std::vector<std::string>> mine = source;
        if (i % 2 == 0) mine->push_back(std::to_string(t));
        if (mine->front() != "base") ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_EQ(*source, std::vector<std::string>{"base"});
}

}  // namespace
}  // namespace kelvo
