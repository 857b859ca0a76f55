/*
 * Tests JSON reading and writing of records whose keys, conditions and limits are declared in
 * tables of fields. The structs come first, then their RecordSpec and EnumSpec specializations in
 * kelvo::kit, which must stand before the first test that uses them. Writing is held to exact
 * bytes, and strict reading to exact messages and positions, both from text and from an already
 * parsed value. Tolerant reading returns the record together with the paths of the fields it
 * skipped. Load limits are a separate step that the tests run on a record after it is read.
 */
#include "base/record_kit/record_io.h"

#include <gtest/gtest.h>

#include "base/record_kit/load_limits.h"

namespace kelvo {
namespace {

// Written by the names in its EnumSpec; automatic goes out as "auto", not under its C++ name.
enum class Mode { fixed, fastcdc, automatic };

// Has a required and an optional field, so as a list entry or an optional member it can either
// fail as a whole or lose just its hash.
struct Asset {
  std::string path;
  std::optional<std::string> hash;
};

// Has a field for each kind of value and each writing condition. count and mode start from values
// other than zero, so a test can tell an absent key that took its default from one that was merely
// zeroed.
struct Sample {
  std::string id;
  uint32_t count = 200;
  uint64_t size = 0;
  bool pinned = false;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::vector<Asset> assets;
  std::optional<uint64_t> limit;
  Mode mode = Mode::automatic;
  std::vector<nlohmann::json> ops;
  std::string label;
};

// Both fields are required, so its positional form needs exactly two elements.
struct Pair {
  std::string drive_id;
  std::string file_name;
};

// The last field is not required, so the positional form may stop after the first element.
struct Tail {
  std::string drive_id;
  std::optional<Asset> asset;
};

// An entry with limits of its own, used to show that limits go down into lists and optionals.
struct Part {
  std::string name;
  std::optional<std::string> label;
};

// Each member takes a different limit or mix of limits, and free takes none, so it must come
// through untouched.
struct Limited {
  std::string id;
  std::optional<std::string> title;  // blank after the cut: absent
  std::optional<std::string> tag;    // only cut
  std::vector<std::string> words;
  std::vector<Part> parts;
  std::optional<Part> main;
  std::vector<uint32_t> counts;
  std::string free;
};

// The on_load hook for counts. It gets the whole list and changes it in place, keeping the order
// of what stays.
void drop_zeros(std::vector<uint32_t>& v) { std::erase(v, 0u); }

// A group of members kept inline in its outer record's JSON, nested twice.
struct Guard {
  // The defaults true and 7 are not what a zeroed member would hold, so the tests can see that an
  // inner field which is absent or skipped falls back to this struct's own default.
  bool on = true;
  std::optional<std::string> root;
  uint32_t limit = 7;
};
// The middle level: it is inlined in Grouped and inlines Guard in turn. Its owner is required,
// which makes the key required of the outer JSON object too.
struct Watch {
  std::string owner;
  Guard guard;
};
// Nested in C++ but flat in JSON: the keys of watch and guard stand beside id and tags.
struct Grouped {
  std::string id;
  Watch watch;
  std::vector<std::string> tags;
  // Goes through the inner members by hand, as Watch and Guard have no comparison of their own. A
  // member added to either must be added here, or round trips would pass without checking it.
  bool operator==(const Grouped& o) const {
    return id == o.id && watch.owner == o.watch.owner && watch.guard.on == o.watch.guard.on &&
           watch.guard.root == o.watch.guard.root && watch.guard.limit == o.watch.guard.limit &&
           tags == o.tags;
  }
};
// The same keys declared flat.
struct Flat {
  // Members stand in the order in which Grouped's are reached from the outside in. flat_of fills
  // them by position, so the order matters.
  std::string id;
  std::string owner;
  bool on = true;
  std::optional<std::string> root;
  uint32_t limit = 7;
  std::vector<std::string> tags;
};

}  // namespace
}  // namespace kelvo

