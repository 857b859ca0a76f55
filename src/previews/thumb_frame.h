// The thumbnail frame of a file: one canvas size (the document's own) on which every
// preview of the file is laid out, so the pictures of all its versions have the same
// size and line up. Recorded once in the file's history document (thumbFrameW/H).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/app_state.h"
#include "history/documents/file_history.h"
#include "history/location/storage_pools_config.h"

namespace kelvo::previews {

// The canvas of a frame `frame_w` x `frame_h` at `max_px` (64-bit integer arithmetic,
// floor): 1 x 1 for `max_px` 0; `max_px` square when either frame side is 0 (no frame);
// portrait max(1, max_px * w / h) x max_px; otherwise max_px x max(1, max_px * h / w).
struct FrameCanvas {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const FrameCanvas&) const = default;
};
FrameCanvas frame_fit(uint32_t frame_w, uint32_t frame_h, uint32_t max_px);

// Records `width` x `height` as the frame of the file `history` holds, in its document,
// when the document has none yet (a zero side counts as none); saved by the handle's
// commit (a file without a document then gets one holding only the frame). Nothing
// for a zero size. True when the document changed.
bool record_thumb_frame_size(history::FileHistory& history, uint32_t width, uint32_t height);

// The same as one write of the file's history: opens it for write (the file's lock
// stripe: the caller holds none), records the frame and commits, reading the document
// once. Nothing for a zero size, a document that exists but cannot be read or a stripe
// that cannot be taken; a save failure is dropped.
void record_thumb_frame_size(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                             std::string_view drive_id, std::string_view file_name, uint32_t width,
                             uint32_t height);

// `picture` (any format decode_image knows) scaled, aspect kept, to fit the frame's
// canvas at `max_px` (linear filter, scale in single precision) and drawn centred
// (offsets floored) onto a transparent RGBA canvas of that size, as PNG. A picture with
// a zero side gives the empty canvas. Errors: "thumb_frame_decode:<decoder's code>",
// "thumb_frame_encode:<encoder's code>".
Result<std::string> render_into_thumb_frame(std::string_view picture, uint32_t frame_w, uint32_t frame_h,
                                            uint32_t max_px);

// A freshly rendered preview laid out on the frame of the file `history` holds. The
// frame is the one its document records; else, for a psd or psb file with a `source`
// file, the canvas in the first 64 KiB of its header; else the preview's own size
// (recorded in both cases with record_thumb_frame_size, saved by the handle's commit).
// Empty bytes, `max_px` 0 or no frame to be found give `png` unchanged; the error of
// render_into_thumb_frame otherwise (callers then keep the unframed bytes).
Result<std::string> frame_rendered_preview(history::FileHistory& history, std::string_view png, uint32_t max_px,
                                           const std::optional<std::filesystem::path>& source);

// The same as one write of the file's history: opens it for write (the file's lock
// stripe: the caller holds none), frames and commits a frame found, reading the
// document once. `png` unchanged when the history cannot be opened (a document that
// cannot be read, a stripe that cannot be taken); a save failure is dropped.
Result<std::string> frame_rendered_preview(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                                           std::string_view drive_id, std::string_view file_name,
                                           std::string_view png, uint32_t max_px,
                                           const std::optional<std::filesystem::path>& source);

}  // namespace kelvo::previews
