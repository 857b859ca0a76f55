/*
 * Works out how many frames a replay needs and builds the pixels of each kind of frame. The plan
 * pays for the fades first and divides the rest of the frame budget among the versions' still
 * frames. Stills are a fitted picture or a flat placeholder on the same canvas size, so a fade can
 * mix two of them byte by byte.
 */
#include "previews/replay_frames.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "previews/image_blend.h"
#include "previews/image_resample.h"

namespace kelvo::previews {

namespace {

// Rounds half away from zero into 0..UINT64_MAX.
uint64_t round_to_u64(double value) {
  // The negated test sends NaN to 0 along with zero and negatives.
  if (!(value > 0)) return 0;
  const double rounded = std::round(value);
  // As a double this literal is 2^64, so values too large for the cast saturate here.
  if (rounded >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rounded);
}

}  // namespace

ReplayFramePlan replay_frame_plan(size_t versions, double speed) {
  ReplayFramePlan plan;
  const uint64_t count = std::max<size_t>(versions, 1);
  plan.per_version_ms = round_to_u64(2500.0 / speed);
  const uint64_t frames = std::max<uint64_t>(
      round_to_u64(static_cast<double>(plan.per_version_ms) / 1000.0 * kReplayFramesPerSecond), 1);
  plan.fade_frames = kReplayFadeFrames;
  const uint64_t fades = static_cast<uint64_t>(kReplayFadeFrames) * (count - 1);
  // The comparison keeps the unsigned subtraction from wrapping. With 300 versions at speed 0.5,
  // fades take 15 * 299 = 4485 and room is 13515 / 300 = 45, so the 120 frames wanted become 45.
  // From 1126 versions on, room is 0 and the clamp's minimum of 1 carries the total past the cap.
  const uint64_t room = kReplayMaxFrames > fades ? (kReplayMaxFrames - fades) / count : 0;
  plan.still_frames = static_cast<uint32_t>(std::clamp<uint64_t>(std::min(frames, room), 1, UINT32_MAX));
  const uint64_t total = count * plan.still_frames + fades;
  plan.total = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
  return plan;
}

RgbaImage replay_placeholder_frame() { return filled_rgba(kReplayFrameWidth, kReplayFrameHeight, 36, 36, 42, 255); }

RgbaImage replay_frame_from_picture(const RgbaImage& picture) {
  if (picture.width == 0 || picture.height == 0) return replay_placeholder_frame();
  const PictureSize size =
      scale_to_fit(picture.width, picture.height, kReplayFrameWidth, kReplayFrameHeight, ScalePrecision::kSingle);
  RgbaImage canvas = filled_rgba(kReplayFrameWidth, kReplayFrameHeight, 18, 18, 22, 255);
  const RgbaImage scaled = resize_rgba(picture, size.width, size.height, ResampleFilter::kTriangle);
  const int64_t x = size.width < kReplayFrameWidth ? (kReplayFrameWidth - size.width) / 2 : 0;
  const int64_t y = size.height < kReplayFrameHeight ? (kReplayFrameHeight - size.height) / 2 : 0;
  blend_over(canvas, scaled, x, y);
  return canvas;
}

RgbaImage replay_fade_frame(const RgbaImage& from, const RgbaImage& to, uint32_t step) {
  const float t = std::min(static_cast<float>(step) / static_cast<float>(kReplayFadeFrames), 1.0f);
  RgbaImage out;
  out.width = from.width;
  out.height = from.height;
  const size_t bytes = std::min(from.pixels.size(), to.pixels.size());
  out.pixels.resize(from.pixels.size());
  // Mixes only the length both frames share; bytes of a longer `from` stay zero.
  for (size_t i = 0; i < bytes; ++i) {
    const float mixed = static_cast<float>(from.pixels[i]) * (1.0f - t) + static_cast<float>(to.pixels[i]) * t;
    out.pixels[i] = static_cast<uint8_t>(std::clamp(std::lround(mixed), 0L, 255L));
  }
  return out;
}

}  // namespace kelvo::previews
