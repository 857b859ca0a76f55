/*
 * Turns a document's layer records into a tree, refuses it if any visible part needs something not
 * supported, then draws it bottom first onto a float canvas of the preview's size. The checks come
 * before drawing, and the drawing code relies on them: it dereferences blend modes without testing
 * them again. Each layer is sampled through two tables that map preview columns and rows to canvas
 * ones. One decode budget, one deadline and one count of live extra canvases are shared by the
 * whole composition. The finished canvas is laid over white and encoded as a PNG.
 */
#include "previews/psd_layer_composer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "analysis/psd/psd_channel_rows.h"
#include "analysis/psd/psd_cmyk.h"
#include "analysis/psd/psd_file_window.h"
#include "analysis/psd/psd_layer_records.h"
#include "previews/image_resample.h"
#include "previews/psd_composite_preview.h"

namespace kelvo::previews {
namespace {

using analysis::psd::PsdByteSource;
using analysis::psd::PsdChannelData;
using analysis::psd::PsdChannelRows;
using analysis::psd::PsdGroupRole;
using analysis::psd::PsdLayerRecord;
using analysis::psd::PsdRowDecoded;
using Clock = std::chrono::steady_clock;

enum class Blend { normal, multiply, screen, overlay, darken, lighten };

// Keys are compared with all four characters, so "mul " needs its trailing space. "pass" gives
// none here, as it is meaningful only for groups, which test for it separately.
std::optional<Blend> blend_of(std::string_view key) {
  if (key == "norm") return Blend::normal;
  if (key == "mul ") return Blend::multiply;
  if (key == "scrn") return Blend::screen;
  if (key == "over") return Blend::overlay;
  if (key == "dark") return Blend::darken;
  if (key == "lite") return Blend::lighten;
  return std::nullopt;
}

// The separable blend of backdrop `b` and source `s`, both 0..1.
float blend_channel(Blend mode, float b, float s) {
  switch (mode) {
    case Blend::normal: return s;
    case Blend::multiply: return b * s;
    case Blend::screen: return b + s - b * s;
    // With a source of 0.5 the backdrop is unchanged: 0.25 gives 2 * 0.25 * 0.5 = 0.25, and 0.75
    // gives 1 - 2 * 0.25 * 0.5 = 0.75. Both branches give `s` at b = 0.5, so there is no step
    // between them.
    case Blend::overlay: return b <= 0.5f ? 2.0f * b * s : 1.0f - 2.0f * (1.0f - b) * (1.0f - s);
    case Blend::darken: return std::min(b, s);
    case Blend::lighten: return std::max(b, s);
  }
  return s;
}

// Premultiplied RGBA, 0..1, on the preview grid.
struct Canvas {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<float> px;
  // All zeros is a fully transparent canvas. The first factor is widened to size_t so that the
  // product is not computed in 32 bits.
  Canvas(uint32_t w, uint32_t h) : width(w), height(h), px(size_t(w) * h * 4, 0.0f) {}
  // Points at the pixel's four floats without a bounds check; callers keep `x` and `y` inside the
  // grid.
  float* at(uint32_t x, uint32_t y) { return px.data() + (size_t(y) * width + x) * 4; }
};

// Draws straight colour `s` at alpha `a` onto premultiplied pixel `d`. `atop` keeps
// the backdrop's alpha (a layer clipped to the one below).
void blend_pixel(float* d, const float s[3], float a, Blend mode, bool atop) {
  if (a <= 0.0f) return;
  const float da = d[3];
  if (atop) {
    // Nothing is drawn where the base is transparent, which also keeps the division below from
    // being by zero.
    if (da <= 0.0f) return;
    for (int c = 0; c < 3; ++c) {
      const float cb = d[c] / da;
      // The colour is made straight, moved towards the blend by `a`, and multiplied back. With da
      // 0.5, d 0.2, a normal source of 0.8 and a 0.5: cb is 0.4, the mix 0.6, and 0.3 is stored.
      d[c] = (cb + (blend_channel(mode, cb, s[c]) - cb) * a) * da;
    }
    return;
  }
  for (int c = 0; c < 3; ++c) {
    const float cb = da > 0.0f ? d[c] / da : 0.0f;
    const float mixed = da > 0.0f ? blend_channel(mode, cb, s[c]) : s[c];
    // The three terms are the source where the backdrop is empty, the blend where both are
    // present, and the backdrop showing through. With da 0.5, d 0.2, s 0.8, a 0.5 and multiply:
    // 0.2 + 0.08 + 0.1 = 0.38, and the new alpha is 0.75.
    d[c] = a * (1.0f - da) * s[c] + a * da * mixed + (1.0f - a) * d[c];
  }
  d[3] = a + da * (1.0f - a);
}

// `record` points into the vector of records the tree was built from, so that vector must outlive
// the tree and must not be resized meanwhile.
struct Node {
  const PsdLayerRecord* record = nullptr;  // a layer, or a group's folder record
  bool group = false;
  std::vector<Node> children;  // a group's, bottom first
};

// The stack as a tree: a group's bounding divider comes first in file order, then its
// layers, then its folder record with the group's name and appearance.
Result<std::vector<Node>> layer_tree(const std::vector<PsdLayerRecord>& records) {
  // A stack of unfinished lists, the document's top level at the bottom. The records closer, A,
  // opener G, B give the top-level list G (holding A), B.
  std::vector<std::vector<Node>> open(1);
  for (const PsdLayerRecord& record : records) {
    if (record.group_role == PsdGroupRole::closer) {
      // At most 64 groups may be open inside one another, which bounds the depth of the recursive
      // functions that later walk the tree.
      if (open.size() > 64) return failure("psd_layers_not_composed");
      open.emplace_back();
    } else if (record.group_role == PsdGroupRole::opener) {
      // A folder record with no divider before it would pop the top-level list itself.
      if (open.size() < 2) return failure("psd_bad_layer_record");
      Node group{&record, true, std::move(open.back())};
      open.pop_back();
      open.back().push_back(std::move(group));
    } else {
      open.back().push_back(Node{&record, false, {}});
    }
  }
  // A divider whose folder record never came leaves its list on the stack.
  if (open.size() != 1) return failure("psd_bad_layer_record");
  return std::move(open.front());
}

// The first channel with this id, or null. Besides colours from 0 up, the code below uses -1 for
// transparency and -2 for the user mask, and refuses a visible layer that has -3.
const PsdChannelData* channel(const PsdLayerRecord& record, int16_t id) {
  for (const PsdChannelData& data : record.channels) {
    if (data.id == id) return &data;
  }
  return nullptr;
}

// Whether draw_list can draw this node and everything visible beneath it. A hidden group is
// accepted without looking at its children, because draw_list skips it whole. For a visible node,
// a true result guarantees that blend_of has a value, except for a "pass" group.
bool composable(const Node& node) {
  const PsdLayerRecord& r = *node.record;
  if (!r.visible) return true;  // left out
  if (r.has_effects || r.has_smart_object || r.has_vector_mask || channel(r, -3) != nullptr) return false;
  if (node.group) {
    if (r.blend_mode != "pass" && !blend_of(r.blend_mode)) return false;
    if (r.clipped) return false;
    for (size_t i = 0; i < node.children.size(); ++i) {
      if (!composable(node.children[i])) return false;
    }
    return true;
  }
  // Adjustment and fill layers draw nothing of their own; a text layer's pixels are its
  // rendered text.
  if (!r.adjustment_key.empty() && r.adjustment_key != "TySh") return false;
  return blend_of(r.blend_mode).has_value();
}

// A clipping base must be a layer: a group with layers clipped to it is not composed.
bool clipping_composable(const std::vector<Node>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].group && !clipping_composable(list[i].children)) return false;
    const bool next_clipped = i + 1 < list.size() && list[i + 1].record->clipped && list[i + 1].record->visible;
    // draw_list does not step past the layers clipped to a visible group, so without this refusal
    // they would be drawn as ordinary unclipped layers.
    if (list[i].group && next_clipped && list[i].record->visible) return false;
    // The bottom entry of a list has nothing under it to be clipped to, and draw_list would draw
    // it as if it were a base.
    if (i == 0 && list[i].record->clipped && list[i].record->visible) return false;
  }
  return true;
}

