// Changes made through the mounted placeholder drive at full speed (no pause between
// steps) reach the Apache server in the order they were made: the same steps given to
// a plain local folder leave the server's folder, and the mount, equal to it. Skips
// where this machine cannot make a FUSE mount.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cloud_files/listing_refresh.h"
#include "cloud_files/queue_files.h"
#include "cloud_files/queue_tick.h"
#include "os/volumes/mount_point_watch.h"
#include "provider_run_support.h"
#include "support/folder_change_wait.h"

namespace kelvo::cloud_files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same file-system steps on two folders: the drive's folder in the mount and a
// plain local one. Each step must answer the same on both.
class TwoFolders {
 public:
  TwoFolders(fs::path mount, fs::path local) : roots_{std::move(mount), std::move(local)} {}

  void write(const std::string& rel, const std::string& bytes, bool create = false) {
    for (const fs::path& root : roots_) {
      const int fd = ::open((root / rel).c_str(), O_WRONLY | O_TRUNC | (create ? O_CREAT | O_EXCL : 0), 0644);
      ASSERT_GE(fd, 0) << rel << " in " << root << ": " << std::strerror(errno);
      ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << rel;
      ASSERT_EQ(::close(fd), 0) << rel << " in " << root << ": " << std::strerror(errno);
    }
  }
  void rename(const std::string& from, const std::string& to) {
    for (const fs::path& root : roots_) {
      ASSERT_EQ(::rename((root / from).c_str(), (root / to).c_str()), 0)
          << from << " -> " << to << " in " << root << ": " << std::strerror(errno);
    }
  }
  void remove(const std::string& rel) {
    for (const fs::path& root : roots_) {
      ASSERT_EQ(::unlink((root / rel).c_str()), 0) << rel << " in " << root << ": " << std::strerror(errno);
    }
  }
  void truncate(const std::string& rel, off_t size) {
    for (const fs::path& root : roots_) {
      ASSERT_EQ(::truncate((root / rel).c_str(), size), 0) << rel << " in " << root << ": " << std::strerror(errno);
    }
  }

 private:
  std::vector<fs::path> roots_;
};

// Every file and folder below `folder` with its content, leaving out what a server
// keeps while it writes (".davfs" temporaries); empty when it changed while read.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  try {
    std::map<std::string, std::string> out = testing::tree_of(folder);
    std::erase_if(out, [](const auto& kv) { return fs::path(kv.first).filename().string().starts_with(".davfs"); });
    return out;
  } catch (const fs::filesystem_error&) {
    return {};
  }
}

// Runs a list of steps, one a line ("create n1.txt", "write A/n1.txt", "rename a b",
// "truncate a", "delete a"), on both folders; the bytes written and the sizes cut to
// come from `random`, so a list with its seed runs the same each time.
void run_steps(TwoFolders& both, const std::string& steps, std::mt19937& random) {
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  size_t start = 0;
  while (start < steps.size() && !::testing::Test::HasFatalFailure()) {
    size_t end = steps.find('\n', start);
    if (end == std::string::npos) end = steps.size();
    const std::string line = steps.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const size_t space = line.find(' ');
    const std::string kind = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    std::string bytes(pick(4001), ' ');
    for (char& c : bytes) c = static_cast<char>('a' + pick(26));
    if (kind == "create" || kind == "write") {
      both.write(rest, bytes, kind == "create");
    } else if (kind == "rename") {
      const size_t cut = rest.find(' ');
      both.rename(rest.substr(0, cut), rest.substr(cut + 1));
    } else if (kind == "truncate") {
      both.truncate(rest, static_cast<off_t>(pick(200)));
    } else if (kind == "delete") {
      both.remove(rest);
    } else {
      ADD_FAILURE() << "not a step: " << line;
    }
  }
}

std::string describe(const std::map<std::string, std::string>& tree) {
  std::string out;
  for (const auto& [rel, bytes] : tree) {
    out += "  " + rel + " (" + std::to_string(bytes.size()) + " bytes): " + bytes.substr(0, 40) + "\n";
  }
  return out;
}

