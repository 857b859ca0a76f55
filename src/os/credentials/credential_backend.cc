#include "os/credentials/credential_backend.h"

#include <mutex>

#include "os/credentials/secret_service_backend.h"

namespace kelvo {
namespace {

std::mutex g_backend_mutex;
std::shared_ptr<CredentialBackend> g_backend;  // guarded by g_backend_mutex

}  // namespace

std::shared_ptr<CredentialBackend> credential_backend() {
  std::lock_guard lock(g_backend_mutex);
  if (!g_backend) g_backend = std::make_shared<SecretServiceBackend>();
  return g_backend;
}

void set_credential_backend(std::shared_ptr<CredentialBackend> backend) {
  std::lock_guard lock(g_backend_mutex);
  g_backend = std::move(backend);
}

}  // namespace kelvo