// Draws one document and is meant for one use: the time limit starts running in the constructor,
// and the decode budget is not refilled between calls.
class Composer {
 public:
  Composer(PsdByteSource& source, const analysis::psd::PsdHeader& header, uint32_t grid_w, uint32_t grid_h)
      : source_(source), header_(header), width_(grid_w), height_(grid_h), deadline_(Clock::now() + kPsdComposeMaxTime) {
    budget_.left = kPsdComposeDecodeBudgetBytes;
    col_src_.resize(grid_w);
    row_src_.resize(grid_h);
    // A canvas 1000 wide on a grid of 250 maps column 3 to 3 * 1000 / 250 = 12. The product is
    // taken in 64 bits, and the result stays below the canvas width. Values never decrease with
    // `x`, which draw_layer relies on to find its columns.
    for (uint32_t x = 0; x < grid_w; ++x) col_src_[x] = uint32_t(uint64_t(x) * header.width / grid_w);
    for (uint32_t y = 0; y < grid_h; ++y) row_src_[y] = uint32_t(uint64_t(y) * header.height / grid_h);
  }

  // Draws `list` from the bottom up onto whatever `canvas` already holds. It calls itself through
  // draw_group for nested groups, and the first failure ends the whole composition.
  Status draw_list(const std::vector<Node>& list, Canvas& canvas) {
    for (size_t i = 0; i < list.size(); ++i) {
      const Node& node = list[i];
      size_t clipped_end = i + 1;
      while (clipped_end < list.size() && list[clipped_end].record->clipped) ++clipped_end;
      if (!node.record->visible) {
        // `clipped_end` is one past the last clipped entry and the loop adds 1. With a base at 2
        // and clipped layers at 3 and 4 it is 5, so `i` becomes 4 and the next entry is 5.
        i = clipped_end - 1;  // what is clipped to a hidden layer is hidden too
        continue;
      }
      if (node.group) {
        if (auto drawn = draw_group(node, canvas); !drawn) return drawn;
        continue;
      }
      const PsdLayerRecord& r = *node.record;
      const Blend mode = *blend_of(r.blend_mode);
      if (clipped_end == i + 1) {
        if (auto drawn = draw_layer(r, canvas, mode, r.opacity * r.fill_opacity, false); !drawn) return drawn;
        continue;
      }
      // A clipping group: the base and the layers clipped to it on a canvas of their
      // own, then that drawn with the base's mode and opacity.
      auto own = new_canvas();
      if (!own) return std::move(own).take_failure();
      // Only the fill opacity goes in here. The base's blend mode and layer opacity are held back
      // for the draw_canvas call below; applying them here too would count them twice.
      Status drawn = draw_layer(r, (*own)->canvas, Blend::normal, r.fill_opacity, false);
      for (size_t j = i + 1; drawn && j < clipped_end; ++j) {
        const PsdLayerRecord& c = *list[j].record;
        if (!c.visible) continue;
        // Drawing atop leaves the alpha that the base and its mask laid down, so a clipped layer
        // cannot show outside the base.
        drawn = draw_layer(c, (*own)->canvas, *blend_of(c.blend_mode), c.opacity * c.fill_opacity, true);
      }
      if (drawn) drawn = draw_canvas((*own)->canvas, nullptr, canvas, mode, r.opacity);
      if (!drawn) return drawn;
      i = clipped_end - 1;
    }
    return {};
  }