namespace kelvo::kit {
// The cut comes before the blank test. A label of two spaces and "x" fits in 3 bytes and stays,
// while one of a space and a tab becomes absent.
template <>
struct RecordSpec<Part> {
  static constexpr std::string_view name = "Part";
  static constexpr auto fields = std::tuple{
      field("name", &Part::name).cut_to(4),
      field("label", &Part::label).cut_to(3).blank_becomes_absent(),
  };
};
// On a list of texts, keep_first counts entries and cut_to shortens each one: {"xy", "", "z"}
// becomes {"x", ""}. Entries of parts and the optional main are then limited by Part's own spec.
template <>
struct RecordSpec<Limited> {
  static constexpr std::string_view name = "Limited";
  static constexpr auto fields = std::tuple{
      field("id", &Limited::id).cut_to(5),
      field("title", &Limited::title).cut_to(3).blank_becomes_absent(),
      field("tag", &Limited::tag).cut_to(2),
      field("words", &Limited::words).keep_first(2).cut_to(1),
      field("parts", &Limited::parts).keep_last(2),
      field("main", &Limited::main),
      field("counts", &Limited::counts).on_load(&drop_zeros),
      field("free", &Limited::free),
  };
};
// guardLimit is written under its first name but read under either. Both names stand for one
// field, so giving both counts as a duplicate.
template <>
struct RecordSpec<Guard> {
  static constexpr std::string_view name = "Guard";
  static constexpr auto fields = std::tuple{
      field("guardOn", &Guard::on),
      field("guardRoot", &Guard::root).when_present().cut_to(3),
      field("guardLimit", &Guard::limit).also_read_as("guard_limit"),
  };
};
// inlined takes no key of its own: Guard's three keys are written right after owner, at the same
// level.
template <>
struct RecordSpec<Watch> {
  static constexpr std::string_view name = "Watch";
  static constexpr auto fields = std::tuple{
      field("owner", &Watch::owner).required(),
      inlined(&Watch::guard),
  };
};
// The limit on tags applies at this level, and the one on guardRoot is still reached through the
// two inlined records.
template <>
struct RecordSpec<Grouped> {
  static constexpr std::string_view name = "Grouped";
  static constexpr auto fields = std::tuple{
      field("id", &Grouped::id),
      inlined(&Grouped::watch),
      field("tags", &Grouped::tags).when_not_empty().keep_last(1),
  };
};
// Must match Grouped, Watch and Guard in key order, conditions, other names and limits. The
// inlining tests compare the two records byte for byte and element for element, so a change on one
// side alone breaks them.
template <>
struct RecordSpec<Flat> {
  static constexpr std::string_view name = "Flat";
  static constexpr auto fields = std::tuple{
      field("id", &Flat::id),
      field("owner", &Flat::owner).required(),
      field("guardOn", &Flat::on),
      field("guardRoot", &Flat::root).when_present().cut_to(3),
      field("guardLimit", &Flat::limit).also_read_as("guard_limit"),
      field("tags", &Flat::tags).when_not_empty().keep_last(1),
  };
};
// The order here is the order in which an unknown name's message lists the choices. The array size
// must match the number of pairs: a larger size would compile and add an entry with an empty name.
template <>
struct EnumSpec<Mode> {
  static constexpr std::string_view name = "Mode";
  static constexpr std::array<std::pair<Mode, std::string_view>, 3> values{
      {{Mode::fixed, "fixed"}, {Mode::fastcdc, "fastcdc"}, {Mode::automatic, "auto"}}};
};
// An absent hash leaves its key out, so an asset with just a path is written as {"path":"x.png"}.
template <>
struct RecordSpec<Asset> {
  static constexpr std::string_view name = "Asset";
  static constexpr auto fields = std::tuple{
      field("path", &Asset::path).required(),
      field("hash", &Asset::hash).when_present(),
  };
};
// The order of the fields is the order of the written keys and of the elements in the positional
// form, so moving one changes both. limit has no condition and is written as null when absent,
// unlike note. label reads null as its default, where null for count is an error.
template <>
struct RecordSpec<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{
      field("id", &Sample::id).required(),
      field("count", &Sample::count).also_read_as("max_count"),
      field("size", &Sample::size).when_nonzero(),
      field("pinned", &Sample::pinned).when_nonzero(),
      field("note", &Sample::note).when_present(),
      field("tags", &Sample::tags).when_not_empty(),
      field("assets", &Sample::assets).when_not_empty(),
      field("limit", &Sample::limit),
      field("mode", &Sample::mode),
      field("ops", &Sample::ops).when_not_empty(),
      field("label", &Sample::label).null_reads_default(),
  };
};
// The keys are in camel case while the members are not, so error messages name driveId rather than
// drive_id.
template <>
struct RecordSpec<Pair> {
  static constexpr std::string_view name = "Pair";
  static constexpr auto fields = std::tuple{
      field("driveId", &Pair::drive_id).required(),
      field("fileName", &Pair::file_name).required(),
  };
};
// asset is optional without a condition or a requirement: it may be missing from an object and
// from the end of the positional form.
template <>
struct RecordSpec<Tail> {
  static constexpr std::string_view name = "Tail";
  static constexpr auto fields = std::tuple{
      field("driveId", &Tail::drive_id).required(),
      field("asset", &Tail::asset),
  };
};
}  // namespace kelvo::kit

