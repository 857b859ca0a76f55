/*
 * Builds an MP4 out of still pictures and cross-fades, in stages that run one after another. All
 * previews are decoded into memory first, then the pictures and their fades are written as
 * numbered PNG files, and at the end the encoder reads that folder. FrameWriter owns the numbering
 * and the progress count, so frames have to go through one writer in playing order. ExportFolder
 * ties the working folder to the scope of the export, so the encoder must finish before that scope
 * ends.
 */
#include "previews/version_replay_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/create_dirs.h"
#include "base/json.h"
#include "base/unique_fd.h"
#include "core/history_root.h"
#include "core/services.h"
#include "previews/replay_frames.h"

namespace kelvo::previews {

namespace fs = std::filesystem;

namespace {

constexpr int kExportFolderAttempts = 100;

// Removes the export folder (never following a link inside it) when the export ends.
class ExportFolder {
 public:
  explicit ExportFolder(fs::path path) : path_(std::move(path)) {}
  // A failed delete is ignored rather than thrown from the destructor; what stays behind is tried
  // again by remove_abandoned_exports at the next export.
  ~ExportFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ExportFolder(const ExportFolder&) = delete;
  ExportFolder& operator=(const ExportFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A new folder export_<ms> (export_<ms>_<n> when taken) in `parent`, mode 0700.
Result<fs::path> make_export_folder(const fs::path& parent, uint64_t ms) {
  for (int attempt = 1; attempt <= kExportFolderAttempts; ++attempt) {
    std::string name = "export_" + std::to_string(ms);
    if (attempt > 1) name += "_" + std::to_string(attempt);
    const fs::path folder = parent / name;
    // mkdir itself is the test for a taken name, so there is no gap between looking and making.
    // Only EEXIST moves on: for ms 5 the names run export_5, export_5_2, up to export_5_100.
    // Another error ends the search at once.
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) return failure(IoError::from_errno(errno).message);
  }
  return failure(IoError::from_errno(EEXIST).message);
}

// Removes what earlier exports left in `parent` (a process that ended mid-export).
// The caller holds the I/O lock, which every export holds across processes, so no
// export_ folder there belongs to a running export. Links are removed, never followed.
void remove_abandoned_exports(const fs::path& parent) {
  std::error_code ec;
  // The paths are gathered before anything is deleted, because it is unspecified whether a
  // directory iterator still reports entries removed during the walk. Errors are passed over: a
  // parent that cannot be opened gives an empty list, and a folder that cannot be removed does not
  // stop the rest.
  std::vector<fs::path> abandoned;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("export_")) abandoned.push_back(it->path());
  }
  for (const fs::path& path : abandoned) fs::remove_all(path, ec);
}

// Writes `bytes` as the new file `path` (never over an existing file or a link).
Status write_new_frame_file(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return failure(IoError::from_errno(errno).message);
  if (auto written = write_all(fd.get(), bytes); !written.ok()) return failure(written.error().message);
  // Closed by hand because a late write error may show only at close, and the destructor has no
  // way to return it.
  if (int rc = fd.close_now()) return failure(IoError::from_errno(rc).message);
  return {};
}

std::string replay_frame_file_name(uint32_t counter) {
  // The number is padded to at least five digits, so 7 gives frame_00007.png and names sort in
  // frame order up to 99999. The ten digits of the largest uint32_t still fit the buffer.
  char name[32];
  std::snprintf(name, sizeof name, "frame_%05u.png", counter);
  return name;
}

// The numbered frame files of one export, and their progress events.
class FrameWriter {
 public:
  FrameWriter(const Services& services, fs::path folder, uint32_t total)
      : services_(services), folder_(std::move(folder)), total_(total) {}

  // Writes `png` as the next frame.
  Status write(std::string_view png) {
    const fs::path path = folder_ / replay_frame_file_name(++counter_);
    if (auto written = write_new_frame_file(path, png); !written.ok()) return written;
    last_ = path;
    announce();
    return {};
  }

  // The next frame as the same picture as the last one: a hard link to it, or a copy
  // of `png` where the file system has no links.
  Status repeat(std::string_view png) {
    // The number is only tried here and counted once the link exists, because the fallback through
    // write counts it itself. last_ stays as it is after a link: with three still frames, files 2
    // and 3 both link to file 1.
    const fs::path path = folder_ / replay_frame_file_name(counter_ + 1);
    if (!last_.empty() && ::link(last_.c_str(), path.c_str()) == 0) {
      ++counter_;
      announce();
      return {};
    }
    return write(png);
  }

 private:
  void announce() { services_.emit(kReplayProgressEvent, replay_progress_json("frames", counter_, total_, std::nullopt)); }

  const Services& services_;
  fs::path folder_;
  uint32_t total_ = 0;
  uint32_t counter_ = 0;
  fs::path last_;
};

// The frame of one version from its preview; "preview_failed" for bytes that do not decode.
Result<RgbaImage> version_frame(const std::optional<std::string>& png) {
  if (!png) return replay_placeholder_frame();
  auto picture = decode_png_rgba(*png);
  if (!picture) return failure("preview_failed");
  return replay_frame_from_picture(*picture);
}

// The comparison is case-sensitive, so /a/b.MP4 is refused. /a/.mp4 is refused too, since a
// leading dot does not start an extension.
bool acceptable_output(const fs::path& output) {
  return output.is_absolute() && output.has_filename() && output.extension() == ".mp4";
}

}  // namespace

