// A real WebDAV server for tests: Apache 2.4 with mod_dav on 127.0.0.1.
//
// start() writes a configuration into a fresh temporary folder (a free port, a DAV
// folder under /dav/ and a folder under /plain/ with DAV off, both behind Basic
// authentication with an htpasswd file, pid file, error log and lock database inside
// the folder; "User www-data" when run as root), starts "apache2 -f <conf>
// -DFOREGROUND" as a child process (argv, no shell) and waits until the port
// answers. The destructor stops it. One server per test suite is the intended use
// (SetUpTestSuite / TearDownTestSuite); files are then kept apart by name.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_folder.h"

namespace kelvo::testing {

class ApacheServer {
 public:
  static constexpr const char* kUser = "kelvo";
  static constexpr const char* kPassword = "s3cret pass";

  // A running server, or nullptr with `error` saying why (apache2 missing, a
  // configuration error with the server's log, no answer within 30 s).
  static std::unique_ptr<ApacheServer> start(std::string& error);
  ~ApacheServer();
  ApacheServer(const ApacheServer&) = delete;
  ApacheServer& operator=(const ApacheServer&) = delete;

  // "http://127.0.0.1:<port>" without a final slash.
  std::string origin() const;
  // The server URL of the DAV folder: origin() + "/dav/".
  std::string dav_url() const { return origin() + "/dav/"; }
  // The server URL of the folder served without DAV: origin() + "/plain/".
  std::string plain_url() const { return origin() + "/plain/"; }

  // The folder on disk behind dav_url().
  std::filesystem::path dav_folder() const { return root_ / "www" / "dav"; }

  // Writes a file (and its folders) into the DAV folder, owned by the server's user.
  void put_remote_file(const std::filesystem::path& rel, const std::string& bytes) const;
  // Makes a folder (and its parents) in the DAV folder, owned by the server's user.
  void make_remote_folder(const std::filesystem::path& rel) const;

  // The last access-log line of the request whose request line is `request_line`
  // ("MOVE /dav/a%20b HTTP/1.1"), waiting up to 30 s for the server to write it; ""
  // when none came. Fields after the request line, separated by "|": status,
  // Destination, Overwrite, If-Match, If-None-Match, Depth, Content-Type, Range
  // ("-" for a header that was not sent).
  std::string wait_for_access(const std::string& request_line) const;
  // How many access-log lines of the request `request_line` the server has written so
  // far (no waiting).
  size_t access_count(const std::string& request_line) const;

  // The text of the server's error log (for failure messages).
  std::string error_log() const;

 private:
  ApacheServer() = default;
  void give_to_server_user(const std::filesystem::path& p) const;

  TempFolder temp_;
  std::filesystem::path root_;
  int port_ = 0;
  pid_t pid_ = -1;
  uid_t run_uid_ = 0;
  gid_t run_gid_ = 0;
  bool as_root_ = false;
};

}  // namespace kelvo::testing
