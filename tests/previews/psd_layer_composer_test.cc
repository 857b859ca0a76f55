// Photoshop documents saved without a composite, drawn from their layers: small
// canvases built layer by layer, each expected picture worked out here in double
// precision from the layers' own pixels (straight alpha, the separable blend formulas),
// and documents whose layers need what is not drawn, which keep the header thumbnail.
#include "previews/psd_layer_composer.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#include "previews/platform_preview.h"
#include "previews/png_codec.h"
#include "support/private_home.h"
#include "support/process_run.h"
#include "support/psd_test_layers.h"
#include "support/psd_tools_python.h"
#include "support/temp_folder.h"

namespace kelvo::previews {
namespace {

using testing::PsdTestLayer;

// Both sides are well below the 640 asked for, so the preview keeps the canvas size and can be
// compared with the expected picture pixel by pixel.
constexpr uint32_t kW = 40;
constexpr uint32_t kH = 30;

// The expected picture: straight colour and alpha, 0..1.
struct Px {
  double r = 0, g = 0, b = 0, a = 0;
};
using Picture = std::vector<Px>;

// Blends backdrop `b` with source `s`, one channel at a time. The keys are four characters, so the
// space in "mul " counts, and a key not listed here falls through to normal, which is the source
// itself. Overlay picks its branch by the backdrop: with s = 0.6, b = 0.25 gives 2 * 0.25 * 0.6 =
// 0.3, and b = 0.75 gives 1 - 2 * 0.25 * 0.4 = 0.8.
double mix(const std::string& mode, double b, double s) {
  if (mode == "mul ") return b * s;
  if (mode == "scrn") return 1 - (1 - b) * (1 - s);
  if (mode == "over") return b < 0.5 ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s);
  if (mode == "dark") return std::min(b, s);
  if (mode == "lite") return std::max(b, s);
  return s;
}

// Source colour `s` at alpha `a` onto backdrop `d` (the compositing of separable
// blend modes: the blended colour where both are, each alone where only it is).
Px over(Px d, std::array<double, 3> s, double a, const std::string& mode) {
  const double ao = a + d.a * (1 - a);
  // Nothing covers the pixel. Returning here also keeps the division by `ao` below from dividing
  // by zero.
  if (ao <= 0) return {};
  const double in[3] = {d.r, d.g, d.b};
  double out[3];
  for (int c = 0; c < 3; ++c) {
    // The sum is premultiplied and is divided by `ao` to get straight colour back. Normal mode,
    // white at alpha 0.5 onto 0.2 at alpha 0.5: ao = 0.75, the sum is 0.25 + 0.25 + 0.05 = 0.55,
    // and the result is about 0.73.
    const double premult = a * (1 - d.a) * s[size_t(c)] + a * d.a * mix(mode, in[c], s[size_t(c)]) + (1 - a) * d.a * in[c];
    out[c] = premult / ao;
  }
  return {out[0], out[1], out[2], ao};
}

// Coordinates are relative to the layer, not the canvas. The pixel function wins over the flat
// colour, and a layer without an alpha channel counts as opaque whatever its fourth byte holds.
std::array<double, 4> rgba_of(const PsdTestLayer& l, uint32_t x, uint32_t y) {
  const auto p = l.pixel ? l.pixel(x, y) : l.rgba;
  return {p[0] / 255.0, p[1] / 255.0, p[2] / 255.0, l.alpha ? p[3] / 255.0 : 1.0};
}

// The test writer's mask: the left half of the layer shown, the rest hidden.
double mask_of(const PsdTestLayer& l, int64_t lx) { return !l.mask ? 1.0 : lx < int64_t(l.width / 2) ? 1.0 : 0.0; }

// Draws layer `l` onto `p` with `mode` and `opacity` (its own by default).
void draw(Picture& p, const PsdTestLayer& l, double opacity = -1, std::string mode = "") {
  // An opacity that is passed in replaces the layer's own instead of multiplying it. The clipping
  // case relies on this to draw its base at full strength first and fade it later.
  if (opacity < 0) opacity = l.opacity / 255.0;
  if (mode.empty()) mode = l.blend;
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      // Signed arithmetic is needed for layers that start off the canvas: with l.x = -6, canvas
      // column 0 shows layer column 6, and a column left of the layer turns negative and is
      // skipped.
      const int64_t lx = int64_t(x) - l.x, ly = int64_t(y) - l.y;
      if (lx < 0 || ly < 0 || lx >= l.width || ly >= l.height) continue;
      const auto c = rgba_of(l, uint32_t(lx), uint32_t(ly));
      p[y * kW + x] = over(p[y * kW + x], {c[0], c[1], c[2]}, c[3] * opacity * mask_of(l, lx), mode);
    }
  }
}

