#include "previews/version_preview.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "base/atomic_file.h"
#include "base/create_dirs.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "core/diagnostic_log.h"
#include "drives/drive_file_beneath.h"
#include "history/chunks/delta_manifest.h"
#include "history/chunks/version_content.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_history.h"
#include "history/documents/internal_paths.h"
#include "history/hooks/cloud_version_download.h"
#include "history/location/verified_copy.h"
#include "history/versions/version_paths.h"
#include "previews/history_document_helpers.h"
#include "previews/image_decode.h"
#include "previews/platform_preview.h"
#include "previews/preview_acceptance.h"
#include "previews/psd_composite_preview.h"
#include "previews/psd_embedded_thumbnail.h"
#include "previews/thumb_frame.h"
#include "previews/version_thumb_drawing.h"
#include "previews/version_thumb_files.h"

namespace kelvo::previews {

namespace {

// The code of stored content that is not the content its hash names (version_content.h).
constexpr std::string_view kVersionContentCorrupt = "version_content_corrupt";

namespace fs = std::filesystem;

constexpr uint64_t kStoredThumbMaxBytes = 32ull * 1024 * 1024;
constexpr uint64_t kPsdStoredThumbMinBytes = 1024;
constexpr uint64_t kPreviewPsdHeaderReadBytes = 64 * 1024;
constexpr uint64_t kFirstFetchCapBytes = 64ull * 1024 * 1024;
constexpr uint64_t kSecondMaterializeMaxBytes = 512ull * 1024 * 1024;

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

std::optional<std::string> blank_to_none(const std::optional<std::string>& text) {
  if (!text || trim_unicode_whitespace(*text).empty()) return std::nullopt;
  return trimmed(*text);
}

bool frame_present(const PreviewFrame& frame) { return frame.width.value_or(0) != 0 && frame.height.value_or(0) != 0; }

PreviewFrame frame_of(const history::LocalHistory& doc) { return PreviewFrame{doc.thumb_frame_w, doc.thumb_frame_h}; }

// At most `cap` leading bytes of a regular file; none when it cannot be opened or read.
std::optional<std::string> read_prefix(const fs::path& path, uint64_t cap) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::nullopt;
  std::string bytes(cap, '\0');
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

// The size a PNG states in its header chunk (IHDR), without decoding it.
std::optional<std::pair<uint32_t, uint32_t>> png_header_size(std::string_view bytes) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.size() < 24 || !bytes.starts_with(kSignature) || bytes.substr(12, 4) != "IHDR") return std::nullopt;
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
    return v;
  };
  return std::pair{be32(16), be32(20)};
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The Photoshop canvas of the version's snapshot recorded as the file's frame, when
// the file has none yet: one write of its history (opened for write once). The
// document as it then stands; none when there was no canvas to record or the history
// could not be opened.
std::optional<history::LocalHistory> record_frame_from_snapshot(const AppState& state,
                                                                const history::HistoryStoragePoolsConfig& pools,
                                                                const VersionPreviewTarget& target) {
  const std::string snapshot = trimmed(target.source.snapshot_rel);
  if (snapshot.empty()) return std::nullopt;
  auto path = resolve_history_rel_path(state.root, pools, snapshot, target.source.storage_pool_id);
  if (!path.ok() || !is_regular(*path)) return std::nullopt;
  auto head = read_prefix(*path, kPreviewPsdHeaderReadBytes);
  if (!head || head->size() < 22) return std::nullopt;
  auto canvas = psd_header_canvas_size(*head);
  if (!canvas || canvas->width == 0 || canvas->height == 0) return std::nullopt;
  auto history = history::FileHistory::open_for_write(state, target.drive_id, history::FileKey::of(target.file_name));
  if (!history.ok()) return std::nullopt;
  if (record_thumb_frame_size(*history, canvas->width, canvas->height)) (void)history->commit(pools);
  return history->doc();
}

enum class CandidateOutcome { accepted, skipped, metadata_failed };

struct CandidateResult {
  CandidateOutcome outcome = CandidateOutcome::skipped;
  std::string png;
};

