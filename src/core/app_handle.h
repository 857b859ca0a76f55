// The process-wide application handle: how code that runs outside a command (event
// emitters, the tray) reaches the interface.
#pragma once

#include <memory>
#include <string_view>

namespace kelvo {

// The desktop framework's application, as far as the rest of the program needs it.
class AppHandle {
 public:
  virtual ~AppHandle();
  // Sends the event `event` with the JSON text `payload_json` to every listening
  // page. May be called from any thread.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
};

// The handle stored by start-up, or null while none has been stored yet (callers
// then have nothing to notify and carry on). Lock-free; any thread.
std::shared_ptr<AppHandle> global_app_handle();

// Stores `handle` in the process-wide slot. The slot is written once: returns false,
// changing nothing, when it is already filled or `handle` is null.
bool set_global_app_handle(std::shared_ptr<AppHandle> handle);

}  // namespace kelvo
