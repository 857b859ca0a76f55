/*
 * Fills three Services members that have no default of their own; spawned tasks run on detached
 * threads that are never joined, so each must own what it uses.
 */
#include "core/services.h"

#include <thread>

#include "os/credentials/memory_credential_backend.h"
#include "os/volumes/system_volume_probe.h"

namespace kelvo {

std::shared_ptr<Services> make_default_services() {
  auto services = std::make_shared<Services>();
  services->credentials = std::make_shared<MemoryCredentialBackend>();
  services->volumes = std::make_shared<SystemVolumeProbe>();
  services->spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  return services;
}

}  // namespace kelvo
