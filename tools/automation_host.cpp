// keldane-automation-host: the desktop application with WebKit automation allowed, for the
// window tests driven by WebKitWebDriver. Never installed, never shipped.
//
// Names starting with "__test_" are answered here, every other name goes to the
// application's own command table:
//   __test_echo    answers its argument object unchanged
//   __test_fail    rejects with args.message
//   __test_stream  sends args.count messages {"index": i} on the channel args.onEvent from a
//                  worker thread, then answers {"sent": count}

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "app/desktop.hpp"

namespace {

using keldane::fail;
using keldane::platform::CommandHandler;
using keldane::platform::Invocation;
using Json = nlohmann::ordered_json;

void stream(Invocation call, const Json& args) {
  const auto count = args.value("count", 0);
  const auto channel_id = args.value("onEvent", std::string());
  auto sink = call.open_channel(channel_id);
  if (!sink) {
    call.reply(fail("invalid channel " + channel_id));
    return;
  }
  // From another thread, as the application's long commands do.
  std::thread([call = std::move(call), sink = std::move(*sink), count] {
    try {
      for (int i = 0; i < count; ++i) (sink)(Json{{"index", i}}.dump());
      call.reply(Json{{"sent", count}}.dump());
    } catch (...) {
      call.reply(fail("stream failed"));
    }
  }).detach();
}

void answer_test_command(Invocation call) {
  // The argument text exactly as the bridge delivered it.
  if (call.name == "__test_echo") {
    call.reply(call.args_json);
    return;
  }
  Json args;
  try {
    args = Json::parse(call.args_json);
  } catch (const std::exception& e) {
    call.reply(fail(std::string("unreadable arguments: ") + e.what()));
    return;
  }
  if (call.name == "__test_fail") {
    call.reply(fail(args.value("message", std::string())));
  } else if (call.name == "__test_stream") {
    stream(std::move(call), args);
  } else {
    call.reply(fail("Command " + call.name + " not found"));
  }
}

CommandHandler with_test_commands(CommandHandler application) {
  return [application = std::move(application)](Invocation call) {
    if (call.name.starts_with("__test_")) {
      answer_test_command(std::move(call));
    } else {
      application(std::move(call));
    }
  };
}

}  // namespace

int main() {
  try {
    keldane::platform::shell::ShellConfig config;
    config.allow_automation = true;
    config.handler_decorator = with_test_commands;
    return keldane::app::run(config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "keldane-automation-host: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "keldane-automation-host: unexpected failure\n");
  }
  return 101;
}