Picture blank() { return Picture(size_t(kW) * kH); }

// The picture over white, 0..1 per channel.
std::vector<double> on_white(const Picture& p) {
  // Only the three colour channels are compared with the preview, so the expected alpha has to be
  // folded into them: a fully transparent pixel becomes 1, 1, 1.
  std::vector<double> out;
  for (const Px& px : p) {
    for (double c : {px.r, px.g, px.b}) out.push_back(c * px.a + (1 - px.a));
  }
  return out;
}

// `compression` is the layer's channel coding in the file: 0 raw, 1 run-length, 2 ZIP, 3 ZIP with
// prediction. It must not change the picture, so the cases mix the codings and the expected
// pictures ignore them.
PsdTestLayer layer(std::string name, int32_t x, int32_t y, uint32_t w, uint32_t h,
                   std::function<std::array<uint8_t, 4>(uint32_t, uint32_t)> pixel, uint16_t compression = 1) {
  PsdTestLayer l;
  l.name = std::move(name);
  l.x = x, l.y = y, l.width = w, l.height = h;
  l.pixel = std::move(pixel);
  l.compression = compression;
  return l;
}

PsdTestLayer background() {
  return layer("Background", 0, 0, kW, kH, [](uint32_t x, uint32_t y) -> std::array<uint8_t, 4> {
    // The factors fit the canvas: the largest values are 39 * 6 = 234 and 29 * 8 = 232, and blue
    // falls no lower than 122, so no channel wraps.
    return {uint8_t(x * 6), uint8_t(y * 8), uint8_t(200 - x * 2), 255};
  });
}

// A soft-edged layer: its alpha falls off from its middle.
PsdTestLayer blob(std::string name, int32_t x, int32_t y, std::array<uint8_t, 3> colour, uint16_t compression = 1) {
  return layer(std::move(name), x, y, 20, 16,
               [colour](uint32_t lx, uint32_t ly) -> std::array<uint8_t, 4> {
                 // Distance in steps along both axes from (10, 8). The middle has alpha 255 and
                 // the farthest corner, (0, 0) at 18 steps, has 255 - 252 = 3, so even the layer's
                 // corners are faintly visible.
                 const int d = std::abs(int(lx) - 10) + std::abs(int(ly) - 8);
                 // Red and blue can wrap: 250 + 6 is stored as 0. That does no harm, because the
                 // expected picture takes its pixels from this same function.
                 return {uint8_t(colour[0] + lx), colour[1], uint8_t(colour[2] - ly), uint8_t(std::max(0, 255 - d * 14))};
               },
               compression);
}

// The braces build a four-byte string, the value and three zero bytes. A C string would end at the
// first zero.
std::string fill_opacity_block(uint8_t fill) { return testing::psd_test_tagged_block("iOpa", std::string{char(fill), 0, 0, 0}); }

