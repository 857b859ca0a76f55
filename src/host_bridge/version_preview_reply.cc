/*
 * Produces the PNG preview of a stored version in two stages. The request is checked, the
 * version's source resolved and the shared renderer asked first; if that fails, the version is
 * rendered from a copy in the bridge's own preview folder, at smaller sides while the picture is
 * too large. Both stages go through the HostPreviewRenderer that renderer_of picks, and both end
 * in the same reply, whose side is the one last rendered.
 */
#include "host_bridge/version_preview_reply.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "analysis/file_extension.h"
#include "archive/version_location.h"
#include "base/base64.h"
#include "base/create_dirs.h"
#include "base/random_uuid.h"
#include "core/history_root.h"
#include "core/input_checks.h"
#include "host_bridge/bridge_reply.h"
#include "host_bridge/host_request_helpers.h"
#include "previews/preview_acceptance.h"
#include "previews/preview_render_cache.h"

namespace kelvo {

namespace {

namespace fs = std::filesystem;

class PreviewsLayerRenderer final : public HostPreviewRenderer {
 public:
  // A stored preview is returned at once. A newly rendered one must also pass the check for the
  // file's name, and a failure here sends the caller on to the fallback.
  Result<std::string> shared(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                             const previews::VersionPreviewTarget& target, uint32_t side) override {
    if (auto stored = previews::read_stored_version_preview(state, pools, target, side)) return std::move(*stored);
    auto rendered = previews::render_version_preview_cached(state, previews::PreviewRenderRequest{target, pools, side});
    if (!rendered.ok()) return rendered;
    if (!previews::is_valid_preview_png(*rendered, target.file_name)) return failure("preview_failed");
    return rendered;
  }
  Result<std::string> fallback(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                               const previews::VersionPreviewTarget& target, uint32_t side,
                               const fs::path& previews_dir, const fs::path& work_dir, const fs::path& copy) override {
    auto made = previews::materialize_version_preview(state, pools, target, side, previews_dir, work_dir, copy);
    if (!made.ok()) return std::move(made).take_failure();
    return std::move(made->png);
  }
};

// A renderer installed in the state's services wins. The default is static and has no state of its
// own, so the returned reference stays valid and can serve several states.
HostPreviewRenderer& renderer_of(const AppState& state) {
  static PreviewsLayerRenderer program_renderer;
  if (auto* installed = state.services->find<HostPreviewRenderer>()) return *installed;
  return program_renderer;
}

// A fresh, exclusively created file beside `final_copy` keeping its extension, that
// the render writes and that is then renamed over the copy (never written through a
// link at the copy's name).
Result<fs::path> fresh_copy_file(const fs::path& final_copy) {
  const std::string name = final_copy.filename().string();
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The random part goes before the extension, so "a.b.pptx" gives a name like
    // "a.b.tmp-1a2b3c4d.pptx" and the renderer still sees the file's kind.
    const fs::path candidate = final_copy.parent_path() / (stem + ".tmp-" + random_uuid_v4().substr(0, 8) + ext);
    // O_EXCL makes the call fail if the name exists, even as a link, so the file is one this call
    // created.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Only a taken name is worth another try with a new random part; other errors would come back,
    // so they end the loop at once.
    if (errno != EEXIST) return failure(IoError::from_errno(errno).message);
  }
  return failure("io_error");
}

// Renders into a fresh file and renames it to the final name on success, so an earlier copy there
// is replaced in one step and stays untouched when the render fails.
Result<std::string> fallback_render(const AppState& state, HostPreviewRenderer& renderer,
                                    const history::HistoryStoragePoolsConfig& pools,
                                    const previews::VersionPreviewTarget& target, uint32_t side,
                                    const fs::path& previews_dir, const fs::path& work_dir) {
  const fs::path copy = previews_dir / host_preview_copy_name(target.drive_id, target.version_id, side, target.file_name);
  auto temp = fresh_copy_file(copy);
  if (!temp.ok()) return std::move(temp).take_failure();
  auto png = renderer.fallback(state, pools, target, side, previews_dir, work_dir, *temp);
  // A copy that is absent or cannot be renamed does not spoil the reply: the picture is already in
  // memory and is still returned after the unlink.
  if (png.ok() && ::access(temp->c_str(), F_OK) == 0 && std::rename(temp->c_str(), copy.c_str()) == 0) return png;
  ::unlink(temp->c_str());
  return png;
}

nlohmann::json preview_reply(std::string_view drive_id, std::string_view file_name, uint32_t side,
                             std::string_view png, std::string_view version_id) {
  return bridge_reply(true, nullptr,
                      nlohmann::json{{"driveId", drive_id},
                                     {"fileName", file_name},
                                     {"maxPx", side},
                                     {"pngBase64", base64_encode(png)},
                                     {"versionId", version_id}});
}

}  // namespace

