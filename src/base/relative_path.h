// Relative paths that come from outside (pages, stored records): the one rule of what
// may be joined onto a folder.
#pragma once

#include <string_view>

namespace kelvo {

// False for a path that holds NUL or another control character (has_control_character
// in utf8.h: C0, DEL, C1), is absolute or rooted ('/' or '\' first), carries a drive
// prefix ("C:x", "C:\x"), or has a ".." component ('/' and '\' both separate); true
// otherwise ("." components and the empty text are fine). Control characters are
// judged before any component is compared, so "..\0" is never taken for a name.
bool relative_path_is_safe(std::string_view relative);

}  // namespace kelvo
