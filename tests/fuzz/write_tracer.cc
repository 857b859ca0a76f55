#include "fuzz/write_tracer.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

namespace kelvo::testing {

namespace {

// A system call that can change a file or a folder, with the arguments that name what
// it changes: `dir` a folder descriptor a relative `path` starts from (or, without a
// path, the descriptor changed), `dir2`/`path2` the new name of a rename or a link.
// An open call (`flags` >= 0) is traced only when it opens for writing or creates.
struct ChangingCall {
  long nr;
  const char* name;
  int dir, path, dir2, path2, flags;
};

#define KELVO_CALL(call, ...) ChangingCall{__NR_##call, #call, __VA_ARGS__},

const std::vector<ChangingCall>& changing_calls() {
  static const std::vector<ChangingCall> calls = {
#ifdef __NR_open
      KELVO_CALL(open, -1, 0, -1, -1, 1)
#endif
#ifdef __NR_creat
      KELVO_CALL(creat, -1, 0, -1, -1, -1)
#endif
      KELVO_CALL(openat, 0, 1, -1, -1, 2)
#ifdef __NR_openat2
      KELVO_CALL(openat2, 0, 1, -1, -1, -1)
#endif
#ifdef __NR_mkdir
      KELVO_CALL(mkdir, -1, 0, -1, -1, -1)
#endif
      KELVO_CALL(mkdirat, 0, 1, -1, -1, -1)
#ifdef __NR_mknod
      KELVO_CALL(mknod, -1, 0, -1, -1, -1)
#endif
      KELVO_CALL(mknodat, 0, 1, -1, -1, -1)
#ifdef __NR_rmdir
      KELVO_CALL(rmdir, -1, 0, -1, -1, -1)
#endif
#ifdef __NR_unlink
      KELVO_CALL(unlink, -1, 0, -1, -1, -1)
#endif
      KELVO_CALL(unlinkat, 0, 1, -1, -1, -1)
#ifdef __NR_rename
      KELVO_CALL(rename, -1, 0, -1, 1, -1)
#endif
#ifdef __NR_renameat
      KELVO_CALL(renameat, 0, 1, 2, 3, -1)
#endif
      KELVO_CALL(renameat2, 0, 1, 2, 3, -1)
#ifdef __NR_link
      KELVO_CALL(link, -1, 0, -1, 1, -1)
#endif
      KELVO_CALL(linkat, 0, 1, 2, 3, -1)
#ifdef __NR_symlink
      KELVO_CALL(symlink, -1, 1, -1, -1, -1)
#endif
      KELVO_CALL(symlinkat, 1, 2, -1, -1, -1)
#ifdef __NR_chmod
      KELVO_CALL(chmod, -1, 0, -1, -1, -1)
#endif
      KELVO_CALL(fchmod, 0, -1, -1, -1, -1)
      KELVO_CALL(fchmodat, 0, 1, -1, -1, -1)
#ifdef __NR_fchmodat2
      KELVO_CALL(fchmodat2, 0, 1, -1, -1, -1)
#endif
#ifdef __NR_chown
      KELVO_CALL(chown, -1, 0, -1, -1, -1)
#endif
#ifdef __NR_lchown
      KELVO_CALL(lchown, -1, 0, -1, -1, -1)
#endif
      KELVO_CALL(fchown, 0, -1, -1, -1, -1)
      KELVO_CALL(fchownat, 0, 1, -1, -1, -1)
      KELVO_CALL(truncate, -1, 0, -1, -1, -1)
#ifdef __NR_utime
      KELVO_CALL(utime, -1, 0, -1, -1, -1)
#endif
#ifdef __NR_utimes
      KELVO_CALL(utimes, -1, 0, -1, -1, -1)
#endif
#ifdef __NR_futimesat
      KELVO_CALL(futimesat, 0, 1, -1, -1, -1)
#endif
      KELVO_CALL(utimensat, 0, 1, -1, -1, -1)
      KELVO_CALL(setxattr, -1, 0, -1, -1, -1)
      KELVO_CALL(lsetxattr, -1, 0, -1, -1, -1)
      KELVO_CALL(fsetxattr, 0, -1, -1, -1, -1)
      KELVO_CALL(removexattr, -1, 0, -1, -1, -1)
      KELVO_CALL(lremovexattr, -1, 0, -1, -1, -1)
      KELVO_CALL(fremovexattr, 0, -1, -1, -1, -1)
#ifdef __NR_setxattrat
      KELVO_CALL(setxattrat, 0, 1, -1, -1, -1)
#endif
#ifdef __NR_removexattrat
      KELVO_CALL(removexattrat, 0, 1, -1, -1, -1)
#endif
      KELVO_CALL(bind, -1, -1, -1, -1, -1)  // a socket's name in a folder
  };
  return calls;
}

#undef KELVO_CALL

#if defined(__x86_64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "the write tracer knows the system calls of x86_64 and aarch64"
#endif

// Where the low 32 bits of a call's argument lie in struct seccomp_data.
uint32_t low_word_of_argument(int arg) {
  const uint32_t at = offsetof(seccomp_data, args) + 8 * static_cast<uint32_t>(arg);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return at;
#else
  return at + 4;
#endif
}

// The filter: each changing call goes to the tracer with its index in changing_calls().
std::vector<sock_filter> changing_calls_filter() {
  std::vector<sock_filter> prog = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  const auto& calls = changing_calls();
  for (size_t i = 0; i < calls.size(); ++i) {
    const uint32_t trace = SECCOMP_RET_TRACE | static_cast<uint32_t>(i);
    const uint32_t nr = static_cast<uint32_t>(calls[i].nr);
    if (calls[i].flags < 0) {
      prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
      prog.push_back(BPF_STMT(BPF_RET | BPF_K, trace));
    } else {
      prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 4));
      prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_word_of_argument(calls[i].flags)));
      prog.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_WRONLY | O_RDWR | O_CREAT | O_TRUNC, 0, 1));
      prog.push_back(BPF_STMT(BPF_RET | BPF_K, trace));
      prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return prog;
}

