// kelvo-invoke NAME [ARGS_JSON] (app/kelvo_invoke.cc says what it does). A command that
// needs neither the data root nor a service (app/standalone_commands.h) is answered
// here, through the same binding and printed the same way, before any library of the
// program's subsystems is loaded: this program links the command machinery and the
// C++ library only. For everything else (another command, "--help", a wrong command
// line, arguments that are not JSON) this process becomes kelvo-invoke-core beside it,
// with the same arguments and environment, which answers as kelvo-invoke always did.
#include <memory>
#include <string>
#include <utility>

#include "app/invoke_output.h"
#include "app/program_beside.h"
#include "app/standalone_commands.h"
#include "core/command_payload.h"

namespace {

constexpr const char* kInvokeCoreName = "kelvo-invoke-core";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 || argc == 3) {
    kelvo::CommandTable table;
    kelvo::register_standalone_commands(table);
    const kelvo::CommandTable::Entry* entry = table.find(argv[1]);
    nlohmann::json args = nlohmann::json::object();
    bool args_read = true;
    if (entry && argc == 3) {
      auto parsed = kelvo::parse_command_payload(argv[2]);
      args_read = parsed.ok();
      if (args_read) args = std::move(parsed).value();
    }
    if (entry && entry->mode == kelvo::CommandMode::sync && args_read) {
      kelvo::CommandReply answer;
      kelvo::CommandEnv env;
      env.app = std::make_shared<kelvo::StderrEvents>();
      kelvo::Invocation invocation{argv[1], std::move(args),
                                   [&answer](kelvo::CommandReply r) { answer = std::move(r); }};
      kelvo::dispatch_command(table, env, std::move(invocation));
      return kelvo::print_invoke_answer(answer);
    }
  }
  return kelvo::become_program_beside("kelvo-invoke", kInvokeCoreName, argv);
}
