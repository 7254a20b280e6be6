#include "app/desktop.hpp"

#include <cstdio>

#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "base/owned_threads.hpp"

namespace keldane::app {
namespace {

// What the window's commands use lives until the process ends: blocking commands may still run
// when the window closes, and no exit handler may free what they touch. Held from here, never
// destroyed, it stays reachable to the end.
struct KeptForTheProcess {
  AppState* state = nullptr;
  CommandTable* table = nullptr;
};
KeptForTheProcess kept;

}  // namespace

int run() { return run(platform::shell::ShellConfig{}); }

int run(const platform::shell::ShellConfig& config) { return run(config, platform::shell::run); }

int run(const platform::shell::ShellConfig& config, const ShellLoop& shell) {
  AppState* state = kept.state = make_app_state().release();
  CommandTable* table = kept.table = new CommandTable(*state);

  auto status = shell(config, [table](platform::Invocation call) { table->invoke(std::move(call)); });
  // A browser sign-in ends with the application; the state itself outlives the window.
  state->provider_auth.with([](chat::ProviderAuthRegistry& registry) -> Status {
    registry.clear(model::ChatProvider::codex_subscription);
    registry.clear(model::ChatProvider::claude_subscription);
    return {};
  });
  int code = 0;
  if (!status) {
    std::fprintf(stderr, "error while running Keldane: %s\n", status.error().c_str());
    code = 101;
  } else {
    code = *status;
  }
  // A command still running may wait on an outside program for minutes: it is abandoned, not
  // joined, and the process ends without exit handlers under it. What it has stored is whole
  // (each write is a transaction or an atomic replace); the chat store holds no connection
  // between operations.
  if (!table->join_if_idle()) end_process_now(code);
  return finish_process(code);
}

}  // namespace keldane::app
