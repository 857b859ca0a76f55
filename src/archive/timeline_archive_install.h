// Installing the timeline archive in the program's services, where the history store
// reaches it (history::TimelineArchiveHooks, history/hooks/archive_hooks.h): the sync
// after every history document write, the index of each captured version, and the
// archive's version list of a file.
#pragma once

#include "core/services.h"

namespace kelvo::archive {

// Provides the archive as the services' history::TimelineArchiveHooks. Called once by
// the program's start-up; tests call it on their own services.
void install_timeline_archive(Services& services);

}  // namespace kelvo::archive
