// Runs one command through the same table the window uses, for tests and benchmarks.
// Stream messages are printed one per line before the result; errors go to stderr.
#include <csignal>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <string_view>

#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "app/worker_modes.hpp"

using namespace keldane;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // A start run through this tool launches this tool as its worker, as the window would itself.
  if (const auto mode = app::choose_mode(argc, argv); mode != app::Mode::Desktop) {
    app::run_worker(mode);
    return 0;
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: keldane-invoke NAME [JSON-ARGS]\n");
    return 2;
  }
  auto state = app::make_app_state();
  app::CommandTable table(*state);

  std::mutex out;
  std::promise<Result<std::string>> answered;
  platform::Invocation call;
  call.name = argv[1];
  call.args_json = argc == 3 ? argv[2] : "{}";
  call.open_channel = [&out](std::string_view id) -> std::optional<platform::ChannelSink> {
    if (!id.starts_with(platform::kChannelPrefix) || id.size() == platform::kChannelPrefix.size()) return std::nullopt;
    for (char c : id.substr(platform::kChannelPrefix.size())) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    return [&out](std::string message) {
      std::lock_guard lock(out);
      std::fwrite(message.data(), 1, message.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    };
  };
  call.reply = [&answered](Result<std::string> result) { answered.set_value(std::move(result)); };
  table.invoke(std::move(call));

  const Result<std::string> result = answered.get_future().get();
  std::lock_guard lock(out);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  std::fwrite(result->data(), 1, result->size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return 0;
}
