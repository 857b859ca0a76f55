#include "fuzz/confined_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/read_only_view.h"

namespace kelvo::testing {

namespace {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string read_all(int fd) {
  std::string out;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(chunk, static_cast<size_t>(n));
  }
}

// The text of a memory file from its start.
std::string memory_file_text(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  return read_all(fd);
}

// The tracer's answer to the test process: fields as "<length>:<bytes>".
void add_field(std::string& out, std::string_view field) {
  out += std::to_string(field.size()) + ":";
  out += field;
}

bool take_field(std::string_view& in, std::string& field) {
  const size_t colon = in.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  size_t size = 0;
  for (char c : in.substr(0, colon)) {
    if (c < '0' || c > '9') return false;
    size = size * 10 + static_cast<size_t>(c - '0');
  }
  if (in.size() - colon - 1 < size) return false;
  field.assign(in.substr(colon + 1, size));
  in.remove_prefix(colon + 1 + size);
  return true;
}

// The confined child: waits for the tracer's word ('T': traced), enters the view, says
// how that went on `status_fd`, runs `body` and leaves its text in `report_fd`.
[[noreturn]] void be_the_child(const Confinement& c, const std::function<std::string()>& body, int go_fd,
                               int status_fd, int report_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  char word = 0;
  while (::read(go_fd, &word, 1) < 0 && errno == EINTR) {
  }
  ::close(go_fd);
  std::string why;
  if (word == 'T') {
    why = enter_read_only_view(c.writable, c.scratch);
    if (why.empty()) why = send_writes_to_tracer();
  }
  write_all(status_fd, why);
  ::close(status_fd);
  const std::string report = body();
  const bool kept = write_all(report_fd, report);
  std::fflush(nullptr);
  ::_exit(kept ? 0 : 120);
}

// The tracer, a process of its own so that it waits for nothing but the child and
// what the child starts: forks the child, traces it to its end and leaves the outcome
// (less the report) in `result_fd`. `unconfined_why` non-empty: the child is not traced.
[[noreturn]] void be_the_tracer(const Confinement& c, const std::function<std::string()>& body,
                                std::string unconfined_why, int report_fd, int result_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int go[2], status[2];
  if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) ::_exit(121);
  const pid_t child = ::fork();
  if (child < 0) ::_exit(122);
  if (child == 0) {
    ::close(go[1]);
    ::close(status[0]);
    be_the_child(c, body, go[0], status[1], report_fd);
  }
  ::close(go[0]);
  ::close(status[1]);
  if (unconfined_why.empty()) unconfined_why = seize_child(child);
  const bool traced = unconfined_why.empty();
  const char word = traced ? 'T' : 'U';
  write_all(go[1], std::string_view(&word, 1));
  ::close(go[1]);
  const std::string child_why = read_all(status[0]);
  ::close(status[0]);
  if (traced) unconfined_why = child_why;
  TraceEnd end;
  if (traced) {
    end = trace_until_exit(child, c.label, c.label_size);
  } else {
    while (::waitpid(child, &end.wait_status, 0) < 0 && errno == EINTR) {
    }
  }
  std::string out;
  add_field(out, unconfined_why);
  add_field(out, std::to_string(end.wait_status));
  for (const RefusedWrite& w : end.refused) {
    add_field(out, w.call);
    add_field(out, w.path);
    add_field(out, w.label);
  }
  ::_exit(write_all(result_fd, out) ? 0 : 123);
}

}  // namespace

std::string ConfinedRun::abnormal_end() const {
  if (WIFEXITED(wait_status)) {
    return WEXITSTATUS(wait_status) == 0 ? "" : "exited with " + std::to_string(WEXITSTATUS(wait_status));
  }
  if (WIFSIGNALED(wait_status)) {
    return "killed by signal " + std::to_string(WTERMSIG(wait_status)) + " (" + ::strsignal(WTERMSIG(wait_status)) + ")";
  }
  return "ended with wait status " + std::to_string(wait_status);
}

ConfinedRun run_confined(const Confinement& c, const std::function<std::string()>& body) {
  std::string unconfined_why;
  std::error_code ec;
  if (!std::filesystem::create_directory(c.scratch, ec) || ec) {
    unconfined_why = "the scratch folder " + c.scratch.string() + " could not be made";
  }
  const int report = ::memfd_create("confined-report", MFD_CLOEXEC);
  const int result = ::memfd_create("confined-result", MFD_CLOEXEC);
  if (report < 0 || result < 0) {
    std::perror("run_confined: memfd_create");
    std::abort();
  }
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t tracer = ::fork();
  if (tracer < 0) {
    std::perror("run_confined: fork");
    std::abort();
  }
  if (tracer == 0) be_the_tracer(c, body, unconfined_why, report, result);
  int tracer_status = 0;
  while (::waitpid(tracer, &tracer_status, 0) < 0 && errno == EINTR) {
  }

  ConfinedRun run;
  run.report = memory_file_text(report);
  const std::string answer = memory_file_text(result);
  ::close(report);
  ::close(result);
  std::string_view in = answer;
  std::string status;
  if (!take_field(in, run.unconfined_why) || !take_field(in, status)) {
    run.unconfined_why = "the tracer ended without an answer";
    run.wait_status = tracer_status;
  } else {
    run.wait_status = std::atoi(status.c_str());
    RefusedWrite w;
    while (take_field(in, w.call) && take_field(in, w.path) && take_field(in, w.label)) run.refused.push_back(w);
  }
  // The scratch folder held the copy of the machine's folders in the child's view
  // only; were it not empty here, removing the folder around it would reach them.
  if (std::filesystem::exists(c.scratch, ec) && ::rmdir(c.scratch.c_str()) != 0) {
    std::fprintf(stderr, "run_confined: %s is not empty after the child (%s): stopping before anything removes it\n",
                 c.scratch.c_str(), std::strerror(errno));
    std::fflush(nullptr);
    std::_Exit(70);
  }
  return run;
}

}  // namespace kelvo::testing