 private:
  // A canvas of the grid's size, counted against kPsdComposeMaxGroupCanvases while it
  // lives.
  class OwnCanvas {
   public:
    // The count goes up and down with the object's life, so it measures how many canvases exist at
    // once, not how many were ever made. Copying is disabled because a copy's destructor would
    // lower the count a second time.
    explicit OwnCanvas(Composer& owner) : owner_(owner), canvas(owner.width_, owner.height_) { ++owner_.canvases_; }
    ~OwnCanvas() { --owner_.canvases_; }
    OwnCanvas(const OwnCanvas&) = delete;
    OwnCanvas& operator=(const OwnCanvas&) = delete;

   private:
    Composer& owner_;

   public:
    Canvas canvas;
  };
  Result<std::unique_ptr<OwnCanvas>> new_canvas() {
    // Clipping groups take their canvas here too, so they use up the same allowance as groups.
    // Each canvas costs 16 bytes a pixel, about 16 MB for a grid of 1000 by 1000.
    if (canvases_ >= kPsdComposeMaxGroupCanvases) return failure("psd_layers_not_composed");
    return std::make_unique<OwnCanvas>(*this);
  }

  // A pass-through group's layers blend with all that lies below the group, so they are drawn
  // straight onto `canvas`. Any other group starts from an empty canvas, where its layers blend
  // only with one another, and the result is then blended as one picture.
  Status draw_group(const Node& node, Canvas& canvas) {
    const PsdLayerRecord& r = *node.record;
    const bool masked = r.mask && !r.mask->disabled && channel(r, -2) != nullptr;
    const float opacity = r.opacity * r.fill_opacity;
    if (r.blend_mode == "pass") {
      if (!masked && opacity >= 1.0f) return draw_list(node.children, canvas);
      // The layers drawn through, then the group's opacity and mask fading them.
      auto before = new_canvas();
      if (!before) return std::move(before).take_failure();
      (*before)->canvas.px = canvas.px;
      // The copy must be taken before the children are drawn, since fade needs the canvas without
      // them.
      if (auto drawn = draw_list(node.children, canvas); !drawn) return drawn;
      return fade((*before)->canvas, r, canvas, opacity);
    }
    auto own = new_canvas();
    if (!own) return std::move(own).take_failure();
    if (auto drawn = draw_list(node.children, (*own)->canvas); !drawn) return drawn;
    return draw_canvas((*own)->canvas, &r, canvas, *blend_of(r.blend_mode), opacity);
  }