// The candidate test of one stored thumbnail path at `max_px`.
CandidateResult test_candidate(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                               const VersionPreviewTarget& target, const PreviewFrame& frame,
                               std::string_view rel, const std::optional<std::string>& pool_id, uint32_t max_px,
                               bool normal_branch, uint32_t least_px = 0,
                               uint32_t most_px = std::numeric_limits<uint32_t>::max()) {
  const bool psd = history::is_psd_or_psb(target.file_name);
  auto path = resolve_history_rel_path(state.root, pools, rel, pool_id);
  if (!path.ok() || !is_regular(*path)) return {};
  std::error_code ec;
  const fs::file_status link_status = fs::symlink_status(*path, ec);
  if (ec) return {CandidateOutcome::metadata_failed, {}};
  if (fs::is_symlink(link_status) || fs::is_directory(link_status)) return {};
  const uint64_t size = fs::file_size(*path, ec);
  if (ec) return {CandidateOutcome::metadata_failed, {}};
  if (size > kStoredThumbMaxBytes || (psd && size < kPsdStoredThumbMinBytes)) return {};
  auto bytes = read_file_capped_at(*path, kStoredThumbMaxBytes);
  if (!bytes.ok() || bytes->empty()) return {};
  if (!is_valid_preview_png(*bytes, target.file_name)) {
    if (normal_branch && psd) fs::remove(*path, ec);
    return {};
  }
  if (frame_present(frame)) {
    auto dims = preview_png_dimensions(*bytes);
    if (!dims) return {};
    const FrameCanvas want = frame_fit(*frame.width, *frame.height, max_px);
    const FrameCanvas own = frame_fit(*frame.width, *frame.height, std::max(dims->first, dims->second));
    const bool as_asked = dims->first == want.width && dims->second == want.height;
    // The high-quality picture of a picture smaller than its side is drawn on the frame
    // at the picture's own side (never enlarged): it answers a larger request as it is.
    // One at the full side answers only at that side (a render may give more).
    const uint32_t longer = std::max(dims->first, dims->second);
    const bool own_side = !normal_branch && dims->first == own.width && dims->second == own.height &&
                          longer > least_px && longer < kVersionThumbHqSide && longer <= max_px;
    if (!as_asked && !own_side) return {};
  } else if (least_px != 0 || most_px != std::numeric_limits<uint32_t>::max()) {
    // Without a frame a picture is still never larger than asked (the high-quality one,
    // or whatever a fallback from it finds), nor a high-quality one no larger than the
    // normal: the normal one answers instead, as it does on a known frame.
    auto dims = preview_png_dimensions(*bytes);
    if (!dims) return {};
    const uint32_t longer = std::max(dims->first, dims->second);
    if (longer <= least_px || longer > most_px) return {};
  }
  return {CandidateOutcome::accepted, std::move(*bytes)};
}

// `png` laid out on `frame` (see fit_stored_preview_to_frame).
std::string fit_to_frame(const PreviewFrame& frame, std::string_view png, uint32_t max_px) {
  if (!frame_present(frame)) return std::string(png);
  const FrameCanvas want = frame_fit(*frame.width, *frame.height, max_px);
  if (auto dims = png_header_size(png); dims && dims->first == want.width && dims->second == want.height) {
    return std::string(png);
  }
  auto framed = render_into_thumb_frame(png, *frame.width, *frame.height, max_px);
  return framed.ok() ? std::move(*framed) : std::string(png);
}

std::string computed_normal_rel(const VersionPreviewTarget& target) {
  if (is_staged_rel_path(target.source.snapshot_rel)) {
    return staged_version_thumb_rel_path(target.drive_id, target.file_name, target.version_id);
  }
  return history::version_thumb_rel_path(target.drive_id, target.file_name, target.version_id);
}

