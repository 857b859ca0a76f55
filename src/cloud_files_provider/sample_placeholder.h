// The sample placeholder: hello-from-engine.txt directly in the sync root, hydrated
// from the staging folder's copy (Staging/hello-from-engine.txt) rather than from
// kelvon's cache, for trying the mount by hand and for the self-test. It belongs to no
// drive: its write-backs go to the provider queue's Staging folder and to the queue's
// CloudFiles folder, with one journal line, and never become an inbox record.
#pragma once

#include <string_view>

#include "base/io_error.h"
#include "cloud_files_provider/placeholder_store.h"
#include "cloud_files_provider/provider_folders.h"

namespace kelvo::cloud_files_provider {

inline constexpr std::string_view kSampleName = "hello-from-engine.txt";
// Two CR LF lines, 93 bytes.
inline constexpr std::string_view kSampleText =
    "Kelvo placeholder drive sample\r\nHydrated from local staging by the provider, no network use\r\n";
inline constexpr std::string_view kWriteBackClientText = "queued-local";
inline constexpr std::string_view kJournalName = "pending-spike.jsonl";

// Writes Staging/hello-from-engine.txt afresh. False when it cannot be written.
bool write_staging_sample(const ProviderFolders& folders);

// "placeholder": the staging sample rewritten and a dehydrated placeholder of it made
// in the sync root. already_exists when one is there (the sample is never replaced).
IoStatus create_sample_placeholder(PlaceholderStore& store);

// The sample's write-back after its handle `fd` was changed: copied (from its start)
// to Queue/Staging/<name> of the provider folder and to the data root's
// Queue/CloudFiles/<name>, then "write-back" appended to the journal. 0 or -EIO.
int stage_sample_write_back(const ProviderFolders& folders, const StoreRow& row, int fd);

// "hydrate": opens the sample through the mount (which hydrates it whole or refuses
// the open) and reads one byte. False, with an ERROR line, when the open fails.
bool hydrate_sample(const ProviderFolders& folders);

// "dehydrate": lets go of the sample's stored content, its row kept. Refused (false,
// ERROR line) when there is no sample or its content differs from the staging copy,
// so no change is ever dropped.
bool dehydrate_sample(PlaceholderStore& store);

// "writeback-client": appends "queued-local" to the sample through the mount from this
// process, as another application would. False when the open or the write fails.
bool write_back_client(const ProviderFolders& folders);

}  // namespace kelvo::cloud_files_provider
