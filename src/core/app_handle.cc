#include "core/app_handle.h"

#include <atomic>

namespace kelvo {
namespace {

// The slot points at a shared_ptr that is allocated once and never freed, so a
// reader that has loaded the pointer can always copy from it.
std::atomic<const std::shared_ptr<AppHandle>*> g_slot{nullptr};

}  // namespace

AppHandle::~AppHandle() = default;

std::shared_ptr<AppHandle> global_app_handle() {
  const std::shared_ptr<AppHandle>* stored = g_slot.load(std::memory_order_acquire);
  if (stored == nullptr) return nullptr;
  return *stored;
}

bool set_global_app_handle(std::shared_ptr<AppHandle> handle) {
  if (!handle) return false;
  if (g_slot.load(std::memory_order_acquire) != nullptr) return false;
  auto* cell = new std::shared_ptr<AppHandle>(std::move(handle));
  const std::shared_ptr<AppHandle>* expected = nullptr;
  if (!g_slot.compare_exchange_strong(expected, cell, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
    delete cell;
    return false;
  }
  return true;
}

}  // namespace kelvo