// Writes layer stacks to disk as documents without a usable composite, and measures how far a
// preview lies from an expected picture.
class PsdLayerComposerTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::vector<PsdTestLayer>& layers, bool thumbnail = true) {
    // The counter gives each document of a test its own name, so a loop over cases does not reuse
    // an earlier file.
    const auto path = temp_.path() / ("doc" + std::to_string(++count_) + ".psd");
    testing::write_test_psd_composite(path, spec_of(layers, thumbnail));
    return path;
  }
  static testing::PsdCompositeSpec spec_of(const std::vector<PsdTestLayer>& layers, bool thumbnail = true) {
    testing::PsdCompositeSpec spec;
    spec.width = kW, spec.height = kH;
    spec.placeholder_resource = false;
    spec.has_real_merged_data = false;  // saved without "maximise compatibility"
    // The stored composite is plain white, so a preview taken from it by mistake would not match
    // the layers' pictures.
    spec.sample = [](uint16_t, uint32_t, uint32_t) -> uint8_t { return 255; };
    // 1036 is the thumbnail's resource id and 0 leaves it out. The tests for layers that are not
    // composed need it as the picture to fall back on.
    spec.thumbnail_resource = thumbnail ? 1036 : 0;
    spec.layer_data = testing::psd_test_layer_section(layers);
    return spec;
  }
  // The root mean square difference of the preview from `expected` (0..1).
  double rmse(const std::filesystem::path& path, const Picture& expected, PreviewSource* source = nullptr) {
    auto rendered = render_psd_preview(path, "doc.psd", 640);
    EXPECT_TRUE(rendered.ok());
    // gtest's ASSERT macros cannot be used in a function that returns a value. A failure returns 1
    // instead, the largest difference possible between values in 0..1, so the caller's limit fails
    // as well.
    if (!rendered.ok()) return 1;
    if (source != nullptr) *source = rendered->source;
    auto image = decode_png_rgba(rendered->png);
    EXPECT_TRUE(image);
    if (!image || image->width != kW || image->height != kH) {
      ADD_FAILURE() << "preview of " << (image ? image->width : 0) << "x" << (image ? image->height : 0);
      return 1;
    }
    const auto want = on_white(expected);
    double sum = 0;
    // `i` moves over four bytes per pixel and `j` over three values, because the preview has an
    // alpha byte that the expected list lacks.
    for (size_t i = 0, j = 0; i < image->pixels.size(); i += 4) {
      for (int c = 0; c < 3; ++c, ++j) {
        const double d = image->pixels[i + size_t(c)] / 255.0 - want[j];
        sum += d * d;
      }
    }
    return std::sqrt(sum / double(want.size()));
  }

  testing::TempFolder temp_;
  int count_ = 0;
};

// One document and its picture. `expected` is run after composed_cases has returned, so the
// lambdas stored in it must capture their layers by value.
struct ComposedCase {
  std::string what;
  std::vector<PsdTestLayer> layers;
  std::function<Picture()> expected;
  // psd-tools fades a pass-through group's multiply layer as if the group were drawn
  // apart; Photoshop lets it reach the layers below, then fades the group.
  bool second_reader_differs = false;
};

