/*
 * Derives the provider's paths from one data root by joining names, and separately creates the
 * folders the provider needs on disk. The user's and the self-test's sets go through the same
 * function, so they differ in their root alone. Creation leaves Cache and the inbox and copies
 * folders alone, so its success says nothing about those.
 */
#include "cloud_files_provider/provider_folders.h"

#include <sys/stat.h>

#include "base/create_dirs.h"
#include "os/folders/known_folders.h"

namespace kelvo::cloud_files_provider {

ProviderFolders provider_folders_at(const std::filesystem::path& data_root) {
  ProviderFolders f;
  f.data_root = data_root;
  f.provider = data_root / "CloudFiles";
  f.sync_root = f.provider / "SyncRoot";
  f.store = f.provider / "Store";
  f.content = f.store / "Content";
  f.registration = f.provider / "registration.json";
  f.log = f.provider / "provider.log";
  f.staging = f.provider / "Staging";
  f.provider_queue = f.provider / "Queue";
  f.manifest = f.provider / "seed-manifest.tsv";
  f.cache = data_root / "Cache";
  f.inbox = data_root / "Queue" / "cloud-files-inbox";
  f.copies = data_root / "Queue" / "CloudFiles";
  return f;
}

ProviderFolders user_provider_folders() { return provider_folders_at(cloud_files_data_root()); }

ProviderFolders self_test_provider_folders() {
  // The root already ends in CloudFiles/SelfTest and the layout adds its own CloudFiles, so this
  // sync root is CloudFiles/SelfTest/CloudFiles/SyncRoot.
  return provider_folders_at(cloud_files_data_root() / "CloudFiles" / "SelfTest");
}

bool make_provider_folders(const ProviderFolders& folders) {
  if (!create_dir_all(folders.provider).ok()) return false;
  if (!create_dir_all(folders.sync_root, kSharedFolderMode).ok()) return false;
  if (!create_dir_all(folders.staging).ok()) return false;
  if (!create_dir_all(folders.provider_queue / "Staging").ok()) return false;
  if (!create_dir_all(folders.store).ok()) return false;
  // Sets the mode explicitly, so a store folder that already existed with wider permissions is
  // narrowed too.
  if (::chmod(folders.store.c_str(), 0700) != 0) return false;
  if (!create_dir_all(folders.content).ok()) return false;
  return ::chmod(folders.content.c_str(), 0700) == 0;
}

}  // namespace kelvo::cloud_files_provider
