// Certificates are checked: a server whose certificate nobody vouches for gets no
// request, so no credentials either.
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "foundation/temp_folder.h"
#include "webdav/fault_server.h"
#include "webdav/webdav_transfers.h"

extern char** environ;

namespace kelvo::webdav {
namespace {

int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WebdavTlsTest, AnUntrustedCertificateFailsBeforeAnyRequest) {
  kelvo::testing::TempFolder folder;
  const std::string cert = (folder.path() / "cert.pem").string();
  const std::string key = (folder.path() / "key.pem").string();
  ASSERT_EQ(run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                 "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                 "subjectAltName=IP:127.0.0.1"}),
            0)
      << "openssl could not make a test certificate";

  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  std::atomic<int> requests{0};
  server.Get("/f", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("x", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { server.listen_after_bind(); });

  auto r = webdav_get_bytes("https://127.0.0.1:" + std::to_string(port) + "/", "/", "f", "u", "p");
  server.stop();
  thread.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "connection_failed");
  EXPECT_EQ(requests.load(), 0);
}

}  // namespace
}  // namespace kelvo::webdav
