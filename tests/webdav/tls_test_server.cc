#include "webdav/tls_test_server.h"

#include <chrono>

#include "foundation/process_run.h"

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
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.headers.insert(req.headers.begin(), req.headers.end());
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

TlsTestServer::~TlsTestServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

bool TlsTestServer::start() {
  if (!server_.is_valid()) return false;
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return server_.is_running();
}

std::string TlsTestServer::origin(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_);
}

std::vector<RecordedRequest> TlsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace kelvo::testing
