// The cloud history client as the history store sees it: installs the client
// (cloud_client.h) and the store's cloud hooks in the services: the downloads
// (history/hooks/cloud_version_download.h), the edits (cloud_version_edits.h: the
// metadata patch and the deletion) and the quota (cloud_quota.h). The upload queue
// comes with its worker (cloud_upload_worker.h).
#pragma once

#include <string_view>

#include "base/result.h"
#include "cloud/cloud_client.h"
#include "core/app_state.h"
#include "core/services.h"
#include "history/hooks/cloud_quota.h"
#include "history/records/local_history_version.h"

namespace kelvo::cloud {

void install_cloud_history_client(Services& services, CloudClientLimits limits = {});

// GET /v1/cloud-history/quota (256 KiB answer; a 401 only mapped); any other refusal
// is "cloud_history_http_error". "cloud_history_disabled" while off. `limits` replaces
// the service's time limits.
Result<history::CloudHistoryQuota> cloud_history_fetch_quota_now(const AppState& state,
                                                                 std::optional<ExchangeLimits> limits = std::nullopt);

// PATCH /v1/cloud-history/versions/<id> with the version's pin, summary, milestone,
// note, tags and annotations; a blank id or the cloud history off send nothing.
Status cloud_history_patch_version_now(const AppState& state, std::string_view cloud_version_id,
                                       const history::LocalHistoryVersion& version);

// DELETE /v1/cloud-history/versions/<id>: 403 "unauthorized", 404 "version_not_found";
// "cloud_history_disabled" while off.
Status cloud_history_delete_version_now(const AppState& state, std::string_view cloud_version_id);

}  // namespace kelvo::cloud
