// A pool folder's listing: its regular files, and its descriptor closed when the hook
// told of it throws.
#include "history/location/pool_file_listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/history_root.h"
#include "history/documents/document_paths.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

// Counts this process's open descriptors through Linux's /proc. The iterator's own descriptor is
// included, but equally in each call, so two counts can be compared.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(PoolFileListing, ListsTheFolderAndClosesItWhenTheHookThrows) {
  testing::TempFolder data;
  auto found = history_rel_to_abs(history_root(data.path()), local_history_dir_rel_path("drive_local_1", "work/a.psd"));
  ASSERT_TRUE(found.ok());
  const fs::path folder = *found;
  fs::create_directories(folder);
  testing::put(folder / "v.bin", "x");
  const HistoryStoragePoolsConfig config;
  {
    PoolFileListing listing(data.path(), config, "drive_local_1", "work/a.psd");
    // No descriptor is negative, so a value of zero or more proves that the hook was called.
    int told = -1;
    listing.on_open([&](const std::optional<std::string>&, int fd) { told = fd; });
    // Without a pool id the listing covers the folder under the history root, where v.bin was
    // written.
    const PoolFileListing::Names* names = listing.listed_names(std::nullopt);
    ASSERT_NE(names, nullptr);
    EXPECT_TRUE(names->contains("v.bin"));
    EXPECT_GE(told, 0);
  }
  // Taken after the block above, so the first listing is already destroyed and does not distort
  // the baseline.
  const size_t before = open_descriptors();
  // A descriptor left open in each round would raise the count by three.
  for (int i = 0; i < 3; ++i) {
    PoolFileListing listing(data.path(), config, "drive_local_1", "work/a.psd");
    listing.on_open([](const std::optional<std::string>&, int) { throw std::runtime_error("no room"); });
    EXPECT_THROW(listing.listed_names(std::nullopt), std::runtime_error);
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace kelvo::history