  // The mask values of `r` (0..1) across grid row `y`, when it has a mask in use.
  class MaskRows {
   public:
    // Works out the mask's rectangle and prepares its reader. A constructor cannot return a
    // Status, so an oversized mask is only noted here and reported by start(), which must succeed
    // before row() is used.
    MaskRows(Composer& c, const PsdLayerRecord& r) : c_(c), r_(r) {
      const PsdChannelData* data = channel(r, -2);
      if (!r.mask || r.mask->disabled || data == nullptr) return;
      const auto& m = *r.mask;
      // Set even when the rectangle turns out empty: the mask still applies, with its default
      // value everywhere.
      active_ = true;
      // The subtraction is done in 64 bits so that extreme coordinates cannot overflow, and an
      // inverted rectangle counts as 0 wide.
      w_ = uint32_t(std::max<int64_t>(int64_t(m.right) - m.left, 0));
      h_ = uint32_t(std::max<int64_t>(int64_t(m.bottom) - m.top, 0));
      too_large_ = w_ > kPsdComposeMaxLayerSide || h_ > kPsdComposeMaxLayerSide;
      if (w_ > 0 && h_ > 0 && !too_large_) rows_.emplace(c.source_, *data, w_, h_);
    }
    bool active() const { return active_; }
    Status start() {
      if (too_large_) return failure("psd_too_large");
      if (!rows_) return {};
      return c_.check(rows_->start());
    }
    // Fills `out` (the grid's width) for the canvas row `sy`.
    Status row(uint32_t sy, std::vector<float>& out) {
      const auto& m = *r_.mask;
      const float outside = m.default_colour / 255.0f;
      std::fill(out.begin(), out.end(), outside);
      const int64_t my = int64_t(sy) - m.top;
      // For a mask from top 100 to bottom 150, canvas row 120 reads mask row 20, while row 160
      // gives 60, past the height of 50, and keeps the default value across.
      if (!rows_ || my < 0 || my >= int64_t(h_)) return {};
      std::span<const uint8_t> samples;
      if (auto got = c_.check(rows_->row(uint32_t(my), c_.budget_, samples)); !got) return got;
      for (uint32_t x = 0; x < c_.width_; ++x) {
        const int64_t mx = int64_t(c_.col_src_[x]) - m.left;
        if (mx >= 0 && mx < int64_t(w_)) out[x] = samples[size_t(mx)] / 255.0f;
      }
      return {};
    }