// `most_px`: without a frame, no picture larger than this is answered (a fallback from
// the high-quality picture passes the side first asked).
std::optional<std::string> read_stored_at(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                                          const VersionPreviewTarget& target, const PreviewFrame& frame,
                                          uint32_t max_px, uint32_t most_px = std::numeric_limits<uint32_t>::max()) {
  const bool psd = history::is_psd_or_psb(target.file_name);
  if (max_px > kNormalThumbSidePx) {
    const bool slot = target.version_id == kLiveGuardSlotVersionId;
    const std::string rel = slot ? std::string(kLiveGuardSlotThumbRel)
                                 : version_thumb_hq_rel_path_for(target.drive_id, target.file_name,
                                                                 target.version_id, target.source.snapshot_rel);
    const auto pool = slot ? std::nullopt : target.source.storage_pool_id;
    CandidateResult hq = test_candidate(state, pools, target, frame, rel, pool, max_px, false,
                                        slot ? 0 : kNormalThumbSidePx, max_px);
    // On the frame already, at the side asked or its own smaller side (never enlarged).
    if (hq.outcome == CandidateOutcome::accepted) return std::move(hq.png);
    if (psd) return std::nullopt;
    // The version's thumbnail may be recorded as its high-quality picture (a thumbnail
    // reference found in the pools names that one first): never larger than asked here.
    return read_stored_at(state, pools, target, frame, kNormalThumbSidePx, std::min(most_px, max_px));
  }
  std::vector<std::string> candidates;
  const std::string computed = computed_normal_rel(target);
  const std::string thumb_rel = trimmed(target.source.thumb_rel);
  if (!thumb_rel.empty() && (!psd || thumb_rel == computed)) candidates.push_back(thumb_rel);
  if (candidates.empty() || candidates.front() != computed) candidates.push_back(computed);
  for (const std::string& rel : candidates) {
    CandidateResult found =
        test_candidate(state, pools, target, frame, rel, target.source.storage_pool_id, max_px, true, 0, most_px);
    if (found.outcome == CandidateOutcome::metadata_failed) return std::nullopt;
    if (found.outcome == CandidateOutcome::accepted) {
      return fit_to_frame(frame, found.png, max_px);
    }
  }
  return std::nullopt;
}

// A Photoshop version answered from its stored full snapshot: the composite, else the
// header thumbnail when it is large enough.
Result<std::optional<MaterializedPreview>> psd_from_snapshot(const AppState& state,
                                                             const history::HistoryStoragePoolsConfig& pools,
                                                             const VersionPreviewTarget& target, uint32_t max_px) {
  const std::string snapshot = trimmed(target.source.snapshot_rel);
  if (snapshot.empty() || snapshot.ends_with(history::kManifestSuffix)) return std::nullopt;
  auto path = resolve_history_rel_path(state.root, pools, snapshot, target.source.storage_pool_id);
  if (!path.ok() || !is_regular(*path)) return std::nullopt;
  // The snapshot is drawn where it lies, so it is checked first as a materialisation
  // would check it: a damaged one is never drawn as the version.
  if (auto expected = history::expected_content_sha256(
          {snapshot, target.source.storage_pool_id, target.source.content_hash})) {
    auto actual = history::sha256_of_file(*path);
    if (!actual.ok()) return std::nullopt;
    if (*actual != *expected) {
      std::cerr << "version preview: the stored snapshot of " << target.version_id
                << " is not the content its hash names" << std::endl;
      return failure(std::string(kVersionContentCorrupt));
    }
  }
  auto rendered = render_psd_preview(*path, target.file_name, max_px);
  if (!rendered.ok()) return std::nullopt;
  // The header picture standing in for a composite that failed is used here only when
  // it is nearly as large as asked: the full render may yet read the composite. A
  // document without a composite has nothing better to give.
  if (rendered->source == PreviewSource::header_thumbnail) {
    const auto dims = preview_png_dimensions(rendered->png);
    const uint64_t longer = dims ? std::max(dims->first, dims->second) : 0;
    if (longer < uint64_t{max_px} * 8 / 10) return std::nullopt;
  }
  return std::optional<MaterializedPreview>(MaterializedPreview{std::move(rendered->png), *path, nullptr, rendered->source});
}

bool version_content_is_damaged(std::string_view code) {
  return code == kVersionContentCorrupt || code == "version_content_unavailable";
}

Status file_size_at_most(const fs::path& path, uint64_t cap) {
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  if (ec) return failure(io_error_code(IoError::from_errno(ec.value())));
  if (size > cap) return failure("preview_too_large");
  return {};
}

