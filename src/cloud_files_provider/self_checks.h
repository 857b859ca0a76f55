// "selftest" and "bench": the whole placeholder cycle, and a timed listing of 10 000
// placeholders, each on its own root (CloudFiles/SelfTest), never the user's sync root,
// store or queue. Both mount in this process and unmount before they return.
#pragma once

#include <string_view>

#include "cloud_files_provider/provider_folders.h"

namespace kelvo::cloud_files_provider {

// The option that makes "writeback-client" work on the self-test's root: the
// self-test's second process.
inline constexpr std::string_view kSelfTestRootOption = "--self-test-root";

// Makes the sample placeholder, mounts, hydrates it, dehydrates and hydrates it again,
// has a second process ("writeback-client --self-test-root") change it and checks its
// staged copies; then seeds one drive item with a cached content, lists it, reads it
// through the mount, changes it and checks the write-back copy and record; unregisters.
// 0 when every step held, else 1 (each failure an ERROR line).
int run_self_test(const ProviderFolders& folders);

// Seeds 10 000 placeholders bench-00000.txt .. bench-09999.txt, lists them through the
// mount, logs "BENCH 10k placeholders create_ms=.. enum_ms=.. seen=..". 0 when exactly
// 10 000 were seen.
int run_bench(const ProviderFolders& folders);

}  // namespace kelvo::cloud_files_provider
