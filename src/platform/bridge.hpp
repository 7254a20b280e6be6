#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace keldane::platform {

// Delivers one stream message (compact JSON text) to the page. Callable from any thread;
// messages of one channel arrive in the order sent, and before the call's reply.
using ChannelSink = std::function<void(std::string message_json)>;

// One command call from the page (or from keldane-invoke).
struct Invocation {
  std::string name;
  std::string args_json;  // the JSON object of camelCase arguments, as text
  // Resolves a channel identifier found in the arguments to its sink; nullopt when the
  // text is not a channel identifier that the caller opened for this call.
  std::function<std::optional<ChannelSink>(std::string_view channel_id)> open_channel;
  // Called exactly once, from any thread: the compact JSON result or one error string.
  std::function<void(Result<std::string>)> reply;
};

// Installed by the application; called on the thread that receives calls (the UI thread).
using CommandHandler = std::function<void(Invocation)>;

// Channel identifiers travel inside the argument object as "__CHANNEL__:<digits>".
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

}  // namespace keldane::platform