class PlaceholderChangeOrder : public ProviderRunTest {
 protected:
  // The server's folder starts as `files`, the local mirror too; the drive is mounted
  // and the provider connected. False (the test skips) without FUSE.
  bool start(const std::map<std::string, std::string>& files, const std::string& drive_name,
             std::chrono::steady_clock::duration listing_refresh = kPlaceholderListingRefresh) {
    for (const auto& [rel, bytes] : files) {
      put_remote(rel, bytes);
      testing::put(local_.path() / rel, bytes);
    }
    drive_ = mount(drive_name);
    cf_root_ = cloud_files_data_root();
    sync_root_ = cf_root_ / "CloudFiles" / "SyncRoot";
    tick_.emplace(QueueEnv{root_.path(), cf_root_, env_.state->services->credentials, env_.state}, nullptr,
                  std::function<void(const TickOutcome&)>(), EntryWork(), listing_refresh);
    control_.emplace(control_options());
    control_->start(root_.path());
    if (!wait_for_mount_point(sync_root_, true, 10s)) return false;
    drive_folder_ = sync_root_ / drive_name;
    // Every file of the server shows in the mount before the steps begin.
    const bool shown = testing::wait_for_folder_change(cf_root_ / "CloudFiles", [&] {
      for (const auto& [rel, bytes] : files) {
        if (!fs::exists(drive_folder_ / rel)) return false;
      }
      return true;
    }, 30s);
    std::string names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(drive_folder_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      names += "  " + it->path().lexically_relative(drive_folder_).string() + "\n";
    }
    EXPECT_TRUE(shown) << lines() << "the mount's names:\n"
                       << names << "the seed manifest:\n"
                       << testing::slurp(cf_root_ / "CloudFiles" / "seed-manifest.tsv") << "the provider's log:\n"
                       << testing::slurp(cf_root_ / "CloudFiles" / "provider.log");
    return shown;
  }
  void TearDown() override {
    if (control_) {
      control_->stop();
      EXPECT_TRUE(wait_for_mount_point(sync_root_, false, 10s));
    }
    tick_.reset();
    ProviderRunTest::TearDown();
  }

  TwoFolders folders() { return TwoFolders(drive_folder_, local_.path()); }

  // The provider's log and kelvon's cache records, for a failure's message.
  std::string provider_side() {
    std::string out = "the cache records:\n";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cf_root_ / "Cache", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().extension() == ".meta") out += "  " + it->path().filename().string() + ": " + testing::slurp(it->path()) + "\n";
    }
    const std::string log = testing::slurp(cf_root_ / "CloudFiles" / "provider.log");
    return out + "the provider's log:\n" + log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
  }

  // No record waits in the inbox and no entry in the pending list.
  bool queue_settled() {
    std::error_code ec;
    for (const auto& file : fs::directory_iterator(queue_inbox_dir(cf_root_), ec)) {
      if (file.path().extension() == ".json") return false;
    }
    auto pending = queue_read_pending(pending_list_path(root_.path()));
    return pending.ok() && pending->empty();
  }

  // The mount shows the local folder's state at once (when `at_once`); the queue brings
  // the server's folder to it; and once the reseeds have followed, the mount shows it.
  void expect_server_and_mount_equal_local(std::chrono::seconds limit, bool at_once, bool mount_after = true) {
    const auto wanted = files_below(local_.path());
    if (at_once) {
      EXPECT_EQ(describe(files_below(drive_folder_)), describe(wanted)) << "the mount differs at once\n" << provider_side();
    }
    const fs::path server = server_->dav_folder() / folder_;
    // Waits for the server to be equal, or for the queue to have carried out every
    // change (nothing in the inbox or the pending list): then nothing more will come.
    bool equal = false;
    (void)testing::wait_for_folder_change(root_.path() / "Logs", [&] {
      equal = files_below(server) == wanted;
      return equal || queue_settled();
    }, limit);
    if (!equal) equal = files_below(server) == wanted;
    EXPECT_TRUE(equal) << "the local folder:\n"
                       << describe(wanted) << "the server:\n"
                       << describe(files_below(server)) << "the pending list:\n"
                       << testing::slurp(pending_list_path(root_.path())) << "the queue's trace:\n"
                       << trace().substr(trace().size() > 20000 ? trace().size() - 20000 : 0);
    if (!mount_after) return;
    // The last pass's manifest reaches the provider after the server's files: the
    // mount is looked at again each time the provider's folder changes.
    const bool shown = testing::wait_for_folder_change(
        cf_root_ / "CloudFiles", [&] { return files_below(drive_folder_) == wanted; }, 30s);
    EXPECT_TRUE(shown) << "the mount differs:\n"
                       << describe(files_below(drive_folder_)) << "the seed manifest:\n"
                       << testing::slurp(cf_root_ / "CloudFiles" / "seed-manifest.tsv");
  }

  testing::TempFolder local_;
  std::string drive_;
  fs::path cf_root_, sync_root_, drive_folder_;
  std::optional<QueueTickThread> tick_;
  std::optional<ProviderControl> control_;
};

