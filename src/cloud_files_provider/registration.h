// The sync root's registration: CloudFiles/registration.json (0600) names the
// provider, its version, its fixed id and the identity "KELVOCloudFiles!<uid>!kelvon".
// It outlives the provider's runs; "connect" mounts only a registered sync root, and
// unregistering ends the mount first.
#pragma once

#include <chrono>
#include <string>

#include "cloud_files_provider/provider_folders.h"

namespace kelvo::cloud_files_provider {

inline constexpr std::string_view kProviderName = "KELVO";
inline constexpr std::string_view kProviderVersion = "0.1.0";
inline constexpr std::string_view kProviderId = "5b0e7c3a-4f1d-4c8e-9a57-2d6f0b9e41c7";
inline constexpr int kUnmountTries = 5;
inline constexpr std::chrono::milliseconds kUnmountPause{400};

// "KELVOCloudFiles!<uid>!kelvon" of the process's user.
std::string sync_root_identity();

// Writes the record (atomically, 0600). False when it cannot be written.
bool register_sync_root(const ProviderFolders& folders);

// Whether a record of this user's identity is there.
bool is_registered(const ProviderFolders& folders);

// Ends the sync root's mount (five tries, 400 ms apart, while it is in use), then
// removes the record ("already absent" when there was none). False when the mount
// stays in use or the record cannot be removed.
bool unregister_sync_root(const ProviderFolders& folders);

}  // namespace kelvo::cloud_files_provider
