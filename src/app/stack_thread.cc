#include "app/stack_thread.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace kelvo {

namespace {

void* run_work(void* arg) {
  auto* work = static_cast<std::function<void()>*>(arg);
  try {
    (*work)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[kelvon] thread work failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[kelvon] thread work failed\n");
  }
  return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(size_t stack_bytes, const std::string& name, std::function<void()> work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool created = false;
  pthread_t thread;
  if (pthread_attr_setstacksize(&attr, stack_bytes) == 0) {
    created = pthread_create(&thread, &attr, run_work, &work) == 0;
  }
  pthread_attr_destroy(&attr);
  if (!created) return false;
  pthread_setname_np(thread, name.substr(0, 15).c_str());
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace kelvo