std::string refused(const char* what) { return std::string(what) + " refused: " + std::strerror(errno); }

// Up to `max` bytes of the child's memory at `at`, to the first NUL.
std::string child_text(pid_t tid, uint64_t at, size_t max) {
  std::string out;
  char chunk[256];
  while (at != 0 && out.size() < max) {
    // Never across a page end in one read: the next page may not be mapped.
    const size_t to_page_end = 4096 - (at % 4096);
    iovec local{chunk, std::min(sizeof chunk, to_page_end)};
    iovec remote{reinterpret_cast<void*>(at), local.iov_len};
    const ssize_t n = ::process_vm_readv(tid, &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    const char* end = static_cast<const char*>(std::memchr(chunk, '\0', static_cast<size_t>(n)));
    out.append(chunk, end ? static_cast<size_t>(end - chunk) : static_cast<size_t>(n));
    if (end) break;
    at += static_cast<uint64_t>(n);
  }
  return out.substr(0, max);
}

std::string link_text(const std::string& link) {
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "(" + link + ")";
}

// The path a call named by folder descriptor `dir` (-1: none) and `path` (-1: none),
// made absolute where the child's descriptors or working folder tell how.
std::string named_path(pid_t tid, const uint64_t* args, int dir, int path) {
  std::string p = path >= 0 ? child_text(tid, args[path], 4096) : "";
  if (!p.empty() && p[0] == '/') return p;
  const bool from_cwd = dir < 0 || static_cast<int>(args[dir]) == AT_FDCWD;
  const std::string base = link_text("/proc/" + std::to_string(tid) +
                                     (from_cwd ? "/cwd" : "/fd/" + std::to_string(static_cast<int>(args[dir]))));
  return p.empty() ? base : (std::filesystem::path(base) / p).lexically_normal().string();
}

// `label` is read from `child`'s memory: a process the child started and that ran
// another program has no label, and the child's own tells what the child was doing.
RefusedWrite describe(pid_t tid, const __ptrace_syscall_info& entry, pid_t child, const void* label,
                      size_t label_size) {
  RefusedWrite out;
  const uint32_t index = entry.seccomp.ret_data;
  if (index >= changing_calls().size()) {
    out.call = "system call " + std::to_string(entry.seccomp.nr);
  } else {
    const ChangingCall& c = changing_calls()[index];
    out.call = c.name;
    if (c.dir >= 0 || c.path >= 0) out.path = named_path(tid, entry.seccomp.args, c.dir, c.path);
    if (c.path2 >= 0) out.path += " -> " + named_path(tid, entry.seccomp.args, c.dir2, c.path2);
  }
  out.label = child_text(child, reinterpret_cast<uint64_t>(label), label_size);
  return out;
}

}  // namespace

std::string seize_child(pid_t child) {
  const long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK |
                       PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (::ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void*>(options)) != 0) return refused("ptrace(PTRACE_SEIZE)");
  return "";
}

std::string send_writes_to_tracer() {
  std::vector<sock_filter> filter = changing_calls_filter();
  sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return refused("prctl(PR_SET_NO_NEW_PRIVS)");
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) return refused("seccomp(SECCOMP_SET_MODE_FILTER)");
  return "";
}

TraceEnd trace_until_exit(pid_t child, const void* label, size_t label_size) {
  TraceEnd out;
  std::map<pid_t, __ptrace_syscall_info> in_call;  // the traced call each thread stopped in
  std::set<pid_t> alive;                           // the tracees seen and not yet ended
  for (;;) {
    int status = 0;
    const pid_t tid = ::waitpid(-1, &status, __WALL);
    if (tid < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: every tracee has ended
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      in_call.erase(tid);
      alive.erase(tid);
      if (tid == child) {
        out.wait_status = status;
        for (pid_t left : alive) ::kill(left, SIGKILL);  // processes the child started and left running
      }
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    alive.insert(tid);
    const int signal = WSTOPSIG(status);
    const int event = status >> 16;
    int pass_on = 0;
    int resume = PTRACE_CONT;
    if (event == PTRACE_EVENT_SECCOMP) {
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) > 0 && info.op == PTRACE_SYSCALL_INFO_SECCOMP) {
        in_call[tid] = info;
        resume = PTRACE_SYSCALL;  // to its end, to read the result
      }
    } else if (signal == (SIGTRAP | 0x80)) {
      auto entry = in_call.find(tid);
      __ptrace_syscall_info info{};
      if (entry != in_call.end() && ::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_EXIT && info.exit.is_error && info.exit.rval == -EROFS) {
        out.refused.push_back(describe(tid, entry->second, child, label, label_size));
      }
      if (entry != in_call.end()) in_call.erase(entry);
    } else if (event == 0) {
      pass_on = signal;  // a signal for the child: delivered as it would be untraced
    }
    // Other event stops (a new thread or process, an exec, the first stop of a new
    // tracee, a group stop) need nothing but going on.
    ::ptrace(static_cast<__ptrace_request>(resume), tid, nullptr, reinterpret_cast<void*>(static_cast<long>(pass_on)));
  }
  return out;
}

}  // namespace kelvo::testing
