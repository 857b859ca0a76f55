/*
 * Checks that a record written as JSON under a root folder reads back the same, that a document
 * which cannot be read fails with a fixed code and one line on standard error, and that lists of
 * JSON objects are cut to their count and byte bounds. The file tests share a small record whose
 * spec is given here, and set or look at raw bytes through put and slurp, apart from the code
 * under test. The list tests touch no files: they build entries of an exact compact length, so
 * that a case can sit right on a bound.
 */
#include "core/json_file.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/json_object_list.h"
#include "base/record_kit/json_writer.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

struct Named {
  std::string name;
  uint32_t n = 0;
};

}  // namespace
}  // namespace kelvo

// A specialization has to stand in a namespace that encloses the template, so kelvo and its
// unnamed namespace are closed above and opened again below. Only `name` is required: a document
// without `n` still reads, one without `name` is an error.
template <>
struct kelvo::kit::RecordSpec<kelvo::Named> {
  static constexpr std::string_view name = "Named";
  static constexpr auto fields = std::tuple{
      field("name", &Named::name).required(),
      field("n", &Named::n),
  };
};

namespace kelvo {
namespace {

// Binary mode keeps "\r\n" and the like byte for byte. The stream is a temporary, so the file is
// closed before put returns.
void put(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened gives an empty string, not a failure.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(JsonFile, WritesPrettyAndReadsBack) {
  testing::TempFolder root;
  // No folder is made first, so the write itself has to create Metadata/Projects under the root.
  ASSERT_TRUE(write_json_atomic(root.path(), "Metadata/Projects/projects.json", Named{"한글", 3}).ok());
  EXPECT_EQ(slurp(root.path() / "Metadata/Projects/projects.json"),
            "{\n  \"name\": \"한글\",\n  \"n\": 3\n}");
  auto back = read_json_capped<Named>(root.path(), "Metadata/Projects/projects.json");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->name, "한글");
  EXPECT_EQ(back->n, 3u);
}

TEST(JsonFile, UnreadableDocumentsAreInvalidJsonWithOneLine) {
  struct Case {
    const char* rel;
    const char* content;
    const char* line_prefix;
  };
  // The line names a file directly under the root by its name, and a deeper one as ".../" and its
  // last part. The array "[1,2]" is taken field by field in order, so its 1 meets `name` and the
  // error is about the type of the element, not about the array.
  const Case cases[] = {
      {"drives.json", "", "read_json parse error (drives.json): EOF while parsing a value"},
      {"drives.json", "{\"name\":\"a\"} {}", "read_json parse error (drives.json): trailing characters"},
      {"Metadata/Projects/projects.json", "[1,2]",
       "read_json parse error (.../projects.json): invalid type: integer `1`, expected a string"},
      {"Metadata/Projects/projects.json", "{\"n\":1}",
       "read_json parse error (.../projects.json): missing field `name`"},
  };
  for (const auto& c : cases) {
    testing::TempFolder root;
    put(root.path() / c.rel, c.content);
    ::testing::internal::CaptureStderr();
    auto r = read_json_capped<Named>(root.path(), c.rel);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
    EXPECT_EQ(r.error().message, "invalid_json");
    // rfind from position 0 is a starts-with test; the rest of the line, such as a position, is
    // left open.
    EXPECT_EQ(err.rfind(c.line_prefix, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(slurp(root.path() / c.rel), c.content) << "the reader never changes the file";
  }
}

TEST(JsonFile, DocumentFollowedByWhiteSpaceIsRead) {
  testing::TempFolder root;
  // Only white space may follow the document; the "{}" after an object in the cases above is an
  // error.
  put(root.path() / "drives.json", "{\"name\":\"a\"}\n  \r\n");
  EXPECT_TRUE(read_json_capped<Named>(root.path(), "drives.json").ok());
}

TEST(JsonFile, MissingFileIsNotFoundAndSilent) {
  testing::TempFolder root;
  ::testing::internal::CaptureStderr();
  auto r = read_json_capped<Named>(root.path(), "drives.json");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoErrorKind::not_found);
  EXPECT_EQ(io_error_code(r.error()), "path_not_found");
}

// `bytes` must be at least 8, since a smaller size would wrap around in the subtraction. An 'x'
// needs no escape, so 100 gives 92 of them and exactly 100 bytes of compact text.
nlohmann::json object_of_size(size_t bytes) {
  // {"k":"xxx..."} has 8 bytes around the string's content.
  return nlohmann::json{{"k", std::string(bytes - 8, 'x')}};
}

TEST(JsonObjectList, Bounds) {
  // The helper is checked first, because the bounds below mean nothing if its sizes are off.
  ASSERT_EQ(kit::compact_json(object_of_size(100)).size(), 100u);

  // 256 entries of 100 bytes, 255 commas and 2 brackets make 25857 bytes, far below the byte
  // bound, so the count alone cuts this list.
  std::vector<nlohmann::json> many(300, object_of_size(100));
  EXPECT_EQ(json_object_list_bounded(many)->size(), 256u);

  // The count covers the entries looked at, not those kept: the first 256 are numbers and are
  // dropped, and the ten objects behind them are not reached.
  std::vector<nlohmann::json> numbers_first(256, nlohmann::json(1));
  numbers_first.insert(numbers_first.end(), 10, object_of_size(100));
  EXPECT_FALSE(json_object_list_bounded(numbers_first).has_value());

  // Eight entries take 8 * 8000 + 7 commas + 2 brackets = 64009 bytes; a ninth would make 72010,
  // over 65536.
  std::vector<nlohmann::json> big(20, object_of_size(8000));
  EXPECT_EQ(json_object_list_bounded(big)->size(), 8u);

  // Entries that are too long or are not objects are skipped without ending the list, so the last
  // one is still kept.
  std::vector<nlohmann::json> mixed = {object_of_size(9000), nlohmann::json::array(), "s",
                                       nullptr, object_of_size(50)};
  auto kept = json_object_list_bounded(mixed);
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0], object_of_size(50));