// Documents of every composed kind with the pictures worked out for them.
std::vector<ComposedCase> composed_cases() {
  using Case = ComposedCase;
  std::vector<Case> cases;
  {
    PsdTestLayer bg = background();
    PsdTestLayer a = blob("A", -6, 4, {200, 40, 30}, 2);  // ZIP, partly off the canvas
    a.opacity = 170;
    PsdTestLayer b = blob("B", 26, 18, {20, 180, 60}, 3);  // ZIP with prediction, partly off
    PsdTestLayer hidden = blob("Hidden", 10, 10, {0, 0, 0});
    hidden.hidden = true;
    // Layers are listed from the bottom up, the order in which they are drawn. The hidden one is
    // written to the file but is missing from the expected picture.
    cases.push_back({"normal layers, opacity, raw and compressed rows, a hidden layer", {bg, a, b, hidden}, [=] {
                       Picture p = blank();
                       draw(p, bg), draw(p, a), draw(p, b);
                       return p;
                     }});
  }
  for (const char* mode : {"mul ", "scrn", "over", "dark", "lite"}) {
    PsdTestLayer bg = background();
    // An opacity below full makes each mode mix its blended colour with the untouched backdrop,
    // and the soft edge covers the alphas in between.
    PsdTestLayer top = blob(std::string("Top ") + mode, 8, 6, {230, 120, 40}, 0);
    top.blend = mode;
    top.opacity = 200;
    cases.push_back({std::string("blend mode ") + mode, {bg, top}, [=] {
                       Picture p = blank();
                       draw(p, bg), draw(p, top);
                       return p;
                     }});
  }
  {
    PsdTestLayer bg = background();
    PsdTestLayer masked = blob("Masked", 10, 6, {40, 60, 220});
    // The blob is 20 wide and starts at column 10, so the mask leaves canvas columns 10 to 19
    // visible.
    masked.mask = true;
    PsdTestLayer filled = blob("Half fill", 4, 12, {250, 250, 0});
    // The fill opacity is kept in a tagged block, apart from the layer's opacity. For a layer
    // without effects it simply scales the alpha, here to 128 / 255, about 0.5.
    filled.blocks.push_back(fill_opacity_block(128));
    cases.push_back({"a user mask and a fill opacity", {bg, masked, filled}, [=] {
                       Picture p = blank();
                       draw(p, bg), draw(p, masked), draw(p, filled, 128 / 255.0);
                       return p;
                     }});
  }
  {
    // Only the base's soft shape shows the clipped layer, which multiplies the base.
    PsdTestLayer bg = background();
    PsdTestLayer base = blob("Base", 10, 7, {240, 240, 240});
    base.opacity = 190;
    PsdTestLayer clipped = layer("Clipped", 0, 0, kW, 14, [](uint32_t x, uint32_t) -> std::array<uint8_t, 4> {
      return {uint8_t(255 - x * 5), 40, 90, 255};
    });
    clipped.clipped = true;
    clipped.blend = "mul ";
    cases.push_back({"a layer clipped to the one below", {bg, base, clipped}, [=] {
                       Picture group = blank();
                       // The base goes in at full opacity and in normal mode. Its 190 belongs to
                       // the base and the clipped layer together and is applied once, when the
                       // group is laid over the background; applying it here as well would fade
                       // the base twice.
                       draw(group, base, 1.0, "norm");
                       // Drawn inside the base's alpha: the base's alpha is kept.
                       for (uint32_t y = 0; y < kH; ++y) {
                         for (uint32_t x = 0; x < kW; ++x) {
                           Px& g = group[y * kW + x];
                           // The clipped layer covers rows 0 to 13, and where the base has no
                           // alpha there is nothing for it to show on.
                           if (y >= 14 || g.a <= 0) continue;
                           const auto c = rgba_of(clipped, x, y);
                           const double s[3] = {c[0], c[1], c[2]};
                           double* ch[3] = {&g.r, &g.g, &g.b};
                           // Moves each channel towards the blended colour by the clipped layer's
                           // alpha and leaves g.a alone. That alpha is 1 here, so a base green of
                           // 240 / 255 under 40 / 255 becomes 0.94 * 0.157, about 0.15.
                           for (int k = 0; k < 3; ++k) *ch[k] += (mix("mul ", *ch[k], s[k]) - *ch[k]) * c[3];
                         }
                       }
                       Picture p = blank();
                       draw(p, bg);
                       for (size_t i = 0; i < p.size(); ++i) {
                         p[i] = over(p[i], {group[i].r, group[i].g, group[i].b}, group[i].a * 190 / 255.0, "norm");
                       }
                       return p;
                     }});
  }
  {
    // A pass-through group lets its multiply layer reach the background and fades by
    // its opacity; a normal group draws its layers apart first (the multiply layer
    // multiplies nothing) and is then laid over the rest.
    PsdTestLayer bg = background();
    PsdTestLayer inner = blob("Inner", 6, 4, {250, 120, 30});
    inner.blend = "mul ";
    PsdTestLayer second = blob("Second", 16, 10, {30, 90, 250});
    auto through = testing::psd_test_group("Through", {inner, second});
    // The last entry of the list is the group's own record, so its opacity and blend mode apply to
    // the group as a whole and not to its top layer.
    through.back().opacity = 128;
    PsdTestLayer normal_inner = blob("Normal inner", 14, 2, {250, 30, 200});
    normal_inner.blend = "mul ";
    auto apart = testing::psd_test_group("Apart", {normal_inner});
    // Any mode other than pass-through makes the group draw apart from what lies below it.
    apart.back().blend = "norm";
    apart.back().opacity = 204;
    PsdTestLayer hidden_child = blob("In hidden group", 0, 0, {0, 0, 0});
    // The child is not hidden itself. It must disappear because its group is.
    auto hidden_group = testing::psd_test_group("Hidden group", {hidden_child}, true);
    std::vector<PsdTestLayer> through_only = {bg};
    through_only.insert(through_only.end(), through.begin(), through.end());
    cases.push_back({"a pass-through group faded", through_only, [=] {
                       Picture p = blank();
                       draw(p, bg);
                       // The group starts from a copy of the backdrop, so its multiply layer has
                       // the background to work on. The untouched `p` is kept as the other end of
                       // the fade.
                       Picture inside = p;
                       draw(inside, inner), draw(inside, second);
                       for (size_t i = 0; i < p.size(); ++i) {
                         const double t = 128 / 255.0;
                         const double a = p[i].a + (inside[i].a - p[i].a) * t;
                         // Colours are faded premultiplied and then divided by the faded alpha.
                         // Over an opaque background this is plain interpolation: b = 0.8, s = 0.2
                         // and t = 128 / 255 give 0.8 - 0.6 * 0.502, about 0.5.
                         auto lerp = [&](double b, double s) {
                           return a <= 0 ? 0 : (b * p[i].a + (s * inside[i].a - b * p[i].a) * t) / a;
                         };
                         // The new pixel is built completely before it is assigned, so all three
                         // calls still read the old p[i].a.
                         p[i] = {lerp(p[i].r, inside[i].r), lerp(p[i].g, inside[i].g), lerp(p[i].b, inside[i].b), a};
                       }
                       return p;
                     },
                     true});
    std::vector<PsdTestLayer> apart_only = {bg};
    apart_only.insert(apart_only.end(), apart.begin(), apart.end());
    cases.push_back({"a normal group", apart_only, [=] {
                       Picture p = blank();
                       draw(p, bg);
                       // On an empty picture the backdrop alpha is 0, so `over` drops the blended
                       // term and the multiply layer keeps its plain colour.
                       Picture own = blank();
                       draw(own, normal_inner);
                       for (size_t i = 0; i < p.size(); ++i) {
                         p[i] = over(p[i], {own[i].r, own[i].g, own[i].b}, own[i].a * 204 / 255.0, "norm");
                       }
                       return p;
                     }});
    std::vector<PsdTestLayer> layers = {bg};
    // Stacks the groups from the bottom up: the faded pass-through group, the normal group, then
    // the hidden one, which adds nothing to the picture.
    for (auto* g : {&through, &apart, &hidden_group}) layers.insert(layers.end(), g->begin(), g->end());
    cases.push_back({"pass-through and normal groups, a hidden group", layers, [=] {
                       Picture p = blank();
                       draw(p, bg);
                       Picture inside = p;
                       draw(inside, inner), draw(inside, second);
                       for (size_t i = 0; i < p.size(); ++i) {  // faded to the group's opacity
                         const double t = 128 / 255.0;
                         const double a = p[i].a + (inside[i].a - p[i].a) * t;
                         auto lerp = [&](double b, double s) {
                           return a <= 0 ? 0 : (b * p[i].a + (s * inside[i].a - b * p[i].a) * t) / a;
                         };
                         p[i] = {lerp(p[i].r, inside[i].r), lerp(p[i].g, inside[i].g), lerp(p[i].b, inside[i].b), a};
                       }
                       // The normal group starts empty again, then goes over the result of the
                       // faded pass-through group, not over the bare background.
                       Picture own = blank();
                       draw(own, normal_inner);
                       for (size_t i = 0; i < p.size(); ++i) {
                         p[i] = over(p[i], {own[i].r, own[i].g, own[i].b}, own[i].a * 204 / 255.0, "norm");
                       }
                       return p;
                     },
                     true});
  }
  {
    // A text layer's pixels are its rendered text: drawn like any other layer.
    PsdTestLayer photo = background();
    PsdTestLayer text = blob("Title", 5, 5, {20, 20, 20});
    text.blocks.push_back(testing::psd_test_text_block({"Title", "Spring sale", {"ArialMT"}, {}}));
    cases.push_back({"a text layer above a pixel layer, transparent corners", {text, photo}, [=] {
                       Picture p = blank();
                       draw(p, text), draw(p, photo);
                       return p;
                     }});
  }
  return cases;
}