   private:
    Composer& c_;
    const PsdLayerRecord& r_;
    bool active_ = false;
    bool too_large_ = false;
    uint32_t w_ = 0;
    uint32_t h_ = 0;
    std::optional<PsdChannelRows> rows_;
  };

  // Draws one layer's pixels at `opacity`, with its own mask if it has one in use. Channel rows
  // are decoded only for grid rows the layer covers, and one row of each channel is combined at a
  // time, so a whole layer is never held in memory.
  Status draw_layer(const PsdLayerRecord& r, Canvas& canvas, Blend mode, float opacity, bool atop) {
    if (r.width == 0 || r.height == 0 || opacity <= 0.0f) return {};
    // Tested before any reader is made, since the readers are given these sides as their row
    // length and count.
    if (r.width > kPsdComposeMaxLayerSide || r.height > kPsdComposeMaxLayerSide) return failure("psd_too_large");
    const std::vector<int16_t> ids = header_.mode == analysis::psd::kPsdModeCmyk  ? std::vector<int16_t>{0, 1, 2, 3}
                                     : header_.mode == analysis::psd::kPsdModeGrey ? std::vector<int16_t>{0}
                                                                                   : std::vector<int16_t>{0, 1, 2};
    std::vector<std::unique_ptr<PsdChannelRows>> colours;
    for (int16_t id : ids) {
      const PsdChannelData* data = channel(r, id);
      if (data == nullptr) return {};  // no colour: nothing drawn
      colours.push_back(std::make_unique<PsdChannelRows>(source_, *data, r.width, r.height));
      if (auto started = check(colours.back()->start()); !started) return started;
    }
    std::unique_ptr<PsdChannelRows> alpha;
    if (const PsdChannelData* data = channel(r, -1)) {
      alpha = std::make_unique<PsdChannelRows>(source_, *data, r.width, r.height);
      if (auto started = check(alpha->start()); !started) return started;
    }
    MaskRows mask(*this, r);
    if (auto started = mask.start(); !started) return started;
    // The grid columns the layer covers.
    uint32_t x0 = 0;
    while (x0 < width_ && int64_t(col_src_[x0]) < int64_t(r.x)) ++x0;
    // The covered columns form one run from `x0` up to but not including `x1`. With a step of 4, a
    // layer at 10 that is 20 wide covers canvas columns 10 to 29, so x0 is 3 (column 12) and x1 is
    // 8 (column 32). The 64-bit sums allow for layers that start left of the canvas.
    uint32_t x1 = x0;
    while (x1 < width_ && int64_t(col_src_[x1]) < int64_t(r.x) + r.width) ++x1;
    // Stays at 1 when no mask is in use, so the alpha product below is unaffected.
    std::vector<float> mask_row(width_, 1.0f);
    std::vector<std::span<const uint8_t>> rows(ids.size());
    std::span<const uint8_t> alpha_row;
    for (uint32_t y = 0; y < height_; ++y) {
      const int64_t ly = int64_t(row_src_[y]) - r.y;
      if (ly < 0 || ly >= int64_t(r.height)) continue;
      // Looked at once for each covered row, before its channels are decoded, so a single tall
      // layer cannot run far past the limit.
      if (Clock::now() > deadline_) return failure("psd_compose_budget");
      for (size_t k = 0; k < ids.size(); ++k) {
        if (auto got = check(colours[k]->row(uint32_t(ly), budget_, rows[k])); !got) return got;
      }
      if (alpha) {
        if (auto got = check(alpha->row(uint32_t(ly), budget_, alpha_row)); !got) return got;
      }
      if (mask.active()) {
        // Takes the canvas row, not the layer's `ly`, because the mask has a rectangle of its own.
        if (auto got = mask.row(row_src_[y], mask_row); !got) return got;
      }
      for (uint32_t x = x0; x < x1; ++x) {
        const size_t lx = size_t(int64_t(col_src_[x]) - r.x);
        float s[3];
        if (ids.size() == 4) {
          const auto rgb = analysis::psd::psd_cmyk_to_rgb(rows[0][lx], rows[1][lx], rows[2][lx], rows[3][lx]);
          for (int c = 0; c < 3; ++c) s[c] = rgb[size_t(c)] / 255.0f;
        } else if (ids.size() == 1) {
          s[0] = s[1] = s[2] = rows[0][lx] / 255.0f;
        } else {
          for (int c = 0; c < 3; ++c) s[c] = rows[size_t(c)][lx] / 255.0f;
        }
        // The four factors multiply: a sample of 128, a mask of 0.5 and an opacity of 0.5 give
        // about 0.125. Without a transparency channel the layer is opaque over its whole
        // rectangle.
        const float a = (alpha ? alpha_row[lx] / 255.0f : 1.0f) * mask_row[x] * opacity;
        blend_pixel(canvas.at(x, y), s, a, mode, atop);
      }
    }
    return {};
  }

