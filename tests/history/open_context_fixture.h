// A data root with a real open-version context file, a wall clock the test sets, and
// the private temporary folder moved into the test's own folder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/record_kit/record_io.h"
#include "core/app_state.h"
#include "core/data_paths.h"
#include "history/documents/document_paths.h"
#include "history/opened_copies/open_context.h"
#include "history/records/local_history_document.h"
#include "os/folders/private_temp_dir.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::history {
// Readable failures of record comparisons.
inline void PrintTo(const OpenContext& r, std::ostream* os) { *os << kit::to_json_pretty(r); }
}  // namespace kelvo::history

namespace kelvo::testing {

// A plausible "now" for the tests, in Unix ms.
inline constexpr int64_t kOpenContextT0 = 1'760'000'000'000;

class OpenContextTest : public ::testing::Test {
 protected:
  OpenContextTest() {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = old;
    ::setenv("XDG_RUNTIME_DIR", (home_.path() / "runtime").c_str(), 1);
    state_.root = root_.path();
    state_.services = std::make_shared<Services>();
    state_.services->clock = clock_;
    clock_->set_wall_ms(kOpenContextT0);
  }
  ~OpenContextTest() override {
    if (saved_runtime_) ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }

  std::filesystem::path record_path() const { return root_.path() / "Metadata" / "OpenContext.json"; }
  bool record_exists() const { return std::filesystem::exists(record_path()); }
  void write_record(const history::OpenContext& record) { put(record_path(), kit::to_json_pretty(record)); }
  std::string record_bytes() const { return slurp(record_path()); }
  // The stored record, which must load.
  history::OpenContext stored() const {
    auto record = kit::read_json_text<history::OpenContext>(record_bytes());
    EXPECT_TRUE(record.ok()) << record_bytes();
    return record.ok() ? *record : history::OpenContext{};
  }
  // The private temporary folder, created.
  std::filesystem::path temp_dir() const {
    const auto dir = desktop::private_temp_dir_path();
    std::filesystem::create_directories(dir);
    return dir;
  }
  // Writes the file's history document with the given versions and active branch.
  void write_history(const std::string& drive, const std::string& file, std::vector<history::LocalHistoryVersion> versions,
                     const std::string& active_branch = "main") {
    history::LocalHistory doc = history::new_local_history(drive, file);
    doc.active_branch_id = active_branch;
    if (active_branch != "main") doc.branches.push_back({active_branch, "take"});
    doc.versions = std::move(versions);
    put(*resolve_data_path(root_.path(), history::local_history_rel_path(drive, file)), kit::to_json_pretty(doc));
  }
  // Sets the file's modification time to `ms` Unix milliseconds.
  static void set_mtime_ms(const std::filesystem::path& file, int64_t ms) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ms / 1000;
    times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
  }

  TempFolder root_;
  TempFolder home_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  AppState state_;

 private:
  std::optional<std::string> saved_runtime_;
};

}  // namespace kelvo::testing
