// The rule every stored or freshly made preview passes before it is shown or stored:
// a PNG, not a tiny placeholder under a Photoshop name, and not a picture that is
// almost all black, white below a mid-toned top, magenta below a top that is not, or
// dominated by cyan (the marks of a failed render).
#pragma once

#include <string_view>

namespace kelvo::previews {

// True when `png` has the PNG signature and passes the rule for a file named
// `file_name` (psd and psb: a PNG under 1024 bytes must decode to a larger side of at
// least 32 pixels). A signed PNG that cannot be decoded is accepted (except that
// small one under a Photoshop name).
bool is_valid_preview_png(std::string_view png, std::string_view file_name);

}  // namespace kelvo::previews