  // A group's canvas (masked by its folder record `masked_by`) or a clipping group's
  // (the base's mask already drawn: null) drawn onto `canvas`.
  Status draw_canvas(Canvas& own, const PsdLayerRecord* masked_by, Canvas& canvas, Blend mode, float opacity) {
    std::optional<MaskRows> mask;
    if (masked_by != nullptr) {
      mask.emplace(*this, *masked_by);
      if (auto started = mask->start(); !started) return started;
    }
    std::vector<float> mask_row(width_, 1.0f);
    for (uint32_t y = 0; y < height_; ++y) {
      if (mask && mask->active()) {
        if (auto got = mask->row(row_src_[y], mask_row); !got) return got;
      }
      for (uint32_t x = 0; x < width_; ++x) {
        const float* p = own.at(x, y);
        // Empty pixels add nothing, and skipping them keeps the next line from dividing by zero.
        if (p[3] <= 0.0f) continue;
        // blend_pixel expects straight colour, so the premultiplied values are divided by their
        // alpha first.
        const float s[3] = {p[0] / p[3], p[1] / p[3], p[2] / p[3]};
        blend_pixel(canvas.at(x, y), s, p[3] * opacity * mask_row[x], mode, false);
      }
    }
    return {};
  }

  // A pass-through group's layers faded by its opacity and mask: `canvas` moved back
  // towards `before` (the canvas as it was under the group).
  Status fade(Canvas& before, const PsdLayerRecord& r, Canvas& canvas, float opacity) {
    MaskRows mask(*this, r);
    if (auto started = mask.start(); !started) return started;
    std::vector<float> mask_row(width_, 1.0f);
    for (uint32_t y = 0; y < height_; ++y) {
      if (mask.active()) {
        if (auto got = mask.row(row_src_[y], mask_row); !got) return got;
      }
      for (uint32_t x = 0; x < width_; ++x) {
        const float t = opacity * mask_row[x];
        float* d = canvas.at(x, y);
        const float* b = before.at(x, y);
        // Alpha is faded along with the colours, which keeps the pixel premultiplied. From 0.2
        // before to 0.8 after, an opacity of 0.5 and a mask of 0.5 give t = 0.25 and 0.2 + 0.6 *
        // 0.25 = 0.35.
        for (int c = 0; c < 4; ++c) d[c] = b[c] + (d[c] - b[c]) * t;
      }
    }
    return {};
  }

