/*
 * Prints events and the final reply of a command run, with a mutex keeping event lines from
 * concurrent threads whole.
 */
#include "app/invoke_output.h"

#include <iostream>
#include <string>

#include "base/json.h"

namespace kelvo {

void StderrEvents::emit(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  std::cerr << "event " << event << " " << payload_json << std::endl;
}

int print_invoke_answer(const CommandReply& answer) {
  if (!answer.ok) {
    // Without exceptions, text that fails to parse is not a string, so it prints unchanged.
    auto v = nlohmann::json::parse(answer.json, nullptr, false);
    std::cerr << (v.is_string() ? v.get<std::string>() : answer.json) << std::endl;
    return 1;
  }
  std::cout << answer.json << std::endl;
  return 0;
}

}  // namespace kelvo
