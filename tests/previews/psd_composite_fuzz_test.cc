// The composite reader fed damaged documents: every prefix of a few small ones, and
// random bit flips for a bounded time. It runs in a child process whose address space
// is capped and which is killed when it overruns its time, so a crash, a hang or a
// huge allocation all fail the test.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "previews/png_codec.h"
#include "previews/psd_composite_preview.h"
#include "support/psd_test_document.h"
#include "support/temp_folder.h"

namespace kelvo::previews {
namespace {

using testing::PsdCompositeSpec;

uint64_t psd_fuzz_address_space_now() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * uint64_t(::sysconf(_SC_PAGESIZE));
}

// Runs `body` in a child whose address space may grow by at most `extra_bytes`; "" when
// it returns 0 in time, otherwise how it ended.
std::string psd_fuzz_run_bounded(const std::function<int()>& body, uint64_t extra_bytes,
                                 std::chrono::seconds timeout) {
  const uint64_t limit = psd_fuzz_address_space_now() + extra_bytes;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    const rlimit cap{limit, limit};
    ::setrlimit(RLIMIT_AS, &cap);
    int code = 125;  // an exception (std::bad_alloc among others) never reaches gtest here
    try {
      code = body();
    } catch (...) {
      std::fprintf(stderr, "the bounded run threw\n");
    }
    ::_exit(code);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return "timed out";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "exit " + std::to_string(WEXITSTATUS(status));
  return "";
}

TEST(PsdCompositeFuzzTest, TheBoundedRunReportsAnOverAllocationAndAHang) {
  EXPECT_EQ(psd_fuzz_run_bounded([] { return 0; }, 64ull << 20, std::chrono::seconds(10)), "");
  EXPECT_NE(psd_fuzz_run_bounded(
                [] {
                  std::vector<uint8_t> huge(size_t(1) << 30, 1);
                  return int(huge[12345]) - 1;
                },
                64ull << 20, std::chrono::seconds(10)),
            "");
  EXPECT_EQ(psd_fuzz_run_bounded(
                [] {
                  std::this_thread::sleep_for(std::chrono::seconds(30));
                  return 0;
                },
                64ull << 20, std::chrono::seconds(1)),
            "timed out");
}

std::vector<std::string> psd_fuzz_seeds() {
  std::vector<PsdCompositeSpec> specs(8);
  specs[0].width = 19, specs[0].height = 7;
  specs[1].width = 40, specs[1].height = 5, specs[1].compression = 1, specs[1].depth = 16, specs[1].mode = 4,
  specs[1].channels = 5, specs[1].version = 2;
  specs[2].width = 300, specs[2].height = 3, specs[2].compression = 1, specs[2].mode = 1, specs[2].channels = 1,
  specs[2].layer_data = "layers";
  specs[3].width = 8, specs[3].height = 9, specs[3].version = 2, specs[3].thumbnail_resource = 1036;
  specs[4].width = 13, specs[4].height = 4, specs[4].compression = 1, specs[4].depth = 32;
  specs[5].width = 21, specs[5].height = 3, specs[5].compression = 1, specs[5].depth = 1, specs[5].mode = 0,
  specs[5].channels = 1;
  specs[6].width = 6, specs[6].height = 5, specs[6].mode = 2, specs[6].channels = 1,
  specs[6].colour_mode_data = std::string(768, '\x42');
  specs[7].width = 9, specs[7].height = 4, specs[7].compression = 1, specs[7].depth = 16, specs[7].mode = 9,
  specs[7].version = 2;
  std::vector<std::string> seeds;
  for (const auto& spec : specs) seeds.push_back(testing::make_test_psd_composite(spec));
  return seeds;
}

// Renders `bytes` from `path`; 1 when a preview comes back that breaks the contract.
int psd_fuzz_one(const std::filesystem::path& path, const std::string& bytes, uint32_t max_px) {
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
  }
  const auto png = render_psd_composite(path, max_px);
  if (!png.ok()) return png.error().empty() ? 1 : 0;
  const auto image = decode_png_rgba(*png);
  if (!image || image->width == 0 || image->height == 0 || image->width > max_px || image->height > max_px) {
    std::fprintf(stderr, "bad preview for a document of %zu bytes\n", bytes.size());
    return 1;
  }
  return 0;
}

