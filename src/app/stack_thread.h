// Running one piece of work on a thread with a stack of a chosen size.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace kelvo {

// Runs `work` on a new thread with a stack of `stack_bytes` bytes, named `name`
// (at most 15 bytes are kept), and waits for it to end. Returns false, without
// running `work`, when the thread cannot be created. An exception escaping `work` is
// reported on standard error and ends nothing else.
bool run_on_thread_with_stack(size_t stack_bytes, const std::string& name, std::function<void()> work);

}  // namespace kelvo