TEST_F(PsdLayerComposerTest, LayersOfTheComposedKindsMatchThePictureBuiltLayerByLayer) {
  for (const ComposedCase& c : composed_cases()) {
    SCOPED_TRACE(c.what);
    // Starts at a value the test does not accept, so a render that fails before setting it cannot
    // pass the source check.
    PreviewSource source = PreviewSource::header_thumbnail;
    // A limit of 0.02 is about 5 of 255 levels, averaged over the canvas. That leaves room for
    // 8-bit rounding while a misplaced or wrongly blended layer should exceed it.
    EXPECT_LT(rmse(write(c.layers), c.expected(), &source), 0.02);
    EXPECT_EQ(source, PreviewSource::layers);
  }
}

// The same documents composed by a second reader, psd-tools (when it is installed),
// over white: the pictures agree.
TEST_F(PsdLayerComposerTest, ASecondReaderComposesTheSamePictures) {
  const auto python = testing::psd_tools_python(temp_.path());
  if (!python) GTEST_SKIP() << "psd-tools is not installed (python3-psd-tools, scripts/install-deps.sh)";
  const char* script = R"(
import sys
from psd_tools import PSDImage
image = PSDImage.open(sys.argv[1]).composite(force=True).convert("RGBA")
out = []
for r, g, b, a in image.getdata():
    out.extend(round((c * a + 255 * (255 - a)) / 255) for c in (r, g, b))
sys.stdout.write(" ".join(map(str, out)))
)";
  for (const ComposedCase& c : composed_cases()) {
    // The cases with a faded pass-through group are left to the test above, since psd-tools fades
    // such a group in another way.
    if (c.second_reader_differs) continue;
    SCOPED_TRACE(c.what);
    const auto path = write(c.layers);
    const auto run = testing::run_process({*python, "-c", script, path.string()},
                                          testing::private_home_environment(temp_.path() / "home"), temp_.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<double> theirs;
    std::istringstream in(run.out);
    for (int v; in >> v;) theirs.push_back(v / 255.0);
    // One value for each of three channels of 40 x 30 pixels, 3600 in all. Short output stops
    // here, before the loop below indexes into it.
    ASSERT_EQ(theirs.size(), size_t(kW) * kH * 3);
    // The composer is called directly, not through render_psd_preview, so a fallback thumbnail
    // cannot stand in for the layers.
    auto png = compose_psd_layers(path, 640);
    ASSERT_TRUE(png.ok()) << png.error();
    auto ours = decode_png_rgba(*png);
    ASSERT_TRUE(ours);
    double sum = 0;
    for (size_t i = 0, j = 0; i < ours->pixels.size(); i += 4) {
      for (int k = 0; k < 3; ++k, ++j) sum += std::pow(ours->pixels[i + size_t(k)] / 255.0 - theirs[j], 2);
    }
    EXPECT_LT(std::sqrt(sum / double(theirs.size())), 0.02);
  }
}

