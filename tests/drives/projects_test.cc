// Projects on a real projects.json: the records' exact bytes, strict reading, the
// size guard and the moving aside of bad files, root prefixes, the 256 limit, ids
// and creations from several threads.
#include "drives/projects.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Matches part of the file name, because bad files are moved aside under a name with a marker such
// as .corrupt. in it. Only the folder itself is searched, and it must exist or the iterator
// throws.
std::vector<fs::path> siblings_with(const fs::path& folder, const std::string& part) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().find(part) != std::string::npos) found.push_back(e.path());
  }
  return found;
}

// The framework builds a new fixture for each test, so each has its own root and never counts
// files moved aside by another.
class ProjectsTest : public ::testing::Test {
 protected:
  const fs::path& root() const { return tmp_.path(); }
  fs::path file() const { return root() / "Metadata" / "Projects" / "projects.json"; }
  fs::path folder() const { return file().parent_path(); }
  // Replaces the whole content, creating the folders if needed. The stream is closed before
  // returning, so the next read sees all the bytes.
  void put(const std::string& bytes) {
    fs::create_directories(folder());
    std::ofstream(file(), std::ios::binary) << bytes;
  }

 private:
  testing::TempFolder tmp_;
};

// Prefix and organisation stay absent unless given, so np("n", "d") is a minimal input that is
// accepted.
NewProject np(std::string name, std::string drive, std::optional<std::string> prefix = std::nullopt,
              std::optional<std::string> org = std::nullopt) {
  return NewProject{std::move(name), std::move(drive), std::move(prefix), std::move(org)};
}