bool host_preview_refused_kind(std::string_view file_name) {
  static constexpr std::array<std::string_view, 6> kRefused{"aep", "aepx", "drp", "fcpxml", "mogrt", "prproj"};
  // The list is lower case and compared exactly, so matching in any case relies on
  // file_name_extension returning lower case. A name without an extension is not refused.
  const auto ext = analysis::file_name_extension(file_name);
  return ext && std::find(kRefused.begin(), kRefused.end(), *ext) != kRefused.end();
}

// The side is part of the name, so renders of one version at 256 and 128 keep separate copies.
std::string host_preview_copy_name(std::string_view drive_id, std::string_view version_id, uint32_t side,
                                   std::string_view file_name) {
  return "host_bridge_prev_" + file_name_token(drive_id) + "_" + file_name_token(version_id) + "_" +
         std::to_string(side) + "." + previews::file_extension_as_written(file_name);
}

Result<nlohmann::json> host_local_history_preview_body(const AppState& state, std::string_view drive_id,
                                                       std::string_view file_name, std::string_view version_id,
                                                       uint32_t requested_side) {
  auto id = validate_id_input(version_id);
  if (!id.ok()) return failure("invalid_input");
  if (host_preview_refused_kind(file_name)) return failure("preview_not_supported");
  // Out-of-range sides are adjusted, not refused: 0 becomes 128 and 2000 becomes 512.
  uint32_t side = std::clamp(requested_side, kHostPreviewMinPx, kHostPreviewMaxPx);
  auto source = archive::resolve_version_source(state, drive_id, file_name, *id, std::nullopt);
  if (!source.ok()) return std::move(source).take_failure();
  const history::HistoryStoragePoolsConfig pools = history::load_history_storage_pools_config(state.root);
  const previews::VersionPreviewTarget target{
      std::string(drive_id), std::string(file_name), *id,
      history::VersionSnapshotRef{source->snapshot_rel, source->thumb_rel, source->cloud_version_id,
                                  source->storage_pool_id, source->content_hash}};
  HostPreviewRenderer& renderer = renderer_of(state);
  if (auto shared = renderer.shared(state, pools, target, side); shared.ok()) {
    // An oversized shared picture ends the request here; the halving below applies to fallback
    // renders.
    if (shared->size() > kHostPreviewMaxPngBytes) return failure("preview_too_large");
    return preview_reply(drive_id, file_name, side, *shared, *id);
  }
  const fs::path previews_dir = history_root(state.root) / "tmp" / "host_bridge_previews";
  const fs::path work_dir = previews_dir / "ql_bust";
  // The parent folder comes first, then the work folder inside it.
  for (const fs::path& dir : {previews_dir, work_dir}) {
    if (auto made = create_dir_all(dir); !made.ok()) return failure(made.error().message);
  }
  auto png = fallback_render(state, renderer, pools, target, side, previews_dir, work_dir);
  // Ends because the side shrinks on each pass until it reaches the minimum: 320 goes to 160, then
  // 80 is raised to 128. A failed render also stops it.
  while (png.ok() && png->size() > kHostPreviewMaxPngBytes && side > kHostPreviewMinPx) {
    side = std::max(side / 2, kHostPreviewMinPx);
    png = fallback_render(state, renderer, pools, target, side, previews_dir, work_dir);
  }
  if (!png.ok()) return std::move(png).take_failure();
  // Reached with an oversized picture only when even the smallest side did not bring it under the
  // limit.
  if (png->size() > kHostPreviewMaxPngBytes) return failure("preview_too_large");
  return preview_reply(drive_id, file_name, side, *png, *id);
}

}  // namespace kelvo
