// A loopback HTTPS server for tests, with a certificate made at test time.
//
// make_test_certificate runs the openssl program (an argv, no shell) to make a fresh
// self-signed certificate and key in a test's own folder. TlsTestServer answers on
// 127.0.0.1 with it through cpp-httplib and records every request (method, target,
// headers) before its handler runs, as FaultServer does for plain http.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "webdav/fault_server.h"

namespace kelvo::testing {

struct TestCertificate {
  std::filesystem::path cert;  // PEM certificate (self-signed, so also its own CA file)
  std::filesystem::path key;   // PEM private key, unencrypted
};

// Makes `<stem>.cert.pem` and `<stem>.key.pem` in `folder` (which must exist), valid
// for a day for the names in `subject_alt_names` (openssl's syntax); none when openssl
// fails.
std::optional<TestCertificate> make_test_certificate(
    const std::filesystem::path& folder, std::string_view stem = "server",
    std::string_view subject_alt_names = "IP:127.0.0.1,DNS:localhost");

class TlsTestServer {
 public:
  explicit TlsTestServer(const TestCertificate& certificate);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  // Register handlers here before start().
  httplib::SSLServer& https() { return server_; }
  // Starts answering on 127.0.0.1; false when the certificate could not be loaded or
  // the server could not listen.
  bool start();

  int port() const { return port_; }
  // "https://<host>:<port>" without a final slash; `host` names this server (the
  // certificate's names: "127.0.0.1" or "localhost").
  std::string origin(std::string_view host = "127.0.0.1") const;

  std::vector<RecordedRequest> requests() const;

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  RequestLog log_;
};

}  // namespace kelvo::testing
