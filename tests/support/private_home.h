// Private home folders for test processes and the programs they start.
//
// Every test program links private_home.cc, which, before anything else of the program
// runs, points HOME and the XDG data, config, cache, state and runtime folders at a
// fresh folder of its own (removed when the program ends). Whatever the tests start
// with this process's environment (the program, a webview, a window manager, a D-Bus
// session, a keyring, a WebDAV server) therefore writes there, never into the home of
// the user running the tests. A child started by a test (marked by kPrivateHomeVariable
// in its environment) keeps the folders its parent gave it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelvo::testing {

// Set in the environment of a test process once its private home is in place.
inline constexpr const char* kPrivateHomeVariable = "KELVO_TEST_PRIVATE_HOME";

// Creates `root`'s home, data, config, cache, state and runtime folders (the runtime
// folder private to the user, as XDG requires) and returns the NAME=value entries that
// point HOME and XDG_{DATA,CONFIG,CACHE,STATE}_HOME and XDG_RUNTIME_DIR at them.
// Existing folders are kept; a folder that cannot be made is reported by the program
// that later fails to use it.
std::vector<std::string> private_home_environment(const std::filesystem::path& root);

// The folder this test process made for its own home folders (empty in a child that
// was given its folders by its parent).
const std::filesystem::path& process_private_home_root();

}  // namespace kelvo::testing
