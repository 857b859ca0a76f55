// What kelvo-invoke prints, the same whichever of its two programs answers a command
// (app/invoke_front.cc answers the standalone commands, app/kelvo_invoke.cc every
// other): each event as it is emitted, and the reply.
#pragma once

#include <mutex>
#include <string_view>

#include "core/app_handle.h"
#include "core/command_table.h"

namespace kelvo {

// An application handle that prints each event to standard error as
// "event NAME PAYLOAD_JSON", one a line.
class StderrEvents : public AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload_json) override;

 private:
  std::mutex mutex_;
};

// Prints `answer`: a resolved value's JSON to standard output, returning 0; a
// rejection's text (the JSON string's content, or the JSON itself) to standard
// error, returning 1.
int print_invoke_answer(const CommandReply& answer);

}  // namespace kelvo
