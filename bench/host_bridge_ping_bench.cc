// The host bridge's ping under 64 keep-alive clients (wrk: 4 threads, 10 s, latency
// kept), beside a minimal libmicrohttpd server answering a fixed text with the same
// event-loop settings, in the same run: requests per second and the 99th percentile
// of each, as counters (two runs each, in the order hello, ping, ping, hello).
#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "host_bridge/bridge_server.h"
#include "host_bridge/discovery_file.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

// Measures how fast the host bridge answers its ping by setting it beside a plain HTTP server on
// the same machine. The benchmark starts both servers on loopback, then runs wrk as a child
// process against each in turn and collects its text reports. Regular expressions pull the request
// rate and the 99th percentile out of those reports, and the results become benchmark counters.
// The handler here is the plain server's whole work: libmicrohttpd calls it first with only the
// headers in, when it just marks the request as seen, and again to queue the fixed body.
MHD_Result hello(void*, MHD_Connection* connection, const char*, const char*, const char*, const char*, size_t*,
                 void** con_cls) {
  if (*con_cls == nullptr) {
    *con_cls = connection;
    return MHD_YES;
  }
  static const char kBody[] = "{\"ok\":true}";
  MHD_Response* response = MHD_create_response_from_buffer(sizeof kBody - 1, const_cast<char*>(kBody),
                                                           MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
  MHD_Result queued = MHD_queue_response(connection, 200, response);
  MHD_destroy_response(response);
  return queued;
}

// wrk's report of `url`, or empty when wrk cannot run.
std::string run_wrk(const std::string& url, const std::string& authorization) {
  int out[2];
  // Close-on-exec keeps both original pipe ends out of wrk; the copy that dup2 puts on descriptor
  // 1 does not inherit the flag and survives the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    const char* argv[] = {"wrk", "-t4", "-c64", "-d10s", "--latency", "-H", authorization.c_str(), url.c_str(), nullptr};
    ::execvp("wrk", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  // The report is read to its end before the wait, since a child blocked on a full pipe would
  // never exit. End of file comes only because the parent closed its own write end above.
  std::string report;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return report;
}

double requests_per_second(const std::string& report) {
  std::smatch m;
  // A line "Requests/sec:  51234.50" gives 51234.5; a report without one counts as 0.
  if (!std::regex_search(report, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) return 0;
  return std::stod(m[1]);
}

double p99_ms(const std::string& report) {
  std::smatch m;
  // wrk picks the unit to suit the size, so it is captured and brought to milliseconds: "99%
  // 850.00us" gives 0.85 and "99%  1.20s" gives 1200.
  if (!std::regex_search(report, m, std::regex(R"(\s99%\s+([0-9.]+)(us|ms|s)\b)"))) return 0;
  const double value = std::stod(m[1]);
  if (m[2] == "us") return value / 1000;
  if (m[2] == "s") return value * 1000;
  return value;
}

void BM_BridgePingBesideHello(benchmark::State& state) {
  testing::TempFolder root;
  HostBridgeOptions options;
  // Lookups through this see HOME as the temporary folder and every other variable as unset, so
  // they do not depend on the caller's environment.
  options.environment = [home = root.path()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home.string();
    return std::nullopt;
  };
  HostBridge bridge(root.path() / "data", options);
  if (!bridge.start().ok()) {
    state.SkipWithError("the bridge did not start");
    return;
  }
  // The token is read from the discovery file under the bridge's data folder, hence only after a
  // successful start.
  const auto file = nlohmann::json::parse(testing::slurp(discovery_file_path(root.path() / "data")));
  const std::string authorization = "Authorization: Bearer " + file.at("token").get<std::string>();

  // The port stays 0, so the system picks a free one, which is asked back from the daemon below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The options are variadic and get no conversion to the expected type, hence the 2u and the cast
  // to size_t. MHD_OPTION_END must close the list.
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD, 0, nullptr, nullptr, hello, nullptr, MHD_OPTION_SOCK_ADDR, &address,
      MHD_OPTION_THREAD_POOL_SIZE, 2u, MHD_OPTION_CONNECTION_LIMIT, kBridgeConnectionLimit,
      MHD_OPTION_CONNECTION_TIMEOUT, kBridgeIdleTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<size_t>(2 * kBridgeHeaderLimit + 8192), MHD_OPTION_END);
  if (daemon == nullptr) {
    state.SkipWithError("the hello server did not start");
    return;
  }
  const uint16_t hello_port = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT)->port;

  // Hello, ping, ping, hello: a drift of the machine's load falls on both alike.
  const std::string hello_url = "http://127.0.0.1:" + std::to_string(hello_port) + "/";
  const std::string ping_url = "http://127.0.0.1:" + std::to_string(bridge.port()) + "/kelvon-host/v1/ping";
  std::vector<std::string> hello_reports;
  std::vector<std::string> ping_reports;
  for (auto _ : state) {
    // The plain server ignores the authorization header, but gets it too so that both sides
    // receive requests with the same headers.
    hello_reports.push_back(run_wrk(hello_url, authorization));
    ping_reports.push_back(run_wrk(ping_url, authorization));
    ping_reports.push_back(run_wrk(ping_url, authorization));
    hello_reports.push_back(run_wrk(hello_url, authorization));
  }
  MHD_stop_daemon(daemon);
  double hello_rps = 0, ping_rps = 0, hello_p99 = 0, ping_p99 = 0;
  // Each pass adds two reports to both lists, so one index serves both.
  for (size_t i = 0; i < hello_reports.size(); ++i) {
    if (hello_reports[i].empty() || ping_reports[i].empty()) {
      state.SkipWithError("wrk did not run (Debian package wrk)");
      return;
    }
    // Dividing each rate by the number of runs sums to their mean: 100 and 120 give 50 + 60 = 110.
    hello_rps += requests_per_second(hello_reports[i]) / hello_reports.size();
    ping_rps += requests_per_second(ping_reports[i]) / ping_reports.size();
    hello_p99 = std::max(hello_p99, p99_ms(hello_reports[i]));
    ping_p99 = std::max(ping_p99, p99_ms(ping_reports[i]));
  }
  state.counters["hello_rps"] = hello_rps;
  state.counters["ping_rps"] = ping_rps;
  state.counters["ping_over_hello"] = hello_rps > 0 ? ping_rps / hello_rps : 0;
  state.counters["hello_p99_ms"] = hello_p99;  // the larger of its two runs
  state.counters["ping_p99_ms"] = ping_p99;
}
// One iteration already holds four runs of 10 s. Real time is used because this thread mostly
// waits for wrk.
BENCHMARK(BM_BridgePingBesideHello)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kelvo
