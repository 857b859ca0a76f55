// The command table and the dispatcher.
//
// The interface reaches the core only through named commands. Each subsystem adds
// its commands to the table with a registration function; dispatch_command matches
// a call's name exactly (byte for byte, no trimming or folding) and hands the call to
// the command's handler: a synchronous command runs on the calling thread (never
// two at a time), an asynchronous one becomes a task of the runtime.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"  // Invocation holds an optional json: the full type

#include "core/app_state.h"
#include "core/command_mode.h"
#include "core/command_names.h"
#include "core/services.h"
#include "core/app_handle.h"

namespace kelvo {

// How a call ends: resolved with a JSON value, or rejected with one (a JSON string).
struct CommandReply {
  bool ok = false;
  std::string json;  // compact JSON text

  static CommandReply resolved(std::string json) { return {true, std::move(json)}; }
  // Rejected with `text` as a JSON string.
  static CommandReply rejected(std::string_view text);
};

// A body's value already written as compact JSON text, answered as it is: a reply whose
// form no record gives (members in a fixed order with single-precision numbers in their
// shortest form).
struct JsonText {
  std::string text;
};

// One call as a handler sees it.
struct CommandCall {
  std::string_view name;
  // The arguments object; null when the call carried raw bytes instead of JSON.
  const nlohmann::json* args = nullptr;
  std::shared_ptr<AppState> state;  // null until the setup step has registered it
  std::shared_ptr<AppHandle> app;   // the application handle (may be null in tests)
};

using CommandHandler = std::function<CommandReply(const CommandCall&)>;

// A handler with the argument keys it reads, in the order its body takes them
// (what bind_command gives; a hand-written handler declares none).
struct BoundCommand {
  CommandHandler handler;
  std::vector<std::string> keys;
};

class CommandTable {
 public:
  // A table for the names of `names` (the program's names table by default; tests of
  // the dispatcher pass their own).
  explicit CommandTable(std::span<const CommandName> names = kAllCommandNames) : names_(names) {}

  struct Entry {
    CommandMode mode;
    CommandHandler handler;
    std::vector<std::string> keys;  // the argument keys the handler reads
  };

  // Adds a command; its mode is the one the names table (command_names.h) gives. A
  // name missing from the names table is refused (returns false), and so is a name
  // added twice (the first handler stays), so one name always has one handler.
  bool add(std::string_view name, BoundCommand command);
  // The same for a handler that declares no argument keys.
  bool add(std::string_view name, CommandHandler handler) { return add(name, BoundCommand{std::move(handler), {}}); }
  // The entry of exactly `name`, or null. Allocates nothing.
  const Entry* find(std::string_view name) const;
  std::vector<std::string_view> names() const;

 private:
  std::span<const CommandName> names_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// What the dispatcher hands every call beside its name and arguments.
struct CommandEnv {
  std::shared_ptr<AppState> state;
  std::shared_ptr<AppHandle> app;
  TaskSpawner spawn;
};

struct Invocation {
  std::string name;
  std::optional<nlohmann::json> args;  // none: the payload was raw bytes
  std::function<void(CommandReply)> respond;
};

// Routes `invocation` to its command. Returns false, without answering, when no
// command has that name (the caller then answers "Command <name> not found").
// A synchronous command has answered when this returns; an asynchronous one answers
// later from its task.
bool dispatch_command(const CommandTable& table, const CommandEnv& env, Invocation invocation);

// The rejection text of a call to a name that is not in the table.
std::string command_not_found_text(std::string_view name);

}  // namespace kelvo
