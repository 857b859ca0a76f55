// The cloud stand-in as a program, for trying the client by hand:
//   kelvo-cloud-stand-in --port N --storage DIR [--token T] [--desktop-token D]
// serves until it is interrupted and prints each problem it finds in a request.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>

#include "support/cloud_stand_in.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string storage = "cloud-stand-in-storage";
  std::string token = "token-1";
  std::string desktop = "desktop-1";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--port") port = std::stoi(argv[i + 1]);
    else if (flag == "--storage") storage = argv[i + 1];
    else if (flag == "--token") token = argv[i + 1];
    else if (flag == "--desktop-token") desktop = argv[i + 1];
  }
  kelvo::testing::CloudStandIn stand_in(storage);
  stand_in.set_token(token);
  stand_in.set_desktop_token(desktop);
  if (!stand_in.start(port)) {
    std::cerr << "cannot listen\n";
    return 1;
  }
  std::cout << stand_in.origin() << std::endl;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  size_t reported = 0;
  while (!g_stop) {
    ::pause();
    auto problems = stand_in.problems();
    for (; reported < problems.size(); ++reported) std::cerr << "problem: " << problems[reported] << "\n";
  }
  for (const auto& p : stand_in.problems()) std::cerr << "problem: " << p << "\n";
  std::cout << "requests: " << stand_in.requests().size() << "\n";
  return 0;
}
