// What a page scenario against the cloud services needs in its child: a private,
// unlocked keyring and the stand-in as the service and the hub, addressed through the
// program's environment.
#pragma once

#include <cstdlib>
#include <memory>

#include "base/json.h"
#include "support/cloud_stand_in.h"
#include "support/desktop_scenario.h"
#include "support/secret_service_session.h"

namespace kelvo::testing {

// The started stand-in; none, with seen["error"] saying why, when the keyring or the
// stand-in cannot be had.
inline std::unique_ptr<CloudStandIn> cloud_page_services(const ScenarioContext& context, nlohmann::json& seen) {
  auto keyring = SecretServiceSession::shared();
  if (!keyring.ok()) {
    seen["error"] = "no Secret Service: " + keyring.error().message;
    return nullptr;
  }
  auto stand_in = std::make_unique<CloudStandIn>(context.dir / "cloud-storage");
  if (!stand_in->start()) {
    seen["error"] = "the stand-in did not start";
    return nullptr;
  }
  ::setenv("KELVO_CLOUD_HISTORY_BASE_URL", stand_in->origin().c_str(), 1);
  ::setenv("KELVO_ACCOUNT_HUB_URL", stand_in->origin().c_str(), 1);
  return stand_in;
}

}  // namespace kelvo::testing
