#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "app/task_runtime.hpp"
#include "platform/bridge.hpp"

namespace keldane::app {

enum class Runs { Inline, Blocking };

// A command's body reads its arguments, then its state, then does its work, and answers the
// compact JSON of its result or one error string.
using CommandBody = Result<std::string> (*)(const CommandArgs& args, AppState& state);

struct CommandSpec {
  std::string_view name;
  Runs runs;
  CommandBody body;
};

// The thirty commands, in the order the interface documents them.
std::span<const CommandSpec> all_commands();

// Matches a call to its command by exact name and runs it: inline commands on the calling
// thread, the others on the task runtime. Answers each call exactly once. `extra` holds
// further commands after the thirty (a test build's own).
class CommandTable {
 public:
  explicit CommandTable(AppState& state, std::span<const CommandSpec> extra = {})
      : state_(state), extra_(extra) {}

  void invoke(platform::Invocation call);

  // Waits for every running command and its thread's end.
  void join_all() { runtime_.join_all(); }

  // Joins the command threads when no command is running; answers whether it did.
  bool join_if_idle() { return runtime_.join_if_idle(); }

 private:
  AppState& state_;
  std::span<const CommandSpec> extra_;
  TaskRuntime runtime_;
};

}  // namespace keldane::app
