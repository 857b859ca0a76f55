/*
 * Keeps the named handlers and runs each call through the one that matches. add() fixes a
 * command's mode from the names table, and dispatch_command() later picks the thread by that mode.
 * Both routes go through run_handler(), which turns an exception into a rejection, so respond
 * still gets a reply.
 */
#include "core/command_table.h"

#include <mutex>

#include "base/json.h"

#include "base/record_kit/record_io.h"
#include "core/command_names.h"

namespace kelvo {

namespace {

// Two synchronous commands never overlap, whichever thread delivers them.
std::mutex& sync_command_mutex() {
  static std::mutex m;
  return m;
}

CommandReply run_handler(const CommandHandler& handler, const CommandCall& call) {
  try {
    return handler(call);
  } catch (const std::exception& e) {
    // A body that ends abnormally; a held I/O lock is now broken.
    std::fprintf(stderr, "[commands] %.*s failed: %s\n", static_cast<int>(call.name.size()),
                 call.name.data(), e.what());
    // The exception's text goes to standard error only; the caller sees the fixed code.
    return CommandReply::rejected("internal_error");
  } catch (...) {
    return CommandReply::rejected("internal_error");
  }
}

}  // namespace

CommandReply CommandReply::rejected(std::string_view text) {
  return {false, kit::to_json_compact(std::string(text))};
}

bool CommandTable::add(std::string_view name, BoundCommand command) {
  std::optional<CommandMode> mode = command_mode_of(names_, name);
  if (!mode) {
    std::fprintf(stderr, "[commands] %.*s is not in the names table\n", static_cast<int>(name.size()),
                 name.data());
    return false;
  }
  // emplace leaves an existing entry untouched and gives false in .second, which is how a
  // duplicate name is refused.
  return entries_.emplace(std::string(name), Entry{*mode, std::move(command.handler), std::move(command.keys)}).second;
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> CommandTable::names() const {
  // The views point at the map's own keys, so they must not outlive the table; the order is the
  // map's sorted one.
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

bool dispatch_command(const CommandTable& table, const CommandEnv& env, Invocation invocation) {
  const CommandTable::Entry* entry = table.find(invocation.name);
  if (!entry) return false;
  if (entry->mode == CommandMode::sync) {
    // Held through the handler and respond. The mutex is not recursive, so neither may dispatch
    // another synchronous command on this thread.
    std::lock_guard lock(sync_command_mutex());
    CommandCall call{invocation.name, invocation.args ? &*invocation.args : nullptr, env.state,
                     env.app};
    invocation.respond(run_handler(entry->handler, call));
    return true;
  }
  // The task owns the invocation; nothing waits for it.
  auto task = [handler = entry->handler, env, inv = std::move(invocation)]() mutable {
    CommandCall call{inv.name, inv.args ? &*inv.args : nullptr, env.state, env.app};
    inv.respond(run_handler(handler, call));
  };
  env.spawn(std::move(task));
  return true;
}

}  // namespace kelvo
