#include "previews/kept_pictures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/temp_folder.h"

namespace kelvo::previews {
namespace {

namespace fs = std::filesystem;

// A key whose content hash starts with `folder` (two hex digits), told apart by `n`.
KeptPictureKey key_in(const std::string& folder, int n) {
  char tail[16];
  std::snprintf(tail, sizeof tail, "%08d", n);
  return KeptPictureKey{folder + std::string(54, '0') + tail, "png", 64, 0, 0};
}

// Picture bytes for the test: keep_picture keeps whatever it is given.
std::string picture(int n, size_t size) { return std::string(size, static_cast<char>('a' + n % 26)); }

uint64_t folder_bytes(const fs::path& folder) {
  uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(folder)) total += e.file_size();
  return total;
}

// Kept pictures of one folder are held to its share of the bound however many are
// kept; the least recently used go first, a picture read since it was kept stays, and
// the other folders are left alone.
TEST(KeptPictures, AFolderPastItsShareLetsGoOfItsLeastRecentlyUsedPictures) {
  testing::TempFolder root;
  const uint64_t share = kKeptPicturesMaxBytes / kKeptPictureFolders;
  const size_t size = 4000;
  const uint64_t per_file = size + 65;
  const int fit = static_cast<int>(share / per_file);

  const KeptPictureKey elsewhere = key_in("cd", 0);
  keep_picture(root.path(), elsewhere, picture(0, size));
  const KeptPictureKey favourite = key_in("ab", 0);
  keep_picture(root.path(), favourite, picture(0, size));
  const int kept = 4 * fit;
  for (int n = 1; n <= kept; ++n) {
    keep_picture(root.path(), key_in("ab", n), picture(n, size));
    ASSERT_TRUE(read_kept_picture(root.path(), favourite)) << "after " << n;
    ASSERT_LE(folder_bytes(kept_picture_path(root.path(), favourite).parent_path()), share) << "after " << n;
  }
  // The newest are there, the oldest unread gone.
  for (int n = kept - fit + 2; n <= kept; ++n) EXPECT_TRUE(read_kept_picture(root.path(), key_in("ab", n))) << n;
  for (int n = 1; n <= kept - fit; ++n) EXPECT_FALSE(fs::exists(kept_picture_path(root.path(), key_in("ab", n)))) << n;
  EXPECT_EQ(read_kept_picture(root.path(), elsewhere), picture(0, size));
}

// A picture larger than a folder's share is not kept (it would let go of all the rest).
TEST(KeptPictures, APictureLargerThanAFolderShareIsNotKept) {
  testing::TempFolder root;
  const uint64_t share = kKeptPicturesMaxBytes / kKeptPictureFolders;
  const KeptPictureKey small = key_in("ab", 1);
  keep_picture(root.path(), small, picture(1, 1000));
  const KeptPictureKey large = key_in("ab", 2);
  keep_picture(root.path(), large, picture(2, share));
  EXPECT_FALSE(read_kept_picture(root.path(), large));
  EXPECT_TRUE(read_kept_picture(root.path(), small));
}

}  // namespace
}  // namespace kelvo::previews