TEST(PsdCompositeFuzzTest, EveryPrefixOfAValidDocumentFailsCleanly) {
  testing::TempFolder temp;
  const auto seeds = psd_fuzz_seeds();
  const std::string outcome = psd_fuzz_run_bounded(
      [&] {
        int bad = 0;
        for (const std::string& seed : seeds) {
          for (size_t n = 0; n < seed.size(); ++n) bad += psd_fuzz_one(temp.path() / "cut.psd", seed.substr(0, n), 64);
          bad += psd_fuzz_one(temp.path() / "cut.psd", seed, 64);
        }
        return bad == 0 ? 0 : 3;
      },
      512ull << 20, std::chrono::seconds(60));
  EXPECT_EQ(outcome, "");
}

TEST(PsdCompositeFuzzTest, BitFlippedDocumentsNeverCrashHangOrAllocateWithoutBound) {
  testing::TempFolder temp;
  const auto seeds = psd_fuzz_seeds();
  const std::string outcome = psd_fuzz_run_bounded(
      [&] {
        std::mt19937_64 random(20261216);
        int bad = 0;
        const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (uint64_t round = 0; std::chrono::steady_clock::now() < stop; ++round) {
          std::string bytes = seeds[round % seeds.size()];
          const int flips = 1 + int(random() % 4);
          for (int f = 0; f < flips; ++f) {
            // Half the flips land in the header and section lengths, where sizes live.
            const size_t span = random() % 2 ? std::min<size_t>(bytes.size(), 64) : bytes.size();
            bytes[random() % span] ^= char(1u << (random() % 8));
          }
          bad += psd_fuzz_one(temp.path() / "flipped.psd", bytes, round % 3 == 0 ? 1600 : 64);
        }
        return bad == 0 ? 0 : 3;
      },
      512ull << 20, std::chrono::seconds(60));
  EXPECT_EQ(outcome, "");
}

TEST(PsdCompositeFuzzTest, HugeDeclaredSizesOnTinyFilesAreRefusedWithoutTheirAllocation) {
  testing::TempFolder temp;
  auto header = [](uint16_t version, uint16_t channels, uint32_t side, uint16_t depth, uint16_t compression,
                   uint16_t mode = 4) {
    PsdCompositeSpec spec;
    spec.version = version;
    spec.channels = channels;
    spec.width = side;
    spec.height = side;
    spec.depth = depth;
    spec.mode = mode;
    spec.compression = compression;
    std::string bytes = testing::make_test_psd_composite([&] {
      PsdCompositeSpec small = spec;
      small.width = small.height = 1;
      return small;
    }());
    // The same head declaring the large size, and a few bytes of data after it.
    for (int k = 0; k < 4; ++k) bytes[14 + k] = bytes[18 + k] = char(side >> (24 - 8 * k));
    bytes.resize(testing::psd_test_compression_offset(spec) + 2);
    bytes += std::string(64, '\x81');
    return bytes;
  };
  const std::string cases[] = {
      header(2, 65535, 30000, 16, 1),  // a byte-count table of 7.8 GB
      header(1, 65535, 30000, 16, 1),
      header(2, 4, 30000, 16, 0),      // raw planes of 1.8 GB each
      header(1, 4, 2828, 16, 0),       // just under a full decode: 32 MB of planes
      header(2, 4, 2828, 16, 1),
      header(1, 3, 30000, 32, 0, 3),   // 32-bit RGB planes of 3.6 GB each
      header(2, 3, 2828, 32, 1, 3),
  };
  const std::string outcome = psd_fuzz_run_bounded(
      [&] {
        int bad = 0;
        for (const std::string& bytes : cases) {
          const auto png = render_psd_composite(
              [&] {
                const auto path = temp.path() / "huge.psd";
                std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
                return path;
              }(),
              640);
          if (png.ok() || png.error() != "psd_truncated") {
            std::fprintf(stderr, "got %s\n", png.ok() ? "a preview" : png.error().c_str());
            ++bad;
          }
        }
        return bad == 0 ? 0 : 3;
      },
      256ull << 20, std::chrono::seconds(30));
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace kelvo::previews
