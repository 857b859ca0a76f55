// The desktop's opener as the commands below the shell ask for it
// (core/desktop_opener.h), over an opener back end (opener.h): files are opened as
// file:// URIs by their default handler or by a chosen desktop entry, and the
// applications of a file type are the ones os/applications/desktop_applications.h reads
// for the type the MIME globs give the file's name (the desktop's mimeapps.list and
// installed .desktop entries).
#pragma once

#include <memory>

#include "core/desktop_opener.h"
#include "shell/desktop/opener.h"

namespace kelvo::desktop {

// The opener the desktop program installs with services->provide<DesktopOpener>().
std::shared_ptr<DesktopOpener> make_desktop_opener(std::shared_ptr<OpenerBackend> backend);

}  // namespace kelvo::desktop