// The four orders that were lost: a save followed at once by a move into a folder, by
// a rename, a rename over another file, and a deletion followed by a new file of the
// same name.
TEST_F(PlaceholderChangeOrder, SavesRenamesMovesAndRecreationsReachTheServerInTheirOrder) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not usable here";
  if (!start({{"moved.txt", "first moved"},
              {"renamed.txt", "first renamed"},
              {"over.txt", "the one that goes over"},
              {"under.txt", "the one replaced"},
              {"again.txt", "the first of that name"},
              {"Sub/kept.txt", "kept"}},
             "Order")) {
    GTEST_SKIP() << "no FUSE mount was made here: " << lines();
  }
  TwoFolders both = folders();
  both.write("moved.txt", "the save before the move");
  both.rename("moved.txt", "Sub/moved.txt");
  both.write("renamed.txt", "the save before the rename");
  both.rename("renamed.txt", "renamed-now.txt");
  both.rename("over.txt", "under.txt");
  both.remove("again.txt");
  both.write("again.txt", "a new file of the same name", true);
  expect_server_and_mount_equal_local(90s, true);
}

// A folder that is empty on the server still shows as a folder in the mount.
TEST_F(PlaceholderChangeOrder, AFolderEmptyOnTheServerShowsInTheMount) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not usable here";
  server_->make_remote_folder(fs::path(folder_) / "Deep" / "er" / "Empty");
  if (!start({{"Full/a.txt", "a"}}, "Folders")) GTEST_SKIP() << "no FUSE mount was made here: " << lines();
  EXPECT_TRUE(testing::wait_for_folder_change(cf_root_ / "CloudFiles",
                                              [&] { return fs::is_directory(drive_folder_ / "Deep" / "er" / "Empty"); }, 30s))
      << testing::slurp(cf_root_ / "CloudFiles" / "seed-manifest.tsv");
  EXPECT_TRUE(fs::is_empty(drive_folder_ / "Deep" / "er" / "Empty"));
}

// Files added on the server show in the mount, with their content, within the listing
// refresh, without mounting again: in a folder that has files and in one that was
// empty on the server.
TEST_F(PlaceholderChangeOrder, FilesAddedOnTheServerShowInTheMountWithoutMountingAgain) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not usable here";
  server_->make_remote_folder(fs::path(folder_) / "Empty");
  if (!start({{"Full/a.txt", "a"}}, "Added", 1s)) GTEST_SKIP() << "no FUSE mount was made here: " << lines();
  ASSERT_TRUE(testing::wait_for_folder_change(cf_root_ / "CloudFiles",
                                              [&] { return fs::is_directory(drive_folder_ / "Empty"); }, 30s));
  put_remote("Full/added.txt", "added beside a");
  put_remote("Empty/first.txt", "the first file of an empty folder");
  put_remote("New/deeper.txt", "in a folder made on the server");
  const std::map<std::string, std::string> wanted = {{"Empty", "<folder>"},
                                                     {"Full", "<folder>"},
                                                     {"New", "<folder>"},
                                                     {"Full/a.txt", "a"},
                                                     {"Full/added.txt", "added beside a"},
                                                     {"Empty/first.txt", "the first file of an empty folder"},
                                                     {"New/deeper.txt", "in a folder made on the server"}};
  const bool shown = testing::wait_for_folder_change(
      cf_root_ / "CloudFiles", [&] { return files_below(drive_folder_) == wanted; }, 60s);
  EXPECT_TRUE(shown) << "the mount:\n"
                     << describe(files_below(drive_folder_)) << "the seed manifest:\n"
                     << testing::slurp(cf_root_ / "CloudFiles" / "seed-manifest.tsv");
}

