/*
 * Runs a real Apache as a child process and lets tests work with it through files on disk. start()
 * lays out folders, ownership, the password file and a configuration below one temporary folder,
 * then spawns the server and polls until it is ready, trying another port when it exits early.
 * Tests put files straight into the folder the server publishes and read back what it did from its
 * access and error logs. The log readers depend on the LogFormat that config_text() writes, and
 * the destructor depends on pid_ naming a child that has not been reaped.
 */
#include "support/apache_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/test_files.h"

extern char** environ;

namespace kelvo::testing {
namespace {

constexpr const char* kApacheBinary = "/usr/sbin/apache2";
constexpr const char* kHtpasswdBinary = "/usr/bin/htpasswd";
constexpr const char* kModules = "/usr/lib/apache2/modules";

// Binds to port 0 so that the kernel picks an unused port, reads the number back and closes the
// socket. The port is only known to be free at that moment, which is why start() keeps a retry
// loop around it. Returns 0 on failure.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A successful connect shows that some process listens on the port, not which one, so start()
// checks the pid file as well.
bool port_answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Runs `argv` to its end; its exit status, or -1 when it could not start.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which must stay unchanged until the spawn. The
  // cast is needed because posix_spawn takes char* const[]; the array must end with a null
  // pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // posix_spawn returns the error number itself. It does no PATH search, so args[0] has to be a
  // full path.
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // A signal handler can interrupt the wait; without the retry the child would stay unreaped and
  // `status` unset.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and counts as -1 too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// module_line("dav_module", "mod_dav.so") gives "LoadModule dav_module
// /usr/lib/apache2/modules/mod_dav.so" and a line break.
std::string module_line(const char* name, const char* file) {
  return std::string("LoadModule ") + name + " " + kModules + "/" + file + "\n";
}

std::string config_text(const std::filesystem::path& root, int port, bool as_root) {
  const std::string r = root.string();
  std::ostringstream c;
  // The request line (%r) must stay the first log field with "|" right after it, since
  // wait_for_access() and access_count() match on exactly that prefix.
  c << "ServerRoot \"" << r << "\"\n"
    << "ServerName 127.0.0.1\n"
    << "Listen 127.0.0.1:" << port << "\n"
    << "PidFile \"" << r << "/apache.pid\"\n"
    << "ErrorLog \"" << r << "/error.log\"\n"
    << "LogLevel warn\n"
    << "LogFormat \"%r|%>s|%{Destination}i|%{Overwrite}i|%{If-Match}i|%{If-None-Match}i|"
       "%{Depth}i|%{Content-Type}i|%{Range}i\" kelvo\n"
    << "CustomLog \"" << r << "/access.log\" kelvo\n"
    << "DefaultRuntimeDir \"" << r << "/run\"\n"
    << "Mutex file:" << r << "/run default\n"
    << module_line("mpm_event_module", "mod_mpm_event.so")
    << module_line("authn_core_module", "mod_authn_core.so")
    << module_line("authn_file_module", "mod_authn_file.so")
    << module_line("authz_core_module", "mod_authz_core.so")
    << module_line("authz_user_module", "mod_authz_user.so")
    << module_line("auth_basic_module", "mod_auth_basic.so")
    << module_line("dav_module", "mod_dav.so")
    << module_line("dav_fs_module", "mod_dav_fs.so");
  // Only a server started as root can switch to another user; otherwise it keeps the user of the
  // test process.
  if (as_root) c << "User www-data\nGroup www-data\n";
  // The limits belong together: 2 processes of 16 threads give the 32 request workers. Access is
  // closed for the whole file system first and then opened for www alone.
  c << "StartServers 1\nServerLimit 2\nThreadsPerChild 16\nMaxRequestWorkers 32\n"
    << "Timeout 60\nKeepAlive On\n"
    << "DAVLockDB \"" << r << "/lock/DAVLock\"\n"
    << "DocumentRoot \"" << r << "/www\"\n"
    << "<Directory />\n  Require all denied\n  AllowOverride None\n</Directory>\n"
    << "<Directory \"" << r << "/www\">\n  Require all granted\n</Directory>\n";
  // Both folders get the same login rules and differ only in the Dav switch, so a test can tell a
  // refusal of DAV from a refusal of the user.
  for (const char* folder : {"dav", "plain"}) {
    c << "<Directory \"" << r << "/www/" << folder << "\">\n"
      << "  Dav " << (std::string(folder) == "dav" ? "On" : "Off") << "\n"
      << "  AuthType Basic\n  AuthName \"kelvo test\"\n"
      << "  AuthUserFile \"" << r << "/htpasswd\"\n"
      << "  Require valid-user\n"
      << "</Directory>\n";
  }
  return c.str();
}

}  // namespace

std::unique_ptr<ApacheServer> ApacheServer::start(std::string& error) {
  if (::access(kApacheBinary, X_OK) != 0) {
    error = "apache2 is not installed (" + std::string(kApacheBinary) +
            "); install the packages apache2 and apache2-utils";
    return nullptr;
  }
  if (::access(kHtpasswdBinary, X_OK) != 0) {
    error = "htpasswd is not installed; install the package apache2-utils";
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot reach it. From here on each early
  // return runs the destructor, which does nothing while pid_ is still -1.
  std::unique_ptr<ApacheServer> server(new ApacheServer());
  server->root_ = server->temp_.path();
  if (server->root_.empty()) {
    error = "no temporary folder";
    return nullptr;
  }
  // This and the ids below must be set before the first give_to_server_user(), which does nothing
  // while as_root_ is false.
  server->as_root_ = ::geteuid() == 0;
  if (server->as_root_) {
    const passwd* pw = ::getpwnam("www-data");
    const group* gr = ::getgrnam("www-data");
    if (!pw || !gr) {
      error = "running as root, but the user or group www-data is missing";
      return nullptr;
    }
    server->run_uid_ = pw->pw_uid;
    server->run_gid_ = gr->gr_gid;
  }
  const std::filesystem::path& root = server->root_;
  // The server's user must reach its folders below the private temporary folder.
  ::chmod(root.c_str(), 0755);
  for (const char* sub : {"run", "lock", "www", "www/dav", "www/plain"}) {
    std::filesystem::create_directories(root / sub);
  }
  // These three are the places the server writes to at run time: the lock database, the DAV
  // content and its runtime files. The plain folder keeps the test's own user.
  server->give_to_server_user(root / "lock");
  server->give_to_server_user(root / "www" / "dav");
  server->give_to_server_user(root / "run");
  put(root / "www" / "plain" / "existing.txt", "plain file\n");

  // -c creates the file, -b takes the password from the arguments and -m picks the MD5 format. The
  // space in the password needs no quoting because no shell splits the arguments.
  if (run({kHtpasswdBinary, "-cbm", (root / "htpasswd").string(), kUser, kPassword}) != 0) {
    error = "htpasswd failed";
    return nullptr;
  }
  ::chmod((root / "htpasswd").c_str(), 0644);

  for (int attempt = 0; attempt < 5; ++attempt) {
    server->port_ = free_port();
    if (server->port_ == 0) continue;
    const std::filesystem::path conf = root / "apache.conf";
    // The port is part of the text, so each attempt writes the file anew. The temporary stream
    // closes at the end of this statement, before the server is spawned.
    std::ofstream(conf) << config_text(root, server->port_, server->as_root_);

    // -DFOREGROUND keeps the server from detaching, so the spawned pid is the server itself and
    // waitpid() and kill() reach it.
    std::vector<std::string> argv = {kApacheBinary, "-f", conf.string(), "-DFOREGROUND"};
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The configuration names every path itself; apache2 needs no APACHE_* variables.
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (::posix_spawn(&server->pid_, kApacheBinary, nullptr, nullptr, args.data(), envp.data()) != 0) {
      error = "apache2 could not be started";
      return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // With WNOHANG the call gives 0 while the child runs and its pid once it has ended. That
      // also reaps it, so pid_ goes back to -1; the destructor must not signal a number the system
      // may have given to another process.
      if (::waitpid(server->pid_, &status, WNOHANG) == server->pid_) {
        exited = true;
        server->pid_ = -1;
        break;
      }
      // The port answering is not enough: another test may have taken it meanwhile.
      // Apache writes its pid file once it listens.
      if (port_answers(server->port_) && std::filesystem::exists(root / "apache.pid")) return server;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A server that still runs but stays silent ends the start; only an early exit leads to
    // another attempt.
    if (!exited) {
      error = "apache2 did not answer on port " + std::to_string(server->port_) +
              " within 30 s; log:\n" + server->error_log();
      return nullptr;  // the destructor stops it
    }
    // An exit right away: most likely the port was taken meanwhile; try another.
    error = "apache2 exited at start; log:\n" + server->error_log();
  }
  return nullptr;
}

// Asks the server to stop, polls for up to 20 s and then kills it, with a blocking wait so that no
// zombie is left. This body runs before the members are destroyed, so the child has ended before
// temp_ goes.
ApacheServer::~ApacheServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

std::string ApacheServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ApacheServer::give_to_server_user(const std::filesystem::path& p) const {
  // lchown changes a symbolic link itself and not its target.
  if (as_root_) (void)::lchown(p.c_str(), run_uid_, run_gid_);
}

void ApacheServer::put_remote_file(const std::filesystem::path& rel, const std::string& bytes) const {
  // For a file directly in the DAV folder the parent path is empty, and the loop in
  // make_remote_folder() has nothing to do.
  make_remote_folder(rel.parent_path());
  const std::filesystem::path target = dav_folder() / rel;
  put(target, bytes);
  give_to_server_user(target);
}

void ApacheServer::make_remote_folder(const std::filesystem::path& rel) const {
  std::filesystem::path current = dav_folder();
  // Goes one level at a time so that each folder is handed over: "a/b" makes and hands over "a",
  // then "a/b". Making the whole path at once would leave "a" owned by root. Folders that already
  // exist are no error.
  for (const auto& part : rel) {
    // A path with a final slash yields an empty last part.
    if (part.empty()) continue;
    current /= part;
    std::filesystem::create_directories(current);
    give_to_server_user(current);
  }
}

std::string ApacheServer::error_log() const { return slurp(root_ / "error.log"); }

std::string ApacheServer::wait_for_access(const std::string& request_line) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // The whole log is read again in each round, and the last match wins. A line left by an
    // earlier, identical request satisfies the wait at once.
    std::istringstream log(slurp(root_ / "access.log"));
    std::string line;
    std::string found;
    while (std::getline(log, line)) {
      // The "|" makes the whole first field match, so "GET /dav/a" alone does not find "GET /dav/a
      // HTTP/1.1".
      if (line.starts_with(request_line + "|")) found = line;
    }
    if (!found.empty()) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

size_t ApacheServer::access_count(const std::string& request_line) const {
  std::istringstream log(slurp(root_ / "access.log"));
  std::string line;
  size_t count = 0;
  while (std::getline(log, line)) {
    if (line.starts_with(request_line + "|")) ++count;
  }
  return count;
}

}  // namespace kelvo::testing