// A large canvas is composed straight at the preview size.
TEST_F(PsdLayerComposerTest, ALargeCanvasIsComposedAtThePreviewSize) {
  testing::PsdCompositeSpec spec;
  // Scaled by 640 / 3000, the height of 1500 becomes 320 and the seam between the layers at column
  // 1500 lands on preview column 320.
  spec.width = 3000, spec.height = 1500;
  spec.placeholder_resource = false;
  spec.has_real_merged_data = false;
  // Fills a whole row of the white composite per call, and so has to match the canvas width of
  // 3000.
  spec.row = [](uint16_t, uint32_t, uint8_t* row) { std::fill_n(row, 3000, uint8_t(255)); };
  PsdTestLayer left = layer("Left", 0, 0, 1500, 1500, [](uint32_t, uint32_t) -> std::array<uint8_t, 4> {
    return {255, 0, 0, 255};
  });
  PsdTestLayer right = layer("Right", 1500, 0, 1500, 1500, [](uint32_t, uint32_t) -> std::array<uint8_t, 4> {
    return {0, 0, 255, 255};
  });
  spec.layer_data = testing::psd_test_layer_section({left, right});
  const auto path = temp_.path() / "large.psd";
  testing::write_test_psd_composite(path, spec);
  auto png = compose_psd_layers(path, 640);
  ASSERT_TRUE(png.ok()) << png.error();
  auto image = decode_png_rgba(*png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 640u);
  EXPECT_EQ(image->height, 320u);
  auto at = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = &image->pixels[(size_t(y) * image->width + x) * 4];
    return std::array<uint8_t, 3>{p[0], p[1], p[2]};
  };
  // Both points lie about 310 columns from the seam, so scaling cannot mix the two colours there
  // and the values can be compared exactly.
  EXPECT_EQ(at(10, 100), (std::array<uint8_t, 3>{255, 0, 0}));
  EXPECT_EQ(at(630, 300), (std::array<uint8_t, 3>{0, 0, 255}));
}

