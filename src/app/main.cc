// kelvon: the desktop program. Until the desktop layer arrives it prints its version.
#include <cstdio>

int main() {
  std::printf("kelvon %s\n", KELVO_VERSION);
  return 0;
}