namespace kelvo {
namespace {

// std::vector's comparison finds this through argument-dependent lookup, so it has to stay in
// Asset's own namespace. The assets comparison in the next operator needs it.
bool operator==(const Asset& a, const Asset& b) { return a.path == b.path && a.hash == b.hash; }
// Compares every member by hand. A new member left out here would let the round trip and tolerant
// tests pass with a wrong value in it.
bool operator==(const Sample& a, const Sample& b) {
  return a.id == b.id && a.count == b.count && a.size == b.size && a.pinned == b.pinned &&
         a.note == b.note && a.tags == b.tags && a.assets == b.assets && a.limit == b.limit &&
         a.mode == b.mode && a.ops == b.ops && a.label == b.label;
}

// Every character class the writers escape, next to Korean text left as UTF-8.
const std::string kTricky = "line\nbreak\ttab \"quote\" back\\slash \x01 \x1f / 한글";

// Fills each field so that no writing condition leaves a key out. count and size hold the largest
// values of their types, which would show a number narrowed or passed through floating point.
Sample full_sample() {
  Sample s;
  s.id = kTricky;
  s.count = 4294967295u;
  s.size = 18446744073709551615ull;
  s.pinned = true;
  // Present but empty: when_present asks whether there is a value, not whether it has text, so the
  // key is written with "".
  s.note = "";
  s.tags = {"a", "b"};
  s.assets = {Asset{"x.png", std::nullopt}, Asset{"y.psd", "abc"}};
  s.limit = 5;
  s.mode = Mode::fastcdc;
  // The keys are given out of order on purpose. A free JSON value sorts its keys, so they are
  // written as a, b, opType, unlike a record's, which keep the order of its spec.
  s.ops = {nlohmann::json::parse(R"({"opType":"move","b":[1,-2,1.5],"a":null})")};
  s.label = "L";
  return s;
}

// Fixes the exact bytes: two spaces for each level, one list entry to a line and no newline at the
// end. Control characters without a short escape become four lower-case hex digits, while the
// slash and Korean text stay as they are.
TEST(RecordKitWrite, PrettyFormGoldenBytes) {
  const std::string expected =
      "{\n"
      "  \"id\": \"line\\nbreak\\ttab \\\"quote\\\" back\\\\slash \\u0001 \\u001f / 한글\",\n"
      "  \"count\": 4294967295,\n"
      "  \"size\": 18446744073709551615,\n"
      "  \"pinned\": true,\n"
      "  \"note\": \"\",\n"
      "  \"tags\": [\n"
      "    \"a\",\n"
      "    \"b\"\n"
      "  ],\n"
      "  \"assets\": [\n"
      "    {\n"
      "      \"path\": \"x.png\"\n"
      "    },\n"
      "    {\n"
      "      \"path\": \"y.psd\",\n"
      "      \"hash\": \"abc\"\n"
      "    }\n"
      "  ],\n"
      "  \"limit\": 5,\n"
      "  \"mode\": \"fastcdc\",\n"
      "  \"ops\": [\n"
      "    {\n"
      "      \"a\": null,\n"
      "      \"b\": [\n"
      "        1,\n"
      "        -2,\n"
      "        1.5\n"
      "      ],\n"
      "      \"opType\": \"move\"\n"
      "    }\n"
      "  ],\n"
      "  \"label\": \"L\"\n"
      "}";
  EXPECT_EQ(kit::to_json_pretty(full_sample()), expected);
}

// The same record and the same escapes as in the pretty form, with no space after a colon or
// comma.
TEST(RecordKitWrite, CompactFormGoldenBytes) {
  const std::string expected =
      R"({"id":"line\nbreak\ttab \"quote\" back\\slash \u0001 \u001f / 한글","count":4294967295,)"
      R"("size":18446744073709551615,"pinned":true,"note":"","tags":["a","b"],)"
      R"("assets":[{"path":"x.png"},{"path":"y.psd","hash":"abc"}],"limit":5,"mode":"fastcdc",)"
      R"("ops":[{"a":null,"b":[1,-2,1.5],"opType":"move"}],"label":"L"})";
  EXPECT_EQ(kit::to_json_compact(full_sample()), expected);
}

// Six keys disappear: size, pinned, note, tags, assets and ops. limit stays as null and label as
// "", since neither has a condition. Empty lists and objects take no line break even in the pretty
// form.
TEST(RecordKitWrite, WrittenConditionsLeaveKeysOut) {
  Sample s;  // every conditional field empty, zero or absent
  EXPECT_EQ(kit::to_json_compact(s), R"({"id":"","count":200,"limit":null,"mode":"auto","label":""})");
  Asset a;
  EXPECT_EQ(kit::to_json_pretty(std::vector<Asset>{}), "[]");
  EXPECT_EQ(kit::to_json_pretty(a), "{\n  \"path\": \"\"\n}");
  EXPECT_EQ(kit::to_json_pretty(nlohmann::json::object()), "{}");
}

// The sample sets every field, so a value lost or changed in either direction shows in the
// comparison.
TEST(RecordKitRoundTrip, BothFormsReadBackEqual) {
  const Sample s = full_sample();
  for (const std::string& text : {kit::to_json_pretty(s), kit::to_json_compact(s)}) {
    auto back = kit::read_json_text<Sample>(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(*back == s) << text;
  }
}

// With id alone given, count must be 200 and mode automatic, which shows that the struct's own
// initial values are kept.
TEST(RecordKitRead, AbsentKeysTakeDefaults) {
  auto r = kit::read_json_text<Sample>(R"({"id":"x"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->count, 200u);
  EXPECT_EQ(r->mode, Mode::automatic);
  EXPECT_FALSE(r->limit.has_value());
  EXPECT_TRUE(r->tags.empty());
}

// Each case is a text that must read, with a check on the fields it is about.
TEST(RecordKitRead, AcceptedInputs) {
  struct Case {
    const char* text;
    std::function<bool(const Sample&)> check;
  };
  const Case cases[] = {
      {R"({"id":"x","count":4294967295})", [](const Sample& s) { return s.count == 4294967295u; }},
      {R"({"id":"x","max_count":50})", [](const Sample& s) { return s.count == 50; }},
      {R"({"\u0069d":"escaped key"})", [](const Sample& s) { return s.id == "escaped key"; }},
      {R"({"id":"x","Id":1,"junk":{"a":[1,{"b":null}]},"junk":2})",
       [](const Sample& s) { return s.id == "x"; }},
      {R"({"id":"x","note":null,"limit":null,"label":null})",
       [](const Sample& s) { return !s.note && !s.limit && s.label.empty(); }},
      {"\r\n\t {\"id\":\"x\"} \n\r\t ", [](const Sample& s) { return s.id == "x"; }},
      {R"({"id":"\ud83d\ude00 \u00e9"})", [](const Sample& s) { return s.id == "😀 é"; }},
      {R"(["x", 7])", [](const Sample& s) { return s.id == "x" && s.count == 7; }},
      {R"({"id":"x","size":18446744073709551615})",
       [](const Sample& s) { return s.size == UINT64_MAX; }},
  };
  for (const auto& c : cases) {
    auto r = kit::read_json_text<Sample>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << " -> " << r.error();
    EXPECT_TRUE(c.check(*r)) << c.text;
  }
}

// Whole messages are compared, so the wording, the order of the checks and the position are all
// fixed by this table.
TEST(RecordKitRead, FailureMessagesWithPositions) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1. A wrong scalar is reported at its last character: the 5 in {"id":5} is
  // column 7. A list or map of the wrong kind is reported before its bracket is taken, hence 19
  // for a brace in column 20. A repeated key is reported where the key ends, under its first name
  // even when the other one was used, and a null before it counts as a first value. Numbers go by
  // how they are written: 2.0, 1e3 and -0 are floating point.
  const Case cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {"{\n  \"count\": 1\n}", "missing field `id` at line 3 column 1"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":null,"id":"b"})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","note":null,"note":"b"})", "duplicate field `note` at line 1 column 28"},
      {R"({"id":"a","count":1,"max_count":2})", "duplicate field `count` at line 1 column 31"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"id":"a","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"id":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
      {R"({"id":"a","count":2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 21"},
      {R"({"id":"a","count":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 21"},
      {R"({"id":"a","count":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 20"},
      {R"({"id":"a","size":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 37"},
      {R"({"id":"a","pinned":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 25"},
      {R"({"id":"a","tags":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 20"},
      {R"({"id":"a","tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 19"},
      {R"({"id":"a","assets":[{}]})", "missing field `path` at line 1 column 22"},
      {R"({"id":"a","assets":{}})", "invalid type: map, expected a sequence at line 1 column 19"},
      {R"({"id":"a","mode":"fast"})", "unknown variant `fast`, expected one of `fixed`, `fastcdc`, `auto` at line 1 column 23"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"12", "invalid type: integer `12`, expected struct Sample at line 1 column 2"},
      {R"({"id":"a"}{"id":"b"})", "trailing characters at line 1 column 11"},
      {R"({"id":"a"} x)", "trailing characters at line 1 column 12"},
      {"\xEF\xBB\xBF{\"id\":\"a\"}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
      {R"({"id":"a\q"})", "invalid escape at line 1 column 10"},
      {"{\"id\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"id\":\"\xC3\x28\"}", "invalid unicode code point at line 1 column 8"},
      {R"({"id":"a","count":01})", "invalid number at line 1 column 20"},
      {R"({"id":tru})", "expected ident at line 1 column 10"},
      {R"(["x", 7, 0, false, null, [], [], null, "auto", [], "", 1])", "trailing characters at line 1 column 56"},
      {R"([])", "invalid length 0, expected struct Sample with 11 elements at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = kit::read_json_text<Sample>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

// 127 open levels are accepted and the 128th fails, whether the value is kept or skipped.
TEST(RecordKitRead, NestingLimit) {
  // Adds depth - 3 lists inside the three levels that are there already: 124 for a depth of 127.
  // depth must be at least 3, or the count passed to std::string would wrap.
  auto nested = [](int depth) {
    return R"({"id":"a","ops":[{"x":)" + std::string(depth - 3, '[') + std::string(depth - 3, ']') +
           "}]}";
  };
  // The record, the list and the free object make three levels.
  EXPECT_TRUE(kit::read_json_text<Sample>(nested(127)).ok());
  auto r = kit::read_json_text<Sample>(nested(128));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos) << r.error();
  // Also in a skipped value.
  std::string skipped = R"({"id":"a","junk":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // The record itself is one level, so 127 lists inside it make 128.
  EXPECT_FALSE(kit::read_json_text<Sample>(skipped).ok());
}

// A record may be given as a list of its values in field order. Too few elements fail if a
// required field is left without one, and the message then names the full number of fields. One
// element too many is reported where it starts, here column 11.
TEST(RecordKitRead, PositionalForm) {
  auto p = kit::read_json_text<Pair>(R"(["d1", "a.psd"])");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->drive_id, "d1");
  EXPECT_EQ(p->file_name, "a.psd");

  EXPECT_EQ(kit::read_json_text<Pair>(R"(["d1"])").error(),
            "invalid length 1, expected struct Pair with 2 elements at line 1 column 6");
  EXPECT_EQ(kit::read_json_text<Pair>(R"(["d1","f","x"])").error(),
            "trailing characters at line 1 column 11");

  // A trailing field with a default may be left out.
  auto t = kit::read_json_text<Tail>(R"(["d1"])");
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_FALSE(t->asset.has_value());
  // The nested record is given by position as well, so both forms work at every level used here.
  auto t2 = kit::read_json_text<Tail>(R"(["d1", ["p", "h"]])");
  ASSERT_TRUE(t2.ok()) << t2.error();
  EXPECT_EQ(t2->asset->hash, "h");
}

// Reading from a parsed value follows the rules of the text, but its messages carry no position.
TEST(RecordKitValue, CommandArgumentRules) {
  struct Case {
    const char* json;
    const char* message;  // empty: accepted
  };
  // Too many elements have a message of their own here, where the text reader says "trailing
  // characters". The parsed object holds its keys sorted, so driveId is read before fileName
  // whatever the order in the text: with both wrong, the message is about the 2.
  const Case cases[] = {
      {R"({"driveId":"d","fileName":"f","extra":1})", ""},
      {R"(["d","f"])", ""},
      {R"(["d"])", "invalid length 1, expected struct Pair with 2 elements"},
      {R"(["d","f","g"])", "invalid length 3, expected fewer elements in array"},
      {R"({"driveId":5})", "invalid type: integer `5`, expected a string"},
      {R"({"fileName":"f"})", "missing field `driveId`"},
      {R"({})", "missing field `driveId`"},
      {R"("d")", "invalid type: string \"d\", expected struct Pair"},
      {R"(null)", "invalid type: null, expected struct Pair"},
      // Members are visited in byte order of their keys: fileName is checked first.
      {R"({"fileName":1,"driveId":2})", "invalid type: integer `2`, expected a string"},
      {R"({"fileName":1,"driveId":"d"})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = kit::read_json_value<Pair>(nlohmann::json::parse(c.json));
    // An empty message means that the read must succeed.
    if (*c.message == 0) {
      EXPECT_TRUE(r.ok()) << c.json << " -> " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error(), c.message) << c.json;
    }
  }
  // A bare number can be read without a record around it. 5.0 stays floating point after parsing
  // and is refused although it is whole.
  auto n = kit::read_json_value<uint32_t>(nlohmann::json::parse("5.0"));
  EXPECT_EQ(n.error(), "invalid type: floating point `5.0`, expected u32");
  auto neg = kit::read_json_value<uint32_t>(nlohmann::json::parse("-1"));
  EXPECT_EQ(neg.error(), "invalid value: integer `-1`, expected u32");
}

// The limits are run on a record built in code, so nothing here depends on reading until the last
// lines, which show that a plain read leaves 8 bytes in an id limited to 5.
TEST(RecordKitLoadLimits, DeclaredLimitsApplyAfterReading) {
  Limited r;
  r.id = "abcd\xC3\xA9";  // the two-byte character straddles 5 bytes
  r.title = "  \xED\x95\x9C";  // cut to its two spaces: blank
  r.tag = "  ";
  r.words = {"xy", "", "z"};
  // The last two stay, so "first" goes. Their names are cut to "seco" and "thir", the blank label
  // becomes absent and "label" becomes "lab".
  r.parts = {{"first", "a"}, {"second", " \t"}, {"third", "label"}};
  r.main = Part{"mainly", "  x"};
  r.counts = {0, 1, 0, 2};
  r.free = std::string(100, 'f');

  kit::apply_load_limits(r);

  EXPECT_EQ(r.id, "abcd");
  EXPECT_FALSE(r.title.has_value());
  // Cut but not tested for blank: two spaces fit in 2 bytes and stay, where title's became absent.
  EXPECT_EQ(r.tag, "  ");
  EXPECT_EQ(r.words, (std::vector<std::string>{"x", ""}));
  ASSERT_EQ(r.parts.size(), 2u);
  EXPECT_EQ(r.parts[0].name, "seco");
  EXPECT_FALSE(r.parts[0].label.has_value());
  EXPECT_EQ(r.parts[1].name, "thir");
  EXPECT_EQ(r.parts[1].label, "lab");
  EXPECT_EQ(r.main->name, "main");
  EXPECT_EQ(r.main->label, "  x");
  EXPECT_EQ(r.counts, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(r.free.size(), 100u);

  // Reading never applies them.
  auto read = kit::read_json_text<Limited>(R"({"id":"abcdefgh","words":["a","b","c"]})");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->id, "abcdefgh");
  EXPECT_EQ(read->words.size(), 3u);
}

// --- inlined records ----------------------------------------------------------------------

Flat flat_of(const Grouped& g) {
  // Aggregate initialization by position: the order must follow Flat's members, since two
  // neighbours of like type would swap without an error.
  return Flat{g.id, g.watch.owner, g.watch.guard.on, g.watch.guard.root, g.watch.guard.limit, g.tags};
}

// Checks the two records against each other and then against literal text, as both could be wrong
// in the same way.
TEST(RecordKitInlined, WritesTheSameBytesAsTheFlatRecord) {
  Grouped full{"g", {"me", {false, "/stage", 9}}, {"a", "b"}};
  // Everything that may be left out is: the absent root and the empty tags. The other four keys
  // are still written, though on and limit hold their defaults.
  Grouped bare{"", {"", {true, std::nullopt, 7}}, {}};
  for (const Grouped& g : {full, bare}) {
    EXPECT_EQ(kit::to_json_pretty(g), kit::to_json_pretty(flat_of(g)));
    EXPECT_EQ(kit::to_json_compact(g), kit::to_json_compact(flat_of(g)));
  }
  EXPECT_EQ(kit::to_json_compact(full),
            R"({"id":"g","owner":"me","guardOn":false,"guardRoot":"/stage","guardLimit":9,"tags":["a","b"]})");
  EXPECT_EQ(kit::to_json_pretty(bare),
            "{\n  \"id\": \"\",\n  \"owner\": \"\",\n  \"guardOn\": true,\n  \"guardLimit\": 7\n}");
}

// Each input is read four ways, as Flat and as Grouped, from text and from a parsed value.
// Success, the resulting JSON and the message must agree within each pair.
TEST(RecordKitInlined, ReadsLikeTheFlatRecordFromTextAndFromValues) {
  const char* inputs[] = {
      R"({"id":"g","owner":"me","guardOn":false,"guardRoot":"/stage","guardLimit":9,"tags":["a"]})",
      R"({"tags":["t"],"guard_limit":3,"owner":"o","extra":{"guardOn":1}})",  // any order, alternative key
      R"({"owner":"o","guardRoot":null})",
      R"(["g","me",false,"/r",4,["x"]])",  // positional: the inlined values in place
      R"(["g","me"])",
      // Failures name the inner keys as the flat record does.
      R"({"owner":"o","guardLimit":1,"guard_limit":2})",
      R"({"id":"g","guardOn":true})",
      R"({"owner":"o","guardOn":"yes"})",
      R"(["g"])",
      R"(["g","me",true,null,1,[],"more"])",
  };
  for (const char* text : inputs) {
    SCOPED_TRACE(text);
    auto flat = kit::read_json_text<Flat>(text);
    auto grouped = kit::read_json_text<Grouped>(text);
    // An assertion rather than an expectation, because the branches below look at the value or the
    // error of both reads on the strength of one flag.
    ASSERT_EQ(grouped.ok(), flat.ok()) << (flat.ok() ? grouped.error() : flat.error());
    const auto value = nlohmann::json::parse(text);
    auto flat_v = kit::read_json_value<Flat>(value);
    auto grouped_v = kit::read_json_value<Grouped>(value);
    ASSERT_EQ(grouped_v.ok(), flat_v.ok());
    if (flat.ok()) {
      EXPECT_EQ(kit::to_json_compact(*grouped), kit::to_json_compact(*flat));
      EXPECT_EQ(kit::to_json_compact(*grouped_v), kit::to_json_compact(*flat_v));
    } else {
      // The same message, naming the record read.
      auto named = [](std::string message) {
        // 11 is the length of "struct Flat". Messages that do not name the struct, such as a
        // missing field, pass through unchanged.
        const auto at = message.find("struct Flat");
        if (at != std::string::npos) message.replace(at, 11, "struct Grouped");
        return message;
      };
      EXPECT_EQ(grouped.error(), named(flat.error()));
      EXPECT_EQ(grouped_v.error(), named(flat_v.error()));
    }
  }
  // The repeat is given as guard_limit but reported under the field's first name, at column 41
  // where the second key ends.
  auto dup = kit::read_json_text<Grouped>(R"({"owner":"o","guardLimit":1,"guard_limit":2})");
  EXPECT_EQ(dup.error(), "duplicate field `guardLimit` at line 1 column 41");
  EXPECT_EQ(kit::read_json_value<Grouped>(nlohmann::json::parse(R"({"id":"g"})")).error(),
            "missing field `owner`");
}

// The round trip is compared first, since the limits then change g itself: "/stage" is cut to
// "/st" two levels down, and keep_last(1) leaves "b".
TEST(RecordKitInlined, RoundTripsAndTakesTheInnerLoadLimits) {
  Grouped g{"g", {"me", {false, "/stage", 9}}, {"a", "b"}};
  auto back = kit::read_json_text<Grouped>(kit::to_json_pretty(g));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, g);

  kit::apply_load_limits(g);
  EXPECT_EQ(g.watch.guard.root, "/st");
  EXPECT_EQ(g.tags, (std::vector<std::string>{"b"}));
}

// --- tolerant reading ------------------------------------------------------------------

// Every field of Sample set away from its default, records in a list.
constexpr const char* kTolerantSampleText =
    R"({"id":"x","count":7,"size":9,"pinned":true,"note":"n","tags":["a"],)"
    R"("assets":[{"path":"p","hash":"h"},{"path":"q"}],"limit":3,"mode":"fixed","label":"L"})";

// The record that the text above reads as. The two must be changed together, because each tolerant
// case edits both and compares the results.
Sample tolerant_sample_base() {
  Sample s;
  s.id = "x";
  s.count = 7;
  s.size = 9;
  s.pinned = true;
  s.note = "n";
  s.tags = {"a"};
  s.assets = {Asset{"p", "h"}, Asset{"q", std::nullopt}};
  s.limit = 3;
  s.mode = Mode::fixed;
  s.label = "L";
  return s;
}

// Each case spoils the JSON in one way and makes the matching change to the expected record. What
// is skipped is checked by path, and the whole record is compared, so harm to a neighbouring field
// shows as well.
TEST(RecordKitTolerant, AFieldThatDoesNotReadKeepsItsDefaultAndEveryOtherFieldReads) {
  using nlohmann::json;
  // spoil and expect describe the same fault from two sides, in the input and in the result.
  // skipped lists the paths in the order in which they are reported.
  struct Case {
    const char* name;
    std::function<void(json&)> spoil;  // edits the base
    std::vector<std::string> skipped;
    std::function<void(Sample&)> expect;  // edits the base record
  };
  // A skipped field goes back to the struct's default, so count becomes 200 and not 0. Lists of
  // plain values are dropped whole for one bad entry, while a bad optional field inside a listed
  // record costs that field alone.
  const Case cases[] = {
      {"number as text", [](json& j) { j["count"] = "7"; }, {"count"}, [](Sample& s) { s.count = 200; }},
      {"under its other key",
       [](json& j) {
         j.erase("count");
         // Reported as count, the field's first name, although the bad value came under the other
         // key.
         j["max_count"] = "7";
       },
       {"count"}, [](Sample& s) { s.count = 200; }},
      {"boolean as number", [](json& j) { j["pinned"] = 1; }, {"pinned"}, [](Sample& s) { s.pinned = false; }},
      {"string as list", [](json& j) { j["note"] = json::array({"n"}); }, {"note"},
       [](Sample& s) { s.note.reset(); }},
      {"string as object", [](json& j) { j["label"] = json::object({{"a", 1}}); }, {"label"},
       [](Sample& s) { s.label.clear(); }},
      {"beyond 32 bits", [](json& j) { j["count"] = 4294967296ull; }, {"count"},
       [](Sample& s) { s.count = 200; }},
      {"negative unsigned", [](json& j) { j["size"] = -1; }, {"size"}, [](Sample& s) { s.size = 0; }},
      {"fraction for an integer", [](json& j) { j["limit"] = 1.5; }, {"limit"},
       [](Sample& s) { s.limit.reset(); }},
      {"unknown enum name", [](json& j) { j["mode"] = "rabin"; }, {"mode"},
       [](Sample& s) { s.mode = Mode::automatic; }},
      {"null where none is allowed", [](json& j) { j["count"] = nullptr; }, {"count"},
       [](Sample& s) { s.count = 200; }},
      {"one bad list entry drops the list", [](json& j) { j["tags"].push_back(5); }, {"tags"},
       [](Sample& s) { s.tags.clear(); }},
      {"field of a record in a list", [](json& j) { j["assets"][0]["hash"] = 5; }, {"assets[0].hash"},
       [](Sample& s) { s.assets[0].hash.reset(); }},
      {"record in a list without its required field",
       [](json& j) {
         // Once the second asset fails for want of its path, the whole list goes, and the earlier
         // note of assets[0].hash goes with it: assets alone is reported.
         j["assets"][0]["hash"] = 5;  // noted, then dropped with the whole list
         j["assets"][1].erase("path");
       },
       {"assets"}, [](Sample& s) { s.assets.clear(); }},
      {"two bad fields",
       [](json& j) {
         j["count"] = "7";
         j["pinned"] = "yes";
       },
       {"count", "pinned"},
       [](Sample& s) {
         s.count = 200;
         s.pinned = false;
       }},
      {"null where it reads as the default is no fault", [](json& j) { j["label"] = nullptr; }, {},
       [](Sample& s) { s.label.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json value = json::parse(kTolerantSampleText);
    c.spoil(value);
    const std::string text = value.dump();
    Sample want = tolerant_sample_base();
    c.expect(want);

    // The strict read must succeed exactly when the tolerant one skips nothing, which ties the two
    // readers together in every case.
    EXPECT_EQ(kit::read_json_text<Sample>(text).ok(), c.skipped.empty()) << text;
    auto read = kit::read_json_text_tolerant<Sample>(text);
    ASSERT_TRUE(read.ok()) << text << " -> " << read.error();
    EXPECT_EQ(read->value, want) << text;
    EXPECT_EQ(read->skipped, c.skipped) << text;

    // The same value without going through text must give the same record and the same paths.
    auto from_value = kit::read_json_value_tolerant<Sample>(value);
    ASSERT_TRUE(from_value.ok()) << from_value.error();
    EXPECT_EQ(from_value->value, want);
    EXPECT_EQ(from_value->skipped, c.skipped);
  }

  // A repeated key keeps its first value and is named; the fields after it still read.
  auto repeated = kit::read_json_text_tolerant<Sample>(R"({"id":"x","count":8,"count":"9","size":3})");
  // The first value, 8, stays. The second would not have read as a number anyway, yet count is
  // named just once, and size after it still reads.
  ASSERT_TRUE(repeated.ok()) << repeated.error();
  EXPECT_EQ(repeated->value.count, 8u);
  EXPECT_EQ(repeated->value.size, 3u);
  EXPECT_EQ(repeated->skipped, (std::vector<std::string>{"count"}));
}

// Paths join outer and inner keys with a dot. How far a fault reaches depends on whether the inner
// field is required.
TEST(RecordKitTolerant, NestedAndInlinedFieldsAreNamedByTheirPath) {
  // path is required, so the asset cannot stand without it. The optional asset becomes absent and
  // is named as a whole, while driveId is kept.
  auto tail = kit::read_json_text_tolerant<Tail>(R"({"driveId":"d","asset":{"path":7,"hash":"h"}})");
  ASSERT_TRUE(tail.ok()) << tail.error();
  EXPECT_EQ(tail->skipped, (std::vector<std::string>{"asset"})) << "the required path failed the asset";
  EXPECT_FALSE(tail->value.asset.has_value());
  EXPECT_EQ(tail->value.drive_id, "d");

  // hash is not required, so here the asset survives with its path, and the name goes one level
  // deeper.
  tail = kit::read_json_text_tolerant<Tail>(R"({"driveId":"d","asset":{"path":"p","hash":[]}})");
  ASSERT_TRUE(tail.ok()) << tail.error();
  EXPECT_EQ(tail->skipped, (std::vector<std::string>{"asset.hash"}));
  EXPECT_EQ(tail->value.asset->path, "p");
  EXPECT_FALSE(tail->value.asset->hash.has_value());

  // An inlined record's keys stand at the top, as in the JSON; the default is the
  // inner record's.
  auto grouped = kit::read_json_text_tolerant<Grouped>(
      R"({"id":"g","owner":"me","guardOn":false,"guardRoot":"/r","guardLimit":"9","tags":["t"]})");
  ASSERT_TRUE(grouped.ok()) << grouped.error();
  EXPECT_EQ(grouped->skipped, (std::vector<std::string>{"guardLimit"}));
  // The limit is 7, the initial value in Guard, while the other inlined fields keep what the text
  // gave them.
  EXPECT_EQ(grouped->value, (Grouped{"g", {"me", {false, "/r", 7}}, {"t"}}));

  // The positional form: one bad element.
  auto positional = kit::read_json_text_tolerant<Sample>(R"(["x","7",9])");
  // A bad element still takes up its place: "7" is skipped for count, and the 9 after it goes to
  // size.
  ASSERT_TRUE(positional.ok()) << positional.error();
  EXPECT_EQ(positional->skipped, (std::vector<std::string>{"count"}));
  EXPECT_EQ(positional->value.count, 200u);
  EXPECT_EQ(positional->value.size, 9u);
}

// Tolerance covers a value of the wrong kind in a field that has a default. A broken text, a wrong
// root or a required field that is absent or unreadable still fails everything, with the error
// that ended the read.
TEST(RecordKitTolerant, WhatIsNoFieldsFaultStillFailsTheWholeRead) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Text inside a skipped value must still be valid JSON. In the case with "7, the string swallows
  // the comma and ends at column 22, so the s of size in column 23 is unexpected. For the deep
  // value, 18 characters come before the lists and the record is the first level, so list 127 is
  // level 128, at column 18 + 127 = 145.
  const struct {
    const char* name;
    std::string text;
    const char* message;  // of the tolerant read
  } cases[] = {
      {"not JSON", "id=x", "expected value at line 1 column 1"},
      {"the root of another kind", "null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"a required field absent", R"({"count":7})", "missing field `id` at line 1 column 11"},
      {"a required field that does not read", R"({"id":5,"count":7})",
       "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"a bad value that is not JSON either", R"({"id":"x","count":"7,"size":1})",
       "expected `,` or `}` at line 1 column 23"},
      {"bad grammar inside a bad value", R"({"id":"x","count":[1,],"size":1})",
       "trailing comma at line 1 column 22"},
      {"nesting too deep inside a bad value", R"({"id":"x","count":)" + deep + "}",
       "recursion limit exceeded at line 1 column 145"},
      {"trailing characters", R"({"id":"x","count":"7"} x)", "trailing characters at line 1 column 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(kit::read_json_text<Sample>(c.text).ok());
    auto read = kit::read_json_text_tolerant<Sample>(c.text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), c.message);
  }
  // From a parsed value the rule is the same: the bad count could be skipped, but nothing can
  // stand in for the missing id.
  EXPECT_FALSE(kit::read_json_value_tolerant<Sample>(nlohmann::json::parse(R"({"count":"7"})")).ok());
}

// The limits run as a second step on what the tolerant read gave, so skipped fields enter them
// with their defaults.
TEST(RecordKitTolerant, LoadLimitsStillApplyToTheFieldsThatRead) {
  auto read = kit::read_json_text_tolerant<Limited>(
      R"({"id":"abcdefgh","title":5,"tag":"xyz","words":["ab","cd","ef"],"parts":[{"name":1},{"name":"longname"}],"counts":[0,3]})");
  ASSERT_TRUE(read.ok()) << read.error();
  // A part's name is not required, so the first part stays in the list with an empty name instead
  // of costing the whole list.
  EXPECT_EQ(read->skipped, (std::vector<std::string>{"title", "parts[0].name"}));
  Limited& l = read->value;
  kit::apply_load_limits(l);
  EXPECT_EQ(l.id, "abcde");
  EXPECT_FALSE(l.title.has_value());
  EXPECT_EQ(l.tag, "xy");
  // Of three words the first two stay and are each cut to one byte.
  EXPECT_EQ(l.words, (std::vector<std::string>{"a", "c"}));
  ASSERT_EQ(l.parts.size(), 2u);
  EXPECT_EQ(l.parts[0].name, "");
  EXPECT_EQ(l.parts[1].name, "long");
  EXPECT_EQ(l.counts, (std::vector<uint32_t>{3}));
}

}  // namespace
}  // namespace kelvo
