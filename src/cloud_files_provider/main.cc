// kelvo-cloud-files: the placeholder drive's provider. Each run performs the one
// command word given as its first argument; kelvon runs "unregister", "register",
// "seed" and keeps one "connect" running. The program never opens a network
// connection: what it needs arrives as local files kelvon writes (the seed manifest,
// the content cache), and what it reports leaves as local files (inbox records and
// write-back copies).
#include <sys/stat.h>

#include <cstdio>
#include <string_view>

#include "cloud_files_provider/connect.h"
#include "cloud_files_provider/provider_folders.h"
#include "cloud_files_provider/provider_log.h"
#include "cloud_files_provider/registration.h"
#include "cloud_files_provider/sample_placeholder.h"
#include "cloud_files_provider/seeding.h"
#include "cloud_files_provider/self_checks.h"

namespace kelvo::cloud_files_provider {
namespace {

void print_usage() {
  std::printf(
      "kelvo-cloud-files <command>\n"
      "  paths             Print sync root / staging / store paths\n"
      "  register          Register the sync root and write the staging sample\n"
      "  placeholder       Dehydrated placeholder hello-from-engine.txt from the staging sample\n"
      "  seed              Placeholders from the seed manifest (else up to 32 files of the Cache)\n"
      "  connect           Mount the sync root (until ended) - required for open-hydrate\n"
      "  hydrate           Open the sample through the mount (connect must run) - hydrates it\n"
      "  dehydrate         Let go of the sample's stored content (identity kept)\n"
      "  unregister        Unmount and unregister the sync root\n"
      "  writeback-client  Append to the sample through the mount, as another program would\n"
      "  selftest          register + placeholder + mount + hydrate + dehydrate + write-back (own root)\n"
      "  bench             10k placeholders, time a metadata listing, then unregister (own root)\n"
      "  demo              register + placeholder + mount the user's sync root (hydrate in another shell)\n");
}

void print_paths(const ProviderFolders& f) {
  std::printf("SyncRoot : %s\nStaging  : %s\nStore    : %s\nLog      : %s\nIdentity : %s\n", f.sync_root.c_str(),
              f.staging.c_str(), f.store.c_str(), f.log.c_str(), sync_root_identity().c_str());
  // Flushed at once because stdout is fully buffered when it is not a terminal, and demo goes on
  // into run_connected, which would hold the lines back until the mount ends.
  std::fflush(stdout);
}

// Runs `step` on the folders' store; 1 when the store cannot be opened.
template <typename Step>
int with_store(const ProviderFolders& folders, std::string_view tag, Step step) {
  // The store handle is local to this call, so it is let go before the caller's next step. demo
  // relies on this order: its placeholder step is over before run_connected starts.
  auto store = PlaceholderStore::open(folders);
  if (!store.ok()) {
    provider_log("ERROR", std::string(tag) + " store not opened");
    return 1;
  }
  // Turns the step's true or false into an exit code, 0 for true. A caller that wants a bool back
  // compares with 0, as demo does.
  return step(**store) ? 0 : 1;
}

// Tries the manifest first and turns to the content cache only when there is no manifest. The
// result is the process's exit code.
int seed(const ProviderFolders& folders) {
  auto store = PlaceholderStore::open(folders);
  if (!store.ok()) {
    provider_log("ERROR", "SEED store not opened");
    return 1;
  }
  auto manifest = seed_from_manifest(**store);
  if (manifest.ok()) {
    provider_log("SEED", "manifest seen " + std::to_string(manifest->seen) + " seeded " +
                             std::to_string(manifest->seeded) + " skipped " + std::to_string(manifest->skipped) +
                             " dropped " + std::to_string(manifest->dropped) + " (cap 100000, no network)");
    return 0;
  }
  // Only a missing manifest leads on to the cache. One that exists but cannot be read ends the
  // command with 1, so a read error is never covered up by seeding a few cache files instead.
  if (manifest.error().kind != IoErrorKind::not_found) {
    provider_log("ERROR", "SEED manifest not read: " + manifest.error().message);
    return 1;
  }
  struct stat st {};
  // With neither a manifest nor a cache there is nothing to seed, which counts as success: the
  // command logs it and returns 0.
  if (::stat(folders.cache.c_str(), &st) != 0) {
    provider_log("SEED", "product cache absent");
    return 0;
  }
  const SeedReport cache = seed_from_cache(**store);
  provider_log("SEED", "found " + std::to_string(cache.seen) + " seeded " + std::to_string(cache.seeded) +
                           " (cap 32, no network)");
  return 0;
}

// The command words the program performs.
constexpr std::string_view kCommandWords[] = {"paths",     "register",   "placeholder",      "seed",
                                              "connect",   "hydrate",    "dehydrate",        "unregister",
                                              "writeback-client", "selftest", "bench",        "demo"};

// Has to agree with the branches in run. A word with a branch but missing from the list is refused
// before its branch is reached; a listed word without a branch falls through to the usage at the
// end of run, after the folders were made.
bool is_command_word(std::string_view word) {
  for (std::string_view known : kCommandWords) {
    if (word == known) return true;
  }
  return false;
}

bool is_help_word(std::string_view word) { return word == "--help" || word == "-h" || word == "help"; }

// `writeback-client --self-test-root` is the self-test's own second process. A help
// request or a word the program does not know is answered with the usage before any
// folder is made.
int run(std::string_view word, std::string_view option) {
  // Asked before the command check, since the help words are not in the command list and would
  // otherwise end with 1 instead of 0.
  if (is_help_word(word)) {
    print_usage();
    return 0;
  }
  if (!is_command_word(word)) {
    print_usage();
    return 1;
  }
  // selftest and bench work on folders of their own, so their registering and unregistering leave
  // the user's sync root alone. writeback-client does so only with the option; without it, it
  // appends to the sample in the user's root.
  const bool own_root =
      word == "selftest" || word == "bench" || (word == "writeback-client" && option == kSelfTestRootOption);
  const ProviderFolders folders = own_root ? self_test_provider_folders() : user_provider_folders();
  (void)make_provider_folders(folders);
  // Set before any command runs, so that what the commands log goes to the log of the root chosen
  // above.
  set_provider_log_file(folders.log);
  if (word == "paths") {
    print_paths(folders);
    return 0;
  }
  if (word == "register") {
    const bool ok = register_sync_root(folders);
    // Tried even when the registration failed, and its own failure is only logged: the exit code
    // follows the registration alone.
    if (!write_staging_sample(folders)) provider_log("ERROR", "REGISTER staging sample not written");
    if (ok) {
      provider_log("REGISTER", "Registered sync root: " + folders.sync_root.string() + " id=" + sync_root_identity());
    } else {
      provider_log("ERROR", "register failed path=" + folders.sync_root.string());
    }
    print_paths(folders);
    return ok ? 0 : 1;
  }
  if (word == "placeholder") {
    // Any error gives 1 here, also already_exists, which demo accepts.
    return with_store(folders, "PLACEHOLDER", [](PlaceholderStore& s) { return create_sample_placeholder(s).ok(); });
  }
  if (word == "seed") return seed(folders);
  if (word == "connect") return run_connected(folders);
  if (word == "hydrate") return hydrate_sample(folders) ? 0 : 1;
  if (word == "dehydrate") return with_store(folders, "DEHYDRATE", dehydrate_sample);
  if (word == "unregister") return unregister_sync_root(folders) ? 0 : 1;
  if (word == "writeback-client") return write_back_client(folders) ? 0 : 1;
  if (word == "selftest") {
    // Kept so that the paths can be printed after the test without changing its exit code.
    const int rc = run_self_test(folders);
    print_paths(folders);
    return rc;
  }
  if (word == "bench") return run_bench(folders);
  if (word == "demo") {
    // Each step runs only when the one before it succeeded: register, placeholder, then the mount.
    // The paths are printed either way, before a failure returns 1.
    bool ok = register_sync_root(folders);
    if (ok) {
      // A sample left by an earlier demo serves as well as a new one.
      ok = with_store(folders, "DEMO", [](PlaceholderStore& s) {
             // Only already_exists is let through; any other error stops demo before it mounts.
             const IoStatus made = create_sample_placeholder(s);
             return made.ok() || made.error().kind == IoErrorKind::already_exists;
           }) == 0;
    }
    print_paths(folders);
    if (!ok) return 1;
    provider_log("DEMO", "Placeholder ready. Keeping the sync root mounted for the file manager...");
    return run_connected(folders);
  }
  // Reached only by a word that is in kCommandWords but has no branch above.
  print_usage();
  return 1;
}

}  // namespace
}  // namespace kelvo::cloud_files_provider

int main(int argc, char** argv) {
  if (argc < 2) {
    kelvo::cloud_files_provider::print_usage();
    return 1;
  }
  // Arguments after the second are ignored. The views point into argv, which lasts as long as the
  // process, so run may hold them while a mount is kept up.
  return kelvo::cloud_files_provider::run(argv[1], argc > 2 ? argv[2] : "");
}