  // Turns a row reader's outcome into this file's error codes. `damaged` leaves the switch and
  // shares the final return.
  Status check(PsdRowDecoded decoded) {
    switch (decoded) {
      case PsdRowDecoded::ok: return {};
      case PsdRowDecoded::truncated: return failure("psd_truncated");
      case PsdRowDecoded::budget: return failure("psd_compose_budget");
      case PsdRowDecoded::unsupported: return failure("psd_unsupported");
      case PsdRowDecoded::damaged: break;
    }
    return failure("psd_bad_rle");
  }

  PsdByteSource& source_;
  analysis::psd::PsdHeader header_;
  uint32_t width_;
  uint32_t height_;
  Clock::time_point deadline_;
  // One allowance for every colour, transparency and mask row decoded, so many small layers are
  // limited just as one large layer is.
  analysis::psd::PsdDecodeBudget budget_;
  std::vector<uint32_t> col_src_;
  std::vector<uint32_t> row_src_;
  size_t canvases_ = 0;
};

}  // namespace

Result<std::string> compose_psd_layers(const std::filesystem::path& path, uint32_t max_px) {
  // Repeated in the overload below, but tested here first so that a bad size is refused without
  // opening the file.
  if (max_px == 0) return failure("invalid_input");
  auto opened = analysis::psd::open_psd_file(path);
  if (!opened) return std::move(opened).take_failure();
  return compose_psd_layers(*opened, max_px);
}

Result<std::string> compose_psd_layers(analysis::psd::PsdByteSource& source, uint32_t max_px) {
  if (max_px == 0) return failure("invalid_input");
  analysis::psd::PsdLayerReading reading = analysis::psd::read_psd_layers(source, analysis::psd::PsdLayerColours::skip);
  if (!reading.header) return failure(reading.code);
  if (!reading.code.empty()) return failure(reading.code);
  if (reading.records.empty()) return failure("psd_no_layers");
  auto tree = layer_tree(reading.records);
  if (!tree) return std::move(tree).take_failure();
  bool any_visible = false;
  for (const Node& node : *tree) {
    if (!composable(node)) return failure("psd_layers_not_composed");
    // Looks at top-level entries only: a visible group whose layers are all hidden still counts
    // and gives a white picture.
    any_visible = any_visible || node.record->visible;
  }
  if (!clipping_composable(*tree)) return failure("psd_layers_not_composed");
  if (!any_visible) return failure("psd_no_layers");
  const analysis::psd::PsdHeader& header = *reading.header;
  const PictureSize grid = std::max(header.width, header.height) <= max_px
                               ? PictureSize{header.width, header.height}
                               : fit_within(header.width, header.height, max_px);
  // Checked before the canvas is allocated, since each pixel takes four floats.
  if (uint64_t(grid.width) * grid.height > kPsdFullDecodeMaxPixels) return failure("psd_too_large");
  Canvas canvas(grid.width, grid.height);
  Composer composer(source, header, grid.width, grid.height);
  if (auto drawn = composer.draw_list(*tree, canvas); !drawn) return std::move(drawn).take_failure();
  // Over white, as Photoshop flattens a transparent document.
  RgbImage image;
  image.width = grid.width;
  image.height = grid.height;
  image.pixels.resize(size_t(grid.width) * grid.height * 3);
  for (size_t i = 0, j = 0; i < canvas.px.size(); i += 4, j += 3) {
    const float white = 1.0f - canvas.px[i + 3];
    for (size_t c = 0; c < 3; ++c) {
      // The colours are already multiplied by alpha, so adding 1 - alpha puts white behind them.
      // Pure red at alpha 0.25 gives 0.25 + 0.75 = 1 for red, stored as 255, and 0.75 for green
      // and blue, stored as 191. The clamp absorbs small rounding excesses before the conversion
      // to a byte.
      image.pixels[j + c] = uint8_t(std::lround(std::clamp(canvas.px[i + c] + white, 0.0f, 1.0f) * 255.0f));
    }
  }
  return psd_composite_to_png(image, max_px);
}

}  // namespace kelvo::previews
