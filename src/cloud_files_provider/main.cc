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
#include "cloud_files_provider/seeding.h"
#include "cloud_files_provider/self_checks.h"

namespace kelvo::cloud_files_provider {
namespace {

void print_usage() {
  std::printf(
      "kelvo-cloud-files <command>\n"
      "  paths       Print sync root / store paths\n"
      "  register    Register the sync root\n"
      "  seed        Placeholders from the seed manifest (else up to 32 files of the Cache)\n"
      "  connect     Mount the sync root (until ended) - required for open-hydrate\n"
      "  unregister  Unmount and unregister the sync root\n"
      "  selftest    register + seed + mount + hydrate + write-back (own root, one process)\n"
      "  bench       10k placeholders, time a metadata listing, then unregister (own root)\n"
      "  demo        register + mount the user's sync root (open files in another shell)\n");
}

void print_paths(const ProviderFolders& f) {
  std::printf("SyncRoot : %s\nStore    : %s\nLog      : %s\nIdentity : %s\n", f.sync_root.c_str(), f.store.c_str(),
              f.log.c_str(), sync_root_identity().c_str());
  std::fflush(stdout);
}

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
                             " (cap 100000, no network)");
    return 0;
  }
  if (manifest.error().kind != IoErrorKind::not_found) {
    provider_log("ERROR", "SEED manifest not read: " + manifest.error().message);
    return 1;
  }
  struct stat st {};
  if (::stat(folders.cache.c_str(), &st) != 0) {
    provider_log("SEED", "product cache absent");
    return 0;
  }
  const SeedReport cache = seed_from_cache(**store);
  provider_log("SEED", "found " + std::to_string(cache.seen) + " seeded " + std::to_string(cache.seeded) +
                           " (cap 32, no network)");
  return 0;
}

int run(std::string_view word) {
  const bool own_root = word == "selftest" || word == "bench";
  const ProviderFolders folders = own_root ? self_test_provider_folders() : user_provider_folders();
  (void)make_provider_folders(folders);
  set_provider_log_file(folders.log);
  if (word == "paths") {
    print_paths(folders);
    return 0;
  }
  if (word == "register") {
    const bool ok = register_sync_root(folders);
    if (ok) {
      provider_log("REGISTER", "Registered sync root: " + folders.sync_root.string() + " id=" + sync_root_identity());
    } else {
      provider_log("ERROR", "register failed path=" + folders.sync_root.string());
    }
    print_paths(folders);
    return ok ? 0 : 1;
  }
  if (word == "seed") return seed(folders);
  if (word == "connect") return run_connected(folders);
  if (word == "unregister") return unregister_sync_root(folders) ? 0 : 1;
  if (word == "selftest") {
    const int rc = run_self_test(folders);
    print_paths(folders);
    return rc;
  }
  if (word == "bench") return run_bench(folders);
  if (word == "demo") {
    const bool ok = register_sync_root(folders);
    print_paths(folders);
    if (!ok) return 1;
    provider_log("DEMO", "Sync root registered. Keeping it mounted for the file manager...");
    return run_connected(folders);
  }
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
  return kelvo::cloud_files_provider::run(argv[1]);
}