std::string replay_progress_json(std::string_view phase, uint32_t current, uint32_t total,
                                 const std::optional<std::string>& message) {
  nlohmann::json payload = {{"phase", phase},
                            {"current", current},
                            {"total", total},
                            {"message", message ? nlohmann::json(*message) : nlohmann::json(nullptr)}};
  return payload.dump();
}

Result<std::string> export_version_replay(const AppState& state, const ReplayExportRequest& request,
                                          const ReplayPreviewSource& previews, const ReplayEncoderPlaces& places) {
  const size_t count = request.version_ids.size();
  if (count < kReplayMinVersions || count > kReplayMaxVersions) return failure("invalid_input");
  if (!std::isfinite(request.speed) || !(request.speed > 0)) return failure("invalid_input");
  if (!acceptable_output(request.output_path)) return failure("invalid_path");
  const Services& services = *state.services;

  std::vector<std::string> order = request.version_ids;
  // Nothing is sorted: the playing order is the received order or its exact reverse, and an id
  // given twice is shown twice.
  if (request.oldest_first) std::reverse(order.begin(), order.end());
  const ReplayFramePlan plan = replay_frame_plan(count, request.speed);

  auto encoder = find_replay_encoder(places);
  if (!encoder.ok()) return std::move(encoder).take_failure();

  const fs::path exports = history_root(state.root) / "tmp" / "version_replay_export";
  if (auto made = create_dir_all(exports); !made.ok()) return failure(made.error().message);
  // This has to come before the new folder is made, whose name also starts with export_ and would
  // be deleted with the others.
  remove_abandoned_exports(exports);
  auto folder_path = make_export_folder(exports, unix_ms_from(services.clock->wall_now()));
  if (!folder_path.ok()) return std::move(folder_path).take_failure();
  const ExportFolder folder(*folder_path);
  const fs::path frames_dir = folder.path() / "frames";
  if (::mkdir(frames_dir.c_str(), 0700) != 0) return failure(IoError::from_errno(errno).message);

  const auto n = static_cast<uint32_t>(count);
  services.emit(kReplayProgressEvent, replay_progress_json("materialize", 0, n, "preparing previews"));
  // The pictures are held decoded all at once, at most 120 of them. A fade needs both neighbours,
  // and a preview that fails ends the export before any frame is written.
  std::vector<RgbaImage> frames;
  frames.reserve(count);
  for (uint32_t k = 0; k < n; ++k) {
    services.emit(kReplayProgressEvent, replay_progress_json("materialize", k + 1, n, order[k]));
    auto frame = version_frame(previews(order[k]));
    if (!frame.ok()) return std::move(frame).take_failure();
    frames.push_back(std::move(frame).value());
  }

  services.emit(kReplayProgressEvent, replay_progress_json("frames", 0, plan.total, "writing frames"));
  FrameWriter writer(services, frames_dir, plan.total);
  // Each picture gives still_frames files, at least one, and each gap gives fade_frames: 3
  // versions with 10 still and 15 fade frames make 3*10 + 2*15 = 60 files.
  for (size_t i = 0; i < frames.size(); ++i) {
    auto png = encode_png_rgba(frames[i]);
    if (!png.ok()) return std::move(png).take_failure();
    // The first still has to go through write, which points last_ at this picture. After a fade,
    // last_ names the final fade frame, and repeat would link to that instead.
    if (auto written = writer.write(*png); !written.ok()) return std::move(written).take_failure();
    for (uint32_t s = 1; s < plan.still_frames; ++s) {
      if (auto written = writer.repeat(*png); !written.ok()) return std::move(written).take_failure();
    }
    if (i + 1 == frames.size()) break;
    for (uint32_t z = 1; z <= plan.fade_frames; ++z) {
      auto fade = encode_png_rgba(replay_fade_frame(frames[i], frames[i + 1], z));
      if (!fade.ok()) return std::move(fade).take_failure();
      if (auto written = writer.write(*fade); !written.ok()) return std::move(written).take_failure();
    }
  }

  // The output's folder is made only once all frames exist, so an export that fails earlier leaves
  // no new folder there.
  if (request.output_path.has_parent_path()) {
    if (auto made = create_dir_all(request.output_path.parent_path(), kSharedFolderMode); !made.ok()) {
      return failure(made.error().message);
    }
  }
  services.emit(kReplayProgressEvent, replay_progress_json("encode", 0, 1, "encoding mp4"));
  if (auto encoded = run_replay_encoder(*encoder, frames_dir, request.output_path); !encoded.ok()) {
    return std::move(encoded).take_failure();
  }
  services.emit(kReplayProgressEvent, replay_progress_json("done", 1, 1, std::nullopt));
  return request.output_path.string();
}

}  // namespace kelvo::previews
