// The pictures of a replay video: how many frames each version is shown for, the
// 1280 x 720 frame a version's preview becomes, and the cross-fade between two frames.
// Pure functions over pixels; nothing here touches a file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "previews/png_codec.h"

namespace kelvo::previews {

inline constexpr uint32_t kReplayFrameWidth = 1280;
inline constexpr uint32_t kReplayFrameHeight = 720;
inline constexpr uint32_t kReplayFramesPerSecond = 24;
// The frames of the cross-fade that follows every version but the last.
inline constexpr uint32_t kReplayFadeFrames = 15;
// The most frames one export writes (12.5 minutes at 24 frames a second): a slower
// speed than that allows is played as the slowest one that fits. 120 versions at
// speed 0.5 (16 185 frames) still play as asked.
inline constexpr uint64_t kReplayMaxFrames = 18'000;

struct ReplayFramePlan {
  uint64_t per_version_ms = 0;  // round(2500 / speed), before the cap
  uint32_t still_frames = 0;    // per version, at least 1, within the cap
  uint32_t fade_frames = 0;     // after every version but the last
  uint32_t total = 0;           // versions * still + fade * (versions - 1)
  bool operator==(const ReplayFramePlan&) const = default;
};

// The plan for `versions` versions (at least 1) at `speed` (finite, above 0): each
// version stays round(2500 / speed) ms (half away from zero, saturated), that is
// max(round(ms / 1000 * 24), 1) still frames, lowered where needed so that the total
// stays within kReplayMaxFrames (never below 1).
ReplayFramePlan replay_frame_plan(size_t versions, double speed);

// The frame for a preview `picture`: the picture scaled to fit 1280 x 720 (enlarged
// when small; single-precision scale, triangle filter), drawn with its alpha over a
// canvas of RGBA (18, 18, 22, 255) at ((1280 - w') / 2, (720 - h') / 2). A picture
// with a zero side gives the placeholder frame.
RgbaImage replay_frame_from_picture(const RgbaImage& picture);

// The frame shown for a version without a usable preview: RGBA (36, 36, 42, 255).
RgbaImage replay_placeholder_frame();

// Cross-fade frame `step` (1..15) from `from` to `to` (both 1280 x 720): with
// t = min(step / 15, 1) in single precision, every channel round(a(1 - t) + b t),
// clamped to 0..255. Step 15 equals `to`.
RgbaImage replay_fade_frame(const RgbaImage& from, const RgbaImage& to, uint32_t step);

}  // namespace kelvo::previews
