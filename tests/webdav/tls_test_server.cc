/*
 * Makes a throwaway certificate with openssl and serves HTTPS with it on a loopback port from a
 * background thread. The constructor hands the certificate to the server and attaches the request
 * log, and start() then fills in port_, which origin() puts into its URL. Call origin() only after
 * start() has returned true.
 */
#include "webdav/tls_test_server.h"

#include <chrono>

#include "support/process_run.h"

namespace kelvo::testing {

std::optional<TestCertificate> make_test_certificate(const std::filesystem::path& folder,
                                                     std::string_view stem,
                                                     std::string_view subject_alt_names) {
  TestCertificate made{folder / (std::string(stem) + ".cert.pem"),
                       folder / (std::string(stem) + ".key.pem")};
  const ProcessRun run = run_process(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
       made.key.string(), "-out", made.cert.string(), "-days", "1", "-subj", "/CN=kelvo test server",
       "-addext", "subjectAltName=" + std::string(subject_alt_names)},
      {}, folder);
  if (run.exit_code != 0) return std::nullopt;
  return made;
}

TlsTestServer::TlsTestServer(const TestCertificate& certificate)
    : server_(certificate.cert.c_str(), certificate.key.c_str()) {
  log_.attach(server_);
}

TlsTestServer::~TlsTestServer() {
  // The order matters: the thread serves until the server stops, so joining first would never
  // return. The thread is not joinable when start() was not called or gave up early.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

bool TlsTestServer::start() {
  if (!server_.is_valid()) return false;
  port_ = serve_on_loopback(server_, thread_);
  return port_ > 0;
}

std::string TlsTestServer::origin(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_);
}

std::vector<RecordedRequest> TlsTestServer::requests() const { return log_.requests(); }

}  // namespace kelvo::testing
