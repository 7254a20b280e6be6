#include "app/desktop.hpp"

#include <cstdio>

namespace keldane::app {

int run() { return run(platform::shell::ShellConfig{}); }

int run(const platform::shell::ShellConfig& config) {
  auto status = platform::shell::run(config, [](platform::Invocation call) {
    call.reply(fail("Command " + call.name + " not found"));
  });
  if (!status) {
    std::fprintf(stderr, "error while running Keldane: %s\n", status.error().c_str());
    return 101;
  }
  return *status;
}

}  // namespace keldane::app