// Step lists that once lost a change, each run on six files in three folders.
struct StepsCase {
  const char* name;
  const char* steps;
  bool no_conflict_copy = false;  // only the user's own saves: no version is kept as a conflict
  bool mount_after = true;        // the mount is compared again once the reseeds have followed
};

class PlaceholderStepLists : public PlaceholderChangeOrder, public ::testing::WithParamInterface<StepsCase> {};

TEST_P(PlaceholderStepLists, LeaveTheServerEqualToALocalFolder) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not usable here";
  std::mt19937 random(7);
  std::map<std::string, std::string> files;
  const std::vector<std::string> places = {"", "A/", "B/"};
  for (int i = 0; i < 6; ++i) files[places[i % 3] + "s" + std::to_string(i) + ".txt"] = "start " + std::to_string(i);
  if (!start(files, "Steps")) GTEST_SKIP() << "no FUSE mount was made here: " << lines();
  TwoFolders both = folders();
  run_steps(both, GetParam().steps, random);
  ASSERT_FALSE(HasFatalFailure());
  expect_server_and_mount_equal_local(60s, true, GetParam().mount_after);
  if (GetParam().no_conflict_copy) {
    const std::string activity = testing::slurp(root_.path() / "Logs" / "activity.json");
    EXPECT_EQ(activity.find("conflict_saved"), std::string::npos) << "a conflict copy was kept:\n" << activity;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, PlaceholderStepLists,
    ::testing::Values(
        // The same rename made twice while the first still waited: the second was
        // taken for the first and dropped, the server kept the file at its middle name.
        StepsCase{"TheSameRenameMadeAgain", "rename s0.txt n6.txt\nrename n6.txt n3.txt\nrename n3.txt n6.txt\n"
                                            "rename n6.txt n3.txt\n"},
        // As above with a save after it: the save then went to a name the server did
        // not have and failed for ever as a conflict, every later change of the file
        // waiting behind it.
        StepsCase{"TheSameRenameMadeAgainThenASave",
                  "rename s0.txt n6.txt\nrename n6.txt n3.txt\nrename n3.txt n6.txt\nrename n6.txt n3.txt\n"
                  "truncate n3.txt\nwrite n3.txt\n"},
        // Two saves in quick succession: the second expected the ETag from before the
        // first upload; the server's copy, the user's own first save, was kept as a
        // conflict copy, and the retry over its weak ETag failed and kept another.
        // Then the mount could go back to the file's first content: the listing named
        // the file without an ETag, and the cache's older bytes were served.
        StepsCase{"AQuickDoubleSave", "truncate s0.txt\nwrite s0.txt\n", true},
        // A save followed at once by a rename or a deletion of the file, and a quick
        // double save followed by a rename: what the queue itself sent is no conflict.
        StepsCase{"ASaveThenARename", "write s0.txt\nrename s0.txt n1.txt\n", true},
        StepsCase{"ASaveThenADeletion", "write s0.txt\ndelete s0.txt\n", true},
        StepsCase{"AQuickDoubleSaveThenARename", "truncate s0.txt\nwrite s0.txt\nrename s0.txt n1.txt\n", true},
        // A file renamed away and back, saved and deleted, and a new file under the name
        // it passed through: a listing from before the renames let go of that place, and
        // once the queue made the first rename a reseed put the file back there.
        StepsCase{"ARenameAwayAndBackThenADeletion",
                  "rename s3.txt n0.txt\nrename n0.txt n10.txt\nrename n10.txt n0.txt\nwrite n0.txt\n"
                  "delete n0.txt\ncreate n10.txt\n"}),
    [](const ::testing::TestParamInfo<StepsCase>& info) { return std::string(info.param.name); });

