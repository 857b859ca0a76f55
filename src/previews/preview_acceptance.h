// The rule every stored or freshly made preview passes before it is shown or stored.
// Every picture must be a PNG with two non-zero sides. A picture drawn by a renderer
// that can fail silently (one that draws a blank or magenta sheet in place of an
// error) must also not be a tiny placeholder under a Photoshop name, nor almost all
// black, white below a mid-toned top, magenta below a top that is not, or dominated by
// cyan. Every renderer on Linux decodes the file's own data and fails with a code, so
// no picture made here is held to those marks; they stay for such a renderer alone.
#pragma once

#include <string_view>

namespace kelvo::previews {

// Where a picture comes from.
enum class PreviewOrigin {
  // Our decoders and tiles: the file's own pixels (or its texts), or an error.
  decoded_from_file,
  // A renderer that may draw a failure as a picture (none is used on Linux).
  silent_renderer,
};

// True when `png` has the PNG signature and passes the rule for a file named
// `file_name`. A signed PNG that cannot be decoded is accepted, except one under 1024
// bytes under a psd or psb name. One that decodes needs two non-zero sides; from a
// `silent_renderer` it must also pass the failed-render marks above (psd and psb: a
// PNG under 1024 bytes must decode to a larger side of at least 32 pixels).
bool is_valid_preview_png(std::string_view png, std::string_view file_name,
                          PreviewOrigin origin = PreviewOrigin::decoded_from_file);

}  // namespace kelvo::previews