// The first `length` bytes of the file at `path` (all of it when shorter), the file
// opened without following a link.
IoResult<std::string> leading_part_of_file(const fs::path& path, uint64_t length) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return failure(IoError::from_errno(errno));
  std::string bytes(static_cast<size_t>(length), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(IoError::from_errno(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// The leading `cap` bytes of a full snapshot larger than `cap` written to
// `destination`, for a picture that the file's start holds (a header thumbnail, the
// first layers). Chunked content gives "preview_too_large". The leading part cannot be
// checked against the whole version's hash; it is only ever rendered.
Status write_snapshot_leading_part(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                                   const VersionPreviewTarget& target, const std::string& snapshot,
                                   const fs::path& destination, uint64_t cap) {
  if (snapshot.ends_with(history::kManifestSuffix)) return failure("preview_too_large");
  auto path = resolve_history_rel_path(state.root, pools, snapshot, target.source.storage_pool_id);
  if (!path.ok()) return failure(io_error_code(path.error()));
  auto bytes = leading_part_of_file(*path, cap);
  if (!bytes.ok()) return failure(io_error_code(bytes.error()));
  if (auto written = write_file_atomic_at(destination, *bytes); !written.ok())
    return failure(io_error_code(written.error()));
  return {};
}

// The version's content written to `destination`: the stored content when there is
// one, else (or when it cannot be read) the cloud version. Under `cap`, a larger
// stored full snapshot gives its leading `cap` bytes, and a larger cloud version its
// first `cap` bytes.
Status fetch_version_content(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                             const VersionPreviewTarget& target, const fs::path& destination,
                             std::optional<uint64_t> cap) {
  const std::string snapshot = trimmed(target.source.snapshot_rel);
  const auto cloud = blank_to_none(target.source.cloud_version_id);
  std::string local_error = "snapshot_not_available";
  if (!snapshot.empty()) {
    auto size = stored_version_size(state, pools, snapshot, target.source.storage_pool_id);
    if (cap && size.ok() && *size > *cap) {
      return write_snapshot_leading_part(state, pools, target, snapshot, destination, *cap);
    }
    auto written = history::materialize_version_to_file(
        state.root, pools,
        history::VersionContentRef{snapshot, target.source.storage_pool_id, target.source.content_hash}, destination);
    if (written.ok()) return {};
    local_error = io_error_code(written.error());
  }
  if (!cloud) return failure(local_error);
  if (cap) {
    // Under a cap the cloud version comes into memory, refused before its body is read
    // when its size is known to be larger; a larger one gives only its first `cap`
    // bytes, fetched without the rest (the chunks that cover them, or a ranged GET),
    // which a prefix cannot be checked against the whole version's hash.
    auto bytes = history::cloud_history_download_version_bytes(state, *cloud, *cap,
                                                               target.source.content_hash.value_or(""));
    if (!bytes.ok() && bytes.error() == "preview_too_large") {
      bytes = *cap == 0 ? Result<std::string>(std::string())
                        : history::cloud_history_download_version_prefix(state, *cloud, *cap);
    }
    if (!bytes.ok()) return std::move(bytes).take_failure();
    if (auto written = write_file_atomic_at(destination, *bytes); !written.ok())
      return failure(io_error_code(written.error()));
    return {};
  }
  if (auto downloaded = history::cloud_history_download_version(state, *cloud, destination,
                                                                  target.source.content_hash.value_or(""));
      !downloaded.ok()) {
    std::error_code ec;
    fs::remove(destination, ec);
    return downloaded;
  }
  if (cap) {
    if (auto fits = file_size_at_most(destination, *cap); !fits.ok()) return fits;
  }
  return {};
}

// Whether a second, uncapped materialisation is worth trying after the first render
// failed: only for content known to be at most 512 MiB. A cloud version's length is
// asked of the service first (nothing of it downloaded); when the service cannot tell
// it, the stored content's size decides, and a version with no stored content is not
// downloaded whole.
bool second_materialization_worth_it(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                                     const VersionPreviewTarget& target) {
  const std::string snapshot = trimmed(target.source.snapshot_rel);
  const auto cloud = blank_to_none(target.source.cloud_version_id);
  if (cloud) {
    if (auto length = history::cloud_history_download_info(state, *cloud); length.ok()) {
      return *length <= kSecondMaterializeMaxBytes;
    }
  }
  if (snapshot.empty()) return false;
  auto size = stored_version_size(state, pools, snapshot, target.source.storage_pool_id);
  return size.ok() && *size <= kSecondMaterializeMaxBytes;
}

Result<MaterializedPreview> materialize_and_render(const AppState& state,
                                                   const history::HistoryStoragePoolsConfig& pools,
                                                   const VersionPreviewTarget& target, uint32_t max_px,
                                                   const fs::path& previews_dir, const fs::path& work_dir,
                                                   const std::optional<fs::path>& target_path) {
  for (const fs::path& dir : {previews_dir, work_dir}) {
    if (auto made = create_dir_all(dir); !made.ok()) return failure(made.error().message);
  }
  if (history::is_psd_or_psb(target.file_name)) {
    auto from_snapshot = psd_from_snapshot(state, pools, target, max_px);
    if (!from_snapshot.ok()) return std::move(from_snapshot).take_failure();
    if (*from_snapshot) return std::move(**from_snapshot);
  }
  const fs::path file = target_path ? *target_path
                                    : previews_dir / ("vprev_" + history::sanitize_ascii_path_segment(target.file_name) +
                                                      "_" + std::to_string(max_px) + "." +
                                                      file_extension_as_written(target.file_name));
  if (auto fetched = fetch_version_content(state, pools, target, file, kFirstFetchCapBytes); !fetched.ok()) {
    return std::move(fetched).take_failure();
  }
  auto rendered = live_file_preview_with_source(file, target.file_name, max_px);
  if (rendered.ok()) {
    return MaterializedPreview{std::move(rendered->png), file, nullptr, rendered->source, std::nullopt,
                               rendered->own_long_side};
  }
  if (!second_materialization_worth_it(state, pools, target)) return std::move(rendered).take_failure();
  if (!fetch_version_content(state, pools, target, file, std::nullopt).ok()) return std::move(rendered).take_failure();
  auto again = live_file_preview_with_source(file, target.file_name, max_px);
  if (!again.ok()) return std::move(rendered).take_failure();
  return MaterializedPreview{std::move(again->png), file, nullptr, again->source, std::nullopt, again->own_long_side};
}

}  // namespace

std::optional<std::string> read_stored_version_preview(const AppState& state,
                                                       const history::HistoryStoragePoolsConfig& pools,
                                                       const VersionPreviewTarget& target, uint32_t max_px) {
  return read_stored_version_preview(state, pools, target,
                                     frame_of(open_file_history(state, target.drive_id, target.file_name)), max_px);
}

std::optional<std::string> read_stored_version_preview(const AppState& state,
                                                       const history::HistoryStoragePoolsConfig& pools,
                                                       const VersionPreviewTarget& target, const PreviewFrame& frame,
                                                       uint32_t max_px) {
  PreviewFrame used = frame;
  if (!frame_present(used)) {
    if (auto recorded = record_frame_from_snapshot(state, pools, target)) used = frame_of(*recorded);
  }
  return read_stored_at(state, pools, target, used, max_px);
}

PreviewFrame file_preview_frame(const AppState& state, std::string_view drive_id, std::string_view file_name) {
  return frame_of(open_file_history(state, drive_id, file_name));
}

std::string fit_stored_preview_to_frame(const AppState& state, std::string_view drive_id,
                                        std::string_view file_name, std::string_view png, uint32_t max_px) {
  return fit_to_frame(frame_of(open_file_history(state, drive_id, file_name)), png, max_px);
}

Result<MaterializedPreview> materialize_version_preview(const AppState& state,
                                                        const history::HistoryStoragePoolsConfig& pools,
                                                        const VersionPreviewTarget& target, uint32_t max_px,
                                                        const fs::path& previews_dir, const fs::path& work_dir,
                                                        const std::optional<fs::path>& target_path) {
  if (history::is_figma_snapshot_path(target.file_name)) return failure("preview_not_supported");
  auto made = materialize_and_render(state, pools, target, max_px, previews_dir, work_dir, target_path);
  if (made.ok()) {
    diagnostic_log(state, "[perf] version_preview source=" + std::string(preview_source_name(made->made_from)) +
                              " drive=" + target.drive_id + " file=" + target.file_name +
                              " versionId=" + target.version_id);
    return made;
  }
  // A version whose stored content is damaged answers so: the live file is another
  // content, never its picture.
  if (version_content_is_damaged(made.error())) return made;
  if (auto live = live_file_preview_for_version(state, target.drive_id, target.file_name, max_px)) {
    return std::move(*live);
  }
  return made;
}

Result<PlatformPreview> live_file_preview_with_source(const fs::path& path, std::string_view file_name,
                                                      uint32_t max_px) {
  auto rendered = render_platform_preview_with_source(path, file_name, max_px);
  if (!rendered.ok()) return failure(rendered.error().message);
  if (!is_valid_preview_png(rendered->png, file_name)) return failure("preview_failed");
  return std::move(*rendered);
}

Result<std::string> live_file_preview_png(const fs::path& path, std::string_view file_name, uint32_t max_px) {
  auto rendered = live_file_preview_with_source(path, file_name, max_px);
  if (!rendered.ok()) return std::move(rendered).take_failure();
  return std::move(rendered->png);
}

std::optional<MaterializedPreview> live_file_preview_for_version(const AppState& state, std::string_view drive_id,
                                                                 std::string_view file_name, uint32_t max_px) {
  if (!state.services || !state.services->volumes) return std::nullopt;
  auto found = find_drive_file_beneath(state.root, *state.services->volumes, drive_id, file_name);
  if (!found) return std::nullopt;
  diagnostic_log(state, "[perf] version_preview live_file_fallback drive=" + std::string(drive_id) +
                            " file=" + std::string(file_name) + " abs=" + found->path.string());
  auto held = std::make_shared<const FoundDriveFile>(std::move(*found));
  const fs::path source = held->read_path();
  auto stamp = thumb_source_stamp(held->file.get());
  auto png = live_file_preview_with_source(source, file_name, max_px);
  if (!png.ok()) return std::nullopt;
  diagnostic_log(state, "[perf] version_preview live_file source=" + std::string(preview_source_name(png->source)) +
                            " drive=" + std::string(drive_id) + " file=" + std::string(file_name));
  return MaterializedPreview{std::move(png->png), source, std::move(held), png->source, std::move(stamp),
                             png->own_long_side};
}

std::optional<std::string> live_file_preview_checked(const AppState& state, std::string_view drive_id,
                                                     std::string_view file_name, uint32_t max_px) {
  auto live = live_file_preview_for_version(state, drive_id, file_name, max_px);
  if (!live || !is_valid_preview_png(live->png, file_name)) return std::nullopt;
  return std::move(live->png);
}

IoResult<uint64_t> stored_version_size(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                                       std::string_view snapshot_rel, const std::optional<std::string>& pool_id) {
  const std::string rel = trimmed(snapshot_rel);
  if (rel.empty()) return failure(IoError::with_message(IoErrorKind::invalid_input, "empty_snapshot_rel"));
  auto path = resolve_history_rel_path(state.root, pools, rel, pool_id);
  if (!path.ok()) return std::move(path).take_failure();
  if (rel.ends_with(history::kManifestSuffix)) {
    auto manifest = history::load_local_delta_manifest(*path);
    if (!manifest.ok()) return std::move(manifest).take_failure();
    return manifest->size;
  }
  std::error_code ec;
  const uint64_t size = fs::file_size(*path, ec);
  if (ec) return failure(IoError::from_errno(ec.value()));
  return size;
}

std::string file_extension_as_written(std::string_view file_name) {
  const size_t slash = file_name.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "bin";
  const std::string_view ext = last.substr(dot + 1);
  if (ext.empty() || !is_valid_utf8(ext)) return "bin";
  return std::string(ext);
}

std::optional<std::pair<uint32_t, uint32_t>> preview_png_dimensions(std::string_view bytes) {
  auto decoded = decode_image(bytes);
  if (!decoded.ok() || decoded->source_width == 0 || decoded->source_height == 0) return std::nullopt;
  return std::pair{decoded->source_width, decoded->source_height};
}

}  // namespace kelvo::previews