// The initialisers follow the field order: id, name, drive, prefix, status, organisation, created,
// updated. A single record is written compactly, the file with indentation, and absent values
// appear as null instead of being left out.
TEST(ProjectRecords, WriteEveryKeyInOrderWithNulls) {
  Project a{"project_5", "A", "drive_local_1", std::nullopt, "active", std::nullopt, 5, 6};
  Project b{"project_7", "B", "d", "x/", "active", "org", 7, 8};
  EXPECT_EQ(project_to_json(a),
            R"({"id":"project_5","name":"A","driveId":"drive_local_1","rootPrefix":null,)"
            R"("status":"active","orgId":null,"createdAtMs":5,"updatedAtMs":6})");
  EXPECT_EQ(projects_file_to_pretty_json(ProjectsFile{1, {b}}),
            "{\n"
            "  \"v\": 1,\n"
            "  \"projects\": [\n"
            "    {\n"
            "      \"id\": \"project_7\",\n"
            "      \"name\": \"B\",\n"
            "      \"driveId\": \"d\",\n"
            "      \"rootPrefix\": \"x/\",\n"
            "      \"status\": \"active\",\n"
            "      \"orgId\": \"org\",\n"
            "      \"createdAtMs\": 7,\n"
            "      \"updatedAtMs\": 8\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST_F(ProjectsTest, EnsureCreatesAnEmptyListAndLeavesAnyExistingFileAlone) {
  ASSERT_TRUE(ensure_projects_file(root()).ok());
  EXPECT_EQ(slurp(file()), "{\n  \"v\": 1,\n  \"projects\": []\n}");
  // Ensuring checks only that a file exists and does not parse it. Reading the same bytes would
  // move the file aside.
  put("not json at all");
  ASSERT_TRUE(ensure_projects_file(root()).ok());
  EXPECT_EQ(slurp(file()), "not json at all");
}

TEST_F(ProjectsTest, ReadingEdgeCases) {
  // Left without its closing brace on purpose, so that a case can append more keys before closing
  // the record.
  const std::string p = R"({"id":"p","name":"n","driveId":"d","status":"active","createdAtMs":1,"updatedAtMs":2)";
  struct Case {
    std::string text;
    bool ok;
  };
  // A version other than 1, white space after the end, null optionals and unknown keys are
  // accepted. The value 4294967296 is 2^32, one more than an unsigned 32-bit number can hold.
  const Case cases[] = {
      {R"({"v":7,"projects":[]})", true},
      {R"({"v":1,"projects":[)" + p + "}]} \t\r\n", true},
      {R"({"v":1,"projects":[)" + p + R"(,"rootPrefix":null,"orgId":null,"extra":[1]}]})", true},
      {R"({"projects":[]})", false},                              // v missing
      {R"({"v":1})", false},                                      // projects missing
      {R"({"v":1,"v":1,"projects":[]})", false},                  // repeated key
      {R"({"v":-1,"projects":[]})", false},                       // not unsigned
      {R"({"v":4294967296,"projects":[]})", false},               // over 32 bits
      {R"({"v":1,"projects":[]} x)", false},                      // trailing text
      {R"({"v":1,"projects":[{"id":"p","name":"n","driveId":"d","status":"active","createdAtMs":1.5,"updatedAtMs":2}]})", false},
      {R"({"v":1,"projects":[{"id":"p","name":"n","driveId":"d","status":"active","createdAtMs":-1,"updatedAtMs":2}]})", false},
      {R"({"v":1,"projects":[{"id":"p","name":"n","status":"active","createdAtMs":1,"updatedAtMs":2}]})", false},
      {R"({"v":1,"projects":[)" + p + R"(,"orgId":5}]})", false},  // wrong type
  };
  for (const Case& c : cases) {
    put(c.text);
    auto read = projects_json_read(root(), kProjectsFileRel);
    EXPECT_EQ(read.ok(), c.ok) << c.text;
    if (!c.ok && !read.ok()) {
      EXPECT_EQ(io_error_code(read.error()), "invalid_json") << c.text;
      // Moved aside, never deleted.
      auto aside = siblings_with(folder(), ".corrupt.");
      // Exactly one file must have been moved, holding the original bytes, with nothing left under
      // the old name.
      ASSERT_EQ(aside.size(), 1u) << c.text;
      EXPECT_EQ(slurp(aside[0]), c.text);
      EXPECT_FALSE(fs::exists(file()));
      // Removed so that the next bad case again finds exactly one.
      fs::remove(aside[0]);
    }
  }
  put(R"({"v":1,"projects":[)" + p + R"(,"extra":true}]})");
  auto read = projects_json_read(root(), kProjectsFileRel);
  ASSERT_TRUE(read.ok());
  // Keys that are missing altogether read as absent, just as an explicit null is accepted.
  EXPECT_EQ(read->projects.at(0).root_prefix, std::nullopt);
  EXPECT_EQ(read->projects.at(0).org_id, std::nullopt);
}

TEST_F(ProjectsTest, AFileOverTheGuardIsMovedAsideAndReportedTooLarge) {
  fs::create_directories(folder());
  int fd = ::open(file().c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // One byte over is the smallest size that must be refused. Setting the length writes no data, so
  // the test stays quick.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kProjectsFileMaxBytes + 1)), 0);  // sparse
  ::close(fd);
  auto listed = list_project_records(root());
  ASSERT_FALSE(listed.ok());
  // The content is all zero bytes and would not parse either, so this code shows that the size is
  // checked before parsing.
  EXPECT_EQ(io_error_code(listed.error()), "file_too_large");
  auto aside = siblings_with(folder(), ".oversized.");
  ASSERT_EQ(aside.size(), 1u);
  // The file is moved whole, not cut down to the limit.
  EXPECT_EQ(fs::file_size(aside[0]), kProjectsFileMaxBytes + 1);
  EXPECT_FALSE(fs::exists(file()));
}

TEST(ProjectRootPrefix, Normalises) {
  // Trimming covers Unicode spaces but happens only at the outer ends: in "/ a /" the slashes are
  // outermost, so the inner spaces survive and the result is " a /". A text with nothing left but
  // slashes becomes absent. Parts such as .. are kept as they are; this step does not resolve
  // them.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\u3000", std::nullopt},
      {"///", std::nullopt},
      {"  \\Design\\\\Final\\  ", "Design/Final/"},
      {"a/b//c", "a/b/c/"},
      {"/ a /", " a /"},
      {"\u00a0x/../Y\u2028", "x/../Y/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(project_root_prefix_normalize(in), out) << in.value_or("<none>");
}

TEST_F(ProjectsTest, CreateTrimsStoresAndKeepsTheVersion) {
  // The seed has version 7, an unknown key and no rootPrefix, so the rewrite can be checked for
  // what it keeps, drops and fills in.
  put(R"({"v":7,"projects":[{"id":"old","name":"n","driveId":"d","status":"active","createdAtMs":1,"updatedAtMs":2,"x":1}]})");
  auto made = create_project_record(root(), np("\u00a0 Book ", " drive_x ", " /a//b ", " \u3000"));
  ASSERT_TRUE(made.ok()) << made.error().message;
  // The only other id is "old", so the creation time is used without being raised.
  EXPECT_EQ(made->id, "project_" + std::to_string(made->created_at_ms));
  EXPECT_EQ(made->name, "Book");
  EXPECT_EQ(made->drive_id, "drive_x");
  EXPECT_EQ(made->root_prefix, "a/b/");
  // An organisation of nothing but white space is stored as absent, not refused as a blank name or
  // drive would be.
  EXPECT_EQ(made->org_id, std::nullopt);
  EXPECT_EQ(made->status, "active");
  EXPECT_EQ(made->updated_at_ms, made->created_at_ms);
  std::string text = slurp(file());
  EXPECT_EQ(text.find("\"x\""), std::string::npos);  // unknown keys go at the rewrite
  // The new record has a prefix, so this null can only come from the old record, whose missing key
  // is written out at the rewrite.
  EXPECT_NE(text.find("\"rootPrefix\": null"), std::string::npos);
  auto read = projects_json_read(root(), kProjectsFileRel);
  ASSERT_TRUE(read.ok());
  // The version read from the file is written back, not reset to 1.
  EXPECT_EQ(read->v, 7u);
  ASSERT_EQ(read->projects.size(), 2u);
  // New records go at the end, and the stored one equals the returned one in every field.
  EXPECT_EQ(read->projects[1], *made);

  const std::string before = slurp(file());
  // In each of these the name or the drive is blank after trimming.
  for (const NewProject& bad : {np("   ", "d"), np("n", "\u2029"), np("", "")}) {
    auto refused = create_project_record(root(), bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(io_error_code(refused.error()), "invalid_input");
  }
  EXPECT_EQ(slurp(file()), before);
}

TEST_F(ProjectsTest, CreationStopsAt256Projects) {
  ProjectsFile full;
  // Seeded with 255 directly, so one creation reaches 256 and must pass, and the next must be
  // refused.
  for (int i = 0; i < 255; ++i) {
    full.projects.push_back(Project{"p" + std::to_string(i), "n", "d", std::nullopt, "active", std::nullopt, 1, 1});
  }
  ASSERT_TRUE(projects_json_write(root(), kProjectsFileRel, full).ok());
  ASSERT_TRUE(create_project_record(root(), np("n", "d")).ok());
  // Taken after the last accepted creation, so that only the refused one is measured.
  const std::string before = slurp(file());
  auto refused = create_project_record(root(), np("n", "d"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(io_error_code(refused.error()), "invalid_input");
  EXPECT_EQ(slurp(file()), before);
}

TEST_F(ProjectsTest, NewIdsAreRaisedPastTakenOnes) {
  // Ids of the next 200 ms are taken: the new one goes past all of them.
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  ProjectsFile taken;
  // Takes the ids from now to now + 199. A creation inside that span has to step up to now + 200;
  // if the machine is slow and the span has passed, its own time is already higher, so the checks
  // below hold either way. The 200 records stay under the limit of 256.
  for (uint64_t t = now; t < now + 200; ++t) {
    taken.projects.push_back(Project{"project_" + std::to_string(t), "n", "d", std::nullopt, "active", std::nullopt, t, t});
  }
  ASSERT_TRUE(projects_json_write(root(), kProjectsFileRel, taken).ok());
  auto made = create_project_record(root(), np("n", "d"));
  ASSERT_TRUE(made.ok());
  for (const Project& p : taken.projects) EXPECT_NE(made->id, p.id);
  EXPECT_GE(made->id, "project_" + std::to_string(now + 200));  // same length: compares as numbers
}

TEST_F(ProjectsTest, ConcurrentCreationsAreAllKeptWithDistinctIds) {
  // 8 * 8 = 64 creations, well below the project limit, so none may be refused for lack of room.
  constexpr int kThreads = 8, kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto made = create_project_record(root(), np("t" + std::to_string(t) + "_" + std::to_string(i), "d"));
        EXPECT_TRUE(made.ok());
      }
    });
  }
  // All threads must be finished before the list is read, or the count would be too early.
  for (auto& th : threads) th.join();
  auto listed = list_project_records(root());
  ASSERT_TRUE(listed.ok());
  // If two creations read the same list and each wrote it back, one record would be lost and the
  // count would fall short.
  ASSERT_EQ(listed->size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> ids, names;
  for (const Project& p : *listed) {
    ids.insert(p.id);
    names.insert(p.name);
  }
  // Creations in the same millisecond start from the same number, so distinct ids show that the
  // search for a free one is not interleaved between threads.
  EXPECT_EQ(ids.size(), listed->size());
  EXPECT_EQ(names.size(), listed->size());
}

TEST_F(ProjectsTest, UpdateAndDeleteMatchExactlyAndReportMissingFiles) {
  // Reading error() directly relies on these calls failing, as they must while there is no file.
  EXPECT_EQ(io_error_code(update_project_record(root(), "p", np("n", "d")).error()), "path_not_found");
  EXPECT_EQ(io_error_code(delete_project_record(root(), "p").error()), "path_not_found");
  // A blank id is refused before the missing file is noticed, so the code differs from the lines
  // above.
  EXPECT_EQ(io_error_code(update_project_record(root(), " \u3000", np("n", "d")).error()), "invalid_input");
  EXPECT_FALSE(fs::exists(file()));

  // Two records share the id "Dup" and one has another status, to show which records an update or
  // a deletion touches and what it preserves.
  put(R"({"v":3,"projects":[)"
      R"({"id":"Dup","name":"a","driveId":"d","rootPrefix":"r/","status":"active","orgId":"o","createdAtMs":1,"updatedAtMs":2},)"
      R"({"id":"keep","name":"b","driveId":"d","status":"paused","createdAtMs":3,"updatedAtMs":4},)"
      R"({"id":"Dup","name":"c","driveId":"d","status":"active","createdAtMs":5,"updatedAtMs":6}]})");
  // Ids are matched by case. The two calls after it show that an unknown id is reported before a
  // blank name.
  EXPECT_EQ(io_error_code(update_project_record(root(), "dup", np("n", "d")).error()), "project_not_found");
  EXPECT_EQ(io_error_code(update_project_record(root(), "nobody", np(" ", "d")).error()), "project_not_found");
  EXPECT_EQ(io_error_code(update_project_record(root(), "keep", np(" ", "d")).error()), "invalid_input");

  auto updated = update_project_record(root(), "  Dup ", np(" New ", " d2 "));
  ASSERT_TRUE(updated.ok());
  // The creation time of 1 shows that the first of the two duplicates was updated. The omitted
  // prefix and organisation are cleared, and the status stays. The new time is copied from the
  // result here and checked separately below.
  EXPECT_EQ(*updated, (Project{"Dup", "New", "d2", std::nullopt, "active", std::nullopt, 1, updated->updated_at_ms}));
  EXPECT_GT(updated->updated_at_ms, 2u);

  const std::string before = slurp(file());
  EXPECT_EQ(io_error_code(delete_project_record(root(), "DUP").error()), "project_not_found");
  EXPECT_EQ(slurp(file()), before);
  // Deletion trims the id and removes every record that has it: both duplicates go, leaving one of
  // three.
  ASSERT_TRUE(delete_project_record(root(), " Dup").ok());
  auto read = projects_json_read(root(), kProjectsFileRel);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->v, 3u);
  ASSERT_EQ(read->projects.size(), 1u);
  EXPECT_EQ(read->projects[0].id, "keep");
  // The status survives both rewrites, the update of another record and the deletion.
  EXPECT_EQ(read->projects[0].status, "paused");
}

}  // namespace
}  // namespace kelvo
