#include "app/program_services.h"

#include "activity/activity_recorder.h"
#include "os/credentials/memory_credential_backend.h"
#include "os/credentials/secret_service_backend.h"
#include "os/runtime/runtime.h"
#include "os/volumes/system_volume_probe.h"

namespace kelvo {

std::shared_ptr<Services> make_program_services(std::shared_ptr<AppHandle> events, bool memory_keyring) {
  auto services = std::make_shared<Services>();
  services->events = std::move(events);
  if (memory_keyring) {
    services->credentials = std::make_shared<MemoryCredentialBackend>();
  } else {
    services->credentials = std::make_shared<SecretServiceBackend>();
  }
  services->volumes = std::make_shared<SystemVolumeProbe>();
  services->spawn = [](std::function<void()> task) { runtime().spawn(std::move(task)); };
  services->record_activity = activity_recorder();
  return services;
}

}  // namespace kelvo
