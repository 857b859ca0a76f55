// The provider's folder set. Every path the provider reads or writes is one of these,
// built once from a Cloud Files data root (the user's, or the self-test's own) and
// read-only afterwards, so the file system's threads may read it freely.
#pragma once

#include <filesystem>
#include <string>

namespace kelvo::cloud_files_provider {

struct ProviderFolders {
  std::filesystem::path data_root;      // <local app data>/KELVO (or the self-test's root)
  std::filesystem::path provider;       // data_root/CloudFiles
  std::filesystem::path sync_root;      // provider/SyncRoot: the mount point
  std::filesystem::path store;          // provider/Store (0700): the placeholder store
  std::filesystem::path content;        // store/Content: hydrated and local file contents
  std::filesystem::path registration;   // provider/registration.json (0600)
  std::filesystem::path log;            // provider/provider.log
  std::filesystem::path staging;        // provider/Staging: the sample's local source
  std::filesystem::path provider_queue; // provider/Queue: Staging/ copies, pending-spike.jsonl
  std::filesystem::path manifest;       // provider/seed-manifest.tsv (written by kelvon)
  std::filesystem::path cache;          // data_root/Cache: Cache/<domainId>/<itemId>/<name>
  std::filesystem::path inbox;          // data_root/Queue/cloud-files-inbox
  std::filesystem::path copies;         // data_root/Queue/CloudFiles: write-back copies
};

// The folder set under `data_root`; creates nothing.
ProviderFolders provider_folders_at(const std::filesystem::path& data_root);

// The user's folder set: under cloud_files_data_root() (os/folders/known_folders.h).
ProviderFolders user_provider_folders();

// The self-test's and bench's own set: under <user data root>/CloudFiles/SelfTest, so
// they never touch the user's sync root, store or queue.
ProviderFolders self_test_provider_folders();

// Creates the provider folder, the sync root, the staging folder, the provider queue
// with its Staging folder and the store (0700) with its content folder. False when one of them cannot be made.
bool make_provider_folders(const ProviderFolders& folders);

}  // namespace kelvo::cloud_files_provider