  // An empty result is no list at all, never an empty list.
  EXPECT_FALSE(json_object_list_bounded({}).has_value());
  EXPECT_FALSE(json_object_list_bounded_opt(std::nullopt).has_value());
  EXPECT_FALSE(json_object_list_bounded_opt(std::vector<nlohmann::json>{}).has_value());
}

// The edges of both bounds, and entries whose text is far shorter than their worst
// case (escapes that may or may not be needed, numbers), kept or dropped exactly.
TEST(JsonObjectList, BoundsAtTheirEdges) {
  // `entries` must be at least 1, as the last entry is built apart to set the total to the byte.
  auto list_of = [](size_t entries, size_t entry_bytes, size_t last_bytes) {
    std::vector<nlohmann::json> list(entries - 1, object_of_size(entry_bytes));
    list.push_back(object_of_size(last_bytes));
    return list;
  };
  struct Case {
    const char* name;
    std::vector<nlohmann::json> in;
    size_t kept;
  };
  // A newline is written as two bytes, so 2000 of them take about 4000 and fit, though six bytes
  // for each would not. '\x01' does take six, so 1400 of them make 8400 and pass the 8192 of one
  // entry.
  const Case cases[] = {
      {"entry of 8192 bytes kept", {object_of_size(8192)}, 1},
      {"entry of 8193 bytes dropped", {object_of_size(10), object_of_size(8193)}, 1},
      // 2 brackets + 8 commas + 8 * 7281 + 7278 = 65536
      {"list of 65536 bytes kept whole", list_of(9, 7281, 7278), 9},
      {"list of 65537 bytes loses its last", list_of(9, 7281, 7279), 8},
      {"short escapes and numbers", {nlohmann::json{{"k", std::string(2000, '\n')}, {"n", 1.5}, {"a", {1, 2, nullptr}}}}, 1},
      {"long escapes over the entry bound", {object_of_size(9), nlohmann::json{{"k", std::string(1400, '\x01')}}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = json_object_list_bounded(c.in);
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->size(), c.kept);
    // Comparing by the same index works because in these cases the entries dropped are at the end.
    for (size_t i = 0; i < c.kept; ++i) EXPECT_EQ((*kept)[i], c.in[i]);
  }
}

// A list called bounded is one bounding keeps exactly as it is; one that bounding
// changes is never called bounded.
TEST(JsonObjectList, IsBoundedOnlyForListsKeptAsTheyAre) {
  struct Case {
    const char* name;
    std::vector<nlohmann::json> in;
    bool bounded;
  };
  const nlohmann::json small = {{"opType", "a"}};
  // Each entry is 14 bytes long, so 256 and 257 of them differ only in the count bound.
  std::vector<nlohmann::json> many_small(256, small);
  std::vector<nlohmann::json> too_many(257, small);
  // The empty list is not bounded either, since bounding it gives no list instead of the same one.
  const Case cases[] = {
      {"empty", {}, false},
      {"one object", {object_of_size(50)}, true},
      {"256 objects", many_small, true},
      {"257 objects", too_many, false},
      {"a number among objects", {object_of_size(50), nlohmann::json(1)}, false},
      {"an entry over its limit", {object_of_size(10), object_of_size(8193)}, false},
      {"a list over its limit", std::vector<nlohmann::json>(20, object_of_size(8000)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_object_list_is_bounded(c.in), c.bounded);
    if (!c.bounded) continue;
    auto kept = json_object_list_bounded(c.in);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, c.in);
  }
}

}  // namespace
}  // namespace kelvo
