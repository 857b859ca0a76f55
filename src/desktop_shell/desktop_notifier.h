// The desktop's notifications as the desktop shell's features see them. The desktop
// program installs its implementation (the desktop notification server over D-Bus) with services->provide<DesktopNotifier>();
// without one, nothing is shown.
#pragma once

#include <string_view>

#include "base/result.h"

namespace kelvo::desktop_shell {

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  // Shows one system notification. Any thread.
  virtual Status show(std::string_view title, std::string_view body) = 0;
};

}  // namespace kelvo::desktop_shell
