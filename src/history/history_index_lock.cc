#include "history/history_index_lock.h"

namespace kelvo::history {

std::unique_lock<std::mutex> history_index_lock() {
  static std::mutex mutex;
  return std::unique_lock<std::mutex>(mutex);
}

}  // namespace kelvo::history
