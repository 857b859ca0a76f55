// The video encoder of replay exports: the ffmpeg program, found and run by argv.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvo::previews {

// Where the encoder is looked for, in this order.
struct ReplayEncoderPlaces {
  std::optional<std::filesystem::path> resource_dir;  // its "binaries/ffmpeg"
  std::optional<std::filesystem::path> program_dir;   // its "ffmpeg"
  std::string path_env;                               // the PATH value searched last
};

// The places of this process: no resource folder (the program ships no encoder of
// its own), the folder of the running program, and $PATH.
ReplayEncoderPlaces replay_encoder_places_of_process();

// The encoder: "binaries/ffmpeg" in the resource folder, then "ffmpeg" beside the
// program (each when it exists and is not a folder), then the first absolute folder of
// `path_env` holding an executable regular file "ffmpeg" (empty and relative entries
// are skipped, so the working folder is never searched). "ffmpeg not found" when none.
Result<std::filesystem::path> find_replay_encoder(const ReplayEncoderPlaces& places);

// The encoder's arguments: 24 frames a second from frames/frame_%05d.png, H.264 in
// yuv420p, the index at the front, no sound. Both paths go in as "file:" URLs, so a
// name that begins with "-" or looks like a protocol ("http:", "pipe:", "concat:")
// is only ever a local file name.
std::vector<std::string> replay_encoder_args(const std::filesystem::path& frames_dir,
                                             const std::filesystem::path& output_path);

// Runs `encoder` with replay_encoder_args and waits for it (its streams on
// /dev/null). "ffmpeg encode failed" for an exit status other than 0; the operating
// system's message when it cannot be started.
Status run_replay_encoder(const std::filesystem::path& encoder, const std::filesystem::path& frames_dir,
                          const std::filesystem::path& output_path);

}  // namespace kelvo::previews