TEST_F(PsdLayerComposerTest, LayersThatAreNotComposedKeepTheHeaderThumbnail) {
  // Each layer here is an ordinary blob with one property added, so that property alone has to
  // cause the refusal.
  PsdTestLayer levels = blob("Levels", 0, 0, {1, 1, 1});
  levels.blocks.push_back(testing::psd_test_levels_block());
  PsdTestLayer shadowed = blob("Shadowed", 0, 0, {1, 1, 1});
  shadowed.blocks.push_back(
      testing::psd_test_effects_block(testing::PsdTestDescriptor("null").boolean("masterFXSwitch", true)));
  PsdTestLayer dissolved = blob("Dissolve", 0, 0, {1, 1, 1});
  dissolved.blend = "diss";
  PsdTestLayer gradient_fill = blob("Gradient Fill 1", 0, 0, {1, 1, 1});
  gradient_fill.blocks.push_back(testing::psd_test_tagged_block("GdFl", std::string(4, '\0')));
  const struct {
    const char* what;
    PsdTestLayer layer;
    std::string code;
  } cases[] = {
      {"an adjustment layer", levels, "psd_layers_not_composed"},
      {"layer effects", shadowed, "psd_layers_not_composed"},
      {"another blend mode", dissolved, "psd_layers_not_composed"},
      {"a fill layer", gradient_fill, "psd_layers_not_composed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The background can be composed, so one layer that cannot is enough to give up the whole
    // picture instead of drawing the rest without it.
    const auto path = write({background(), c.layer});
    auto composed = compose_psd_layers(path, 640);
    // A document that is composed after all yields "(a picture)", which makes the comparison fail
    // with a readable message.
    EXPECT_EQ(composed.ok() ? std::string("(a picture)") : composed.error(), c.code);
    auto rendered = render_psd_preview(path, "doc.psd", 640);
    ASSERT_TRUE(rendered.ok());
    // This source value is separate from plain header_thumbnail: it also records that the document
    // has no composite.
    EXPECT_EQ(rendered->source, PreviewSource::header_thumbnail_no_composite);
  }
}

// Damaged layer data give a code and no picture, never a crash or a hang.
TEST_F(PsdLayerComposerTest, DamagedLayerDataGiveTheirCode) {
  const std::vector<PsdTestLayer> layers = {background(), blob("Top", 3, 3, {9, 9, 9}, 2)};
  const auto path = write(layers);
  const std::string bytes = testing::make_test_psd_composite(spec_of(layers));
  // The layer section ends where the composite begins: its last channels are the top
  // layer's ZIP streams.
  const size_t composite = size_t(testing::psd_test_compression_offset(spec_of(layers)));
  for (size_t cut : {composite - 12, composite - 60, composite - 400, composite - 2000}) {
    const auto cut_path = temp_.path() / ("cut" + std::to_string(cut) + ".psd");
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // the composer opens the file.
    std::ofstream(cut_path, std::ios::binary) << bytes.substr(0, cut);
    auto composed = compose_psd_layers(cut_path, 640);
    EXPECT_FALSE(composed.ok()) << cut;
    // Damaged in place: a byte of every 97 of the layer section flipped.
    std::string flipped = bytes;
    // Flips 25 bytes, at the same places in every round. The ~ works on an int, hence the cast
    // back to char.
    for (size_t i = composite - 2400; i < composite; i += 97) flipped[i] = char(~flipped[i]);
    std::ofstream(cut_path, std::ios::binary | std::ios::trunc) << flipped;
    (void)compose_psd_layers(cut_path, 640);  // a code or a picture, within its bounds
  }
  // This document is intact, so the size of 0 is the only thing to refuse.
  EXPECT_EQ(compose_psd_layers(path, 0).error(), "invalid_input");
  EXPECT_EQ(compose_psd_layers(temp_.path() / "missing.psd", 640).error(), "path_not_found");
}

}  // namespace
}  // namespace kelvo::previews