// A few hundred random steps (create, write, rename, move, truncate, delete) among a
// few names in three folders, at full speed. The seed is new each run and printed
// (KELVO_EXERCISE_SEED=<n> runs one again); a failure names it with the steps.
TEST_F(PlaceholderChangeOrder, ARandomRunOfStepsLeavesTheServerEqualToALocalFolder) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not usable here";
  const char* given = std::getenv("KELVO_EXERCISE_SEED");
  const uint32_t seed = given != nullptr && *given != '\0' ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10))
                                                             : std::random_device{}();
  constexpr int kSteps = 300;
  std::printf("exercise seed %u (KELVO_EXERCISE_SEED=%u runs it again)\n", seed, seed);
  std::fflush(stdout);
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);
  const std::vector<std::string> places = {"", "A/", "B/"};
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const auto bytes = [&](size_t most) {
    std::string out(pick(most + 1), ' ');
    for (char& c : out) c = static_cast<char>('a' + pick(26));
    return out;
  };
  std::map<std::string, std::string> start_files;
  for (int i = 0; i < 6; ++i) start_files[places[i % 3] + "s" + std::to_string(i) + ".txt"] = bytes(3000);
  // A drive of its own name each run: under --gtest_repeat the runs share the provider's
  // store, and a file the run before made in its mount and never sent stays in that
  // drive's folder, which this run's model of the folder would not hold.
  static int runs = 0;
  const std::string drive_name = runs++ == 0 ? "Exercise" : "Exercise " + std::to_string(runs);
  if (!start(start_files, drive_name)) GTEST_SKIP() << "no FUSE mount was made here: " << lines();

  std::vector<std::string> present;
  for (const auto& [rel, content] : start_files) present.push_back(rel);
  const auto a_free_name = [&] {
    while (true) {
      const std::string rel = places[pick(places.size())] + "n" + std::to_string(pick(12)) + ".txt";
      if (std::find(present.begin(), present.end(), rel) == present.end()) return rel;
    }
  };
  const auto forget = [&](const std::string& rel) { std::erase(present, rel); };
  TwoFolders both = folders();
  std::string steps;
  // KELVO_EXERCISE_STEPS=<file> runs that file's steps (a failure's list, or a part of
  // it) in place of random ones.
  const char* steps_file = std::getenv("KELVO_EXERCISE_STEPS");
  const bool replay = steps_file != nullptr && *steps_file != '\0';
  if (replay) {
    steps = testing::slurp(steps_file);
    run_steps(both, steps, random);
  }
  for (int step = 0; !replay && step < kSteps && !HasFatalFailure(); ++step) {
    const size_t kind = present.empty() ? 0 : pick(6);
    const std::string rel = present.empty() ? std::string() : present[pick(present.size())];
    switch (kind) {
      case 0: {  // create
        const std::string made = a_free_name();
        steps += "create " + made + "\n";
        both.write(made, bytes(4000), true);
        present.push_back(made);
        break;
      }
      case 1:  // write
        steps += "write " + rel + "\n";
        both.write(rel, bytes(4000));
        break;
      case 2:    // rename within its folder, over a file there sometimes
      case 3: {  // move into another folder
        const std::string folder = rel.substr(0, rel.rfind('/') + 1);
        const std::string into = kind == 2 ? folder : places[pick(places.size())];
        const std::string to = pick(4) == 0 && present.size() > 1
                                   ? present[pick(present.size())]
                                   : into + "n" + std::to_string(pick(12)) + ".txt";
        if (to == rel) break;
        steps += "rename " + rel + " " + to + "\n";
        both.rename(rel, to);
        forget(to);
        forget(rel);
        present.push_back(to);
        break;
      }
      case 4:  // truncate
        steps += "truncate " + rel + "\n";
        both.truncate(rel, static_cast<off_t>(pick(200)));
        break;
      default:  // delete
        steps += "delete " + rel + "\n";
        both.remove(rel);
        forget(rel);
        break;
    }
  }
  if (HasFatalFailure()) {
    const std::string log = testing::slurp(cf_root_ / "CloudFiles" / "provider.log");
    const std::string queue = trace();
    FAIL() << "seed " << seed << ", the steps:\n"
           << steps << "the provider's log:\n"
           << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "the queue's trace:\n"
           << queue.substr(queue.size() > 6000 ? queue.size() - 6000 : 0);
  }
  // The mount shows the steps' outcome at once, and the server's folder the same once
  // the queue has sent everything.
  expect_server_and_mount_equal_local(180s, true);
  if (HasFailure()) ADD_FAILURE() << "seed " << seed << ", the steps:\n" << steps;
}

}  // namespace
}  // namespace kelvo::cloud_files
