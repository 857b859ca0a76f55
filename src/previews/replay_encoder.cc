/*
 * Finds an ffmpeg program and runs it to turn a directory of numbered PNG frames into an H.264
 * video. The search takes its places as a plain value, filled from the running process or by the
 * caller, and the first match wins: resource directory, program directory, then PATH.
 */
#include "previews/replay_encoder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "os/process/quiet_program.h"

namespace kelvo::previews {

namespace fs = std::filesystem;

namespace {

// Accepts anything but a directory and does not test the execute permission, so a non-executable
// file here still ends the search.
bool encoder_candidate_exists(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool executable_regular_file(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

ReplayEncoderPlaces replay_encoder_places_of_process() {
  ReplayEncoderPlaces places;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read the directory stays unset and the search passes over it.
  if (!ec && self.has_parent_path()) places.program_dir = self.parent_path();
  if (const char* path = std::getenv("PATH")) places.path_env = path;
  return places;
}

Result<fs::path> find_replay_encoder(const ReplayEncoderPlaces& places) {
  if (places.resource_dir) {
    const fs::path bundled = *places.resource_dir / "binaries" / "ffmpeg";
    if (encoder_candidate_exists(bundled)) return bundled;
  }
  if (places.program_dir) {
    const fs::path beside = *places.program_dir / "ffmpeg";
    if (encoder_candidate_exists(beside)) return beside;
  }
  std::string_view rest = places.path_env;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // Empty and relative entries are skipped, so "/usr/bin::bin" tries only /usr/bin/ffmpeg.
    if (entry.empty() || entry.front() != '/') continue;
    const fs::path candidate = fs::path(entry) / "ffmpeg";
    if (executable_regular_file(candidate)) return candidate;
  }
  return failure("ffmpeg not found");
}

std::vector<std::string> replay_encoder_args(const fs::path& frames_dir, const fs::path& output_path) {
  // The "file:" prefix keeps a path containing a colon from being read as a protocol. `-y`
  // overwrites an existing output without asking.
  return {"-y",      "-framerate", "24",         "-i",  "file:" + (frames_dir / "frame_%05d.png").string(),
          "-c:v",    "libx264",    "-pix_fmt",   "yuv420p",
          "-movflags", "+faststart", "-an",      "file:" + output_path.string()};
}

Status run_replay_encoder(const fs::path& encoder, const fs::path& frames_dir, const fs::path& output_path) {
  auto status = run_program_quietly(encoder, replay_encoder_args(frames_dir, output_path));
  // A program that could not be run keeps its own error; a nonzero exit gets the general one
  // below.
  if (!status.ok()) return std::move(status).take_failure();
  if (*status != 0) return failure("ffmpeg encode failed");
  return {};
}

}  // namespace kelvo::previews
