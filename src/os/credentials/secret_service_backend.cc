#include "os/credentials/secret_service_backend.h"

#include <libsecret/secret.h>

#include <string>

namespace kelvo {
namespace {

// Matching ignores the schema name (SECRET_SCHEMA_DONT_MATCH_NAME): an entry is defined by
// its "service" and "account" attributes alone, whoever wrote it.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "app.kelvo.desktop.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

CredentialError store_failure(std::string detail) {
  return {CredentialErrorKind::failure, std::move(detail)};
}

// Takes ownership of `error`. libsecret's messages describe D-Bus and the service, never
// the secret.
CredentialError store_failure(GError* error) {
  CredentialError out = store_failure(std::string(error->message ? error->message : ""));
  g_error_free(error);
  return out;
}

// The attribute values as NUL-terminated strings, or a failure when the names cannot
// form an entry.
struct EntryName {
  std::string service;
  std::string account;
};

Result<EntryName, CredentialError> open_entry(std::string_view service,
                                              std::string_view account) {
  const auto usable = [](std::string_view s) {
    return !s.empty() && s.find('\0') == std::string_view::npos;
  };
  if (!usable(service) || !usable(account)) {
    return failure(store_failure("credential entry name is empty or holds a NUL byte"));
  }
  return EntryName{std::string(service), std::string(account)};
}

}  // namespace

Result<std::string, CredentialError> SecretServiceBackend::read(std::string_view service,
                                                                std::string_view account) {
  auto entry = open_entry(service, account);
  if (!entry.ok()) return std::move(entry).take_failure();
  // The binary lookup hands over the stored bytes as they are; the text variant would turn
  // a secret that is not text into "no entry".
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(
      credential_schema(), nullptr, &error, "service", entry->service.c_str(), "account",
      entry->account.c_str(), nullptr);
  if (error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return failure(store_failure(error));
  }
  if (value == nullptr) return failure(CredentialError{CredentialErrorKind::no_entry, {}});
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string secret(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
  secret_value_unref(value);
  return secret;
}

Result<void, CredentialError> SecretServiceBackend::write(std::string_view service,
                                                          std::string_view account,
                                                          std::string_view secret) {
  auto entry = open_entry(service, account);
  if (!entry.ok()) return std::move(entry).take_failure();
  const std::string label = entry->service + " " + entry->account;
  // Stored as bytes with their length, so a secret is never cut at an embedded NUL.
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(
      credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
      "service", entry->service.c_str(), "account", entry->account.c_str(), nullptr);
  secret_value_unref(value);
  if (error != nullptr) return failure(store_failure(error));
  if (!stored) return failure(store_failure("the Secret Service did not store the item"));
  return {};
}

Result<void, CredentialError> SecretServiceBackend::remove(std::string_view service,
                                                           std::string_view account) {
  auto entry = open_entry(service, account);
  if (!entry.ok()) return std::move(entry).take_failure();
  GError* error = nullptr;
  const gboolean removed =
      secret_password_clear_sync(credential_schema(), nullptr, &error, "service",
                                 entry->service.c_str(), "account", entry->account.c_str(),
                                 nullptr);
  if (error != nullptr) return failure(store_failure(error));
  if (!removed) return failure(CredentialError{CredentialErrorKind::no_entry, {}});
  return {};
}

}  // namespace kelvo
