// Several processes on one data root, as users run them: many kelvo-invoke at once,
// and kelvo-invoke beside a long-lived process that holds the program's locks the
// way the desktop program does (this test process, with the state setup builds).
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "core/app_state.h"
#include "core/data_paths.h"
#include "drives/drive_registry.h"
#include "support/process_run.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kConcurrentRuns = 20;

// The runs share one home, and so one data root, which is what makes them compete; only their
// scratch folders differ.
class CrossProcessLocks : public ::testing::Test {
 protected:
  // One kelvo-invoke run; its output files go to a scratch folder of its own.
  testing::ProcessRun invoke(std::vector<std::string> args, const std::string& scratch_name) {
    const fs::path scratch = home_.path() / "scratch" / scratch_name;
    fs::create_directories(scratch);
    args.insert(args.begin(), KELVO_INVOKE_PATH);
    return testing::run_process(std::move(args),
                                {"XDG_DATA_HOME=" + (home_.path() / "data").string(),
                                 "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                                 "HOME=" + home_.path().string(), "KELVO_INVOKE_MEMORY_KEYRING=1"},
                                scratch);
  }

  // `count` runs started together, each with its own arguments; their results in order.
  std::vector<testing::ProcessRun> invoke_together(
      int count, const std::function<std::vector<std::string>(int)>& args_of) {
    std::vector<std::future<testing::ProcessRun>> runs;
    // launch::async gives each run a thread of its own, so the processes overlap. args_of(i) is
    // evaluated here on the calling thread, so it needs no locking. Results are collected by
    // index, not by order of finishing.
    for (int i = 0; i < count; ++i) {
      runs.push_back(std::async(std::launch::async,
                                [this, i, args = args_of(i)] { return invoke(args, "run-" + std::to_string(i)); }));
    }
    std::vector<testing::ProcessRun> results;
    for (auto& r : runs) results.push_back(r.get());
    return results;
  }

  // Each i has its own name and folder, and the folder exists before a drive refers to it.
  nlohmann::json add_local_args(int i) {
    const fs::path folder = home_.path() / "Folders" / ("f" + std::to_string(i));
    fs::create_directories(folder);
    return {{"newDrive", {{"name", "Drive " + std::to_string(i)}, {"type", "local"},
                          {"localMountPath", folder.string()}}}};
  }

  // ASSERT cannot be used in a function that returns a value. After a failed run the empty array
  // makes the caller's size check fail, instead of parse throwing on missing output.
  nlohmann::json stored_drives() {
    auto listed = invoke({"get_drives"}, "get-drives");
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    return listed.exit_code == 0 ? nlohmann::json::parse(listed.out) : nlohmann::json::array();
  }

  // Has to name the folder kelvo-invoke derives from the XDG_DATA_HOME set in invoke(); otherwise
  // this process and its children would work on different registries and not compete.
  fs::path data_root() const { return home_.path() / "data/app.kelvo.desktop/KELVO"; }

  testing::TempFolder home_;
};

TEST_F(CrossProcessLocks, ConcurrentAddsKeepEveryDriveUnderItsOwnId) {
  std::vector<nlohmann::json> args;
  // Built before the first process starts, so that creating folders does not spread out the
  // launches.
  for (int i = 0; i < kConcurrentRuns; ++i) args.push_back(add_local_args(i));
  auto runs = invoke_together(kConcurrentRuns, [&](int i) {
    return std::vector<std::string>{"add_drive", args[i].dump()};
  });
  std::set<std::string> replied;
  for (const auto& run : runs) {
    ASSERT_EQ(run.exit_code, 0) << run.err;
    replied.insert(nlohmann::json::parse(run.out)["id"].get<std::string>());
  }
  // A set drops duplicates, so two processes that picked the same id would leave fewer than 20
  // entries.
  EXPECT_EQ(replied.size(), size_t(kConcurrentRuns)) << "two replies carried the same id";

  nlohmann::json drives = stored_drives();
  // Catches lost updates: if two runs read the same registry and each wrote back its own version,
  // the later write would erase the other's drive.
  ASSERT_EQ(drives.size(), size_t(kConcurrentRuns)) << drives.dump();
  std::set<std::string> stored;
  for (const auto& d : drives) stored.insert(d["id"].get<std::string>());
  EXPECT_EQ(stored, replied) << "each reply carries the id actually stored";
}

TEST_F(CrossProcessLocks, ConcurrentAppendsKeepEveryEntry) {
  auto runs = invoke_together(kConcurrentRuns, [](int i) {
    return std::vector<std::string>{"activity_append",
                                    nlohmann::json{{"kind", "k" + std::to_string(i)}}.dump()};
  });
  for (const auto& run : runs) {
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "null\n");
  }
  // The limit of 200 is well above the 20 appended entries, so a missing kind means a lost entry
  // and not a shortened list.
  auto listed = invoke({"activity_list", R"({"limit":200})"}, "list");
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto entries = nlohmann::json::parse(listed.out);
  std::set<std::string> kinds, ids;
  for (const auto& e : entries) {
    kinds.insert(e["kind"].get<std::string>());
    ids.insert(e["id"].get<std::string>());
  }
  EXPECT_EQ(kinds.size(), size_t(kConcurrentRuns)) << listed.out;
  // Compared with the number of entries listed, not with 20, so the ids must be unique across
  // whatever the list returns.
  EXPECT_EQ(ids.size(), entries.size()) << "entry ids are unique: " << listed.out;
}

TEST_F(CrossProcessLocks, AWriteWhileAnotherProcessHoldsTheLocksWaitsAndIsKept) {
  ASSERT_TRUE(ensure_data_layout(data_root()).ok());
  // This process plays the running desktop program: the state setup builds, its I/O
  // lock held across a change of the drive registry.
  auto program = make_app_state(data_root());
  auto held = program->io_lock->lock();
  ASSERT_TRUE(held);

  const nlohmann::json args = add_local_args(0);
  // Reads args by reference, which works because args is declared earlier and outlives the future.
  auto other = std::async(std::launch::async, [&] { return invoke({"add_drive", args.dump()}, "other"); });
  // The timeout is the wanted outcome: after 700 ms the other process must still be waiting for
  // the lock.
  EXPECT_EQ(other.wait_for(700ms), std::future_status::timeout)
      << "kelvo-invoke changed the registry while another process held the I/O lock";

  NewDrive mine;
  mine.name = "Program's drive";
  mine.type = "local";
  mine.local_mount_path = (home_.path() / "Folders" / "mine").string();
  fs::create_directories(*mine.local_mount_path);
  auto valid = ValidNewDrive::from_arg(mine);
  ASSERT_TRUE(valid.ok());
  // Writes the registry while this thread already holds the I/O lock, so the waiting process can
  // only go before or after the whole change.
  auto created = create_drive_from_new(data_root(), *valid);
  ASSERT_TRUE(created.ok()) << created.error().message;
  // Must precede the wait below, since the other process cannot finish while the lock is held.
  held.release();

  ASSERT_EQ(other.wait_for(60s), std::future_status::ready);
  auto run = other.get();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string other_id = nlohmann::json::parse(run.out)["id"];
  EXPECT_NE(other_id, created->id);

  nlohmann::json drives = stored_drives();
  // Two drives prove that the other process read the registry after getting the lock. Had it kept
  // a copy read earlier, its write would have dropped the drive created here.
  ASSERT_EQ(drives.size(), 2u) << drives.dump();
  std::set<std::string> ids{drives[0]["id"], drives[1]["id"]};
  EXPECT_EQ(ids, (std::set<std::string>{created->id, other_id}));
}

}  // namespace
}  // namespace kelvo
